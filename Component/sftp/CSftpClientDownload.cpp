// Download: STAT, OPEN, READ up to MaxRequests blocks at a time into the local file, CLOSE.
#include <string>

#include "client/CSftpClient.h"
#include "client/ErrorTable.h"
#include "sftp/SftpProtocol.h"
#include "sftp/SftpReply.h"

namespace velunor {

namespace {

constexpr const char* kInvalidAttrs = "Server returned invalid response to FXP_ATTRS";
constexpr const char* kInvalidRead = "Server returned invalid response to FXP_READ";
constexpr const char* kLocalOpenFailed = "Error occured trying to open local file.";

std::string LastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int32_t CSftpClient::PrepareDownloadPath() {
    std::string path = localPath.ToUtf8();
    if (platform::IsDirectory(path)) {
        // Into an existing directory under the remote file's name; "/" is the root itself.
        if (path.back() != '/') path.push_back('/');
        path += LastComponent(remotePath.ToUtf8());
        localPath = CWideString::FromUtf8(path);
        return 0;
    }
    if (platform::PathExists(path)) return 0;
    size_t slash = path.rfind('/');
    // A bare name is a file in the current directory, which exists.
    if (slash == std::string::npos) return path.empty() ? RaiseError(Err::InvalidLocalPath) : 0;
    std::string directory = path.substr(0, slash + 1);
    if (!platform::IsDirectory(directory)) return RaiseError(Err::InvalidLocalPath);
    return 0;
}

int32_t CSftpClient::Download(VARIANT local, VARIANT remote) {
    if (int32_t code = CheckOperationStart()) return code;
    TakePathVariant(localPath, local);
    TakePathVariant(remotePath, remote);
    abortRequested = false;
    if (int32_t code = PrepareDownloadPath()) return code;
    // A file a failed transfer left open must not receive this download's bytes.
    CloseLocalFile();
    BeginOperation(StateReceiving);
    SendStat(remotePath.ToUtf8(), OpState::StatTarget);
    return WaitForCompletion();
}

void CSftpClient::OnTargetCheck(SftpReply& reply) {
    if (state == StateSending) {
        // The upload's own target check lives with the upload.
        if (reply.type == SftpType::Attrs) {
            if (!CheckResponseId(reply)) return;
            DecodeAttributes(reply);
            if (!reply.in.Ok()) {
                FailOperation(Err::InvalidReadResponse, kInvalidAttrs);
                return;
            }
            if (IsDirectoryMode(transfer.permissions) && !remotePath.Empty()) {
                // The local name is added once; a target that is still a directory stays one.
                if (targetExtended) {
                    FailOperation(Err::PathIsDirectory, ErrorMessage(Err::PathIsDirectory));
                    return;
                }
                targetExtended = true;
                std::string target = remotePath.ToUtf8();
                if (target.back() != '/') target.push_back('/');
                target += LastComponent(localPath.ToUtf8());
                remotePath = CWideString::FromUtf8(target);
                SendStat(target, OpState::StatTarget);
                return;
            }
            SendOpen(UploadWriteFlags());
            return;
        }
        if (reply.type == SftpType::Status && reply.status != StatusOk) {
            // A missing target: its directory must exist and be a directory.
            std::string target = remotePath.ToUtf8();
            for (char& c : target)
                if (c == '\\') c = '/';
            size_t slash = target.rfind('/');
            // A bare name lives in the server's current directory.
            std::string directory = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
            nameScratch->Clear();
            nameScratch->Append(directory.data(), uint32_t(directory.size()));
            SendStat(directory, OpState::StatParent);
            return;
        }
        FailOperation(Err::InvalidReadResponse, kInvalidAttrs);
        return;
    }

    if (reply.type != SftpType::Attrs) {
        FailOperation(Err::InvalidReadResponse, kInvalidAttrs);
        return;
    }
    if (!CheckResponseId(reply)) return;
    DecodeAttributes(reply);
    if (!reply.in.Ok()) {
        FailOperation(Err::InvalidReadResponse, kInvalidAttrs);
        return;
    }
    if (IsDirectoryMode(transfer.permissions)) {
        FailOperation(Err::PathIsDirectory, ErrorMessage(Err::PathIsDirectory));
        return;
    }
    SendOpen(OpenRead);
}


void CSftpClient::StartDownload() {
    transfer.localSize = 0;
    if (transfer.startOffset != 0) {
        transfer.localSize = transfer.localPosition = transfer.startOffset;
        Resume = true;
    }
    transfer.progressBase = transfer.startOffset;
    transfer.pendingCr = 0;
    transfer.localFile = platform::OpenFileForWrite(localPath.ToUtf8(), !Resume);
    if (transfer.localFile == platform::kInvalidFile) {
        FailOperation(Err::LocalOpenFailed, LocalFileFailure(Err::LocalOpenFailed).c_str());
        return;
    }
    transfer.localPosition = transfer.localSize;
    if (platform::SeekFile(transfer.localFile, transfer.localPosition) < 0) {
        FailOperation(Err::LocalOpenFailed, kLocalOpenFailed);
        return;
    }
    // Without a size from the server the file is read until the server says it has ended.
    sizeKnown = (transfer.attrFlags & AttrSize) != 0;
    pipeline.Start(TransferWindow(), transfer.localPosition);
    operationState = OpState::Read;
    DownloadFill();
}

void CSftpClient::DownloadFill() {
    while (pipeline.HasRoom()) {
        uint64_t length = kMaxTransferBlock;
        if (sizeKnown) length = pipeline.NextOffset() < transfer.fileSize ? transfer.fileSize - pipeline.NextOffset() : 0;
        if (length > kMaxTransferBlock) length = kMaxTransferBlock;
        if (BufferSize != 0 && bufferSize > 0 && length > uint64_t(bufferSize)) length = uint64_t(bufferSize);
        if (length == 0) break;
        SendRead(pipeline.Add(NextTransferId(), uint32_t(length)));
    }
    if (pipeline.Idle()) FinishDownload();
}

bool CSftpClient::WriteDownloaded(std::span<const uint8_t> data) {
    if (TransferMode != 1) return platform::WriteFileBytes(transfer.localFile, data.data(), data.size());
    if (data.size() * 2 > convertBufferSize) return false;
    // LF becomes CR LF unless a CR precedes it, also across block boundaries.
    uint8_t* out = convertBuffer.get();
    size_t n = 0;
    bool afterCr = transfer.pendingCr != 0;
    for (uint8_t b : data) {
        if (b == '\n' && !afterCr) out[n++] = '\r';
        out[n++] = b;
        afterCr = b == '\r';
    }
    transfer.pendingCr = afterCr ? 1 : 0;
    return platform::WriteFileBytes(transfer.localFile, out, n);
}

void CSftpClient::OnReadReply(SftpReply& reply) {
    CSftpTransfer::Block* block = TakeTransferReply(reply);
    if (block == nullptr) return;
    pipeline.MarkAnswered(*block);
    // Replies before the place a failure came from are still taken: they complete the file's
    // contiguous part.
    if (!abortRequested && (transferFailure == 0 || block->offset < failedAt)) {
        if (reply.type == SftpType::Data) {
            auto data = reply.in.String();
            // An empty DATA would be asked for again forever; more than asked is no answer either.
            if (!reply.in.Ok() || data.empty() || data.size() > block->length) {
                FailTransfer(Err::InvalidReadResponse, kInvalidRead, block->offset);
            } else {
                block->data.assign(data.begin(), data.end());
                uint64_t restOffset = 0;
                uint32_t restLength = 0;
                if (data.size() < block->length &&
                    pipeline.Shorten(*block, uint32_t(data.size()), restOffset, restLength))
                    SendRead(pipeline.AddRemainder(NextTransferId(), restOffset, restLength));
            }
        } else if (reply.type == SftpType::Status && reply.status == StatusEof && !sizeKnown) {
            block->endOfFile = true;
            pipeline.Stop();
        } else if (reply.type == SftpType::Status && reply.status != StatusOk) {
            FailTransferWithStatus(reply.status, block->offset);
        } else {
            FailTransfer(Err::InvalidReadResponse, kInvalidRead, block->offset);
        }
    }
    CommitDownloaded();
    AfterTransferReply();
}

void CSftpClient::CommitDownloaded() {
    while (CSftpTransfer::Block* block = pipeline.Ready()) {
        const bool pastFailure = transferFailure != 0 && block->offset >= failedAt;
        if (abortRequested || pastFailure || block->endOfFile) {
            // Nothing at or past an end of file, a failure or an abort reaches the file; what
            // came before a failure does, so the file keeps every byte in order up to it.
            if (block->endOfFile) pipeline.Stop();
            pipeline.PopReady();
            continue;
        }
        if (!block->data.empty()) {
            if (transfer.localFile == platform::kInvalidFile) {
                FailTransfer(Err::LocalOpenFailed, kLocalOpenFailed);
                continue;
            }
            if (!WriteDownloaded(block->data)) {
                FailTransfer(Err::LocalWriteFailed, LocalFileFailure(Err::LocalWriteFailed).c_str());
                continue;
            }
            transfer.localSize += block->data.size();
            transfer.localPosition += block->data.size();
            if (transfer.localPosition < transfer.fileSize && transfer.localPosition >= transfer.progressBase)
                ReportProgress(transfer.localPosition - transfer.progressBase, transfer.fileSize);
        }
        pipeline.PopReady();
    }
}

void CSftpClient::FinishDownload() {
    if (transfer.localPosition >= transfer.progressBase) ReportProgress(transfer.localSize, transfer.fileSize);
    CloseLocalFile();
    SendClose();
    uint64_t dataStart = transfer.progressBase;
    ResetTransfer();
    if (!tempFilePath.empty()) FinishDownloadData(dataStart);
}

// The downloaded bytes become ResultText in one conversion, so a character whose bytes straddle
// a read boundary stays whole; the data starts where the download started writing.
void CSftpClient::FinishDownloadData(uint64_t dataStart) {
    std::string bytes;
    platform::FileHandle file = platform::OpenFileForRead(tempFilePath);
    if (file != platform::kInvalidFile && platform::SeekFile(file, dataStart) >= 0) {
        uint8_t piece[16384];
        for (;;) {
            int64_t got = platform::ReadFileBytes(file, piece, sizeof(piece));
            if (got <= 0) break;
            bytes.append(reinterpret_cast<const char*>(piece), size_t(got));
        }
    }
    platform::CloseFile(file);
    ResultText = CWideString::FromUtf8(bytes);
    DeleteTempFile();
}

}  // namespace velunor
