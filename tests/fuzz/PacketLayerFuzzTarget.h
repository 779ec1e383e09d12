#pragma once

// The packet layer over untrusted bytes. Everything after the identification line comes from
// the server or from whoever sits between it and us, so the layer must take any byte stream in
// any cut-up without reading outside its buffers, looping or keeping a half-decided packet. The
// first input byte chooses the protection in force, the second the size of the pieces fed.
// Keys are fixed, so a fuzzer reaches past the MAC or tag only in the modes without one; in the
// others it works on the length handling and the authentication check.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <cstring>

#include "base/CWireReader.h"
#include "crypto/CMacProtection.h"
#include "crypto/CSshCipher.h"
#include "ssh/CSshPacketLayer.h"
#include "ssh/SshAlgorithms.h"

namespace velunor::fuzz {

enum class FuzzMode : uint8_t {
    ClearThenZlib = 0,  // clear until NEWKEYS, then a copying cipher, no MAC, inflate in force
    ZlibOnly = 1,
    AesNoMac = 2,
    AesSha1Zlib = 3,
    CtrEtm = 4,         // encrypt-then-MAC: the length in clear
    ChaChaPoly = 5,     // the length under its own key
    Gcm = 6,            // the length as additional data
};
inline constexpr int FuzzModes = 7;

// A cipher that copies: with it a fuzzer's bytes are the packets themselves.
class CFuzzCopyCipher final : public CSshCipher {
public:
    CFuzzCopyCipher() { name = "copy"; }
    void SetKey(const unsigned char*) override {}
    void SetIv(const unsigned char*) override {}
    void Encrypt(unsigned char* out, const unsigned char* in, int length) override { std::memmove(out, in, size_t(length)); }
    void Decrypt(unsigned char* out, const unsigned char* in, int length) override { std::memmove(out, in, size_t(length)); }
};

// One direction's protection for a mode, with fixed keys.
inline std::unique_ptr<CPacketProtection> FuzzProtection(FuzzMode mode) {
    // The MAC key starts 8 bytes in and is 64 long, so the material runs to 72.
    uint8_t material[72];
    for (int i = 0; i < 72; ++i) material[i] = uint8_t(0x5C ^ (i * 11));
    CSecureBlock key(material, 64), iv(material + 32, 16), macKey(material + 8, 64);
    auto made = [&](const char* cipher, const char* mac) {
        return MakeProtection(*FindCipher(cipher), mac ? FindMac(mac) : nullptr, false, iv, key, macKey);
    };
    switch (mode) {
        case FuzzMode::AesNoMac: return made("aes128-cbc", "none");
        case FuzzMode::AesSha1Zlib: return made("aes128-cbc", "hmac-sha1");
        case FuzzMode::CtrEtm: return made("aes128-ctr", "hmac-sha2-256-etm@openssh.com");
        case FuzzMode::ChaChaPoly: return made("chacha20-poly1305@openssh.com", nullptr);
        case FuzzMode::Gcm: return made("aes256-gcm@openssh.com", nullptr);
        case FuzzMode::ClearThenZlib:
        case FuzzMode::ZlibOnly: break;
    }
    return std::make_unique<CMacProtection>(std::make_unique<CFuzzCopyCipher>(), nullptr);
}

// Puts the mode's protection in the pending slot of one direction (a copying one in the other):
// receiving for the target, sending for a test that builds valid streams for it.
inline void SetFuzzPending(CSshPacketLayer& layer, FuzzMode mode, bool sending) {
    const bool zlib = mode == FuzzMode::ClearThenZlib || mode == FuzzMode::ZlibOnly || mode == FuzzMode::AesSha1Zlib;
    const Compression compressed = zlib ? Compression::Zlib : Compression::None;
    auto copying = std::make_unique<CMacProtection>(std::make_unique<CFuzzCopyCipher>(), nullptr);
    if (sending) {
        layer.SetPendingProtection(FuzzProtection(mode), std::move(copying));
        layer.SetPendingCompression(compressed, Compression::None);
    } else {
        layer.SetPendingProtection(std::move(copying), FuzzProtection(mode));
        layer.SetPendingCompression(Compression::None, compressed);
    }
}

// Runs one input; returns how many messages came out before the stream ended or broke.
inline int PacketLayerFuzzOne(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto mode = FuzzMode(data[0] % FuzzModes);
    const size_t piece = 1 + data[1] % 64;
    data += 2;
    size -= 2;

    CSshPacketLayer layer;
    SetFuzzPending(layer, mode, false);
    if (mode != FuzzMode::ClearThenZlib) {
        if (!layer.TakePendingKeys() || !layer.StartCompression(6)) return 0;
    }
    int messages = 0;
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        if (!layer.Feed(data + at, uint32_t(n))) return messages;
        for (;;) {
            uint8_t type = layer.NextMessage();
            if (type == CSshPacketLayer::NoMessage) break;
            if (type == CSshPacketLayer::Malformed) return messages;
            ++messages;
            // Read the payload the way handlers do: fields until the cursor gives out.
            CWireReader in(layer.Payload());
            while (in.Ok() && in.Remaining() > 0) (void)in.String();
            if (type == 21 && !layer.Encrypting()) {
                if (!layer.TakePendingKeys() || !layer.StartCompression(6)) return messages;
            }
        }
    }
    return messages;
}

}  // namespace velunor::fuzz
