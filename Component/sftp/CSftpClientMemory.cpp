// Transfers from and to memory through a temporary file, and the offset, range, append and
// text variants of the transfers.
#include <string>

#include "client/CSftpClient.h"
#include "client/ErrorTable.h"
#include "platform/Ole.h"
#include "platform/TextCodec.h"

namespace velunor {

namespace {

// Joins the two 32-bit halves into one 64-bit offset; for example, low 0x10 and high 1 give
// 0x100000010, which is 4294967312.
uint64_t Offset(uint32_t low, uint32_t high) { return (uint64_t(high) << 32) | low; }

// Converts the UTF-16 BSTR to UTF-8, so the text variants send and measure UTF-8 bytes, not UTF-16
// units.
std::string Bytes(BSTR text) { return platform::Utf16ToUtf8(platform::BstrView(text)); }

}  // namespace

// Any earlier temporary file is deleted first, so tempFilePath names only the file made here.
int32_t CSftpClient::NewTempFile(platform::FileHandle& file) {
    DeleteTempFile();
    std::string directory = platform::TemporaryDirectory();
    if (directory.empty()) return RaiseError(Err::TempFileFailed);
    file = platform::CreateTemporaryFile(directory, tempFilePath);
    if (file == platform::kInvalidFile) {
        // The path is cleared on failure so that a later DeleteTempFile has nothing to remove.
        tempFilePath.clear();
        return RaiseError(Err::TempFileFailed);
    }
    return 0;
}

// Writes the bytes to a fresh temporary file and uploads that file by its path; the remote target
// is taken into remotePath before Upload is called with no remote argument.
int32_t CSftpClient::UploadData(const uint8_t* data, int32_t length, VARIANT remote) {
    if (int32_t code = CheckOperationStart()) return code;
    // A zero length is allowed: the loop does not run and an empty file is uploaded. Null data is
    // refused only when there are bytes to read.
    if (length < 0) return RaiseError(E_INVALIDARG);
    if (data == nullptr && length > 0) return RaiseError(E_POINTER);
    TakePathVariant(remotePath, remote);
    platform::FileHandle file = platform::kInvalidFile;
    if (int32_t code = NewTempFile(file)) return code;
    // A write that fails leaves a shorter file; the upload sends what it holds.
    constexpr int32_t kPiece = 16384;
    // Writes in pieces of at most 16384 bytes; a length of 40000 gives 16384, 16384 and 7232.
    for (int32_t done = 0; done < length; done += kPiece) {
        int32_t n = length - done < kPiece ? length - done : kPiece;
        if (!platform::WriteFileBytes(file, data + done, size_t(n))) break;
    }
    // The file is closed before Upload, which gets only its path.
    platform::CloseFile(file);
    VARIANT local = platform::BstrVariant(platform::AllocBstrFromUtf8(tempFilePath));
    int32_t result = Upload(local, platform::MissingVariant());
    // Frees the BSTR allocated for the temporary path.
    VariantClear(&local);
    return result;
}

// Creates an empty temporary file as the download target and clears ResultText before Download is
// called with that path.
int32_t CSftpClient::DownloadData(VARIANT remote) {
    if (int32_t code = CheckOperationStart()) return code;
    TakePathVariant(remotePath, remote);
    platform::FileHandle file = platform::kInvalidFile;
    if (int32_t code = NewTempFile(file)) return code;
    // Only the path is needed, so the handle is closed right away.
    platform::CloseFile(file);
    ResultText.Reset();
    VARIANT local = platform::BstrVariant(platform::AllocBstrFromUtf8(tempFilePath));
    int32_t result = Download(local, platform::MissingVariant());
    VariantClear(&local);
    return result;
}

// The variants check the state before they touch the transfer block: a block reset under a
// running transfer would lose its local file and counters.

int32_t CSftpClient::UploadDataAt(const uint8_t* data, int32_t length, VARIANT remote, uint32_t offsetLow,
                                  uint32_t offsetHigh) {
    // Resume is refused here, not cleared as in UploadAt.
    if (Resume) return RaiseError(Err::AppendWithResume);
    if (int32_t code = CheckOperationStart()) return code;
    // ResetTransfer resets the transfer block, so it must come before the offset fields are set;
    // in the other order they would be lost.
    ResetTransfer();
    transfer.startOffset = Offset(offsetLow, offsetHigh);
    transfer.writeAtOffset = true;
    appendMode = false;
    return UploadData(data, length, remote);
}

// The transfer block is not reset here, so earlier fields stay set; DownloadDataRangeFresh resets
// first.
int32_t CSftpClient::DownloadDataRange(VARIANT remote, uint32_t offsetLow, uint32_t offsetHigh, int32_t size) {
    if (size == 0) return RaiseError(Err::SizeZero);
    if (size < 0) return RaiseError(Err::InvalidPropertyValue);
    if (Resume) return RaiseError(Err::AppendWithResume);
    if (int32_t code = CheckOperationStart()) return code;
    // A nonzero sizeLimit later caps the file size taken from the server when the handle arrives.
    transfer.sizeLimit = size;
    transfer.startOffset = Offset(offsetLow, offsetHigh);
    return DownloadData(remote);
}

int32_t CSftpClient::DownloadDataRangeFresh(VARIANT remote, uint32_t offsetLow, uint32_t offsetHigh, int32_t size) {
    if (int32_t code = CheckOperationStart()) return code;
    ResetTransfer();
    return DownloadDataRange(remote, offsetLow, offsetHigh, size);
}

int32_t CSftpClient::UploadTextAt(BSTR text, VARIANT remote, uint32_t offsetLow, uint32_t offsetHigh) {
    std::string bytes = Bytes(text);
    // A length above INT32_MAX could not be passed as the int32_t length.
    if (bytes.size() > size_t(INT32_MAX)) return RaiseError(E_INVALIDARG);
    return UploadDataAt(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), remote, offsetLow,
                        offsetHigh);
}

