/*
 * Reads VanDyke SSH-2 private key files: the lines between the markers are base64-decoded into one
 * blob, which holds two skipped words, the key type, the public numbers, a cipher name that must
 * be "none" and a private section; its numbers become an "ssh-rsa" or "ssh-dss" private blob.
 */
#include "crypto/CVanDykeKeyReader.h"

#include <cstring>
#include <vector>

#include "base/CByteBuffer.h"
#include "base/CWireReader.h"
#include "crypto/Base64.h"
#include "crypto/CWipeGuard.h"
#include "crypto/KeyBlobs.h"
#include "crypto/KeyOps.h"

namespace velunor {
namespace {

constexpr char kBegin[] = "---- BEGIN VAN DYKE SSH2 PRIVATE KEY ----";
constexpr char kEnd[] = "---- END VAN DYKE SSH2 PRIVATE KEY ----";
constexpr size_t kLineArea = 8192;

BnPtr NonZeroNumber(CWireReader& in) {
    BnPtr n = ReadKeyNumber(in);
    if (n && BN_is_zero(n.get())) return nullptr;
    return n;
}

}  // namespace

KeyRead CVanDykeKeyReader::Read(std::span<const uint8_t> file, std::string_view /*passphrase*/) const {
    if (file.empty() || file.size() > CByteBuffer::MaxReserve) return KeyRead::None();
    CByteBuffer text;
    text.Append(file.data(), uint32_t(file.size()));
    const char* first = text.GetLine();
    // The begin marker is matched as a prefix, so trailing text on that line is allowed; the end
    // marker must match its line exactly.
    if (first == nullptr || std::strncmp(first, kBegin, sizeof(kBegin) - 1) != 0) return KeyRead::None();
    // Two header lines follow the marker; whatever they hold is passed over.
    if (text.GetLine() == nullptr || text.GetLine() == nullptr) return KeyRead::None();
    CByteBuffer blob;
    std::vector<uint8_t> area(kLineArea);
    // The decode area is zeroed before each line and wiped when the function returns.
    CWipeGuard areaWipe(area.data(), area.size(), 0);
    for (;;) {
        const char* line = text.GetLine();
        if (line == nullptr) return KeyRead::None();
        if (std::strcmp(line, kEnd) == 0) break;
        std::memset(area.data(), 0, area.size());
        int n = Base64DecodeField(line, area.data(), area.size());
        if (n < 0) return KeyRead::None();
        uint32_t before = blob.Length();
        blob.Append(area.data(), uint32_t(n));
        // A blob that did not grow by n bytes means the append was dropped, and the file is
        // refused.
        if (blob.Length() != before + uint32_t(n)) return KeyRead::None();
    }

    CWireReader in(blob.Bytes());
    (void)in.Uint32();
    (void)in.Uint32();
    std::string_view type = in.Text();
    if (!in.Ok() || (type != "ssh-rsa" && type != "ssh-dss")) return KeyRead::None();
    bool rsa = type == "ssh-rsa";
    BnPtr pub[4];
    // RSA files give two public numbers, e then n; DSS files give four, p, q, g and y. Every
    // number must be present and nonzero.
    for (int i = 0; i < (rsa ? 2 : 4); ++i)
        if (!(pub[i] = NonZeroNumber(in))) return KeyRead::None();
    // Encrypted keys cannot be read: the cipher must be "none".
    if (in.Text() != "none" || !in.Ok()) return KeyRead::None();
    CWireReader section(in.String());
    if (!in.Ok()) return KeyRead::None();
    for (int i = 0; i < 3; ++i) (void)section.String();
    if (rsa) {
        BnPtr d = NonZeroNumber(section), p = NonZeroNumber(section), q = NonZeroNumber(section);
        BnPtr dmp1 = NonZeroNumber(section), dmq1 = NonZeroNumber(section), iqmp = NonZeroNumber(section);
        if (!d || !p || !q || !dmp1 || !dmq1 || !iqmp) return KeyRead::None();
        // e and n are swapped into the blob's n, e order; the CRT exponents read above are only
        // checked, and the blob computes its own from d, p and q.
        return KeyRead::Found(RsaPrivateBlob(pub[1].get(), pub[0].get(), d.get(), p.get(), q.get(), iqmp.get()));
    }
    BnPtr x = NonZeroNumber(section);
    if (!x) return KeyRead::None();
    return KeyRead::Found(DssPrivateBlob(pub[0].get(), pub[1].get(), pub[2].get(), pub[3].get(), x.get()));
}

}  // namespace velunor
