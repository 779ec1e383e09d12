// ImportPrivateKey through the slot table: key files made by ssh-keygen, openssl and puttygen at
// test time, and the few kinds no tool writes any more, written here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/CByteBuffer.h"
#include "base/CWireReader.h"
#include "crypto/CSshKey.h"
#include "support/HostClient.h"
#include "support/KeyFiles.h"
#include "support/TempDir.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace velunor {
namespace {

using test::CKeyFiles;
using test::HostClient;

// Return codes of ImportPrivateKey as the tests use them: zero is success, and these separate a
// path that cannot be opened, a file that opens but yields no key, and a key whose type is not
// supported.
constexpr int32_t kOpenFailed = 30022;
constexpr int32_t kImportFailed = 30042;
constexpr int32_t kUnknownType = 30034;
// The passphrase for every encrypted file the tools make; the refusal cases use near misses such
// as "correct horse 8".
constexpr const char* kPass = "correct horse 7";

// Tests compare a file from this object with a public blob it gives for the same type, so they
// rely on one key per type behind both.
CKeyFiles& Files() { return CKeyFiles::Get(); }

// The text's bytes, with no terminating zero.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A blob the component holds is the key whose public blob is expected: its public half is that
// blob, it signs what that public key verifies, and an RSA key's derived numbers fit together.
void ExpectKeyOf(const std::vector<uint8_t>& privateBlob, const char* type, const std::vector<uint8_t>& expectedPublic) {
    // An empty expected blob means deriving it failed (PemPublic returns one when loading fails),
    // so the check stops instead of comparing against nothing.
    ASSERT_FALSE(expectedPublic.empty()) << "no public key to compare with";
    CWireReader in(privateBlob);
    EXPECT_EQ(in.Text(), type);
    auto key = CSshKey::FromPrivateBlob(privateBlob);
    ASSERT_NE(key, nullptr) << "the stored blob does not load";
    CByteBuffer* pub = key->GetPublicBlob();
    EXPECT_EQ(test::ToHex(pub->Data(), pub->Length()), test::ToHex(expectedPublic));
    // A second key built from the type and only the expected public blob, so Verify cannot lean on
    // the private key's own state.
    auto verifier = CSshKey::Create(type);
    ASSERT_NE(verifier, nullptr);
    CByteBuffer input;
    input.Append(expectedPublic.data(), uint32_t(expectedPublic.size()));
    ASSERT_EQ(verifier->ParsePublicBlob(&input), 1);
    std::vector<uint8_t> data = Bytes("session id and request");
    CSecureBlock signature;
    // Sign reports success as 0, while ParsePublicBlob and Verify report it as 1.
    ASSERT_EQ(key->Sign(&signature, data.data(), uint32_t(data.size())), 0);
    EXPECT_EQ(verifier->Verify(signature.Data(), int32_t(signature.Length()), data.data(), int32_t(data.size()), 0), 1);

    // For RSA, the eight numbers after the type are read back in the order named below and checked
    // against each other, e.g. p = 5, q = 3 give n = 15 and iqmp = 2, since 2 * 3 = 6 ≡ 1 mod 5.
    if (std::string(type) == "ssh-rsa") {
        CWireReader numbers(privateBlob);
        // Skips the type string.
        numbers.String();
        BnPtr v[8];
        for (auto& n : v) {
            auto bytes = numbers.String();
            n.reset(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
            EXPECT_FALSE(BN_is_zero(n.get())) << "every number is filled in";
        }
        // Ok is false if the blob held fewer than eight strings after the type.
        ASSERT_TRUE(numbers.Ok());
        // n e d p q dmp1 dmq1 iqmp
        BN_CTX* ctx = BN_CTX_new();
        BnPtr t(BN_new()), one(BN_new());
        BN_one(one.get());
        BN_mul(t.get(), v[3].get(), v[4].get(), ctx);
        EXPECT_EQ(BN_cmp(t.get(), v[0].get()), 0) << "n = p q";
        BnPtr pm1(BN_dup(v[3].get())), qm1(BN_dup(v[4].get()));
        BN_sub_word(pm1.get(), 1);
        BN_sub_word(qm1.get(), 1);
        BN_mod(t.get(), v[2].get(), pm1.get(), ctx);
        EXPECT_EQ(BN_cmp(t.get(), v[5].get()), 0) << "d mod (p - 1)";
        BN_mod(t.get(), v[2].get(), qm1.get(), ctx);
        EXPECT_EQ(BN_cmp(t.get(), v[6].get()), 0) << "d mod (q - 1)";
        // iqmp times q mod p must be 1, so a blob with p and q swapped but iqmp left as it was
        // fails here.
        BN_mod_mul(t.get(), v[7].get(), v[4].get(), v[3].get(), ctx);
        EXPECT_TRUE(BN_is_one(t.get())) << "q^-1 mod p";
        BN_CTX_free(ctx);
    }
}

// A host whose PrivateKey holds a marker blob, so a failed import can be seen to leave it.
class Importer {
public:
    // Each Importer owns its own host, so no case sees an earlier import; marker is already set
    // when this body runs, since members are initialized first.
    Importer() { EXPECT_EQ(host.SetPrivateKey(marker), 0); }
    // The passphrase may be null; an empty std::string gives an empty C string, not null.
    int32_t Import(const std::string& path, const char* passphrase) {
        return host.T().ImportPrivateKey(host.Raw(), path.c_str(), passphrase);
    }
    std::vector<uint8_t> Stored() {
        uint16_t vt = 0;
        auto bytes = host.PrivateKeyBytes(&vt);
        // The stored value must stay a byte-array variant, before and after any import.
        EXPECT_EQ(vt, VT_ARRAY | VT_UI1);
        return bytes;
    }
    // True only when the import left PrivateKey holding the marker bytes.
    bool Unchanged() { return Stored() == marker; }

    HostClient host;
    // Text that is no key blob, so it can never be mistaken for an imported key.
    const std::vector<uint8_t> marker = Bytes("marker: not a key");
};

// ---- files the tools make ----

struct ToolCase {
    const char* name;
    // File and public blob are functions, so the tools run when a case executes, not when the
    // table is built.
    std::function<std::string()> file;
    const char* passphrase;  // null: the file is not encrypted
    const char* type;
    std::function<std::vector<uint8_t>()> publicBlob;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

// Arguments are captured by value, so the lambda can run after the call that made it has returned.
auto Keygen(std::string type, std::string format, std::string pass) {
    return [=] { return Files().SshKeygen(type, format, pass); };
}
auto KeygenPublic(std::string type) {
    return [=] { return Files().SshKeygenPublicBlob(type); };
}
auto Putty(std::string type, int version, std::string pass) {
    return [=] { return Files().Puttygen(type, version, pass); };
}
auto PuttyPublic(std::string type) {
    return [=] { return Files().PuttygenPublicBlob(type); };
}
auto Pkcs12(std::string type, bool legacy) {
    return [=] { return Files().OpensslPkcs12(type, legacy, kPass); };
}
// The public blob of the key in a PEM file, through the library.
auto PemPublic(std::function<std::string()> pem) {
    // Derives the expected blob through the component's own CSshKey from the key in the PEM file,
    // for the openssl Ed25519 rows; it returns empty if that private blob does not load.
    return [=] {
        EvpPkeyPtr key = test::LoadPrivateKey(pem());
        auto blob = CSshKey::FromPrivateBlob(test::PrivateBlobOf(key.get()));
        if (!blob) return std::vector<uint8_t>();
        CByteBuffer* pub = blob->GetPublicBlob();
        return std::vector<uint8_t>(pub->Data(), pub->Data() + pub->Length());
    };
}

// Each row: a file from a tool, its passphrase, the type the stored blob must begin with, and the
// public blob it must match. Puttygen's ECDSA rows are nistp384 and ssh-keygen's nistp256; the
// PKCS #12 RSA and ECDSA rows are compared with ssh-keygen's public blobs.
const ToolCase kToolCases[] = {
    {"KeygenRsa", Keygen("rsa", "", ""), nullptr, "ssh-rsa", KeygenPublic("rsa")},
    {"KeygenRsaEncrypted", Keygen("rsa", "", kPass), kPass, "ssh-rsa", KeygenPublic("rsa")},
    {"KeygenDsa", Keygen("dsa", "", ""), nullptr, "ssh-dss", KeygenPublic("dsa")},
    {"KeygenDsaEncrypted", Keygen("dsa", "", kPass), kPass, "ssh-dss", KeygenPublic("dsa")},
    {"KeygenEcdsa", Keygen("ecdsa", "", ""), nullptr, "ecdsa-sha2-nistp256", KeygenPublic("ecdsa")},
    {"KeygenEcdsaEncrypted", Keygen("ecdsa", "", kPass), kPass, "ecdsa-sha2-nistp256", KeygenPublic("ecdsa")},
    {"KeygenEd25519", Keygen("ed25519", "", ""), nullptr, "ssh-ed25519", KeygenPublic("ed25519")},
    {"KeygenEd25519Encrypted", Keygen("ed25519", "", kPass), kPass, "ssh-ed25519", KeygenPublic("ed25519")},
    {"KeygenPemRsa", Keygen("rsa", "PEM", ""), nullptr, "ssh-rsa", KeygenPublic("rsa")},
    {"KeygenPemRsaEncrypted", Keygen("rsa", "PEM", kPass), kPass, "ssh-rsa", KeygenPublic("rsa")},
    {"KeygenPemDsa", Keygen("dsa", "PEM", ""), nullptr, "ssh-dss", KeygenPublic("dsa")},
    {"KeygenPemDsaEncrypted", Keygen("dsa", "PEM", kPass), kPass, "ssh-dss", KeygenPublic("dsa")},
    {"KeygenPemEcdsa", Keygen("ecdsa", "PEM", ""), nullptr, "ecdsa-sha2-nistp256", KeygenPublic("ecdsa")},
    {"KeygenPemEcdsaEncrypted", Keygen("ecdsa", "PEM", kPass), kPass, "ecdsa-sha2-nistp256", KeygenPublic("ecdsa")},
    {"OpensslEd25519Pkcs8", [] { return Files().OpensslKey("ed25519"); }, nullptr, "ssh-ed25519",
     PemPublic([] { return Files().OpensslKey("ed25519"); })},
    {"Pkcs12RsaModern", Pkcs12("rsa", false), kPass, "ssh-rsa", KeygenPublic("rsa")},
    {"Pkcs12RsaLegacy", Pkcs12("rsa", true), kPass, "ssh-rsa", KeygenPublic("rsa")},
    {"Pkcs12EcdsaModern", Pkcs12("ecdsa", false), kPass, "ecdsa-sha2-nistp256", KeygenPublic("ecdsa")},
    {"Pkcs12EcdsaLegacy", Pkcs12("ecdsa", true), kPass, "ecdsa-sha2-nistp256", KeygenPublic("ecdsa")},
    {"Pkcs12Ed25519", Pkcs12("ed25519", false), kPass, "ssh-ed25519",
     PemPublic([] { return Files().OpensslKey("ed25519"); })},
    {"PuttyV3Rsa", Putty("rsa", 3, ""), nullptr, "ssh-rsa", PuttyPublic("rsa")},
    {"PuttyV3RsaEncrypted", Putty("rsa", 3, kPass), kPass, "ssh-rsa", PuttyPublic("rsa")},
    {"PuttyV3Dsa", Putty("dsa", 3, ""), nullptr, "ssh-dss", PuttyPublic("dsa")},
    {"PuttyV3DsaEncrypted", Putty("dsa", 3, kPass), kPass, "ssh-dss", PuttyPublic("dsa")},
    {"PuttyV3Ecdsa", Putty("ecdsa", 3, ""), nullptr, "ecdsa-sha2-nistp384", PuttyPublic("ecdsa")},
    {"PuttyV3EcdsaEncrypted", Putty("ecdsa", 3, kPass), kPass, "ecdsa-sha2-nistp384", PuttyPublic("ecdsa")},
    {"PuttyV3Ed25519", Putty("ed25519", 3, ""), nullptr, "ssh-ed25519", PuttyPublic("ed25519")},
    {"PuttyV3Ed25519Encrypted", Putty("ed25519", 3, kPass), kPass, "ssh-ed25519", PuttyPublic("ed25519")},
    {"PuttyV2Rsa", Putty("rsa", 2, ""), nullptr, "ssh-rsa", PuttyPublic("rsa")},
    {"PuttyV2RsaEncrypted", Putty("rsa", 2, kPass), kPass, "ssh-rsa", PuttyPublic("rsa")},
    {"PuttyV2Dsa", Putty("dsa", 2, ""), nullptr, "ssh-dss", PuttyPublic("dsa")},
    {"PuttyV2DsaEncrypted", Putty("dsa", 2, kPass), kPass, "ssh-dss", PuttyPublic("dsa")},
    {"PuttyV2Ecdsa", Putty("ecdsa", 2, ""), nullptr, "ecdsa-sha2-nistp384", PuttyPublic("ecdsa")},
    {"PuttyV2EcdsaEncrypted", Putty("ecdsa", 2, kPass), kPass, "ecdsa-sha2-nistp384", PuttyPublic("ecdsa")},
    {"PuttyV2Ed25519", Putty("ed25519", 2, ""), nullptr, "ssh-ed25519", PuttyPublic("ed25519")},
    {"PuttyV2Ed25519Encrypted", Putty("ed25519", 2, kPass), kPass, "ssh-ed25519", PuttyPublic("ed25519")},
    {"PuttygenSsh1", [] { return Files().PuttygenSsh1(""); }, nullptr, "ssh-rsa",
     [] { return Files().PuttygenSsh1PublicBlob(); }},
};

class ToolKeyFile : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolKeyFile, ImportsTheKeyAndRefusesAWrongPassphrase) {
    const ToolCase& c = GetParam();
    std::string path = c.file();
    // An empty path means the tool could not make the file, which is reported apart from an import
    // failure.
    ASSERT_FALSE(path.empty()) << "the tool could not make the file";
    Importer importer;
    ASSERT_EQ(importer.Import(path, c.passphrase), 0);
    ExpectKeyOf(importer.Stored(), c.type, c.publicBlob());
    // For an unencrypted file, a second import with an unrelated passphrase must store the same
    // bytes.
    if (c.passphrase == nullptr) {
        // An unencrypted file ignores whatever passphrase comes with it.
        Importer other;
        EXPECT_EQ(other.Import(path, "anything at all"), 0);
        EXPECT_EQ(other.Stored(), importer.Stored());
        return;
    }
    // A null passphrase is the empty one.
    for (const char* wrong : {"correct horse 8", static_cast<const char*>(nullptr)}) {
        Importer refused;
        // Each refusal must return kImportFailed and leave the marker in place.
        EXPECT_EQ(refused.Import(path, wrong), kImportFailed) << (wrong ? wrong : "(null)");
        EXPECT_TRUE(refused.Unchanged());
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolKeyFile, ::testing::ValuesIn(kToolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- failures ----

TEST(ImportPrivateKey, FailuresLeavePrivateKeyAsItWas) {
    // All rows are built before the loop, so every tool call and file write happens first.
    test::TempDir dir;
    struct Row {
        const char* what;
        std::string path;
        const char* passphrase;
        int32_t expected;
    };
    // Ed448 gives kUnknownType rather than kImportFailed, in both PKCS #8 and PuTTY form; the
    // triple-DES SSH-1 file is refused even with the right passphrase; ".pub" is appended to the
    // private key path ssh-keygen wrote.
    const Row rows[] = {
        {"missing path", dir.Join("no-such-file"), "", kOpenFailed},
        {"a directory", dir.Path(), "", kOpenFailed},
        {"empty path", "", "", kOpenFailed},
        {"text of no format", dir.WriteFile("notes.txt", "just some notes\nsecond line\n"), "", kImportFailed},
        {"empty file", dir.WriteFile("empty", ""), "", kImportFailed},
        {"public key only", Files().SshKeygen("ed25519", "", "") + ".pub", "", kImportFailed},
        {"Ed448 PKCS #8", Files().OpensslKey("ed448"), "", kUnknownType},
        {"Ed448 PuTTY", Files().Puttygen("ed448", 3, ""), "", kUnknownType},
        {"SSH-1 triple DES", Files().PuttygenSsh1(kPass), kPass, kImportFailed},
        // A real key with a megabyte of blank lines after it: no key file is that large.
        {"oversized", dir.WriteFile("oversized", test::ReadTextFile(Files().SshKeygen("ed25519", "", "")) +
                                                     std::string(1 << 20, '\n')),
         "", kImportFailed},
    };
    for (const Row& row : rows) {
        Importer importer;
        EXPECT_EQ(importer.Import(row.path, row.passphrase), row.expected) << row.what;
        EXPECT_TRUE(importer.Unchanged()) << row.what;
    }
    Importer importer;
    // A null path fails to open, like the empty one.
    EXPECT_EQ(importer.host.T().ImportPrivateKey(importer.host.Raw(), nullptr, nullptr), kOpenFailed);
}

// ---- PKCS #12 with two key bags ----

std::string TwoKeyBagFile() {
    // Two keys of different types, so the stored blob's type shows which bag the import took.
    EvpPkeyPtr first = test::LoadPrivateKey(Files().SshKeygen("rsa", "PEM", ""));
    EvpPkeyPtr second = test::LoadPrivateKey(Files().SshKeygen("ecdsa", "PEM", ""));
    if (!first || !second) return {};
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    // Both keys go in as shrouded bags under kPass, AES-256-CBC, 2048 iterations; any failure
    // gives an empty path, which the test asserts against.
    for (EVP_PKEY* key : {first.get(), second.get()})
        if (!PKCS12_add_key(&bags, key, 0, 2048, NID_aes_256_cbc, kPass)) return {};
    if (!PKCS12_add_safe(&safes, bags, -1, 0, nullptr)) return {};
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // A MAC over the whole file under kPass; -1 means the passphrase length is taken with strlen.
    if (p12 == nullptr || !PKCS12_set_mac(p12, kPass, -1, nullptr, 0, 2048, nullptr)) return {};
    unsigned char* der = nullptr;
    // With der null, i2d_PKCS12 allocates the buffer itself, which is why OPENSSL_free releases it
    // below.
    int length = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (length <= 0) return {};
    std::string bytes(reinterpret_cast<char*>(der), size_t(length));
    OPENSSL_free(der);
    return Files().Write("two-keys.p12", bytes);
}

// Of two key bags, the ECDSA key in the second is the one stored; a wrong passphrase stores
// neither.
TEST(ImportPrivateKey, Pkcs12WithTwoKeyBagsYieldsTheSecond) {
    std::string path = TwoKeyBagFile();
    ASSERT_FALSE(path.empty());
    Importer importer;
    ASSERT_EQ(importer.Import(path, kPass), 0);
    ExpectKeyOf(importer.Stored(), "ecdsa-sha2-nistp256", Files().SshKeygenPublicBlob("ecdsa"));
    Importer wrong;
    EXPECT_EQ(wrong.Import(path, "wrong"), kImportFailed);
    EXPECT_TRUE(wrong.Unchanged());
}

// ---- PuTTY files no tool writes any more ----

struct PuttyParts {
    std::string algorithm, encryption, comment;
    std::vector<std::string> publicLines, privateLines;
    // Filled in by ReadPuttyV2, after decryption when the file is encrypted.
    std::vector<uint8_t> privateBlob;  // decrypted
};

// EVP_DecodeBlock counts '=' padding as zero bytes, so the trailing '=' are subtracted: 8
// characters ending in "==" give n = 6, trimmed to 4. Invalid text (n < 0) gives empty.
std::vector<uint8_t> DecodeLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& l : lines) joined += l;
    std::vector<uint8_t> out(joined.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(joined.data()), int(joined.size()));
    size_t padding = 0;
    for (auto it = joined.rbegin(); it != joined.rend() && *it == '='; ++it) ++padding;
    out.resize(n < 0 ? 0 : size_t(n) - padding);
    return out;
}

// SHA-1 of a followed by b.
std::vector<uint8_t> Sha1(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b = {}) {
    std::vector<uint8_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    std::vector<uint8_t> out(20);
    EVP_Digest(all.data(), all.size(), out.data(), nullptr, EVP_sha1(), nullptr);
    return out;
}

// The parts of a version 2 file puttygen wrote, with the private blob decrypted.
PuttyParts ReadPuttyV2(const std::string& path, const std::string& passphrase) {
    std::istringstream in(test::ReadTextFile(path));
    PuttyParts parts;
    std::string line;
    auto value = [&](const std::string& prefix) {
        std::getline(in, line);
        return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
    };
    parts.algorithm = value("PuTTY-User-Key-File-2: ");
    parts.encryption = value("Encryption: ");
    parts.comment = value("Comment: ");
    int count = std::stoi(value("Public-Lines: "));
    for (int i = 0; i < count && std::getline(in, line); ++i) parts.publicLines.push_back(line);
    count = std::stoi(value("Private-Lines: "));
    for (int i = 0; i < count && std::getline(in, line); ++i) parts.privateLines.push_back(line);
    parts.privateBlob = DecodeLines(parts.privateLines);
    if (parts.encryption == "aes256-cbc") {
        std::vector<uint8_t> pass(passphrase.begin(), passphrase.end());
        // The AES-256 key is SHA-1(00 00 00 00 || passphrase) followed by SHA-1(00 00 00 01 ||
        // passphrase); of those 40 bytes, AES-256 reads the first 32.
        std::vector<uint8_t> key = Sha1({0, 0, 0, 0}, pass), second = Sha1({0, 0, 0, 1}, pass);
        key.insert(key.end(), second.begin(), second.end());
        // Zero IV, padding off, decrypted in place; with padding off, DecryptUpdate writes every
        // whole block, so no final call is needed.
        uint8_t iv[16] = {};
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, parts.privateBlob.data(), &n, parts.privateBlob.data(), int(parts.privateBlob.size()));
        EVP_CIPHER_CTX_free(ctx);
    }
    return parts;
}

// A version 1 file of the same key: the version 2 body with the old header and, as its last
// line, label and value.
std::string PuttyV1(const PuttyParts& parts, const std::string& label, const std::string& value,
                    const std::string& lineEnd = "\n") {
    // lineEnd lets the same file be written with CR LF; the version 2 lines are reused as they
    // stand, and only the header and the last line change.
    std::string text = "PuTTY-User-Key-File-1: " + parts.algorithm + lineEnd + "Encryption: " + parts.encryption +
                       lineEnd + "Comment: " + parts.comment + lineEnd +
                       "Public-Lines: " + std::to_string(parts.publicLines.size()) + lineEnd;
    for (const auto& l : parts.publicLines) text += l + lineEnd;
    text += "Private-Lines: " + std::to_string(parts.privateLines.size()) + lineEnd;
    for (const auto& l : parts.privateLines) text += l + lineEnd;
    return text + label + ": " + value + lineEnd;
}

// HMAC-SHA-1 through the one-shot EVP_Q_mac call.
std::vector<uint8_t> HmacSha1(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(20);
    size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), data.data(), data.size(), out.data(),
              out.size(), &n);
    return out;
}

