#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velunor::test {

// A TCP relay on 127.0.0.1 in front of a server port: it takes one client at a time and copies
// bytes both ways on a thread of its own, optionally through a hook per direction that may
// change, add or hold back bytes. Everything it forwarded is kept for the test to read. Every
// wait is bounded; Stop (or the destructor) ends the thread and closes all sockets.
class TcpRelay {
public:
    // Gets each chunk read from one side before it goes to the other; may rewrite it.
    using Hook = std::function<void(std::string& chunk)>;

    explicit TcpRelay(uint16_t targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    void SetHooks(Hook toServer, Hook toClient);
    // Starts listening and relaying; false when no socket could be made.
    bool Start();
    void Stop();

    uint16_t Port() const { return port; }
    // What went each way so far (after the hooks).
    std::string SentToServer() const;
    std::string SentToClient() const;

private:
    void Run();
    void Relay(int client, int server);

    uint16_t targetPort;
    uint16_t port = 0;
    int listener = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    Hook toServerHook;
    Hook toClientHook;
    mutable std::mutex lock;
    std::string toServer;
    std::string toClient;
};

}  // namespace velunor::test
