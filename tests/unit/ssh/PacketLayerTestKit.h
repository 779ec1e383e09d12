#pragma once

// Test-only pieces for driving CSshPacketLayer in-process: a byte sink standing in for the
// socket, a counting wrapper over the real ciphers, and helpers that key two layers together.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/CMacProtection.h"
#include "crypto/CSshCipher.h"
#include "crypto/CSshMac.h"
#include "ssh/CSshPacketLayer.h"
#include "ssh/SshAlgorithms.h"

namespace velunor::test {

using Bytes = std::vector<uint8_t>;

// Collects what the layer sends. accept limits each call (-1: refuse with an error).
struct ByteSink : CSshPacketLayer::Sink {
    Bytes bytes;
    int accept = INT_MAX;
    int calls = 0;
    int Send(std::span<const uint8_t> b) override {
        ++calls;
        if (accept < 0) return -1;
        size_t n = std::min(b.size(), size_t(accept));
        bytes.insert(bytes.end(), b.begin(), b.begin() + n);
        return int(n);
    }
};

// Wraps a real cipher and counts what went through Decrypt, so a test can tell that no byte was
// decrypted twice (or left out).
class CountingCipher : public CSshCipher {
public:
    explicit CountingCipher(std::unique_ptr<CSshCipher> real) : inner(std::move(real)) {
        name = inner->name;
        blockSize = inner->blockSize;
        keyLength = inner->keyLength;
    }
    void SetKey(const unsigned char* k) override { inner->SetKey(k); }
    void SetIv(const unsigned char* v) override { inner->SetIv(v); }
    void Encrypt(unsigned char* out, const unsigned char* in, int length) override { inner->Encrypt(out, in, length); }
    void Decrypt(unsigned char* out, const unsigned char* in, int length) override {
        decrypted += length;
        inner->Decrypt(out, in, length);
    }
    long decrypted = 0;

private:
    std::unique_ptr<CSshCipher> inner;
};

// A "cipher" that copies, with a chosen block size: keyed framing stays readable on the wire.
class CopyCipher : public CSshCipher {
public:
    explicit CopyCipher(int block) { blockSize = block; name = "copy"; }
    void SetKey(const unsigned char*) override {}
    void SetIv(const unsigned char*) override {}
    void Encrypt(unsigned char* out, const unsigned char* in, int length) override { std::memmove(out, in, size_t(length)); }
    void Decrypt(unsigned char* out, const unsigned char* in, int length) override { std::memmove(out, in, size_t(length)); }
};

struct Suite {
    const char* label;
    // An SSH cipher name; "copy16" or "copy8": a copying cipher of that block size, so keyed
    // framing stays readable on the wire; null: no keys at all.
    const char* cipher;
    const char* mac;  // an SSH MAC name or "none"
    bool compress;
};

inline std::ostream& operator<<(std::ostream& os, const Suite& s) { return os << s.label; }

// Fixed key material of one direction.
inline std::vector<uint8_t> Material(uint8_t seed, uint8_t step) {
    std::vector<uint8_t> m(64);
    for (int i = 0; i < 64; ++i) m[size_t(i)] = uint8_t(seed * step + i * 7 + 1);
    return m;
}

inline std::unique_ptr<CSshCipher> MakeCipher(const Suite& s, uint8_t seed) {
    std::unique_ptr<CSshCipher> c;
    const std::string name = s.cipher;
    if (name == "copy16" || name == "copy8")
        c = std::make_unique<CopyCipher>(name == "copy16" ? 16 : 8);
    else
        c = std::make_unique<CountingCipher>(velunor::MakeCipher(*FindCipher(s.cipher)));
    auto material = Material(seed, 31);
    c->SetKey(material.data());
    c->SetIv(material.data() + 32);
    return c;
}

// The MAC key of a direction, as MakeMac keys it.
inline std::vector<uint8_t> MacMaterial(uint8_t seed) { return Material(seed, 17); }

inline std::unique_ptr<CSshMac> MakeMac(const Suite& s, uint8_t seed) {
    const MacAlgorithm* algorithm = FindMac(s.mac);
    auto mac = algorithm ? velunor::MakeMac(*algorithm, false) : nullptr;
    if (mac && !mac->SetKey(MacMaterial(seed).data())) return nullptr;
    return mac;
}

// One direction's protection for the suite; counting, when not null, receives the block
// cipher inside it so a test can count what was decrypted.
inline std::unique_ptr<CPacketProtection> MakeProtection(const Suite& s, uint8_t seed,
                                                         CountingCipher** counting = nullptr) {
    const CipherAlgorithm* algorithm = FindCipher(s.cipher);
    if (algorithm && algorithm->mode != CipherMode::Block) {
        auto material = Material(seed, 31);
        CSecureBlock key(material.data(), 64), iv(material.data() + 40, 16), none;
        return velunor::MakeProtection(*algorithm, nullptr, false, iv, key, none);
    }
    auto cipher = MakeCipher(s, seed);
    if (counting) *counting = dynamic_cast<CountingCipher*>(cipher.get());
    return std::make_unique<CMacProtection>(std::move(cipher), MakeMac(s, seed));
}

// Bytes each packet carries after it for the suite's MAC or tag.
inline size_t TagBytes(const Suite& s) { return MakeProtection(s, 0)->TagLength(); }

// Keys a's sending direction against b's receiving one (seed 1) and the other way (seed 2), as
// a finished key exchange would leave both ends; returns b's receiving block cipher when the
// suite has one (for counting).
inline CountingCipher* KeyPending(CSshPacketLayer& a, CSshPacketLayer& b, const Suite& s) {
    CountingCipher* bReceives = nullptr;
    auto aTx = MakeProtection(s, 1);
    auto bRx = MakeProtection(s, 1, &bReceives);
    auto bTx = MakeProtection(s, 2);
    auto aRx = MakeProtection(s, 2);
    a.SetPendingProtection(std::move(aTx), std::move(aRx));
    b.SetPendingProtection(std::move(bTx), std::move(bRx));
    const Compression kind = s.compress ? Compression::Zlib : Compression::None;
    a.SetPendingCompression(kind, kind);
    b.SetPendingCompression(kind, kind);
    return bReceives;
}

// One message as the engine sees it: number and payload after the number.
struct Message {
    uint8_t type;
    Bytes payload;
    bool operator==(const Message&) const = default;
};

// Switches keys on NEWKEYS as the session's handler does.
inline bool SwitchOnNewKeys(CSshPacketLayer& layer) {
    bool first = !layer.Encrypting();
    if (!layer.TakePendingKeys()) return false;
    return !first || layer.StartCompression(6);
}

// Feeds bytes in pieces of chunk and collects every message until none is complete.
inline std::vector<Message> Receive(CSshPacketLayer& layer, const Bytes& wire, size_t chunk) {
    std::vector<Message> out;
    for (size_t at = 0; at < wire.size(); at += chunk) {
        size_t n = std::min(chunk, wire.size() - at);
        if (!layer.Feed(wire.data() + at, uint32_t(n))) return out;
        for (;;) {
            uint8_t type = layer.NextMessage();
            if (type == CSshPacketLayer::NoMessage) break;
            auto p = layer.Payload();
            out.push_back({type, Bytes(p.begin(), p.end())});
            if (type == CSshPacketLayer::Malformed) return out;
            if (type == 21 && !SwitchOnNewKeys(layer)) return out;
        }
    }
    return out;
}

inline Bytes Wire(std::initializer_list<uint8_t> b) { return Bytes(b); }

// A clear packet assembled by hand: length, padding length, type, body, padding.
inline Bytes ClearPacket(uint8_t type, const Bytes& body, uint8_t padding, uint32_t lengthOverride = 0) {
    uint32_t length = uint32_t(1 + 1 + body.size() + padding);
    if (lengthOverride != 0) length = lengthOverride;
    Bytes p = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), padding, type};
    p.insert(p.end(), body.begin(), body.end());
    p.insert(p.end(), padding, 0);
    return p;
}

}  // namespace velunor::test
