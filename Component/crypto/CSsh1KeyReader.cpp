/*
 * Reads an SSH-1 RSA private key file: after the identification come the cipher number, two
 * skipped words, and n, e and the comment in the clear. The rest is decrypted with the
 * passphrase-keyed cipher, the check bytes are tested, and d, iqmp, q and p become an "ssh-rsa"
 * private blob.
 */
#include "crypto/CSsh1KeyReader.h"

#include <cstring>

#include "base/CByteBuffer.h"
#include "crypto/KeyBlobs.h"
#include "crypto/OpenSslHandles.h"
#include "crypto/Ssh1Cipher.h"

namespace velunor {
namespace {

// sizeof counts the terminating zero, which the file stores after the identification text.
constexpr size_t kIdentificationLength = sizeof(CSsh1KeyReader::Identification);  // with its zero byte

// One SSH-1 big number from buffer as a new number; null when it is cut short.
BnPtr Ssh1Number(CByteBuffer& buffer) {
    BnPtr number(BN_new());
    if (!number || buffer.GetSsh1Bignum(number.get()) == 0) return nullptr;
    return number;
}

}  // namespace

KeyRead CSsh1KeyReader::Read(std::span<const uint8_t> file, std::string_view passphrase) const {
    if (file.size() <= 32 || file.size() > CByteBuffer::MaxReserve) return KeyRead::None();
    if (file.size() < kIdentificationLength || std::memcmp(file.data(), Identification, kIdentificationLength) != 0)
        return KeyRead::None();
    CByteBuffer in;
    in.Append(file.data() + kIdentificationLength, uint32_t(file.size() - kIdentificationLength));
    int cipherNumber = in.GetByte();
    (void)in.GetUint32();  // reserved
    (void)in.GetUint32();  // key size in bits
    BnPtr n = Ssh1Number(in);
    BnPtr e = Ssh1Number(in);
    CSecureBlock comment = in.GetString();
    if (!n || !e || !comment) return KeyRead::None();

    const Ssh1CipherKind* kind = FindSsh1Cipher(cipherNumber);
    if (kind == nullptr) return KeyRead::None();
    Ssh1CipherContext cipher;
    if (!Ssh1CipherSetPassphrase(cipher, *kind, passphrase, false)) return KeyRead::None();
    CByteBuffer plain;
    uint32_t length = in.Length();
    uint8_t* area = length > 0 ? plain.Reserve(length) : nullptr;
    if ((length > 0 && area == nullptr) || !Ssh1CipherCrypt(cipher, area, in.Data(), length)) return KeyRead::None();
    // Replaces the passphrase-keyed cipher state with an empty one as soon as the remainder is
    // decrypted.
    cipher = Ssh1CipherContext();

    uint8_t check[4];
    // A wrong passphrase shows here: the two pairs of check bytes disagree.
    if (!plain.Read(check, sizeof(check)) || check[0] != check[2] || check[1] != check[3]) return KeyRead::None();
    BnPtr d = Ssh1Number(plain);
    BnPtr iqmp = Ssh1Number(plain);
    BnPtr q = Ssh1Number(plain);
    BnPtr p = Ssh1Number(plain);
    if (!d || !iqmp || !q || !p) return KeyRead::None();
    // The file stores q before p; the blob takes them as p then q and computes the two CRT
    // exponents itself from d, p and q.
    return KeyRead::Found(RsaPrivateBlob(n.get(), e.get(), d.get(), p.get(), q.get(), iqmp.get()));
}

}  // namespace velunor
