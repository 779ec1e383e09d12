// Reading a private key file into the PrivateKey property.
#include <cstring>

#include "base/CSecureBlock.h"
#include "base/SecureFill.h"
#include "client/CSftpClient.h"
#include "client/ErrorTable.h"
#include "crypto/KeyImport.h"
#include "platform/Ole.h"

namespace velunor {

int32_t CSftpClient::ImportPrivateKey(const char* path, const char* passphrase) {
    // The caller's passphrase is copied into a holder that wipes it, as is everything the readers
    // decrypt; only the finished blob survives, in PrivateKey.
    CSecureBlock pass(passphrase != nullptr ? passphrase : "",
                      passphrase != nullptr ? uint32_t(std::strlen(passphrase)) : 0u);
    if (!pass) return Err::NotEnoughMemory;
    CSecureBlock blob;
    switch (ImportKeyFile(path != nullptr ? path : "", {pass.Text(), pass.Length()}, &blob)) {
        case KeyImportResult::Imported: break;
        case KeyImportResult::CannotOpen: return Err::LocalOpenFailed;
        case KeyImportResult::UnknownType: return Err::UnknownKeyType;
        case KeyImportResult::NoMemory: return Err::NotEnoughMemory;
        case KeyImportResult::NoKey:
        default: return Err::KeyImportFailed;
    }
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, blob.Length());
    if (array == nullptr) return Err::NotEnoughMemory;
    void* data = nullptr;
    if (SafeArrayAccessData(array, &data) != S_OK) {
        SafeArrayDestroy(array);
        return Err::NotEnoughMemory;
    }
    std::memcpy(data, blob.Data(), blob.Length());
    SafeArrayUnaccessData(array);
    VARIANT value;
    std::memset(&value, 0, sizeof(value));
    value.vt = VT_ARRAY | VT_UI1;
    value.u.parray = array;
    int32_t result = put_PrivateKey(value);
    if (SafeArrayAccessData(array, &data) == S_OK) {
        SecureFill(data, blob.Length(), 0);
        SafeArrayUnaccessData(array);
    }
    SafeArrayDestroy(array);
    return result;
}

}  // namespace velunor
