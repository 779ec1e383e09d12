// What downloads and uploads share: request ids, replies matched to their requests, the window
// of requests in flight, progress, and how a transfer ends when it fails or is aborted.
#include "client/CSftpClient.h"
#include "client/ErrorTable.h"
#include "sftp/SftpProtocol.h"
#include "sftp/SftpReply.h"
#include "ssh/CSftpPacket.h"

namespace velunor {

uint32_t CSftpClient::TransferWindow() const { return uint32_t(MaxRequests < 1 ? 1 : MaxRequests); }

uint32_t CSftpClient::NextTransferId() {
    // One request at a time keeps the old numbering: every READ or WRITE of a transfer carries the
    // same id. With several in flight each needs its own, to tell the replies apart.
    if (pipeline.Window() == 1) return requestId;
    return requestId++;
}

void CSftpClient::SendRead(const CSftpTransfer::Block& block) {
    auto packet = NewRequest(uint8_t(SftpType::Read), block.id);
    packet->body.PutString(transfer.handle, transfer.handleLength);
    packet->body.PutUint64(block.offset);
    packet->body.PutUint32(block.length);
    SendRequest(std::move(packet), OpState::Read);
}

CSftpTransfer::Block* CSftpClient::TakeTransferReply(SftpReply& reply) {
    const bool isStatus = reply.type == SftpType::Status;
    if (pipeline.Window() == 1) {
        CSftpTransfer::Block* block = pipeline.Find(requestId);
        // A DATA reply is checked against the id and steps it back; STATUS ids are not checked.
        if (operationState == OpState::Read && reply.type == SftpType::Data) {
            if (!CheckResponseId(reply)) return nullptr;
            --requestId;
        }
        if (block == nullptr) FailOperation(Err::InvalidResponseId, "Server replied with invalid response ID");
        return block;
    }
    if (reply.type == SftpType::Malformed) {
        FailOperation(Err::InvalidReadResponse, operationState == OpState::Read
                                                     ? "Server returned invalid response to FXP_READ"
                                                     : "Server returned invalid response to FXP_WRITE");
        return nullptr;
    }
    uint32_t id = isStatus ? reply.id : reply.in.Uint32();
    CSftpTransfer::Block* block = pipeline.Find(id);
    if (block == nullptr) FailOperation(Err::InvalidResponseId, "Server replied with invalid response ID");
    return block;
}

void CSftpClient::ReportProgress(uint64_t done, uint64_t total) {
    if (events != nullptr && events->OnProgress != nullptr)
        events->OnProgress(this, uint32_t(done), uint32_t(done >> 32), uint32_t(total), uint32_t(total >> 32));
}

void CSftpClient::FailTransfer(int32_t code, const char* text, uint64_t at) {
    // The failure nearest the start of the file is the one reported, and the one up to which
    // the file is written.
    if (transferFailure != 0 && at >= failedAt) return;
    transferFailure = code;
    failedAt = at;
    transferFailureText = text != nullptr ? text : "";
    failedStatus = 0;
    pipeline.Stop();
}

void CSftpClient::FailTransferWithStatus(uint32_t status, uint64_t at) {
    if (transferFailure != 0 && at >= failedAt) return;
    transferFailure = Err::ServerError;
    failedAt = at;
    failedStatus = status;
    pipeline.Stop();
}

void CSftpClient::AfterTransferReply() {
    if (!operationPending) return;
    if (pipeline.Outstanding() != 0) {
        // Requests still out are waited for: their replies must not reach the next operation.
        if (abortRequested || transferFailure != 0) pipeline.Stop();
        else if (operationState == OpState::Read) DownloadFill();
        else UploadFill();
        return;
    }
    if (abortRequested) {
        // Every request is answered; the CLOSE reply reports the abort.
        lastError = Err::MethodAborted;
        CloseLocalFile();
        SendClose();
        ResetTransfer();
        DeleteTempFile();
        return;
    }
    if (transferFailure != 0) {
        const int32_t code = transferFailure;
        const std::string text = transferFailureText;
        if (code == Err::ServerError) {
            // An error status: the file's handle is left as it is, as for any failed request.
            uint32_t status = failedStatus;
            ResetTransfer();
            DeleteTempFile();
            SetState(StateIdle);
            ReportServerError(status);
        } else {
            FailOperation(code, text.c_str());
        }
        return;
    }
    if (operationState == OpState::Read)
        DownloadFill();
    else
        UploadFill();
}

}  // namespace velunor
