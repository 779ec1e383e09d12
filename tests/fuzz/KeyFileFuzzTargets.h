#pragma once

// The key file readers and the base64 decoder over untrusted bytes. A key file is whatever the
// user points the import at: a damaged, cut-off or hostile file must end in "no key" without a
// read outside the input, a hang or a leak. The first input byte picks the passphrase (so the
// encrypted seeds decrypt and the fuzzer gets past the key derivation into the private part);
// the rest is the file. The derivations run with small limits so that inputs asking for much
// work are refused quickly; the seeds are made within them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/Base64.h"
#include "crypto/COpenSshKeyReader.h"
#include "crypto/CPemKeyReader.h"
#include "crypto/CPkcs12KeyReader.h"
#include "crypto/CPuttyKeyReader.h"
#include "crypto/CSshKey.h"
#include "crypto/CSsh1KeyReader.h"
#include "crypto/CVanDykeKeyReader.h"

namespace velunor::fuzz {

// The passphrases the first input byte selects; the seeds use the second.
inline std::string_view FuzzPassphrase(uint8_t selector) { return (selector & 1) ? "fuzzer" : ""; }

enum class KeyFileFamily { Library, Ssh1, Putty, VanDyke, OpenSsh };

// What a reader made of one input: 0 no key, 1 a key of an unknown type, 2 a key that loads.
// A blob that does not load counts as no key, as the import treats it.
inline int KeyFileFuzzOne(KeyFileFamily family, const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const CPemKeyReader pem;
    static const CPkcs12KeyReader pkcs12;
    static const CSsh1KeyReader ssh1;
    static const CPuttyKeyReader putty([] {
        CPuttyKeyReader::Argon2Limits limits;
        limits.maxMemoryKiB = 64;
        limits.maxPasses = 2;
        limits.maxParallelism = 2;
        limits.maxMemoryTimesPasses = 128;
        return limits;
    }());
    static const CVanDykeKeyReader vanDyke;
    static const COpenSshKeyReader openSsh(2);
    std::string_view passphrase = FuzzPassphrase(data[0]);
    std::span<const uint8_t> file(data + 1, size - 1);
    std::vector<const CKeyFileReader*> readers;
    switch (family) {
        case KeyFileFamily::Library: readers = {&pem, &pkcs12}; break;
        case KeyFileFamily::Ssh1: readers = {&ssh1}; break;
        case KeyFileFamily::Putty: readers = {&putty}; break;
        case KeyFileFamily::VanDyke: readers = {&vanDyke}; break;
        case KeyFileFamily::OpenSsh: readers = {&openSsh}; break;
    }
    int best = 0;
    for (const CKeyFileReader* reader : readers) {
        KeyRead read = reader->Read(file, passphrase);
        if (read.outcome == KeyRead::Outcome::UnknownType && best < 1) best = 1;
        if (read.outcome != KeyRead::Outcome::Key) continue;
        auto key = CSshKey::FromPrivateBlob(read.blob.Bytes());
        if (!key) continue;
        // A key that loads can sign; a broken one must fail cleanly, not crash.
        CSecureBlock signature;
        static const uint8_t kData[] = {1, 2, 3};
        (void)key->Sign(&signature, kData, sizeof(kData));
        return 2;
    }
    return best;
}

// Base64 over the input as text: decoding into a tight area and counting must agree on
// malformed input and never write past the area.
inline int Base64FuzzOne(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the decoder reads NUL-terminated text
    int counted = Base64Decode(text.c_str(), nullptr, 0);
    std::vector<uint8_t> area(counted > 0 ? size_t(counted) + 1 : 1);
    int decoded = Base64Decode(text.c_str(), area.data(), area.size());
    // Decoding checks more than counting (room, left-over bits) but never finds another length.
    if (decoded >= 0 && decoded != counted) __builtin_trap();
    std::vector<uint8_t> tight(size / 2 + 1);
    (void)Base64DecodeField(text.c_str(), tight.data(), tight.size());
    return decoded;
}

}  // namespace velunor::fuzz