// The hash and MAC are taken over the decrypted private blob in every row; for the encrypted file
// the MAC key also takes in the passphrase.
TEST(ImportPrivateKey, PuttyVersionOneFilesWithTheirHashOrMac) {
    PuttyParts plain = ReadPuttyV2(Files().Puttygen("rsa", 2, ""), "");
    PuttyParts encrypted = ReadPuttyV2(Files().Puttygen("rsa", 2, kPass), kPass);
    ASSERT_FALSE(plain.privateBlob.empty());
    std::vector<uint8_t> pass(kPass, kPass + std::strlen(kPass));
    std::vector<uint8_t> macKeyPlain = Sha1(Bytes("putty-private-key-file-mac-key"));
    std::vector<uint8_t> macKeyEncrypted = Sha1(Bytes("putty-private-key-file-mac-key"), pass);
    struct Row {
        const char* what;
        std::string text;
        const char* passphrase;
        int32_t expected;
    };
    // A label other than Private-Hash or Private-MAC is refused, as is a correct label over the
    // wrong bytes.
    const Row rows[] = {
        {"hash", PuttyV1(plain, "Private-Hash", test::ToHex(Sha1(plain.privateBlob))), "", 0},
        {"hash, CR LF", PuttyV1(plain, "Private-Hash", test::ToHex(Sha1(plain.privateBlob)), "\r\n"), "", 0},
        {"hash, encrypted", PuttyV1(encrypted, "Private-Hash", test::ToHex(Sha1(encrypted.privateBlob))), kPass, 0},
        {"hash, encrypted, wrong passphrase", PuttyV1(encrypted, "Private-Hash", test::ToHex(Sha1(encrypted.privateBlob))),
         "wrong", kImportFailed},
        {"MAC", PuttyV1(plain, "Private-MAC", test::ToHex(HmacSha1(macKeyPlain, plain.privateBlob))), "", 0},
        {"MAC, encrypted", PuttyV1(encrypted, "Private-MAC", test::ToHex(HmacSha1(macKeyEncrypted, encrypted.privateBlob))),
         kPass, 0},
        {"another label", PuttyV1(plain, "Private-Sum", test::ToHex(Sha1(plain.privateBlob))), "", kImportFailed},
        {"hash of other bytes", PuttyV1(plain, "Private-Hash", test::ToHex(Sha1(Bytes("other")))), "", kImportFailed},
    };
    for (const Row& row : rows) {
        Importer importer;
        std::string path = Files().Write("v1.ppk", row.text);
        EXPECT_EQ(importer.Import(path, row.passphrase), row.expected) << row.what;
        // Every accepted row must hold the same RSA key as puttygen's version 2 file.
        if (row.expected == 0)
            ExpectKeyOf(importer.Stored(), "ssh-rsa", Files().PuttygenPublicBlob("rsa"));
        else
            EXPECT_TRUE(importer.Unchanged()) << row.what;
    }
}

