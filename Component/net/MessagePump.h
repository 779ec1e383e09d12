#pragma once

#include <cstdint>
#include <mutex>

#include "net/CPumpTarget.h"
#include "platform/Sockets.h"

namespace velunor {

// How long a pump step sleeps for a message when it may be woken by another thread's input only.
inline constexpr int64_t kPumpMessageWaitMs = 100;

// The connection probe: 1 alive, 0 closed by the peer or unusable. It peeks without consuming and
// leaves a live socket in the mode the connection runs in. Runs under lock.
int32_t PollReceive(platform::SOCKET socket, std::mutex& lock, bool leaveNonBlocking);
// The same for a component: 0 without a connection.
int32_t PollReceive(CPumpTarget& target);

// One step of a wait: with Blocking set, sleep until the connection's socket is ready for what it
// wants (or a message or timer comes) and call its handlers directly; with Blocking clear, sleep
// until a message comes (the socket's readiness arrives as messages). Then deliver the thread's
// socket messages and at most one other message.
void PumpOnce(CPumpTarget& target);

// The delivery half of a step: every waiting socket message (1355 to 1357) of the thread's
// windows, then one timer message or, failing that, one other message.
void DispatchPendingMessages();

}  // namespace velunor
