#pragma once

#include <cstdint>
#include <deque>

#include "net/CWinSocketWindow.h"
#include "net/SocketMessages.h"
#include "platform/Messages.h"
#include "platform/Sockets.h"

namespace velunor {

// A TCP socket with the event model of the protocol code: readiness, timers and the system's own
// notifications arrive as messages to a hidden window and become calls of the virtual handlers.
// While deferNotifications is non-zero (the host is inside a callback that may re-enter), socket
// and timer messages are held in deferredMessages and replayed in arrival order afterwards.
//
// A handler may end with the owner deleting this object; the window procedure touches nothing
// after a handler returns.
class CWinSocket {
public:
    CWinSocket();
    virtual ~CWinSocket();
    CWinSocket(const CWinSocket&) = delete;
    CWinSocket& operator=(const CWinSocket&) = delete;

    virtual void OnReceive(int32_t error);
    virtual void OnSend(int32_t error);
    virtual void OnAccept(int32_t error);
    virtual void OnConnect(int32_t error);
    virtual void OnClose(int32_t error);
    virtual void OnTimer(int32_t timerId);

    // The FIONBIO switch; nonBlocking follows only a switch that worked.
    bool SetNonBlocking(int32_t on);
    // Starts or restarts a timer of ownWindow; seconds as the Timeout property gives them.
    int32_t SetTimer(int32_t seconds, int32_t timerId);
    void KillTimer(int32_t timerId);
    // A status line for the host's notify window; nothing without one.
    void PostStatus(char kind, const char* text, int32_t wParam);
    // Queues a socket event for this socket's own window, as the system would report it.
    bool PostSocketEvent(SocketEvent event, int32_t error = 0);

    // The callback guard. Guards nest: notifications flow again only when the outermost one
    // ends, and then the held ones are replayed.
    void HoldNotifications();
    void ReleaseNotifications();

    // The connect sequence's socket steps: a fresh TCP socket (false, with the last socket error
    // set, when none can be made), the send and receive time-outs in milliseconds (0 or the
    // failing option's code), and the close that leaves the handle at -1.
    bool CreateSocket(platform::AddressFamily family = platform::AddressFamily::IPv4);
    int32_t SetTimeouts(int32_t sendMs, int32_t receiveMs);
    void CloseSocket();
    // A fresh socket of the family in place of the current one, with the time-outs and the
    // blocking mode the current one was given: each address a connect tries needs its own.
    bool ReopenSocket(platform::AddressFamily family);
    platform::AddressFamily SocketFamily() const { return socketFamily; }

    platform::HWND OwnWindow() const { return ownWindow.Handle(); }

    // Socket readiness as socket-event messages: the thread's queue watches the socket for
    // reading, and for writing while output waits or a connect is under way, and posts read,
    // write and connect events to ownWindow. Each kind pauses until its event was handled, so
    // a socket that stays ready never keeps a wait busy.
    void StartWatching();
    void StopWatching();
    // Output is waiting for the socket to take it.
    virtual bool WantsWrite() const { return false; }
    // A non-blocking connect has been started and its outcome is not known yet.
    bool connectPending = false;
    // While a blocking wait pumps this socket itself, readiness is only marked for that wait.
    int32_t directPumps = 0;
    bool directReadable = false;
    bool directWritable = false;

    // Runs one message of ownWindow; called by its procedure.
    platform::LRESULT WindowMessage(const platform::MSG& message);

    platform::HWND notifyWindow = nullptr;
    CWinSocketWindow ownWindow;
    // 0 until a socket is made, -1 once closed.
    platform::SOCKET socketHandle = 0;
    platform::SocketLayerInfo wsaData;
    // A nesting count rather than a flag, so a guard inside a guard cannot open the gate early.
    int32_t deferNotifications = 0;
    std::deque<platform::MSG> deferredMessages;
    int32_t nonBlocking = 0;
    // Kept for the window class of the Windows form; nothing is registered here.
    bool classRegistered = false;

private:
    short WatchInterest() const;
    void OnWatchReady(short ready);
    void Defer(const platform::MSG& message);
    void ReplayDeferred();
    void DeliverSocketEvent(platform::LPARAM lParam);

    bool socketsStarted = false;
    bool watching = false;
    bool readPosted = false;
    bool writePosted = false;
    platform::AddressFamily socketFamily = platform::AddressFamily::IPv4;
    // What SetTimeouts last set, for ReopenSocket; negative: never set.
    int32_t sendTimeoutMs = -1;
    int32_t receiveTimeoutMs = -1;
};

}  // namespace velunor