// Each edit to a version 3 file must be refused and leave the marker; rows use an unencrypted
// Ed25519 file or an ECDSA file under kPass.
TEST(ImportPrivateKey, PuttyFilesCutOrEditedAreRefused) {
    std::string good = test::ReadTextFile(Files().Puttygen("ed25519", 3, ""));
    std::string encrypted = test::ReadTextFile(Files().Puttygen("ecdsa", 3, kPass));
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(encrypted.empty());
    // Only the first match is changed; if from is absent the text stays whole, and that row would
    // then import and fail the check.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // The whole line that starts with prefix, with its value replaced.
    auto withLine = [](std::string text, const std::string& prefix, const std::string& value) {
        // Replaces from the prefix up to, not including, the next line feed.
        size_t at = text.find(prefix);
        if (at == std::string::npos) return text;
        size_t end = text.find('\n', at);
        text.replace(at, end - at, prefix + value);
        return text;
    };
    struct Row {
        const char* what;
        std::string text;
        const char* passphrase;
    };
    // "line count too high" relies on the Ed25519 private part taking one line; the salt, comment
    // and line-count edits leave the file readable but no longer matching its MAC or its layout.
    const Row rows[] = {
        {"no line feed at the end", good.substr(0, good.size() - 1), ""},
        {"comment edited", replaced(good, "Comment: ", "Comment: x"), ""},
        {"MAC line missing", good.substr(0, good.find("Private-MAC: ")), ""},
        {"line count too high", replaced(good, "Private-Lines: 1", "Private-Lines: 2"), ""},
        {"unknown encryption", replaced(good, "Encryption: none", "Encryption: aes128-cbc"), ""},
        {"unknown derivation", replaced(encrypted, "Argon2id", "Argon2x"), kPass},
        {"memory beyond the limit", withLine(encrypted, "Argon2-Memory: ", "4194304"), kPass},
        {"no passes", withLine(encrypted, "Argon2-Passes: ", "0"), kPass},
        {"passes beyond the limit", withLine(encrypted, "Argon2-Passes: ", "100000"), kPass},
        {"no parallelism", withLine(encrypted, "Argon2-Parallelism: ", "0"), kPass},
        {"count not a number", withLine(good, "Public-Lines: ", "2x"), ""},
        {"salt edited", replaced(encrypted, "Argon2-Salt: ", "Argon2-Salt: 00"), kPass},
    };
    for (const Row& row : rows) {
        Importer importer;
        // Every row writes over the same file name before importing it.
        EXPECT_EQ(importer.Import(Files().Write("edited.ppk", row.text), row.passphrase), kImportFailed) << row.what;
        EXPECT_TRUE(importer.Unchanged()) << row.what;
    }
}

