#include "crypto/CPuttyKeyReader.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/CByteBuffer.h"
#include "base/CWireReader.h"
#include "base/SecureFill.h"
#include "crypto/Base64.h"
#include "crypto/CEcdsaKey.h"
#include "crypto/CWipeGuard.h"
#include "crypto/KeyBlobs.h"
#include "crypto/KeyOps.h"

namespace velunor {
namespace {

constexpr size_t kLineArea = 8192;
constexpr size_t kCipherKeyLength = 32;
constexpr size_t kIvLength = 16;
constexpr size_t kMacKeyLength = 32;
constexpr char kMacKeyPrefix[] = "putty-private-key-file-mac-key";

// The text after prefix when line starts with it, else null.
const char* After(const char* line, const char* prefix) {
    size_t n = std::strlen(prefix);
    return line != nullptr && std::strncmp(line, prefix, n) == 0 ? line + n : nullptr;
}

// A decimal count of lines: digits only, at most MaxBase64Lines.
bool ParseCount(const char* text, uint32_t* count) {
    if (text == nullptr || *text == '\0') return false;
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + uint32_t(*p - '0');
        if (value > CPuttyKeyReader::MaxBase64Lines) return false;
    }
    *count = value;
    return true;
}

bool ParseNumber(const char* text, uint32_t* number) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + uint64_t(*p - '0');
        if (value > UINT32_MAX) return false;
    }
    *number = uint32_t(value);
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex text of exactly the given byte length.
bool ParseHex(const char* text, std::vector<uint8_t>& out, size_t length) {
    if (text == nullptr || std::strlen(text) != 2 * length) return false;
    out.assign(length, 0);
    for (size_t i = 0; i < length; ++i) {
        int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = uint8_t(high << 4 | low);
    }
    return true;
}

// count base64 lines from text into blob.
bool ReadBase64Lines(CByteBuffer& text, uint32_t count, CByteBuffer& blob) {
    std::vector<uint8_t> area(kLineArea);
    CWipeGuard areaWipe(area.data(), area.size(), 0);
    for (uint32_t i = 0; i < count; ++i) {
        const char* line = text.GetLine();
        if (line == nullptr) return false;
        std::memset(area.data(), 0, area.size());
        int n = Base64DecodeField(line, area.data(), area.size());
        if (n < 0) return false;
        uint32_t before = blob.Length();
        blob.Append(area.data(), uint32_t(n));
        if (blob.Length() != before + uint32_t(n)) return false;
    }
    return true;
}

enum class Derivation { Sha1, Argon2 };

struct Header {
    int version = 0;
    std::string algorithm;
    std::string encryption;
    std::string comment;
    bool encrypted = false;
    argon2_type argonType = Argon2_id;
    uint32_t memory = 0, passes = 0, parallelism = 0;
    std::vector<uint8_t> salt;
    std::string macLabel;
    std::vector<uint8_t> mac;
};

// Key material for one file: cipher key, IV, MAC key (empty for an unencrypted version 3 file).
struct Material {
    uint8_t cipherKey[kCipherKeyLength] = {};
    uint8_t iv[kIvLength] = {};
    uint8_t macKey[kMacKeyLength] = {};
    size_t macKeyLength = 0;
    ~Material() {
        SecureFill(cipherKey, sizeof(cipherKey), 0);
        SecureFill(macKey, sizeof(macKey), 0);
    }
};

bool Sha1Of(std::initializer_list<std::span<const uint8_t>> parts, uint8_t out[20]) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned int produced = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
    for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &produced) == 1 && produced == 20;
    if (!ok) DiscardLibraryErrors();
    return ok;
}

