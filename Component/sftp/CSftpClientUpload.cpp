// Upload: STAT of the target (and of its directory), OPEN, WRITE up to MaxRequests blocks at a
// time, CLOSE.
#include <string>

#include "client/CSftpClient.h"
#include "client/ErrorTable.h"
#include "sftp/SftpProtocol.h"
#include "sftp/SftpReply.h"
#include "ssh/CSftpPacket.h"

namespace velunor {

int32_t CSftpClient::Upload(VARIANT local, VARIANT remote) {
    if (int32_t code = CheckOperationStart()) return code;
    TakePathVariant(localPath, local);
    TakePathVariant(remotePath, remote);
    abortRequested = false;
    platform::FileHandle file = platform::OpenFileForRead(localPath.ToUtf8());
    if (file == platform::kInvalidFile) {
        if (!platform::PathExists(localPath.ToUtf8())) return RaiseError(Err::LocalFileMissing);
        // There but not readable as a file: a failed operation like any other, with the reason.
        BeginOperation(StateSending);
        FailOperation(Err::LocalOpenFailed, LocalFileFailure(Err::LocalOpenFailed).c_str());
        return WaitForCompletion();
    }
    int64_t size = platform::FileSize(file);
    platform::CloseFile(file);
    // The range sent is measured against the file as it is now, whatever a failed upload left.
    transfer.localSize = size < 0 ? 0 : uint64_t(size);
    CloseLocalFile();
    BeginOperation(StateSending);
    targetExtended = false;
    SendStat(remotePath.ToUtf8(), OpState::StatTarget);
    return WaitForCompletion();
}

uint32_t CSftpClient::UploadWriteFlags() const {
    uint32_t flags = OpenWrite | OpenCreate;
    if (!Resume && !appendMode && !transfer.writeAtOffset) flags |= OpenTruncate;
    return flags;
}

void CSftpClient::OnParentCheck(SftpReply& reply) {
    constexpr const char* kCannotWrite = "Server cannot write to a given path.";
    if (reply.type == SftpType::Attrs) {
        if (!CheckResponseId(reply)) return;
        DecodeAttributes(reply);
        if (!reply.in.Ok()) {
            FailOperation(Err::CannotWritePath, kCannotWrite);
            return;
        }
        if (!IsDirectoryMode(transfer.permissions)) {
            FailOperation(Err::CannotWritePath, ErrorMessage(Err::CannotWritePath));
            return;
        }
        transfer.fileSize = 0;
        SendOpen(UploadWriteFlags());
        return;
    }
    if (reply.type == SftpType::Status && reply.status != StatusOk) {
        ResetTransfer();
        SetState(StateIdle);
        ReportServerError(reply.status);
        return;
    }
    FailOperation(Err::CannotWritePath, kCannotWrite);
}

void CSftpClient::StartUpload() {
    if (transfer.localPosition >= transfer.localSize) {
        FinishUpload();
        return;
    }
    transfer.localFile = platform::OpenFileForRead(localPath.ToUtf8());
    if (transfer.localFile == platform::kInvalidFile) {
        FailOperation(Err::LocalOpenFailed, LocalFileFailure(Err::LocalOpenFailed).c_str());
        return;
    }
    transfer.progressBase = transfer.startOffset;
    // The full 64-bit position: local and remote offsets must stay equal beyond 4 GiB.
    int64_t at = platform::SeekFile(transfer.localFile, transfer.startOffset);
    if (at < 0) {
        FailOperation(Err::LocalReadFailed, ErrorMessage(Err::LocalReadFailed));
        return;
    }
    transfer.localPosition = uint64_t(at);
    // Nothing left to read from there: the first read would come back empty.
    if (transfer.localPosition >= transfer.localSize) {
        FailOperation(Err::LocalReadFailed, ErrorMessage(Err::LocalReadFailed));
        return;
    }
    pipeline.Start(TransferWindow(), transfer.startOffset);
    operationState = OpState::Write;
    if (transfer.localPosition >= transfer.progressBase) ReportProgress(0, transfer.localSize);
    UploadFill();
}

void CSftpClient::UploadFill() {
    while (pipeline.HasRoom() && transfer.localPosition < transfer.localSize) {
        uint64_t left = transfer.localSize - transfer.localPosition;
        uint64_t cap;
        if (BufferSize != 0 && bufferSize > 0)
            cap = uint64_t(bufferSize);
        else
            cap = remoteMaxPacket != 0 ? remoteMaxPacket : kMaxTransferBlock;
        uint64_t length = left < cap ? left : cap;
        if (length > kMaxTransferBlock) length = kMaxTransferBlock;

        uint8_t* in = ioBuffer.get();
        bool heldCr = transfer.pendingCr != 0;
        size_t lead = heldCr ? 1 : 0;
        if (lead + length > ioBufferSize) length = ioBufferSize - lead;
        if (heldCr) in[0] = '\r';
        int64_t got = length != 0 ? platform::ReadFileBytes(transfer.localFile, in + lead, size_t(length)) : 0;
        if (got <= 0) {
            FailTransfer(Err::LocalReadFailed, LocalFileFailure(Err::LocalReadFailed).c_str());
            break;
        }
        size_t n = size_t(got) + lead;
        transfer.localPosition += n - lead;  // a held CR was counted with the block that read it
        transfer.pendingCr = 0;

        const uint8_t* data = in;
        size_t count = n;
        if (TransferMode == 1) {
            // CR LF becomes LF; a CR ending a block waits for the next block's first byte.
            uint8_t* out = convertBuffer.get();
            count = 0;
            for (size_t i = 0; i < n; ++i) {
                uint8_t b = in[i];
                // A CR that ends the file has no LF to pair with and goes out as it is.
                if (b == '\r' && i + 1 == n && transfer.localPosition < transfer.localSize) {
                    transfer.pendingCr = 1;
                    break;
                }
                if (b == '\r' && i + 1 < n && in[i + 1] == '\n') continue;
                out[count++] = b;
            }
            data = out;
        }

        CSftpTransfer::Block& block = pipeline.Add(NextTransferId(), uint32_t(count), transfer.localPosition);
        auto packet = NewRequest(uint8_t(SftpType::Write), block.id);
        packet->body.PutString(transfer.handle, transfer.handleLength);
        packet->body.PutUint64(block.offset);
        packet->body.PutString(data, uint32_t(count));
        transfer.startOffset = pipeline.NextOffset();
        SendRequest(std::move(packet), OpState::Write);
    }
    if (pipeline.Idle() && transfer.localPosition >= transfer.localSize && transferFailure == 0) FinishUpload();
}

void CSftpClient::OnWriteReply(SftpReply& reply) {
    CSftpTransfer::Block* block = TakeTransferReply(reply);
    if (block == nullptr) return;
    pipeline.MarkAnswered(*block);
    if (!abortRequested && transferFailure == 0) {
        if (reply.type == SftpType::Status && reply.status != StatusOk)
            FailTransferWithStatus(reply.status);
        else if (reply.type != SftpType::Status)
            FailTransfer(Err::InvalidReadResponse, "Server returned invalid response to FXP_WRITE");
    }
    // Acknowledged in file order: the progress counts the local bytes of every block done.
    while (CSftpTransfer::Block* done = pipeline.Ready()) {
        if (!abortRequested && transferFailure == 0 && done->localEnd < transfer.localSize &&
            done->localEnd >= transfer.progressBase)
            ReportProgress(done->localEnd - transfer.progressBase, transfer.localSize);
        pipeline.PopReady();
    }
    AfterTransferReply();
}

void CSftpClient::FinishUpload() {
    ReportProgress(transfer.localSize, transfer.localSize);
    CloseLocalFile();
    SendClose();
    ResetTransfer();
    DeleteTempFile();
}

}  // namespace velunor