// ---- SSH-1 files encrypted with single DES, as old tools wrote them ----

// puttygen's unencrypted SSH-1 file with its private part encrypted under DES-CBC, key the
// first 8 bytes of MD5(passphrase), and the cipher byte set to 2.
std::string DesSsh1File(const std::string& passphrase) {
    // Works on puttygen's unencrypted SSH-1 file; byte 33 must be 0 there before it is set to 2,
    // or no file is made.
    std::string text = test::ReadTextFile(Files().PuttygenSsh1(""));
    size_t at = 33;
    if (text.size() < at + 9 || text[at] != 0) return {};
    text[at] = 2;
    // Skips that byte and the 8 bytes after it.
    at += 1 + 8;
    // Each number is a 16-bit big-endian bit count and then its bytes: 2048 bits advance at by 2 +
    // 256.
    auto skipNumber = [&] {
        size_t bits = size_t(uint8_t(text[at])) << 8 | uint8_t(text[at + 1]);
        at += 2 + (bits + 7) / 8;
    };
    skipNumber();
    skipNumber();
    // A 32-bit big-endian comment length, then the comment; the encrypted part starts right after.
    size_t commentLength = size_t(uint8_t(text[at])) << 24 | size_t(uint8_t(text[at + 1])) << 16 |
                           size_t(uint8_t(text[at + 2])) << 8 | uint8_t(text[at + 3]);
    at += 4 + commentLength;
    // DES-CBC here has no padding, so what follows the comment must be a whole number of 8-byte
    // blocks.
    if (at > text.size() || (text.size() - at) % 8 != 0) return {};
    uint8_t digest[16];
    EVP_Digest(passphrase.data(), passphrase.size(), digest, nullptr, EVP_md5(), nullptr);
    DES_cblock key, iv = {};
    std::memcpy(key, digest, 8);
    DES_key_schedule schedule;
    // Unchecked: the key's parity bits are used as the digest left them.
    DES_set_key_unchecked(&key, &schedule);
    auto* part = reinterpret_cast<unsigned char*>(text.data() + at);
    // Encrypts in place from a zero IV.
    DES_ncbc_encrypt(part, part, long(text.size() - at), &schedule, &iv, DES_ENCRYPT);
    return Files().Write("des-ssh1.key", text);
}