int32_t CSftpClient::DownloadRange(VARIANT local, VARIANT remote, uint32_t offsetLow, uint32_t offsetHigh,
                                   int32_t size) {
    // Resume is cleared rather than refused, so this call never fails with AppendWithResume.
    Resume = false;
    if (size == 0) return RaiseError(Err::SizeZero);
    if (size < 0) return RaiseError(Err::InvalidPropertyValue);
    if (int32_t code = CheckOperationStart()) return code;
    ResetTransfer();
    transfer.sizeLimit = size;
    transfer.startOffset = Offset(offsetLow, offsetHigh);
    return Download(local, remote);
}

int32_t CSftpClient::UploadAt(VARIANT local, VARIANT remote, uint32_t offsetLow, uint32_t offsetHigh) {
    Resume = false;
    if (int32_t code = CheckOperationStart()) return code;
    ResetTransfer();
    transfer.startOffset = Offset(offsetLow, offsetHigh);
    transfer.writeAtOffset = true;
    appendMode = false;
    return Upload(local, remote);
}

// With appendMode set, the start offset becomes the remote file's size once the handle arrives.
int32_t CSftpClient::AppendText(BSTR text, VARIANT remote) {
    if (Resume) return RaiseError(Err::AppendWithResume);
    appendMode = true;
    std::string bytes = Bytes(text);
    if (bytes.size() > size_t(INT32_MAX)) return RaiseError(E_INVALIDARG);
    return UploadData(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), remote);
}

// Same append path for a local file; Upload receives both paths as given.
int32_t CSftpClient::AppendFile(VARIANT local, VARIANT remote) {
    if (Resume) return RaiseError(Err::AppendWithResume);
    appendMode = true;
    return Upload(local, remote);
}

// The Fresh variants check the state, then reset the transfer block before the plain call.
int32_t CSftpClient::DownloadDataFresh(VARIANT remote) {
    if (int32_t code = CheckOperationStart()) return code;
    ResetTransfer();
    return DownloadData(remote);
}

int32_t CSftpClient::UploadText(BSTR text, VARIANT remote) {
    // Clearing appendMode keeps an earlier AppendText from turning this upload into an append.
    appendMode = false;
    std::string bytes = Bytes(text);
    if (bytes.size() > size_t(INT32_MAX)) return RaiseError(E_INVALIDARG);
    if (int32_t code = CheckOperationStart()) return code;
    ResetTransfer();
    return UploadData(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), remote);
}

int32_t CSftpClient::DownloadFresh(VARIANT local, VARIANT remote) {
    if (int32_t code = CheckOperationStart()) return code;
    ResetTransfer();
    return Download(local, remote);
}

int32_t CSftpClient::UploadFresh(VARIANT local, VARIANT remote) {
    if (int32_t code = CheckOperationStart()) return code;
    ResetTransfer();
    // appendMode is cleared after the reset, as in UploadAt, so the upload starts from the reset
    // offsets.
    appendMode = false;
    return Upload(local, remote);
}

}  // namespace velunor
