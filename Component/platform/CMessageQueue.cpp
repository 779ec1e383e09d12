/*
 * Keeps one thread's posted messages and window timers, and sleeps in epoll until either is ready.
 * Other threads call Post, which appends under the mutex and writes the wake-up eventfd. The
 * owning thread calls Wait, then Take to pull messages in order. Take returns posted messages
 * before the earliest due timer. Watched descriptors share the same epoll set; RefreshInterest
 * keeps their registration matching what each interest function wants now. PollWatches runs their
 * callbacks. A timerfd armed by ArmTimerDescriptor makes the set readable when a timer falls due,
 * so a host loop polling PollDescriptor also wakes for timers.
 */
#include "platform/CMessageQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/Clock.h"

namespace velunor::platform {
namespace {

constexpr uint32_t kMinimumPeriod = 10;
// Largest period SetTimer accepts; it keeps the period within the positive int32 range.
constexpr uint32_t kMaximumPeriod = 0x7FFFFFFF;
// Without a wake-up descriptor a wait cannot be woken by a post, so it sleeps in slices this long.
constexpr int kFallbackSliceMs = 10;

// Each thread's queue is held here and by every window of that thread, so a window can outlive the
// thread's own reference.
thread_local std::shared_ptr<CMessageQueue> currentQueue;

// Deadlines for Wait use this steady clock, separate from the MonotonicMs that timers are measured
// with.
int64_t RealMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<CMessageQueue> CMessageQueue::ForCurrentThread() {
    // Made on first use only; later calls on the same thread return the same queue.
    if (!currentQueue) currentQueue = std::make_shared<CMessageQueue>();
    return currentQueue;
}

// Each descriptor may fail to be made and stays -1; the rest of the class checks each one before
// use, and without pollFd neither of the others is watched.
CMessageQueue::CMessageQueue() : owner(std::this_thread::get_id()) {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pollFd = epoll_create1(EPOLL_CLOEXEC);
    timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (pollFd >= 0) {
        for (int fd : {wakeFd, timerFd}) {
            if (fd < 0) continue;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event);
        }
    }
}

CMessageQueue::~CMessageQueue() {
    for (int fd : {pollFd, timerFd, wakeFd})
        if (fd >= 0) ::close(fd);
}

// An eventfd adds the written 1 to its counter, so several posts before a wait leave it readable
// once and are cleared by one DrainWake.
void CMessageQueue::SignalWake() {
    if (wakeFd < 0) return;
    uint64_t one = 1;
    // A full counter still reads as readable, so a failed write loses no wake-up.
    ssize_t written = ::write(wakeFd, &one, sizeof one);
    (void)written;
}

// Both bounds 0 mean any number; otherwise the range is inclusive, so first 10, last 10 matches
// only 10.
bool CMessageQueue::InRange(uint32_t number, uint32_t first, uint32_t last) {
    if (first == 0 && last == 0) return true;
    return number >= first && number <= last;
}

// The sequence is taken under the same lock as the push, so sequences rise along the deque, which
// lets Take stop at the first one past a limit.
void CMessageQueue::Post(const MSG& message) {
    {
        std::lock_guard<std::mutex> hold(mutex);
        Queued entry{message, nextSequence++};
        entry.message.time = GetTickCount();
        posted.push_back(entry);
    }
    SignalWake();
}

// Snapshot for a pump pass: after three posts nextSequence is 4, so lastSequence is 3, and dueBy
// is the current time.
CMessageQueue::Limit CMessageQueue::CurrentLimit() {
    std::lock_guard<std::mutex> hold(mutex);
    return Limit{nextSequence - 1, MonotonicMs()};
}

bool CMessageQueue::Take(MSG* out, HWND window, uint32_t first, uint32_t last, bool remove,
                         const Limit& limit) {
    std::lock_guard<std::mutex> hold(mutex);
    for (auto it = posted.begin(); it != posted.end(); ++it) {
        // Sequences only grow along the deque, so nothing after this entry can be within the limit
        // either.
        if (it->sequence > limit.lastSequence) break;
        if (window && it->message.hwnd != window) continue;
        if (!InRange(it->message.message, first, last)) continue;
        if (out) *out = it->message;
        if (remove) posted.erase(it);
        return true;
    }
    // Timers are looked at only when the range lets WM_TIMER through, and only when no posted
    // message matched.
    if (!InRange(WM_TIMER, first, last)) return false;
    uint64_t now = MonotonicMs();
    // A timer is due only by the earlier of now and the limit, so one that falls due during a pass
    // waits for the next one.
    uint64_t dueBy = std::min(now, limit.dueBy);
    Timer* chosen = nullptr;
    for (Timer& timer : timers) {
        if (window && timer.window != window) continue;
        if (timer.due > dueBy) continue;
        // Of the due timers the one due earliest wins; on a tie the one set first stays chosen.
        if (!chosen || timer.due < chosen->due) chosen = &timer;
    }
    if (!chosen) return false;
    if (out) *out = MSG{chosen->window, WM_TIMER, chosen->id, 0, uint32_t(now)};
    // Like the Windows timer, the next period counts from when this tick was taken, so a late
    // pump gets one message, not a burst of missed ones.
    if (remove) chosen->due = now + chosen->periodMs;
    return true;
}

void CMessageQueue::SetTimer(HWND window, uintptr_t id, uint32_t periodMs) {
    // A period of 0 becomes 10 ms, so a timer never fires back to back.
    periodMs = std::clamp(periodMs, kMinimumPeriod, kMaximumPeriod);
    {
        std::lock_guard<std::mutex> hold(mutex);
        uint64_t due = MonotonicMs() + periodMs;
        auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) {
            return t.window == window && t.id == id;
        });
        if (it != timers.end()) {
            it->periodMs = periodMs;
            it->due = due;
        } else {
            timers.push_back(Timer{window, id, periodMs, due});
        }
    }
    // A waiter computed its sleep from the old timers; make it look again.
    if (!OwnedByCurrentThread()) SignalWake();
}