TEST(ImportPrivateKey, Ssh1FilesByCipher) {
    std::string des = DesSsh1File(kPass);
    ASSERT_FALSE(des.empty());
    Importer importer;
    ASSERT_EQ(importer.Import(des, kPass), 0);
    ExpectKeyOf(importer.Stored(), "ssh-rsa", Files().PuttygenSsh1PublicBlob());
    // A wrong passphrase and the empty one are both refused.
    for (const char* wrong : {"wrong", ""}) {
        Importer refused;
        EXPECT_EQ(refused.Import(des, wrong), kImportFailed);
        EXPECT_TRUE(refused.Unchanged());
    }
    // Byte 32 belongs to the identification text: another value there is not this format.
    std::string text = test::ReadTextFile(Files().PuttygenSsh1(""));
    text[32] = 1;
    Importer other;
    // The file opens, so the refusal is kImportFailed, not kOpenFailed.
    EXPECT_EQ(other.Import(Files().Write("ssh1-byte32.key", text), ""), kImportFailed);
}

// ---- VanDyke files, written here from a key's numbers ----

std::string VanDykeFile(const std::string& pemPath, int headerLines, const std::string& cipher) {
    // The numbers come from the component's private blob of a PEM key: for RSA n e d p q dmp1 dmq1
    // iqmp, and for DSA the first four go in the public part and the fifth in the private section.
    EvpPkeyPtr key = test::LoadPrivateKey(pemPath);
    std::vector<uint8_t> privateBlob = test::PrivateBlobOf(key.get());
    CWireReader in(privateBlob);
    std::string type(in.Text());
    std::vector<std::vector<uint8_t>> n;
    while (in.Remaining() > 0) {
        auto s = in.String();
        n.emplace_back(s.begin(), s.end());
    }
    CByteBuffer section;
    // Three arbitrary strings open the private section; the rows that import show their content
    // makes no difference.
    for (const char* unused : {"a", "b", "c"}) section.PutCString(unused);
    CByteBuffer blob;
    // A fixed magic word and a zero word open the blob, then the type, the public numbers, the
    // cipher name and the section.
    blob.PutUint32(0x3f6ff9eb);
    blob.PutUint32(0);
    blob.PutCString(type.c_str());
    if (type == "ssh-rsa") {
        // public e, n; private d, p, q, dmp1, dmq1, iqmp
        for (int i : {1, 0}) blob.PutString(n[i].data(), uint32_t(n[i].size()));
        for (int i : {2, 3, 4, 5, 6, 7}) section.PutString(n[i].data(), uint32_t(n[i].size()));
    } else {
        for (int i : {0, 1, 2, 3}) blob.PutString(n[i].data(), uint32_t(n[i].size()));
        section.PutString(n[4].data(), uint32_t(n[4].size()));
    }
    blob.PutCString(cipher.c_str());
    blob.PutString(section.Data(), section.Length());
    // 4 * (L + 2) / 3 is at least 4 * ceil(L / 3), plus room for the zero EVP_EncodeBlock ends
    // with: L = 10 gives 16 + 4, for 16 characters and the zero.
    std::vector<unsigned char> encoded(4 * (blob.Length() + 2) / 3 + 4);
    int length = EVP_EncodeBlock(encoded.data(), blob.Data(), int(blob.Length()));
    std::string text = "---- BEGIN VAN DYKE SSH2 PRIVATE KEY ----\n";
    // With two header lines the file imports; with only the Subject line it is refused.
    if (headerLines >= 1) text += "Subject: velunor\n";
    if (headerLines >= 2) text += "Comment: \"made by the test\"\n";
    // Each line is decoded on its own, so each holds whole groups of four characters.
    for (int i = 0; i < length; i += 64)
        text += std::string(reinterpret_cast<char*>(encoded.data()) + i, size_t(std::min(64, length - i))) + "\n";
    // Type, header count and cipher go into the name, so the rows write distinct files.
    return Files().Write("vandyke-" + type + "-" + std::to_string(headerLines) + cipher + ".key",
                         text + "---- END VAN DYKE SSH2 PRIVATE KEY ----\n");
}

