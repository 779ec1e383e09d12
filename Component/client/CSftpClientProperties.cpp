/*
 * Implements the host-visible properties of the SFTP client as getter/setter pairs that forward to
 * four small helpers, which null-check the out pointer and copy the stored field out. Text getters
 * hand out a fresh BSTR that the caller owns. Most setters store the value as given, while those
 * touching a live session refuse through RaiseError unless the state allows the change.
 * RemotePath, LocalPath and BufferSize each keep a second field beside the one the host sees.
 * PrivateKey accepts a BSTR or a byte array and stores its bytes in a new CByteBuffer.
 */
#include <cstring>

#include "client/CSftpClient.h"
#include "client/ErrorTable.h"
#include "crypto/KeyFingerprint.h"
#include "platform/Ole.h"
#include "platform/TextCodec.h"

namespace velunor {

namespace {

// On a failed copy *out is left unchanged and NotEnoughMemory is returned, so a caller never
// receives null together with success.
int32_t GetText(const CWideString& field, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    BSTR copy = field.Copy();
    if (copy == nullptr) return Err::NotEnoughMemory;
    *out = copy;
    return 0;
}

// Always returns 0 and makes no check of its own, so what a null or NUL-containing BSTR becomes is
// decided by AssignUpToNul.
int32_t PutText(CWideString& field, BSTR value) {
    field.AssignUpToNul(value);
    return 0;
}

// T(field) converts the stored value to the property's type, so a wider field is narrowed on the
// way out; this serves stored settings and the internal state alike.
template <typename T, typename F>
int32_t GetValue(const F& field, T* out) {
    if (out == nullptr) return E_POINTER;
    *out = T(field);
    return 0;
}

// True maps to VARIANT_TRUE (-1), not 1, which is the value automation hosts compare against.
int32_t GetBool(bool field, VARIANT_BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = field ? VARIANT_TRUE : VARIANT_FALSE;
    return 0;
}

}  // namespace

// ---- texts ----
int32_t CSftpClient::get_ProxyPassword(BSTR* v) { return GetText(ProxyPassword, v); }
int32_t CSftpClient::put_ProxyPassword(BSTR v) { return PutText(ProxyPassword, v); }
int32_t CSftpClient::get_ProxyUsername(BSTR* v) { return GetText(ProxyUsername, v); }
int32_t CSftpClient::put_ProxyUsername(BSTR v) { return PutText(ProxyUsername, v); }
int32_t CSftpClient::get_ProxyHost(BSTR* v) { return GetText(ProxyHost, v); }
int32_t CSftpClient::put_ProxyHost(BSTR v) { return PutText(ProxyHost, v); }
int32_t CSftpClient::get_ServerStatusText(BSTR* v) { return GetText(ServerStatusText, v); }
int32_t CSftpClient::get_ServerIdentification(BSTR* v) { return GetText(ServerIdentification, v); }
int32_t CSftpClient::get_ResultText(BSTR* v) { return GetText(ResultText, v); }
int32_t CSftpClient::get_UserText(BSTR* v) { return GetText(UserText, v); }
int32_t CSftpClient::put_UserText(BSTR v) { return PutText(UserText, v); }
int32_t CSftpClient::get_Password(BSTR* v) { return GetText(Password, v); }
int32_t CSftpClient::put_Password(BSTR v) { return PutText(Password, v); }
int32_t CSftpClient::get_Username(BSTR* v) { return GetText(Username, v); }
int32_t CSftpClient::put_Username(BSTR v) { return PutText(Username, v); }
int32_t CSftpClient::get_LocalHostname(BSTR* v) { return GetText(LocalHostname, v); }
int32_t CSftpClient::put_LocalHostname(BSTR v) { return PutText(LocalHostname, v); }
int32_t CSftpClient::get_LocalAddress(BSTR* v) { return GetText(LocalAddress, v); }
int32_t CSftpClient::put_LocalAddress(BSTR v) { return PutText(LocalAddress, v); }
int32_t CSftpClient::get_Hostname(BSTR* v) { return GetText(Hostname, v); }

int32_t CSftpClient::put_Hostname(BSTR v) {
    // Refused with CannotChangeHostname in any state but disconnected, and Hostname keeps its old
    // value.
    if (state != StateDisconnected) return RaiseError(Err::CannotChangeHostname);
    return PutText(Hostname, v);
}

// The remote path property returns the value last put; the local one returns the path of the
// last operation or the value last put, whichever came later.
int32_t CSftpClient::get_RemotePath(BSTR* v) { return GetText(RemotePath, v); }
int32_t CSftpClient::put_RemotePath(BSTR v) {
    PutText(RemotePath, v);
    // The lowercase remotePath takes a copy of the text just stored, so both fields agree right
    // after a put.
    remotePath = RemotePath;
    return 0;
}
int32_t CSftpClient::get_LocalPath(BSTR* v) { return GetText(localPath, v); }
int32_t CSftpClient::put_LocalPath(BSTR v) {
    PutText(LocalPath, v);
    // The getter reads localPath, which is why it must be set here as well as LocalPath.
    localPath = LocalPath;
    return 0;
}

// ---- numbers and flags ----
int32_t CSftpClient::get_UtcTimes(int32_t* v) { return GetValue(UtcTimes, v); }
int32_t CSftpClient::put_UtcTimes(int32_t v) { UtcTimes = v; return 0; }
int32_t CSftpClient::get_CompressionLevel(int16_t* v) { return GetValue(CompressionLevel, v); }

int32_t CSftpClient::put_CompressionLevel(int16_t v) {
    // Checked before the range, so while connected even a valid level such as 5 is refused; when
    // disconnected, -1 or 10 fails with CompressionOutOfRange and the old level stays.
    if (state != StateDisconnected) return RaiseError(Err::CannotSetCompression);
    if (v < 0 || v > 9) return RaiseError(Err::CompressionOutOfRange);
    CompressionLevel = v;
    return 0;
}

int32_t CSftpClient::get_ProxyPort(int32_t* v) { return GetValue(ProxyPort, v); }
int32_t CSftpClient::put_ProxyPort(int32_t v) { ProxyPort = v; return 0; }
int32_t CSftpClient::get_ProxyType(int32_t* v) { return GetValue(ProxyType, v); }
int32_t CSftpClient::put_ProxyType(int32_t v) { ProxyType = v; return 0; }
int32_t CSftpClient::get_ServerStatusCode(int16_t* v) { return GetValue(ServerStatusCode, v); }
int32_t CSftpClient::get_BufferSize(int32_t* v) { return GetValue(BufferSize, v); }

int32_t CSftpClient::put_BufferSize(int32_t v) {
    // A running transfer reads and writes these buffers, and a negative size means nothing.
    if (state == StateReceiving || state == StateSending) return RaiseError(Err::CannotChangeBufferSize);
    if (v < 0) return RaiseError(Err::InvalidBufferSize);
    // Zero selects DefaultBufferSize: a put of 0 allocates the default size, while a put of 16384
    // allocates 16384.
    int32_t effective = v == 0 ? DefaultBufferSize : v;
    // The old buffers stay until the new ones exist, so a refused size changes nothing.
    if (!AllocateTransferBuffers(effective)) return RaiseError(Err::NotEnoughMemory);
    // Both fields are set only after allocation succeeds: BufferSize keeps what the host put, so 0
    // reads back as 0, and bufferSize keeps the size actually allocated.
    BufferSize = v;
    bufferSize = effective;
    return 0;
}

int32_t CSftpClient::get_LastError(int16_t* v) {
    if (v == nullptr) return E_POINTER;
    *v = int16_t(uint16_t(uint32_t(lastError) & 0xFFFF));
    return 0;
}

int32_t CSftpClient::get_AuthenticationType(int32_t* v) { return GetValue(AuthenticationType, v); }
int32_t CSftpClient::put_AuthenticationType(int32_t v) { AuthenticationType = v; return 0; }
int32_t CSftpClient::get_TransferMode(int32_t* v) { return GetValue(TransferMode, v); }
int32_t CSftpClient::put_TransferMode(int32_t v) { TransferMode = v; return 0; }
int32_t CSftpClient::get_Resume(VARIANT_BOOL* v) { return GetBool(Resume, v); }
int32_t CSftpClient::put_Resume(VARIANT_BOOL v) { Resume = v != 0; return 0; }
int32_t CSftpClient::get_ModernAlgorithms(VARIANT_BOOL* v) { return GetBool(ModernAlgorithms, v); }

int32_t CSftpClient::put_ModernAlgorithms(VARIANT_BOOL v) {
    if (state != StateDisconnected) return RaiseError(Err::CannotChangeSetting);
    ModernAlgorithms = v != 0;
    return 0;
}

int32_t CSftpClient::get_MaxRequests(int32_t* v) { return GetValue(MaxRequests, v); }

int32_t CSftpClient::put_MaxRequests(int32_t v) {
    // Refused in StateReceiving and in every state numbered above it; connected-idle and earlier
    // states accept a change, and the value must lie within 1..MostRequests.
    if (state >= StateReceiving) return RaiseError(Err::CannotChangeSetting);
    if (v < 1 || v > MostRequests) return RaiseError(Err::InvalidPropertyValue);
    MaxRequests = v;
    return 0;
}

int32_t CSftpClient::get_HostKeySha256(BSTR* v) {
    // Computed from hostKeyBlob on each call and never stored; the temporary CWideString lives
    // only until GetText has copied it into the BSTR.
    return GetText(CWideString(KeyFingerprintSha256(hostKeyBlob).c_str()), v);
}

int32_t CSftpClient::get_HostKey(BSTR* v) { return GetText(CWideString(KnownHostsKey(hostKeyBlob).c_str()), v); }

int32_t CSftpClient::get_CipherType(int32_t* v) { return GetValue(CipherType, v); }
int32_t CSftpClient::put_CipherType(int32_t v) { CipherType = v; return 0; }
int32_t CSftpClient::get_State(int32_t* v) { return GetValue(state, v); }
int32_t CSftpClient::get_Blocking(VARIANT_BOOL* v) { return GetBool(Blocking, v); }
int32_t CSftpClient::put_Blocking(VARIANT_BOOL v) { Blocking = v != 0; return 0; }
int32_t CSftpClient::get_Timeout(int16_t* v) { return GetValue(Timeout, v); }
int32_t CSftpClient::put_Timeout(int16_t v) { Timeout = v; return 0; }
int32_t CSftpClient::put_ReceiveTimeout(int32_t v) { ReceiveTimeout = v; return 0; }
int32_t CSftpClient::put_SendTimeout(int32_t v) { SendTimeout = v; return 0; }
int32_t CSftpClient::get_Port(int32_t* v) { return GetValue(Port, v); }

int32_t CSftpClient::put_Port(int32_t v) {
    if (state != StateDisconnected) return RaiseError(Err::CannotChangePort);
    Port = v;
    return 0;
}

// ---- texts made on request ----
int32_t CSftpClient::get_Version(BSTR* v) {
    if (v == nullptr) return E_POINTER;
    *v = platform::AllocBstrFromUtf8("2.2.0.7 (DLL)");
    return *v != nullptr ? 0 : Err::NotEnoughMemory;
}

// Any VARIANT convertible to VT_I4 selects the state to describe, so the string "3" gives
// "Connected to server - idle". A value that cannot be converted falls back to the current state.
int32_t CSftpClient::GetStateText(VARIANT stateNumber, BSTR* text) {
    if (text == nullptr) return E_POINTER;
    int32_t number = state;
    if (stateNumber.vt == VT_I4) {
        number = stateNumber.u.lVal;
    } else {
        VARIANT converted;
        VariantInit(&converted);
        if (VariantChangeType(&converted, &stateNumber, 0, VT_I4) == S_OK) number = converted.u.lVal;
    }
    *text = platform::AllocBstrFromUtf8(StateText(number));
    return *text != nullptr ? 0 : Err::NotEnoughMemory;
}

int32_t CSftpClient::GetErrorText(int16_t code, BSTR* text) {
    if (text == nullptr) return E_POINTER;
    const char* message = ErrorMessage(int32_t(code));
    *text = message != nullptr ? platform::AllocBstrFromUtf8(message) : nullptr;
    return 0;
}

int32_t CSftpClient::Abort() {
    // When Blocking is on, only the flag is set, and a blocking Connect ends its own attempt. When
    // it is off, a connect in progress is finished here with AbortedByUser.
    abortRequested = true;
    // A blocking Connect ends its own attempt; without Blocking nothing waits to look, so an
    // attempt under way ends here.
    if (!Blocking && state == StateConnecting && session) {
        // Cleared because this attempt is ended here rather than by a later check of the flag.
        abortRequested = false;
        lastError = Err::AbortedByUser;
        OnConnectFinished(Err::AbortedByUser);
    }
    return 0;
}

// ---- host values ----
int32_t CSftpClient::put_UserData(VARIANT value) {
    // VariantCopy releases what was stored before; a failed copy keeps the old value.
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantCopy(&copy, &value);
    if (hr != S_OK) return RaiseError(Err::NotEnoughMemory);
    // The old value is cleared only after the copy has succeeded. The copy then moves in by plain
    // assignment, so UserData owns data independent of the caller's VARIANT.
    VariantClear(&UserData);
    UserData = copy;
    return 0;
}

int32_t CSftpClient::get_UserData(VARIANT* value) {
    // A null pointer is accepted and returns 0. Otherwise the caller receives a deep copy that it
    // must clear.
    if (value == nullptr) return 0;
    VariantInit(value);
    if (VariantCopy(value, &UserData) != S_OK) return RaiseError(Err::NotEnoughMemory);
    return 0;
}

// The VARIANT type follows the stored key: VT_ERROR when none or an empty one is stored, a BSTR
// rebuilt from UTF-8 when privateKeyIsText, otherwise a byte array. Each result is new and owned
// by the caller.
int32_t CSftpClient::get_PrivateKey(VARIANT* value) {
    if (value == nullptr) return 0;
    // The caller's previous content is not released: a host may hand in an uninitialised VARIANT.
    if (!privateKey || privateKey->Length() == 0) {
        std::memset(value, 0, sizeof(*value));
        value->vt = VT_ERROR;
        return 0;
    }
    auto bytes = privateKey->Bytes();
    if (privateKeyIsText) {
        BSTR text = platform::AllocBstrFromUtf8(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (text == nullptr) return RaiseError(Err::NotEnoughMemory);
        std::memset(value, 0, sizeof(*value));
        value->vt = VT_BSTR;
        value->u.bstrVal = text;
        return 0;
    }
    // A zero-based copy of the stored bytes; privateKey itself stays with the component.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, uint32_t(bytes.size()));
    if (array == nullptr) return RaiseError(Err::NotEnoughMemory);
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    std::memset(value, 0, sizeof(*value));
    value->vt = VT_ARRAY | VT_UI1;
    value->u.parray = array;
    return 0;
}

int32_t CSftpClient::put_PrivateKey(VARIANT value) {
    // Every accepted input replaces privateKey with a new buffer. An empty input, a null BSTR or a
    // null array stores an empty buffer, which get_PrivateKey then reports as VT_ERROR.
    auto replace = [this](const void* data, size_t n) -> int32_t {
        // A key beyond what one buffer append takes would be cut silently; refuse it whole.
        if (n > CByteBuffer::MaxReserve) return RaiseError(Err::KeyImportFailed);
        // The buffer is built fully before the move, so an allocation failure leaves the old key
        // in place.
        auto fresh = std::unique_ptr<CByteBuffer>(new (std::nothrow) CByteBuffer());
        if (!fresh) return RaiseError(Err::NotEnoughMemory);
        fresh->Append(data, uint32_t(n));
        privateKey = std::move(fresh);
        return 0;
    };
    switch (value.vt) {
        case VT_EMPTY:
        case VT_ERROR:
        case VT_UNKNOWN:
            return replace(nullptr, 0);
        case VT_BSTR:
        case VT_BSTR | VT_BYREF: {
            BSTR text = value.vt == VT_BSTR ? value.u.bstrVal
                                            : (value.u.pbstrVal != nullptr ? *value.u.pbstrVal : nullptr);
            if (text == nullptr) return replace(nullptr, 0);
            // Stored as UTF-8 bytes, so a 10-character ASCII key takes 10 bytes and each non-ASCII
            // character takes 2 to 4.
            std::string narrow = platform::Utf16ToUtf8(platform::BstrView(text));
            return replace(narrow.data(), narrow.size());
        }
        case VT_ARRAY | VT_UI1:
        case VT_ARRAY | VT_UI1 | VT_BYREF: {
            SAFEARRAY* array = value.vt == (VT_ARRAY | VT_UI1)
                                   ? value.u.parray
                                   : (value.u.pparray != nullptr ? *value.u.pparray : nullptr);
            if (array == nullptr) return replace(nullptr, 0);
            // Only one-dimensional arrays are read. The byte count is computed in 64 bits as
            // elements times element size, so 3 elements of 4 bytes give 12, and a huge array
            // cannot wrap before the MaxReserve check.
            if (array->cDims != 1) return RaiseError(Err::UnknownKeyType);
            uint64_t n = uint64_t(array->rgsabound[0].cElements) * array->cbElements;
            void* data = nullptr;
            if (SafeArrayAccessData(array, &data) != S_OK) return RaiseError(Err::UnknownKeyType);
            int32_t result = n > CByteBuffer::MaxReserve ? RaiseError(Err::KeyImportFailed)
                                                         : replace(data, size_t(n));
            // Unaccessed on both the success path and the refusal path, which balances the access
            // lock taken above.
            SafeArrayUnaccessData(array);
            // The key is marked binary only after a successful store, so get_PrivateKey returns it
            // as a byte array.
            if (result == 0) privateKeyIsText = 0;
            return result;
        }
        default:
            return RaiseError(Err::UnknownKeyType);
    }
}

}  // namespace velunor