bool CMessageQueue::KillTimer(HWND window, uintptr_t id) {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = std::find_if(timers.begin(), timers.end(),
                           [&](const Timer& t) { return t.window == window && t.id == id; });
    if (it == timers.end()) return false;
    timers.erase(it);
    return true;
}

// Called when a window is destroyed, so no queued message or timer can still reach it.
void CMessageQueue::ForgetWindow(HWND window) {
    std::lock_guard<std::mutex> hold(mutex);
    std::erase_if(posted, [&](const Queued& q) { return q.message.hwnd == window; });
    std::erase_if(timers, [&](const Timer& t) { return t.window == window; });
}

// The caller must hold mutex; a due timer counts whatever its window, and a posted message counts
// whatever its number.
bool CMessageQueue::ReadyLocked(uint64_t now) const {
    if (!posted.empty()) return true;
    for (const Timer& timer : timers)
        if (timer.due <= now) return true;
    return false;
}

// Reading an eventfd returns its counter and resets it to zero, so the descriptor stops being
// readable until the next post.
void CMessageQueue::DrainWake() {
    if (wakeFd < 0) return;
    uint64_t count = 0;
    ssize_t got = ::read(wakeFd, &count, sizeof count);
    (void)got;
}

// A watch on an fd already watched keeps its registered state, so the next refresh changes the
// epoll entry with MOD, not ADD.
void CMessageQueue::WatchDescriptor(int fd, DescriptorInterest interest, DescriptorCallback callback) {
    std::lock_guard<std::mutex> hold(mutex);
    auto sharedInterest = std::make_shared<DescriptorInterest>(std::move(interest));
    auto sharedCallback = std::make_shared<DescriptorCallback>(std::move(callback));
    for (Watch& watch : watches) {
        if (watch.fd == fd) {
            watch.interest = sharedInterest;
            watch.callback = sharedCallback;
            return;
        }
    }
    watches.push_back(Watch{fd, sharedInterest, sharedCallback, 0});
}

// The fd is taken out of the epoll set only when it was registered there, before its watch is
// dropped.
void CMessageQueue::UnwatchDescriptor(int fd) {
    std::lock_guard<std::mutex> hold(mutex);
    for (const Watch& watch : watches)
        if (watch.fd == fd && watch.registered != 0 && pollFd >= 0) epoll_ctl(pollFd, EPOLL_CTL_DEL, fd, nullptr);
    std::erase_if(watches, [&](const Watch& w) { return w.fd == fd; });
}

void CMessageQueue::RefreshInterest() {
    if (pollFd < 0) return;
    // Interests are asked without the lock: they read their owners' state, all on this thread.
    for (size_t i = 0; i < watches.size(); ++i) {
        // The shared_ptr copy keeps the function alive while it runs even if its watch is replaced
        // meanwhile, and the watch reference is taken only after the call.
        std::shared_ptr<DescriptorInterest> interest = watches[i].interest;
        short want = (*interest)();
        Watch& watch = watches[i];
        if (want == watch.registered) continue;
        epoll_event event{};
        if (want & DescriptorReadable) event.events |= EPOLLIN;
        if (want & DescriptorWritable) event.events |= EPOLLOUT;
        event.data.fd = watch.fd;
        // A descriptor wanted for nothing leaves the set: its errors and hang-ups would otherwise
        // keep the poll descriptor readable.
        int op = want == 0 ? EPOLL_CTL_DEL : watch.registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        // A failed ADD or MOD leaves registered as it was, so the next refresh tries again; a DEL
        // counts as done either way.
        if (epoll_ctl(pollFd, op, watch.fd, want == 0 ? nullptr : &event) == 0 || want == 0) watch.registered = want;
    }
}

