#include "crypto/COpenSshKeyReader.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "base/CByteBuffer.h"
#include "base/CWireReader.h"
#include "base/SecureFill.h"
#include "crypto/Base64.h"
#include "crypto/BcryptPbkdf.h"
#include "crypto/CEcdsaKey.h"
#include "crypto/CWipeGuard.h"
#include "crypto/KeyBlobs.h"
#include "crypto/KeyOps.h"

namespace velunor {
namespace {

constexpr char kBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr char kEnd[] = "-----END OPENSSH PRIVATE KEY-----";
constexpr char kMagic[] = "openssh-key-v1";  // and its terminating zero byte

struct FileCipher {
    const char* name;
    const EVP_CIPHER* (*cipher)();
    size_t keyLength;
    size_t ivLength;
    size_t blockSize;
    size_t tagLength;
};

const FileCipher kCiphers[] = {
    {"none", nullptr, 0, 0, 8, 0},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, 0},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
};

const FileCipher* FindCipher(std::string_view name) {
    for (const FileCipher& c : kCiphers)
        if (name == c.name) return &c;
    return nullptr;
}

// The base64 body between the markers, decoded; null when the markers are missing or the text
// is not base64.
CSecureBlock DecodeBody(std::span<const uint8_t> file) {
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) return CSecureBlock();
    begin += sizeof(kBegin) - 1;
    size_t end = text.find(kEnd, begin);
    if (end == std::string_view::npos) return CSecureBlock();
    std::string body(text.substr(begin, end - begin));
    CWipeGuard bodyWipe(body.data(), body.size(), 0);
    if (body.find('\0') != std::string::npos) return CSecureBlock();
    int length = Base64Decode(body.c_str(), nullptr, 0);
    if (length <= 0) return CSecureBlock();
    // The decoder writes ahead by one byte while a group is open.
    CSecureBlock decoded(uint32_t(length) + 2);
    if (!decoded || Base64Decode(body.c_str(), decoded.Data(), decoded.Length()) != length) return CSecureBlock();
    CSecureBlock exact(decoded.Data(), uint32_t(length));
    return exact;
}

// Decrypts the private section in place; false when the key material cannot be made or a GCM
// tag does not match (a wrong passphrase).
bool Decrypt(const FileCipher& cipher, std::string_view kdf, std::span<const uint8_t> kdfOptions,
             std::string_view passphrase, uint32_t maxRounds, uint8_t* data, size_t length, const uint8_t* tag) {
    if (cipher.cipher == nullptr) return kdf == "none";
    if (kdf != "bcrypt") return false;
    CWireReader options(kdfOptions);
    auto salt = options.String();
    uint32_t rounds = options.Uint32();
    if (!options.Ok() || rounds > maxRounds) return false;
    uint8_t material[32 + 16];
    CWipeGuard materialWipe(material, sizeof(material), 0);
    size_t materialLength = cipher.keyLength + cipher.ivLength;
    if (!BcryptPbkdf({reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()}, salt, rounds, material,
                     materialLength))
        return false;
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int produced = 0, last = 0;
    bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher.cipher(), nullptr, nullptr, nullptr) == 1 &&
              (cipher.tagLength == 0 ||
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(cipher.ivLength), nullptr) == 1) &&
              EVP_DecryptInit_ex2(ctx.get(), nullptr, material, material + cipher.keyLength, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), data, &produced, data, int(length)) == 1 && size_t(produced) == length;
    if (ok && cipher.tagLength != 0)
        ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(cipher.tagLength), const_cast<uint8_t*>(tag)) ==
                 1 &&
             EVP_DecryptFinal_ex(ctx.get(), data + length, &last) == 1;
    if (!ok) DiscardLibraryErrors();
    return ok;
}

// The component's blob of the first key of a decrypted private section.
KeyRead KeyOfSection(CWireReader& in) {
    std::string type(in.Text());
    if (!in.Ok()) return KeyRead::None();
    if (type == "ssh-rsa") {
        // This form keeps q^-1 mod p before the factors.
        BnPtr n = ReadKeyNumber(in), e = ReadKeyNumber(in), d = ReadKeyNumber(in), iqmp = ReadKeyNumber(in),
              p = ReadKeyNumber(in), q = ReadKeyNumber(in);
        if (!n || !e || !d || !iqmp || !p || !q) return KeyRead::None();
        return KeyRead::Found(RsaPrivateBlob(n.get(), e.get(), d.get(), p.get(), q.get(), iqmp.get()));
    }
    if (type == "ssh-dss") {
        BnPtr p = ReadKeyNumber(in), q = ReadKeyNumber(in), g = ReadKeyNumber(in), y = ReadKeyNumber(in),
              x = ReadKeyNumber(in);
        if (!p || !q || !g || !y || !x) return KeyRead::None();
        return KeyRead::Found(DssPrivateBlob(p.get(), q.get(), g.get(), y.get(), x.get()));
    }
    // Ed25519 and ECDSA keys are kept here in the very form the component's blob has.
    CByteBuffer blob;
    blob.PutCString(type.c_str());
    if (type == "ssh-ed25519") {
        auto pub = in.String();
        auto both = in.String();
        if (!in.Ok()) return KeyRead::None();
        blob.PutString(pub);
        blob.PutString(both);
    } else if (const CEcdsaKey::Curve* curve = CEcdsaKey::FindCurve(type); curve && type == curve->keyType) {
        auto curveName = in.String();
        auto point = in.String();
        auto scalar = in.String();
        if (!in.Ok()) return KeyRead::None();
        blob.PutString(curveName);
        blob.PutString(point);
        blob.PutString(scalar);
    } else {
        return KeyRead::Unknown();
    }
    return KeyRead::Found(CSecureBlock(blob.Data(), blob.Length()));
}

}  // namespace

KeyRead COpenSshKeyReader::Read(std::span<const uint8_t> file, std::string_view passphrase) const {
    if (file.empty() || file.size() > CByteBuffer::MaxReserve) return KeyRead::None();
    CSecureBlock decoded = DecodeBody(file);
    if (!decoded || decoded.Length() < sizeof(kMagic) || std::memcmp(decoded.Data(), kMagic, sizeof(kMagic)) != 0)
        return KeyRead::None();
    CWireReader in(decoded.Bytes().subspan(sizeof(kMagic)));
    std::string_view cipherName = in.Text();
    std::string_view kdf = in.Text();
    auto kdfOptions = in.String();
    uint32_t keys = in.Uint32();
    if (!in.Ok() || keys == 0) return KeyRead::None();
    // Only the first key is taken; the public keys are read past, one string each.
    for (uint32_t i = 0; i < keys && in.Ok(); ++i) (void)in.String();
    auto encrypted = in.String();
    const FileCipher* cipher = FindCipher(cipherName);
    if (!in.Ok() || cipher == nullptr || encrypted.size() % cipher->blockSize != 0 ||
        in.Remaining() < cipher->tagLength)
        return KeyRead::None();
    std::span<const uint8_t> tag = in.Take(cipher->tagLength);

    CSecureBlock section(encrypted.data(), uint32_t(encrypted.size()));
    if (!section || !Decrypt(*cipher, kdf, kdfOptions, passphrase, maxRounds, section.Data(), section.Length(),
                             tag.data()))
        return KeyRead::None();
    CWireReader plain(section.Bytes());
    uint32_t check1 = plain.Uint32();
    uint32_t check2 = plain.Uint32();
    // A wrong passphrase decrypts to noise: the two check numbers then differ.
    if (!plain.Ok() || check1 != check2) return KeyRead::None();
    return KeyOfSection(plain);
}

}  // namespace velunor
