#include "crypto/KeyImport.h"

#include <memory>

#include "base/CByteBuffer.h"
#include "crypto/COpenSshKeyReader.h"
#include "crypto/CPemKeyReader.h"
#include "crypto/CPkcs12KeyReader.h"
#include "crypto/CPuttyKeyReader.h"
#include "crypto/CSshKey.h"
#include "crypto/CSsh1KeyReader.h"
#include "crypto/CVanDykeKeyReader.h"
#include "platform/Files.h"

namespace velunor {
namespace {

// No key file comes near this; anything larger is not one of them.
constexpr uint32_t kMaxFileSize = CByteBuffer::MaxReserve;

}  // namespace

KeyImportResult ImportKeyBytes(std::span<const uint8_t> file, std::string_view passphrase, CSecureBlock* blob) {
    static const CPemKeyReader pem;
    static const CPkcs12KeyReader pkcs12;
    static const CSsh1KeyReader ssh1;
    static const CPuttyKeyReader putty;
    static const CVanDykeKeyReader vanDyke;
    static const COpenSshKeyReader openSsh;
    const CKeyFileReader* readers[] = {&pem, &pkcs12, &ssh1, &putty, &vanDyke, &openSsh};
    bool unknownType = false;
    for (const CKeyFileReader* reader : readers) {
        KeyRead read = reader->Read(file, passphrase);
        if (read.outcome == KeyRead::Outcome::UnknownType) unknownType = true;
        if (read.outcome != KeyRead::Outcome::Key) continue;
        // Only a blob the login can load is worth storing: parts that do not belong together
        // (a seed that is not the public key's, a scalar of another point) count as no key.
        if (!CSshKey::FromPrivateBlob(read.blob.Bytes())) continue;
        if (blob != nullptr) *blob = std::move(read.blob);
        return KeyImportResult::Imported;
    }
    return unknownType ? KeyImportResult::UnknownType : KeyImportResult::NoKey;
}

KeyImportResult ImportKeyFile(const std::string& path, std::string_view passphrase, CSecureBlock* blob) {
    platform::FileHandle handle = platform::OpenFileForRead(path);
    if (handle == platform::kInvalidFile) return KeyImportResult::CannotOpen;
    CSecureBlock contents(kMaxFileSize + 1);
    int64_t total = 0;
    bool failed = !contents;
    while (!failed && total < int64_t(contents.Length())) {
        int64_t n = platform::ReadFileBytes(handle, contents.Data() + total, size_t(contents.Length() - total));
        if (n < 0) failed = true;
        if (n <= 0) break;
        total += n;
    }
    platform::CloseFile(handle);
    if (failed) return contents ? KeyImportResult::NoKey : KeyImportResult::NoMemory;
    if (total > int64_t(kMaxFileSize)) return KeyImportResult::NoKey;
    return ImportKeyBytes({contents.Data(), size_t(total)}, passphrase, blob);
}

}  // namespace velunor
