#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/CSecureBlock.h"

namespace velunor {

// What one reader made of a key file.
struct KeyRead {
    enum class Outcome {
        NoKey,        // not this format, or it could not be read (wrong passphrase included)
        UnknownType,  // this format, holding a key of a type the component cannot use
        Key,          // blob holds the private key blob
    };

    static KeyRead None() { return {}; }
    static KeyRead Unknown() { return {Outcome::UnknownType, CSecureBlock()}; }
    // A blob that could not be made (no memory) counts as no key.
    static KeyRead Found(CSecureBlock blob) {
        if (!blob) return None();
        return {Outcome::Key, std::move(blob)};
    }

    Outcome outcome = Outcome::NoKey;
    CSecureBlock blob;
};

// One key file format. A reader looks at the whole file and either finds a key in it, and gives
// it as the component's private key blob, or says why not; it never fails louder than that, so
// the import can go on with the next format.
class CKeyFileReader {
public:
    virtual ~CKeyFileReader() = default;
    // file is the whole file; passphrase may be empty.
    virtual KeyRead Read(std::span<const uint8_t> file, std::string_view passphrase) const = 0;
};

}  // namespace velunor
