#include "net/MessagePump.h"

#include <string>

#include "net/CSshConnection.h"
#include "net/SocketMessages.h"
#include "platform/Messages.h"

namespace velunor {
namespace {

using namespace platform;

// Peek failures that mean the socket is gone: these leave the probe with 0.
bool PeekMeansDead(int32_t code) {
    switch (code) {
    case WsaInProgress:
    case WsaConnectionReset:
    case WsaInterrupted:
    case WsaFault:
    case WsaInvalidArgument:
    case WsaBadHandle:
    case WsaMessageSize:
    case WsaNotSupported:
    case WsaNetworkDown:
    case WsaNetworkReset:
    case WsaIsConnected:
    case WsaShutdown:
    case WsaTimedOut:
        return true;
    default:
        return false;
    }
}

}  // namespace

int32_t PollReceive(SOCKET socket, std::mutex& lock, bool leaveNonBlocking) {
    // 0 is "no socket yet" and -1 "closed": neither may reach poll, where 0 is standard input.
    if (socket <= 0) return 0;
    std::lock_guard<std::mutex> hold(lock);
    int32_t readable = WaitSocketReadable(socket, 0);
    if (readable < 0) {
        int32_t code = GetLastSocketError();
        if (code == WsaBadHandle || code == WsaNetworkDown || code == WsaNotInitialised) return 0;
    }
    SetSocketNonBlocking(socket, true);
    char probe = 0;
    int32_t peeked = Recv(socket, &probe, 1, RecvPeek);
    int32_t code = peeked < 0 ? GetLastSocketError() : 0;
    // Back to the mode the connection runs in on every path; on a dead socket this fails
    // harmlessly.
    SetSocketNonBlocking(socket, leaveNonBlocking);
    if (peeked < 0) {
        if (code != WsaWouldBlock) return PeekMeansDead(code) ? 0 : 1;
        peeked = 0;
    }
    // Readable with nothing to read is the peer's orderly close.
    return (readable > 0 && peeked == 0) ? 0 : 1;
}

int32_t PollReceive(CPumpTarget& target) {
    CSshConnection* connection = target.Connection();
    if (!connection) return 0;
    return PollReceive(connection->socketHandle, target.SocketLock(), connection->nonBlocking != 0);
}

void DispatchPendingMessages() {
    MSG message;
    const uint32_t firstPrivate = MessageNumber(SocketMessage::SocketEvent);
    const uint32_t lastPrivate = MessageNumber(SocketMessage::ReceiveAgain);
    while (PeekMessage(&message, nullptr, firstPrivate, lastPrivate, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessage(&message);
    }
    // One other message per step, timers first, so the rest of the thread's windows keep working
    // while a method waits.
    const uint32_t timer = MessageNumber(SocketMessage::Timer);
    if (PeekMessage(&message, nullptr, timer, timer, PM_REMOVE) ||
        PeekMessage(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessage(&message);
    }
}

void PumpOnce(CPumpTarget& target) {
    CSshConnection* connection = target.Connection();
    const bool foreignWindow = connection && !WindowBelongsToCurrentThread(connection->OwnWindow());
    if (target.PendingEvents() != 0) return;

    if (target.Blocking() && connection && !foreignWindow) {
        // The waiting method drives its own connection: the wait wakes when the socket is ready
        // for what the connection wants, and the handlers are called here, not through messages,
        // which a host callback on the stack would hold back.
        ++connection->directPumps;
        WaitMessage(-1);
        --connection->directPumps;
        if (connection->directReadable) {
            connection->directReadable = false;
            connection->OnReceive(0);
        }
        // The handler may have ended the attempt and let go of the connection: only the
        // component's current connection is touched again.
        if (target.Connection() == connection && connection->directWritable) {
            connection->directWritable = false;
            connection->OnSend(0);
        }
    } else if (foreignWindow || !connection) {
        // Another thread's window (or none) gives this thread no message to count on.
        WaitMessage(kPumpMessageWaitMs);
    } else {
        // The connection's watch and timer wake this wait.
        WaitMessage(-1);
    }

    DispatchPendingMessages();
}

}  // namespace velunor
