/*
 * Keeps constant tables of the ciphers, MACs, key exchanges, host key and compression algorithms,
 * each row in the client's order of preference, and serves three uses from them. The Offered
 * functions walk a table and keep rows by their modern flag (ciphers also by a type mask) to build
 * the comma-separated name-lists. ChooseAlgorithm picks the negotiated name from two such lists,
 * the Find functions map that name back to its row, and MakeProtection turns the found rows plus
 * derived keys into one direction's keyed packet protection. The tables are constexpr and
 * read-only, so no call depends on another having run first.
 */
#include "ssh/SshAlgorithms.h"

#include <openssl/evp.h>

#include "crypto/CChaChaPolyProtection.h"
#include "crypto/CEvpCipher.h"
#include "crypto/CGcmProtection.h"
#include "crypto/CMacProtection.h"
#include "crypto/CRijndaelCbcCipher.h"
#include "crypto/CSshKey.h"
#include "crypto_dh/CDhGroupExchange.h"
#include "crypto_dh/CEcdhExchange.h"

namespace velunor {

namespace {

// Each type number becomes one bit of the mask: Types({0, 3, 5}) gives 1 + 8 + 32 = 41; a number
// must be below 16 to fit the uint16_t.
constexpr uint16_t Types(std::initializer_list<int> types) {
    uint16_t bits = 0;
    for (int t : types) bits = uint16_t(bits | (1u << t));
    return bits;
}

constexpr const char* kRijndaelAlias = "rijndael-cbc@lysator.liu.se";
constexpr const char* kDesAlias = "des-cbc@ssh.com";

// Field order follows CipherAlgorithm. Rows with mask 0 are offered only in modern lists.
// cast128-cbc has inDefaultList false and only bit 8, so it is offered only for type 8. The des
// alias goes on the wire under its own name but is built and shown as "des-cbc".
constexpr CipherAlgorithm kCiphers[] = {
    {"chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com", CipherMode::ChaChaPoly, nullptr, 64, 0, 8, 0, false},
    {"aes128-gcm@openssh.com", "aes128-gcm@openssh.com", CipherMode::Gcm, nullptr, 16, 12, 16, 0, false},
    {"aes256-gcm@openssh.com", "aes256-gcm@openssh.com", CipherMode::Gcm, nullptr, 32, 12, 16, 0, false},
    {"aes128-ctr", "aes128-ctr", CipherMode::Block, "AES-128-CTR", 16, 16, 16, 0, false},
    {"aes192-ctr", "aes192-ctr", CipherMode::Block, "AES-192-CTR", 24, 16, 16, 0, false},
    {"aes256-ctr", "aes256-ctr", CipherMode::Block, "AES-256-CTR", 32, 16, 16, 0, false},
    {"aes192-cbc", "aes192-cbc", CipherMode::Block, nullptr, 24, 16, 16, Types({0, 3, 6}), true},
    {"3des-cbc", "3des-cbc", CipherMode::Block, "DES-EDE3-CBC", 24, 8, 8, Types({0, 2}), true},
    {"blowfish-cbc", "blowfish-cbc", CipherMode::Block, "BF-CBC", 16, 8, 8, Types({0, 4}), true},
    {"aes128-cbc", "aes128-cbc", CipherMode::Block, nullptr, 16, 16, 16, Types({0, 3, 5}), true},
    {"aes256-cbc", "aes256-cbc", CipherMode::Block, nullptr, 32, 16, 16, Types({0, 3, 7}), true},
    {"rijndael128-cbc", "rijndael128-cbc", CipherMode::Block, nullptr, 16, 16, 16, Types({0, 3, 5}), true},
    {"rijndael192-cbc", "rijndael192-cbc", CipherMode::Block, nullptr, 24, 16, 16, Types({0, 3, 6}), true},
    {"rijndael256-cbc", "rijndael256-cbc", CipherMode::Block, nullptr, 32, 16, 16, Types({0, 3, 7}), true},
    {kRijndaelAlias, kRijndaelAlias, CipherMode::Block, nullptr, 32, 16, 16, Types({0, 3, 7}), true},
    {"des-cbc", "des-cbc", CipherMode::Block, "DES-CBC", 8, 8, 8, Types({0, 1}), true},
    {kDesAlias, "des-cbc", CipherMode::Block, "DES-CBC", 8, 8, 8, Types({0, 1}), true},
    {"cast128-cbc", "cast128-cbc", CipherMode::Block, "CAST5-CBC", 16, 8, 8, Types({8}), false},
};

// Only hmac-sha1, hmac-md5 and "none" are non-modern, so the older MAC list is exactly those
// three.
constexpr MacAlgorithm kMacs[] = {
    {"hmac-sha2-256-etm@openssh.com", "SHA2-256", 32, 32, true, true},
    {"hmac-sha2-512-etm@openssh.com", "SHA2-512", 64, 64, true, true},
    {"hmac-sha1-etm@openssh.com", "SHA1", 20, 20, true, true},
    {"hmac-sha2-256", "SHA2-256", 32, 32, false, true},
    {"hmac-sha2-512", "SHA2-512", 64, 64, false, true},
    {"hmac-sha1", "SHA1", 20, 20, false, false},
    {"hmac-md5", "MD5", 16, 16, false, false},
    {"none", nullptr, 0, 0, false, false},
};

// Curve and Hash are template arguments so that each table row stores a plain function pointer
// with no captured state. A pointer template argument needs an object with linkage, which is why
// the curve names are the named char arrays below and not literals.
template <const char* Curve, const EVP_MD* (*Hash)()>
std::unique_ptr<CKeyExchange> MakeEcdh() {
    return std::make_unique<CEcdhExchange>(Curve, Hash());
}

template <std::unique_ptr<CDhKeyPair> (*Group)(), const EVP_MD* (*Hash)()>
std::unique_ptr<CKeyExchange> MakeDh() {
    return std::make_unique<CDhGroupExchange>(Group, Hash());
}

constexpr char kX25519[] = "X25519";
constexpr char kP256[] = "P-256";
constexpr char kP384[] = "P-384";
constexpr char kP521[] = "P-521";

// Only diffie-hellman-group1-sha1 is non-modern, so with modern false the key exchange list holds
// that single name.
constexpr KexAlgorithm kKex[] = {
    {"curve25519-sha256", MakeEcdh<kX25519, EVP_sha256>, true},
    {"curve25519-sha256@libssh.org", MakeEcdh<kX25519, EVP_sha256>, true},
    {"ecdh-sha2-nistp256", MakeEcdh<kP256, EVP_sha256>, true},
    {"ecdh-sha2-nistp384", MakeEcdh<kP384, EVP_sha384>, true},
    {"ecdh-sha2-nistp521", MakeEcdh<kP521, EVP_sha512>, true},
    {"diffie-hellman-group16-sha512", MakeDh<CDhKeyPair::NewGroup16, EVP_sha512>, true},
    {"diffie-hellman-group14-sha256", MakeDh<CDhKeyPair::NewGroup14, EVP_sha256>, true},
    {"diffie-hellman-group14-sha1", MakeDh<CDhKeyPair::NewGroup14, EVP_sha1>, true},
    {"diffie-hellman-group1-sha1", MakeDh<CDhKeyPair::NewGroup1, EVP_sha1>, false},
};

struct HostKeyAlgorithm {
    const char* name;
    bool modern;
};

// With modern false, this gives ssh-rsa and ssh-dss, before the key availability filter in
// OfferedHostKeys.
constexpr HostKeyAlgorithm kHostKeys[] = {
    {"ssh-ed25519", true},
    {"ecdsa-sha2-nistp256", true},
    {"ecdsa-sha2-nistp384", true},
    {"ecdsa-sha2-nistp521", true},
    {"rsa-sha2-512", true},
    {"rsa-sha2-256", true},
    {"ssh-rsa", false},
    {"ssh-dss", false},
};

constexpr CompressionAlgorithm kCompression[] = {
    {"zlib@openssh.com", Compression::ZlibAfterAuth, true},
    {"zlib", Compression::Zlib, false},
    {"none", Compression::None, false},
};

// Linear search with exact string equality. The result points into the static table, so it stays
// valid for the whole program; it is null when no row matches.
template <class Table>
auto Find(const Table& table, std::string_view name) -> decltype(&table[0]) {
    for (const auto& entry : table)
        if (name == entry.name) return &entry;
    return nullptr;
}

// A comma goes in only between names, so a list never starts or ends with one.
void AddName(std::string& list, const char* name) {
    if (!list.empty()) list += ',';
    list += name;
}

// Example: type 5 with modern true offers aes128-cbc and rijndael128-cbc (bit 5 set) and no mask-0
// cipher, because any is false. Type 0 offers the mask-0 ciphers when modern, then every row with
// inDefaultList.
bool CipherOffered(const CipherAlgorithm& c, bool modern, int32_t cipherType) {
    // Values outside the table's range behave as "any".
    const bool any = cipherType <= 0 || cipherType > 8;
    if (c.cipherTypes == 0) return modern && any;
    return any ? c.inDefaultList : (c.cipherTypes & (1u << cipherType)) != 0;
}

}  // namespace

const CipherAlgorithm* FindCipher(std::string_view name) { return Find(kCiphers, name); }
const MacAlgorithm* FindMac(std::string_view name) { return Find(kMacs, name); }
const KexAlgorithm* FindKex(std::string_view name) { return Find(kKex, name); }
const CompressionAlgorithm* FindCompression(std::string_view name) { return Find(kCompression, name); }

// The two marker names go at the end of the list and only in the modern list.
std::string OfferedKex(bool modern) {
    std::string list;
    for (const auto& k : kKex)
        if (modern || !k.modern) AddName(list, k.name);
    if (modern) {
        AddName(list, ExtInfoClient);
        AddName(list, StrictKexClient);
    }
    return list;
}

std::string OfferedHostKeys(bool modern) {
    std::string list;
    for (const auto& k : kHostKeys)
        if ((modern || !k.modern) && CSshKey::Create(k.name)) AddName(list, k.name);
    return list;
}

std::string OfferedCiphers(bool modern, int32_t cipherType) {
    std::string list;
    for (const auto& c : kCiphers)
        if (CipherOffered(c, modern, cipherType)) AddName(list, c.name);
    return list;
}

std::string OfferedMacs(bool modern) {
    std::string list;
    for (const auto& m : kMacs)
        if (modern || !m.modern) AddName(list, m.name);
    return list;
}

std::string OfferedCompression(bool modern, bool on) {
    if (!on) return "none,none";
    return modern ? "zlib@openssh.com,zlib,none" : "zlib,none";
}

// Example: ours "a,b,c" and theirs "c,b" gives "b", because ours sets the order. The inner scan
// compares whole elements, so "aes128" does not match "aes128-ctr". Empty elements of ours are
// skipped. The result views ours, so ours must outlive it.
std::string_view ChooseAlgorithm(std::string_view ours, std::string_view theirs) {
    auto contains = [](std::string_view list, std::string_view name) {
        size_t start = 0;
        // The <= lets the element after a trailing comma, or an empty list, still be compared.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            size_t end = comma == std::string_view::npos ? list.size() : comma;
            if (list.substr(start, end - start) == name) return true;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        return false;
    };
    size_t start = 0;
    while (start < ours.size()) {
        size_t comma = ours.find(',', start);
        size_t end = comma == std::string_view::npos ? ours.size() : comma;
        std::string_view name = ours.substr(start, end - start);
        if (!name.empty() && contains(theirs, name)) return name;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

// Rows with a null library name, the aes and rijndael CBC rows, get CRijndaelCbcCipher; the others
// get the library cipher by that name.
std::unique_ptr<CSshCipher> MakeCipher(const CipherAlgorithm& c) {
    if (c.mode != CipherMode::Block) return nullptr;
    if (c.library == nullptr) return std::make_unique<CRijndaelCbcCipher>(c.shownName, int(c.keyLength));
    return std::make_unique<CEvpCipher>(c.shownName, c.library, int(c.keyLength), int(c.blockSize));
}

std::unique_ptr<CSshMac> MakeMac(const MacAlgorithm& m, bool legacyServer) {
    if (m.digest == nullptr) return nullptr;
    return std::make_unique<CSshMac>(m.name, m.digest, int(MacKeyLength(m, legacyServer)), int(m.macLength),
                                     m.encryptThenMac);
}

uint32_t MacKeyLength(const MacAlgorithm& m, bool legacyServer) {
    // Old servers key HMAC-SHA1 with only 16 bytes; matching them is what keeps MACs equal.
    if (legacyServer && std::string_view(m.name) == "hmac-sha1") return 16;
    return m.keyLength;
}

std::unique_ptr<CPacketProtection> MakeProtection(const CipherAlgorithm& cipher, const MacAlgorithm* mac,
                                                  bool legacyServer, const CSecureBlock& iv,
                                                  const CSecureBlock& key, const CSecureBlock& macKey) {
    // The IV is checked only when ivLength is nonzero, so chacha20-poly1305 (ivLength 0) needs
    // none. aes256-gcm needs at least 32 key bytes and 12 IV bytes.
    if (!key || key.Length() < cipher.keyLength || (cipher.ivLength != 0 && (!iv || iv.Length() < cipher.ivLength)))
        return nullptr;
    // Authenticated modes return here, so mac and macKey are never read for them.
    switch (cipher.mode) {
        case CipherMode::ChaChaPoly: return std::make_unique<CChaChaPolyProtection>(key.Data());
        case CipherMode::Gcm: return std::make_unique<CGcmProtection>(int(cipher.keyLength), key.Data(), iv.Data());
        case CipherMode::Block: break;
    }
    auto c = MakeCipher(cipher);
    if (!c) return nullptr;
    c->SetIv(iv.Data());
    c->SetKey(key.Data());
    // A null mac, or the "none" row (null digest), leaves m null and the protection carries no
    // MAC.
    std::unique_ptr<CSshMac> m = mac ? MakeMac(*mac, legacyServer) : nullptr;
    // A MAC key that is too short, or one SetKey refuses, fails the whole protection instead of
    // leaving packets without a MAC.
    if (m && (!macKey || macKey.Length() < uint32_t(m->keyLength) || !m->SetKey(macKey.Data()))) return nullptr;
    return std::make_unique<CMacProtection>(std::move(c), std::move(m));
}

}  // namespace velunor
