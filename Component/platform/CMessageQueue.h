#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Messages.h"

namespace velunor::platform {

// Readiness kinds for watched descriptors.
inline constexpr short DescriptorReadable = 0x1;
inline constexpr short DescriptorWritable = 0x4;

// Bounds what a Take may return: posted messages up to a sequence number, timers due by a time,
// so one pass of a pump cannot be held for ever by handlers that keep posting or by a short timer.
struct QueueLimit {
    uint64_t lastSequence = UINT64_MAX;
    uint64_t dueBy = UINT64_MAX;
};

// One thread's messages and timers. Other threads only post into it; everything else runs on the
// owning thread. Its wait sleeps in poll(2) on a wake-up descriptor that every post signals, so
// further descriptors (sockets whose readiness becomes messages, or a host's own event loop
// polling this queue) join the same wait without a second mechanism.
class CMessageQueue {
public:
    using Limit = QueueLimit;
    using DescriptorCallback = std::function<void(short ready)>;
    // What a watched descriptor is to be polled for now (0: nothing at the moment).
    using DescriptorInterest = std::function<short()>;

    // The calling thread's queue, made on first use; it lives while the thread or one of its
    // windows does.
    static std::shared_ptr<CMessageQueue> ForCurrentThread();

    CMessageQueue();
    ~CMessageQueue();
    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    void Post(const MSG& message);
    bool Take(MSG* out, HWND window, uint32_t first, uint32_t last, bool remove,
              const Limit& limit = QueueLimit());
    Limit CurrentLimit();
    void SetTimer(HWND window, uintptr_t id, uint32_t periodMs);
    bool KillTimer(HWND window, uintptr_t id);
    // Drops a destroyed window's messages and timers.
    void ForgetWindow(HWND window);
    // Sleeps at most timeoutMs (negative: without limit; 0: only a look) until a message is
    // waiting, a timer is due or a watched descriptor was ready (its callback has run then).
    // True when a message or due timer waits.
    bool Wait(int64_t timeoutMs);
    bool OwnedByCurrentThread() const { return owner == std::this_thread::get_id(); }

    // Readable whenever something was posted since the last wait; -1 if it could not be made
    // (then waits fall back to sleeping in slices).
    int WakeDescriptor() const { return wakeFd; }
    // One descriptor for a host's own event loop: readable whenever a message was posted, a
    // timer is due or a watched descriptor is ready for what it is watched for. -1 when the
    // system could not make it.
    int PollDescriptor();
    // Brings the poll descriptor up to date with every watch's current interest and the next
    // timer; called whenever control goes back to the host. Nothing to do until a host has
    // asked for the descriptor.
    void SyncPollDescriptor();
    // While a descriptor is watched, every wait also polls it for its current interest and calls
    // back on the owning thread when it is ready; the callback typically posts a message and
    // drops the interest until that message is handled, since a descriptor that stays ready
    // would end every wait at once.
    void WatchDescriptor(int fd, DescriptorInterest interest, DescriptorCallback callback);
    void UnwatchDescriptor(int fd);

private:
    struct Timer {
        HWND window;
        uintptr_t id;
        uint32_t periodMs;
        uint64_t due;
    };
    struct Queued {
        MSG message;
        uint64_t sequence;
    };
    struct Watch {
        int fd;
        std::shared_ptr<DescriptorInterest> interest;
        std::shared_ptr<DescriptorCallback> callback;
        // What the poll descriptor was last told for it.
        short registered = 0;
    };

    static bool InRange(uint32_t number, uint32_t first, uint32_t last);
    bool ReadyLocked(uint64_t now) const;
    void DrainWake();
    void SignalWake();
    // Runs the callbacks of the watched descriptors that are ready, waiting at most sleepMs;
    // true when any was.
    bool PollWatches(int64_t sleepMs);
    void RefreshInterest();
    void ArmTimerDescriptor();

    const std::thread::id owner;
    int wakeFd = -1;
    int pollFd = -1;
    int timerFd = -1;
    bool pollDescriptorHandedOut = false;
    std::mutex mutex;
    std::deque<Queued> posted;
    std::vector<Timer> timers;
    std::vector<Watch> watches;
    uint64_t nextSequence = 1;
};

}  // namespace velunor::platform