bool CMessageQueue::PollWatches(int64_t sleepMs) {
    RefreshInterest();
    epoll_event events[16];
    // Level-triggered with room for 16 events; descriptors still ready beyond that are reported by
    // the next wait.
    int n = epoll_wait(pollFd, events, 16, int(std::min<int64_t>(sleepMs, INT32_MAX)));
    if (n < 0) {
        // Only a fault in the descriptor set gets here; sleeping keeps the wait bounded.
        if (errno != EINTR) Sleep(uint32_t(std::clamp<int64_t>(sleepMs, 0, kFallbackSliceMs)));
        return false;
    }
    bool any = false;
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakeFd) {
            DrainWake();
            continue;
        }
        if (fd == timerFd) {
            uint64_t expirations = 0;
            ssize_t got = ::read(timerFd, &expirations, sizeof expirations);
            (void)got;
            continue;
        }
        std::shared_ptr<DescriptorCallback> callback;
        for (Watch& watch : watches)
            if (watch.fd == fd) callback = watch.callback;
        if (!callback) continue;
        short ready = 0;
        // Errors and hang-ups report both readable and writable, so a callback waiting for either
        // sees the failure in its next call.
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) ready |= DescriptorReadable;
        if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ready |= DescriptorWritable;
        (*callback)(ready);
        any = true;
    }
    return any;
}

// The timerfd mirrors the earliest timer so that a host polling pollFd wakes when it is due. With
// no timers untilDue stays -1 and the zeroed itimerspec disarms it.
void CMessageQueue::ArmTimerDescriptor() {
    if (timerFd < 0) return;
    int64_t untilDue = -1;
    {
        std::lock_guard<std::mutex> hold(mutex);
        uint64_t now = MonotonicMs();
        for (const Timer& timer : timers) {
            int64_t left = timer.due > now ? int64_t(std::min<uint64_t>(timer.due - now, INT32_MAX)) : 0;
            if (untilDue < 0 || left < untilDue) untilDue = left;
        }
    }
    itimerspec due{};
    if (untilDue >= 0) {
        // Zero would disarm it: a timer already due fires a millisecond from now.
        if (untilDue == 0) untilDue = 1;
        due.it_value.tv_sec = untilDue / 1000;
        // For 2500 ms left, this gives 2 seconds and 500000000 nanoseconds.
        due.it_value.tv_nsec = (untilDue % 1000) * 1000000;
    }
    timerfd_settime(timerFd, 0, &due, nullptr);
}

// Once handed out, SyncPollDescriptor starts keeping the descriptor current.
int CMessageQueue::PollDescriptor() {
    pollDescriptorHandedOut = true;
    return pollFd;
}

// Runs before control returns to the host. It updates the epoll registrations, re-arms the
// timerfd, and signals the eventfd when work already waits. That last step keeps the descriptor
// readable, since nothing would otherwise wake the host for it.
void CMessageQueue::SyncPollDescriptor() {
    if (pollFd < 0 || !pollDescriptorHandedOut) return;
    RefreshInterest();
    ArmTimerDescriptor();
    // Work left for the next call (the pass was bounded) must keep the descriptor readable.
    bool waiting;
    {
        std::lock_guard<std::mutex> hold(mutex);
        waiting = ReadyLocked(MonotonicMs());
    }
    if (waiting) SignalWake();
}

// Each round finds the sleep as the shortest time to a timer, cut to what is left of the deadline.
// Timer due in 20 ms, timeout 50: sleeps 20, then finds the timer due. Timeout 0 gives a sleep of
// 0, which only looks.
bool CMessageQueue::Wait(int64_t timeoutMs) {
    const bool unlimited = timeoutMs < 0;
    const int64_t deadline = unlimited ? 0 : RealMs() + timeoutMs;
    for (;;) {
        int64_t sleepMs = -1;
        {
            std::lock_guard<std::mutex> hold(mutex);
            uint64_t now = MonotonicMs();
            if (ReadyLocked(now)) return true;
            for (const Timer& timer : timers) {
                // ReadyLocked has just returned false, so every due is past now and this
                // subtraction cannot wrap.
                int64_t untilDue = int64_t(std::min<uint64_t>(timer.due - now, INT32_MAX));
                if (sleepMs < 0 || untilDue < sleepMs) sleepMs = untilDue;
            }
        }
        if (!unlimited) {
            int64_t left = deadline - RealMs();
            if (left < 0) left = 0;
            if (sleepMs < 0 || left < sleepMs) sleepMs = left;
        }
        bool activity = false;
        if (pollFd >= 0) {
            // The wake-up descriptor is in the set: a post during the sleep ends it.
            activity = PollWatches(sleepMs);
        } else {
            // Without epoll a post cannot end the sleep, so it is cut into slices and the state is
            // looked at again after each.
            if (sleepMs < 0 || sleepMs > kFallbackSliceMs) sleepMs = kFallbackSliceMs;
            Sleep(uint32_t(sleepMs));
        }
        // A watched descriptor was ready: its callback has run, and the caller looks at what it
        // left (a posted message, or a mark of its own).
        if (activity) return true;
        // After the deadline, one last look decides the result, so work that arrived during the
        // final sleep still counts.
        if (!unlimited && RealMs() >= deadline) {
            std::lock_guard<std::mutex> hold(mutex);
            return ReadyLocked(MonotonicMs());
        }
    }
}

}  // namespace velunor::platform