std::span<const uint8_t> BytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Versions 1 and 2: key = SHA-1(0,0,0,0 || passphrase) || SHA-1(0,0,0,1 || passphrase), cut to
// 32 bytes; IV zero; MAC key SHA-1 of a fixed text and, for encrypted files, the passphrase.
bool DeriveSha1(const Header& header, std::string_view passphrase, Material& m) {
    static const uint8_t kZero[4] = {0, 0, 0, 0}, kOne[4] = {0, 0, 0, 1};
    uint8_t digest[40];
    CWipeGuard digestWipe(digest, sizeof(digest), kDigestWipe);
    std::string_view macPassphrase = header.encrypted ? passphrase : std::string_view();
    if (!Sha1Of({kZero, BytesOf(passphrase)}, digest) || !Sha1Of({kOne, BytesOf(passphrase)}, digest + 20) ||
        !Sha1Of({BytesOf(kMacKeyPrefix), BytesOf(macPassphrase)}, m.macKey))
        return false;
    std::memcpy(m.cipherKey, digest, kCipherKeyLength);
    m.macKeyLength = 20;
    return true;
}

bool DeriveArgon2(const Header& header, std::string_view passphrase, const CPuttyKeyReader::Argon2Limits& limits,
                  Material& m) {
    if (!header.encrypted) return true;  // no key material at all, and an empty MAC key
    if (header.memory > limits.maxMemoryKiB || header.passes == 0 || header.passes > limits.maxPasses ||
        header.parallelism == 0 || header.parallelism > limits.maxParallelism ||
        uint64_t(header.memory) * header.passes > limits.maxMemoryTimesPasses ||
        header.memory < 8 * header.parallelism || passphrase.size() > UINT32_MAX || header.salt.size() > UINT32_MAX)
        return false;
    uint8_t out[kCipherKeyLength + kIvLength + kMacKeyLength];
    CWipeGuard outWipe(out, sizeof(out), 0);
    std::string pass(passphrase);
    std::vector<uint8_t> salt = header.salt;
    argon2_context context{};
    context.out = out;
    context.outlen = sizeof(out);
    context.pwd = reinterpret_cast<uint8_t*>(pass.data());
    context.pwdlen = uint32_t(pass.size());
    context.salt = salt.data();
    context.saltlen = uint32_t(salt.size());
    context.t_cost = header.passes;
    context.m_cost = header.memory;
    context.lanes = header.parallelism;
    context.threads = 1;  // the component starts no threads; the lanes run one after another
    context.version = ARGON2_VERSION_13;
    context.flags = ARGON2_DEFAULT_FLAGS;
    int result = argon2_ctx(&context, header.argonType);
    SecureFill(pass.data(), pass.size(), 0);
    if (result != ARGON2_OK) return false;
    std::memcpy(m.cipherKey, out, kCipherKeyLength);
    std::memcpy(m.iv, out + kCipherKeyLength, kIvLength);
    std::memcpy(m.macKey, out + kCipherKeyLength + kIvLength, kMacKeyLength);
    m.macKeyLength = kMacKeyLength;
    return true;
}

bool DecryptInPlace(CByteBuffer& blob, const Material& m) {
    uint32_t length = blob.Length();
    if (length == 0 || length % 16 != 0) return false;
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int produced = 0;
    bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), m.cipherKey, m.iv, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), blob.Data(), &produced, blob.Data(), int(length)) == 1 &&
              produced == int(length);
    if (!ok) DiscardLibraryErrors();
    return ok;
}

void PutText(CByteBuffer& out, const std::string& text) { out.PutString(text.data(), uint32_t(text.size())); }

// Whether the file's MAC or hash is the one of its contents under this key material.
bool MacMatches(const Header& header, const Material& m, const CByteBuffer& publicBlob,
                const CByteBuffer& privateBlob) {
    CByteBuffer covered;
    bool oldStyle = header.version == 1;
    if (oldStyle) {
        // Version 1 covers the private blob alone.
        covered.Append(privateBlob.Data(), privateBlob.Length());
    } else {
        PutText(covered, header.algorithm);
        PutText(covered, header.encryption);
        PutText(covered, header.comment);
        covered.PutString(publicBlob.Data(), publicBlob.Length());
        covered.PutString(privateBlob.Data(), privateBlob.Length());
    }
    uint8_t computed[EVP_MAX_MD_SIZE];
    CWipeGuard computedWipe(computed, sizeof(computed), kDigestWipe);
    size_t computedLength = 0;
    if (header.macLabel == "Private-Hash") {
        computedLength = DigestOf(EVP_sha1(), covered.Data(), covered.Length(), computed);
    } else {
        static const uint8_t kNoKey = 0;
        const char* digest = header.version == 3 ? "SHA256" : "SHA1";
        if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, m.macKeyLength ? m.macKey : &kNoKey,
                      m.macKeyLength, covered.Data(), covered.Length(), computed, sizeof(computed),
                      &computedLength) == nullptr) {
            DiscardLibraryErrors();
            return false;
        }
    }
    return computedLength != 0 && computedLength == header.mac.size() &&
           CRYPTO_memcmp(computed, header.mac.data(), computedLength) == 0;
}

