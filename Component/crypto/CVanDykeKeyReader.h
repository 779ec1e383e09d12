#pragma once

#include "crypto/CKeyFileReader.h"

namespace velunor {

// VanDyke SSH-2 private key files: a begin marker, two header lines passed over whatever they
// hold, base64 lines up to the end marker. Only unencrypted RSA and DSS keys can be read.
class CVanDykeKeyReader final : public CKeyFileReader {
public:
    KeyRead Read(std::span<const uint8_t> file, std::string_view passphrase) const override;
};

}  // namespace velunor
