#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velunor {

// The text shown to the host for a host key: MD5 of the key blob as 16 lowercase hex pairs
// separated by colons (47 characters). Empty only if the digest cannot be computed.
std::string KeyFingerprint(const uint8_t* blob, uint32_t length);

// "SHA256:" and the SHA-256 of the blob in base64 without its padding, the form key tools print;
// empty for an empty blob.
std::string KeyFingerprintSha256(std::span<const uint8_t> blob);

// The host key as a known-hosts line holds it: the key type named inside the blob, a space and
// the blob in base64; empty for an empty or unreadable blob.
std::string KnownHostsKey(std::span<const uint8_t> blob);

}  // namespace velunor
