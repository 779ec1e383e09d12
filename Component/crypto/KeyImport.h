#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/CSecureBlock.h"

namespace velunor {

enum class KeyImportResult {
    Imported,
    CannotOpen,   // the file cannot be opened
    NoKey,        // no format recognised, a wrong passphrase, a damaged file
    UnknownType,  // a format holds a key of a type the component cannot use, and none one it can
    NoMemory,
};

// Reads a key file of any format the component knows into the component's private key blob,
// trying the formats in a fixed order: PEM, PKCS #12, SSH-1, PuTTY, VanDyke, OpenSSH. The first
// one that yields a usable key wins; blob is set only then.
KeyImportResult ImportKeyFile(const std::string& path, std::string_view passphrase, CSecureBlock* blob);

// The same over the bytes of a file already read.
KeyImportResult ImportKeyBytes(std::span<const uint8_t> file, std::string_view passphrase, CSecureBlock* blob);

}  // namespace velunor
