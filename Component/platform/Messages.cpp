/*
 * Windows-style windows, messages and timers on top of each thread's CMessageQueue. A process-wide
 * registry maps each window identifier to its procedure, user data and owning queue. Calls resolve
 * the queue under the registry lock and then work on it with that lock released. Allocation
 * failures become a false, null or 0 result at this boundary. PumpThreadMessages runs a bounded
 * dispatch pass so a host loop gets control back.
 */
#include "platform/Messages.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/CMessageQueue.h"
#include "velunor/sftp.h"

namespace velunor::platform {
namespace {

struct WindowRecord {
    WindowProcedure procedure;
    void* userData;
    // Each window holds its thread's queue, so posting to it still works after the thread drops
    // its own reference.
    std::shared_ptr<CMessageQueue> queue;
};

// Windows of every thread, by identifier. Identifiers are never reused, so a stale handle can
// only miss, never reach a newer window.
struct WindowRegistry {
    std::mutex mutex;
    std::unordered_map<uintptr_t, WindowRecord> windows;
    // Starts at 1 so that no window's handle is null, which callers use to mean any or none.
    uintptr_t nextId = 1;
};

WindowRegistry& Registry() {
    // Left alive at exit: windows of threads still running may be destroyed after static
    // destructors have begun.
    static WindowRegistry* registry = new WindowRegistry;
    return *registry;
}

uintptr_t IdOf(HWND window) { return reinterpret_cast<uintptr_t>(window); }

// The shared_ptr is copied under the lock, so the queue stays usable after the lock is released
// even if the window is destroyed meanwhile.
std::shared_ptr<CMessageQueue> QueueOf(HWND window) {
    WindowRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto it = registry.windows.find(IdOf(window));
    if (it == registry.windows.end()) return nullptr;
    return it->second.queue;
}

}  // namespace

// The window is tied to the calling thread's queue; only that thread can peek or wait for its
// messages.
HWND CreateWindow(WindowProcedure procedure) {
    try {
        auto queue = CMessageQueue::ForCurrentThread();
        WindowRegistry& registry = Registry();
        std::lock_guard<std::mutex> hold(registry.mutex);
        uintptr_t id = registry.nextId++;
        registry.windows.emplace(id, WindowRecord{procedure, nullptr, std::move(queue)});
        return reinterpret_cast<HWND>(id);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool DestroyWindow(HWND window) {
    std::shared_ptr<CMessageQueue> queue;
    {
        WindowRegistry& registry = Registry();
        std::lock_guard<std::mutex> hold(registry.mutex);
        auto it = registry.windows.find(IdOf(window));
        if (it == registry.windows.end()) return false;
        queue = std::move(it->second.queue);
        registry.windows.erase(it);
    }
    // ForgetWindow runs after the registry lock is released, so the registry and queue locks are
    // never held together here.
    queue->ForgetWindow(window);
    return true;
}

bool IsWindow(HWND window) { return window && QueueOf(window) != nullptr; }

bool SetWindowUserData(HWND window, void* data) {
    WindowRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto it = registry.windows.find(IdOf(window));
    if (it == registry.windows.end()) return false;
    it->second.userData = data;
    return true;
}

void* GetWindowUserData(HWND window) {
    WindowRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto it = registry.windows.find(IdOf(window));
    return it == registry.windows.end() ? nullptr : it->second.userData;
}

bool WindowBelongsToCurrentThread(HWND window) {
    auto queue = QueueOf(window);
    return queue && queue->OwnedByCurrentThread();
}

LRESULT DefWindowProc(HWND, uint32_t, WPARAM, LPARAM) { return 0; }

// Works from any thread. The time of 0 here is replaced with the tick at queuing inside Post.
bool PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    auto queue = QueueOf(window);
    if (!queue) return false;
    try {
        queue->Post(MSG{window, message, wParam, lParam, 0});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool PeekMessage(MSG* out, HWND window, uint32_t first, uint32_t last, uint32_t removeFlags) {
    // A window of another thread yields nothing, since its messages live in that thread's queue.
    if (window && !WindowBelongsToCurrentThread(window)) return false;
    // The default limit has no bounds, so a peek sees everything posted so far and any timer due
    // now.
    return CMessageQueue::ForCurrentThread()->Take(out, window, first, last,
                                                   (removeFlags & PM_REMOVE) != 0);
}

LRESULT DispatchMessage(const MSG* message) {
    if (!message) return 0;
    WindowProcedure procedure = nullptr;
    {
        WindowRegistry& registry = Registry();
        std::lock_guard<std::mutex> hold(registry.mutex);
        auto it = registry.windows.find(IdOf(message->hwnd));
        if (it == registry.windows.end()) return 0;
        procedure = it->second.procedure;
    }
    // Called without the registry lock: a procedure may create, destroy or post to windows.
    if (!procedure) return DefWindowProc(message->hwnd, message->message, message->wParam,
                                         message->lParam);
    return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

uintptr_t SetTimer(HWND window, uintptr_t id, uint32_t periodMs) {
    // Id 0 is refused because 0 is the failure result.
    if (id == 0) return 0;
    auto queue = QueueOf(window);
    if (!queue) return 0;
    try {
        queue->SetTimer(window, id, periodMs);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return id;
}

bool KillTimer(HWND window, uintptr_t id) {
    auto queue = QueueOf(window);
    return queue && queue->KillTimer(window, id);
}

bool WaitMessage(int64_t timeoutMs) {
    try {
        return CMessageQueue::ForCurrentThread()->Wait(timeoutMs);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int32_t ThreadPollDescriptor() {
    try {
        auto queue = CMessageQueue::ForCurrentThread();
        // Marked as handed out before the sync, which does nothing until then.
        int fd = queue->PollDescriptor();
        queue->SyncPollDescriptor();
        return fd;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

bool WatchDescriptor(int fd, std::function<short()> interest, std::function<void(short)> ready) {
    // The public readiness bits are passed straight to the queue, so they must equal its own.
    static_assert(WatchReadable == DescriptorReadable && WatchWritable == DescriptorWritable);
    try {
        CMessageQueue::ForCurrentThread()->WatchDescriptor(fd, std::move(interest), std::move(ready));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void UnwatchDescriptor(int fd) {
    try {
        CMessageQueue::ForCurrentThread()->UnwatchDescriptor(fd);
    } catch (const std::bad_alloc&) {
    }
}

void SyncThreadPollDescriptor() {
    try {
        CMessageQueue::ForCurrentThread()->SyncPollDescriptor();
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace velunor::platform

namespace velunor::platform {

int32_t PumpThreadMessages(int32_t timeoutMs) {
    // Only a fault could keep posting for ever; this many in one call means the host gets control
    // back and the rest waits for its next call.
    constexpr int32_t kMaxPerCall = 65536;
    try {
        auto queue = CMessageQueue::ForCurrentThread();
        int32_t dispatched = 0;
        MSG message;
        auto pass = [&] {
            // Timers count as due only up to the start of the pass: a period shorter than the
            // handlers' run time must not keep the pass going.
            CMessageQueue::Limit limit;
            // Only dueBy is limited; lastSequence keeps its maximum, so messages posted by
            // handlers during the pass are dispatched in it, up to kMaxPerCall.
            limit.dueBy = queue->CurrentLimit().dueBy;
            while (dispatched < kMaxPerCall && queue->Take(&message, nullptr, 0, 0, true, limit)) {
                DispatchMessage(&message);
                ++dispatched;
            }
        };
        // A look at the watched descriptors first: readiness becomes messages for this pass.
        queue->Wait(0);
        pass();
        // The wait happens only when nothing was dispatched, so a call that found work returns
        // without sleeping.
        if (dispatched == 0 && timeoutMs > 0 && queue->Wait(timeoutMs)) pass();
        // Done after the pass, so a bounded pass that left work keeps the host's descriptor
        // readable.
        queue->SyncPollDescriptor();
        return dispatched;
    } catch (...) {
        return 0;
    }
}

}  // namespace velunor::platform