// Reads the header lines up to the private lines' count; false when the file is not of this
// format or breaks it.
bool ReadHeader(CByteBuffer& text, Header& h, CByteBuffer& publicBlob, uint32_t* privateLines) {
    const char* line = text.GetLine();
    const char* rest = nullptr;
    for (int version : {3, 2, 1}) {
        std::string prefix = "PuTTY-User-Key-File-" + std::to_string(version) + ": ";
        if ((rest = After(line, prefix.c_str())) != nullptr) {
            h.version = version;
            break;
        }
    }
    if (rest == nullptr) return false;
    h.algorithm = rest;
    const char* encryption = After(text.GetLine(), "Encryption: ");
    if (encryption == nullptr) return false;
    h.encryption = encryption;
    h.encrypted = h.encryption == "aes256-cbc";
    // The newest version names only these two; older ones took any other value as plain.
    if (h.version == 3 && !h.encrypted && h.encryption != "none") return false;
    const char* comment = After(text.GetLine(), "Comment: ");
    if (comment == nullptr) return false;
    h.comment = comment;
    uint32_t publicLines = 0;
    if (!ParseCount(After(text.GetLine(), "Public-Lines: "), &publicLines) ||
        !ReadBase64Lines(text, publicLines, publicBlob))
        return false;
    if (h.version == 3 && h.encrypted) {
        const char* kdf = After(text.GetLine(), "Key-Derivation: ");
        if (kdf == nullptr) return false;
        std::string name = kdf;
        if (name == "Argon2id")
            h.argonType = Argon2_id;
        else if (name == "Argon2i")
            h.argonType = Argon2_i;
        else if (name == "Argon2d")
            h.argonType = Argon2_d;
        else
            return false;
        if (!ParseNumber(After(text.GetLine(), "Argon2-Memory: "), &h.memory) ||
            !ParseNumber(After(text.GetLine(), "Argon2-Passes: "), &h.passes) ||
            !ParseNumber(After(text.GetLine(), "Argon2-Parallelism: "), &h.parallelism))
            return false;
        const char* salt = After(text.GetLine(), "Argon2-Salt: ");
        if (salt == nullptr || std::strlen(salt) % 2 != 0 || std::strlen(salt) < 16 ||
            !ParseHex(salt, h.salt, std::strlen(salt) / 2))
            return false;
    }
    return ParseCount(After(text.GetLine(), "Private-Lines: "), privateLines);
}

bool ReadMacLine(CByteBuffer& text, Header& h) {
    const char* line = text.GetLine();
    const char* value = After(line, "Private-MAC: ");
    h.macLabel = "Private-MAC";
    // Version 1 files as written carry a plain hash under another label.
    if (value == nullptr && h.version == 1 && (value = After(line, "Private-Hash: ")) != nullptr)
        h.macLabel = "Private-Hash";
    if (value == nullptr) return false;
    return ParseHex(value, h.mac, h.version == 3 ? 32 : 20);
}

// A non-zero mpint from the reader; zero counts as unreadable, as a key number never is.
BnPtr NonZeroNumber(CWireReader& in) {
    BnPtr n = ReadKeyNumber(in);
    if (n && BN_is_zero(n.get())) return nullptr;
    return n;
}

