#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/CSecureBlock.h"
#include "crypto/CPacketProtection.h"
#include "crypto/CSshCipher.h"
#include "crypto/CSshMac.h"
#include "crypto_dh/CKeyExchange.h"

namespace velunor {

// Every algorithm the engine can negotiate, listed once with what the negotiation, the key
// derivation and the host are told about it. Each table is in the client's order of preference.

enum class CipherMode : uint8_t { Block, Gcm, ChaChaPoly };

struct CipherAlgorithm {
    const char* name;       // as offered on the wire
    const char* shownName;  // as the object is named and the host is shown
    CipherMode mode;
    const char* library;    // the library's name for a block or stream cipher; null: our Rijndael CBC
    uint32_t keyLength;
    uint32_t ivLength;
    uint32_t blockSize;
    uint16_t cipherTypes;   // bit t set: offered for CipherType t; 0: a modern cipher (type 0 only)
    bool inDefaultList;     // offered for CipherType 0 among the older ciphers
};

struct MacAlgorithm {
    const char* name;
    const char* digest;  // the library's digest name; null for "none"
    uint32_t keyLength;
    uint32_t macLength;
    bool encryptThenMac;
    bool modern;
};

struct KexAlgorithm {
    const char* name;
    std::unique_ptr<CKeyExchange> (*make)();
    bool modern;
};

enum class Compression : uint8_t { None, Zlib, ZlibAfterAuth };

struct CompressionAlgorithm {
    const char* name;
    Compression kind;
    bool modern;
};

// Markers in the key exchange list that name no method: the client takes extension info, and
// the strict key exchange rules.
inline constexpr const char* ExtInfoClient = "ext-info-c";
inline constexpr const char* StrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr const char* StrictKexServer = "kex-strict-s-v00@openssh.com";

const CipherAlgorithm* FindCipher(std::string_view name);
const MacAlgorithm* FindMac(std::string_view name);
const KexAlgorithm* FindKex(std::string_view name);
const CompressionAlgorithm* FindCompression(std::string_view name);

// The client's name-lists. modern false gives the older lists alone, byte for byte as the
// component has always sent them; true puts today's algorithms in front of them. Host key
// algorithms are limited to those a key object exists for.
std::string OfferedKex(bool modern);
std::string OfferedHostKeys(bool modern);
std::string OfferedCiphers(bool modern, int32_t cipherType);
std::string OfferedMacs(bool modern);
std::string OfferedCompression(bool modern, bool on);

// The first name of ours that theirs offers too (the choice rule of the protocol); empty when
// none does.
std::string_view ChooseAlgorithm(std::string_view ours, std::string_view theirs);

// The cipher object of a Block-mode algorithm, unkeyed; null for other modes or when the library
// lacks it.
std::unique_ptr<CSshCipher> MakeCipher(const CipherAlgorithm& algorithm);
// The MAC object of an algorithm other than "none", unkeyed.
std::unique_ptr<CSshMac> MakeMac(const MacAlgorithm& algorithm, bool legacyServer);
// The MAC key length an algorithm takes on this connection (old servers key hmac-sha1 with 16).
uint32_t MacKeyLength(const MacAlgorithm& algorithm, bool legacyServer);

// One direction's packet protection, keyed: mac is ignored for an authenticated cipher and may
// be null (or "none") otherwise. Null when a key is missing or the library refuses.
std::unique_ptr<CPacketProtection> MakeProtection(const CipherAlgorithm& cipher, const MacAlgorithm* mac,
                                                  bool legacyServer, const CSecureBlock& iv,
                                                  const CSecureBlock& key, const CSecureBlock& macKey);

}  // namespace velunor