TEST(ImportPrivateKey, VanDykeFiles) {
    struct Row {
        const char* what;
        std::string type;
        int headerLines;
        std::string cipher;
        int32_t expected;
    };
    const Row rows[] = {
        {"RSA, two header lines", "rsa", 2, "none", 0},
        {"DSA, two header lines", "dsa", 2, "none", 0},
        {"RSA, one header line", "rsa", 1, "none", kImportFailed},
        {"RSA, encrypted", "rsa", 2, "3des-cbc", kImportFailed},
    };
    for (const Row& row : rows) {
        std::string path = VanDykeFile(Files().SshKeygen(row.type, "PEM", ""), row.headerLines, row.cipher);
        Importer importer;
        // "any" shows the passphrase has no effect on unencrypted rows; the 3des-cbc row is
        // refused regardless.
        EXPECT_EQ(importer.Import(path, "any"), row.expected) << row.what;
        if (row.expected == 0)
            ExpectKeyOf(importer.Stored(), row.type == "rsa" ? "ssh-rsa" : "ssh-dss", Files().SshKeygenPublicBlob(row.type));
        else
            EXPECT_TRUE(importer.Unchanged()) << row.what;
    }
}

// ---- OpenSSH files with the other ciphers ssh-keygen offers ----

TEST(ImportPrivateKey, OpenSshFilesWithEachCipher) {
    // Each cipher re-encrypts a copy of the unencrypted Ed25519 file with ssh-keygen -p: old
    // passphrase empty, new kPass, 4 derivation rounds.
    for (const char* cipher : {"aes256-cbc", "aes128-ctr", "aes256-gcm@openssh.com"}) {
        std::string path = Files().Path(std::string("keygen-ed25519-") + cipher);
        std::string text = test::ReadTextFile(Files().SshKeygen("ed25519", "", ""));
        ASSERT_FALSE(text.empty());
        ASSERT_TRUE(test::WriteTextFile(path, text, 0600));
        ASSERT_EQ(test::RunTool({"ssh-keygen", "-q", "-p", "-P", "", "-N", kPass, "-Z", cipher, "-a", "4", "-f", path}),
                  0)
            << cipher;
        Importer importer;
        ASSERT_EQ(importer.Import(path, kPass), 0) << cipher;
        ExpectKeyOf(importer.Stored(), "ssh-ed25519", Files().SshKeygenPublicBlob("ed25519"));
        // A wrong passphrase must be refused for every cipher.
        Importer refused;
        EXPECT_EQ(refused.Import(path, "wrong"), kImportFailed) << cipher;
    }
}

}  // namespace
}  // namespace velunor