KeyRead KeyOfBlobs(const std::string& algorithm, const CByteBuffer& publicBlob, const CByteBuffer& privateBlob) {
    CWireReader pub(publicBlob.Bytes());
    CWireReader priv(privateBlob.Bytes());
    std::string_view type = pub.Text();
    // The header's first seven characters decide RSA and DSS, as old files were read.
    if (algorithm.compare(0, 7, "ssh-rsa") == 0) {
        BnPtr e = NonZeroNumber(pub), n = NonZeroNumber(pub);
        BnPtr d = NonZeroNumber(priv), p = NonZeroNumber(priv), q = NonZeroNumber(priv), iqmp = NonZeroNumber(priv);
        if (!e || !n || !d || !p || !q || !iqmp) return KeyRead::None();
        return KeyRead::Found(RsaPrivateBlob(n.get(), e.get(), d.get(), p.get(), q.get(), iqmp.get()));
    }
    if (algorithm.compare(0, 7, "ssh-dss") == 0) {
        BnPtr p = NonZeroNumber(pub), q = NonZeroNumber(pub), g = NonZeroNumber(pub), y = NonZeroNumber(pub);
        BnPtr x = NonZeroNumber(priv);
        if (!p || !q || !g || !y || !x) return KeyRead::None();
        return KeyRead::Found(DssPrivateBlob(p.get(), q.get(), g.get(), y.get(), x.get()));
    }
    if (type != algorithm || !pub.Ok()) return KeyRead::None();
    if (algorithm == "ssh-ed25519") {
        auto publicKey = pub.String();
        auto seed = priv.String();
        // The seed is written as 32 raw bytes; a writer that treats it as a number may drop
        // leading zeros or add one, and the bytes come back the same either way.
        while (seed.size() > 32 && seed[0] == 0) seed = seed.subspan(1);
        uint8_t both[64] = {};
        CWipeGuard bothWipe(both, sizeof(both), 0);
        if (!pub.Ok() || !priv.Ok() || publicKey.size() != 32 || seed.empty() || seed.size() > 32)
            return KeyRead::None();
        std::memcpy(both + (32 - seed.size()), seed.data(), seed.size());
        std::memcpy(both + 32, publicKey.data(), 32);
        CByteBuffer blob;
        blob.PutCString("ssh-ed25519");
        blob.PutString(publicKey.data(), 32);
        blob.PutString(both, 64);
        if (blob.Length() != 4 + 11 + 4 + 32 + 4 + 64) return KeyRead::None();
        return KeyRead::Found(CSecureBlock(blob.Data(), blob.Length()));
    }
    if (const CEcdsaKey::Curve* curve = CEcdsaKey::FindCurve(algorithm); curve && algorithm == curve->keyType) {
        std::string_view curveName = pub.Text();
        auto point = pub.String();
        BnPtr scalar = NonZeroNumber(priv);
        if (!pub.Ok() || curveName != curve->curveName || !scalar) return KeyRead::None();
        CByteBuffer blob;
        blob.PutCString(curve->keyType);
        blob.PutCString(curve->curveName);
        blob.PutString(point.data(), uint32_t(point.size()));
        blob.PutMpint(scalar.get());
        return KeyRead::Found(CSecureBlock(blob.Data(), blob.Length()));
    }
    return KeyRead::Unknown();
}

}  // namespace

KeyRead CPuttyKeyReader::Read(std::span<const uint8_t> file, std::string_view passphrase) const {
    if (file.empty() || file.size() > CByteBuffer::MaxReserve) return KeyRead::None();
    CByteBuffer text;
    text.Append(file.data(), uint32_t(file.size()));
    Header header;
    CByteBuffer publicBlob, privateBlob;
    uint32_t privateLines = 0;
    if (!ReadHeader(text, header, publicBlob, &privateLines) || !ReadBase64Lines(text, privateLines, privateBlob) ||
        !ReadMacLine(text, header))
        return KeyRead::None();

    Material material;
    bool derived = header.version == 3 ? DeriveArgon2(header, passphrase, limits, material)
                                       : DeriveSha1(header, passphrase, material);
    if (!derived) return KeyRead::None();
    if (header.encrypted && !DecryptInPlace(privateBlob, material)) return KeyRead::None();
    // A wrong passphrase or an edited file ends here, before any number is trusted.
    if (!MacMatches(header, material, publicBlob, privateBlob)) return KeyRead::None();
    return KeyOfBlobs(header.algorithm, publicBlob, privateBlob);
}

}  // namespace velunor
