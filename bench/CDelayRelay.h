#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velunor::bench {

// A TCP relay on 127.0.0.1 in front of a server port that holds every byte back for a fixed time
// in each direction, as a distant server would. Bytes leave in the order they came; each
// direction holds at most MaxHeldBytes, beyond which the relay stops reading that side and TCP
// slows the sender. One thread accepts; each connection runs one thread per direction. Every wait
// is bounded; Stop (or the destructor) ends all threads and closes every socket.
class CDelayRelay {
public:
    static constexpr size_t MaxHeldBytes = 32u << 20;

    CDelayRelay(uint16_t targetPort, int delayMs);
    ~CDelayRelay();
    CDelayRelay(const CDelayRelay&) = delete;
    CDelayRelay& operator=(const CDelayRelay&) = delete;

    // Starts listening; false when no socket could be made.
    bool Start();
    void Stop();
    uint16_t Port() const { return port; }

private:
    struct Connection;
    void Accept();
    void Forward(Connection& connection, int from, int to);

    uint16_t targetPort;
    int delayMs;
    uint16_t port = 0;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex lock;
    std::list<std::unique_ptr<Connection>> connections;
};

}  // namespace velunor::bench
