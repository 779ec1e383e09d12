/*
 * Maps the component's Windows Sockets–style calls onto POSIX sockets. Each call checks its
 * arguments and makes the system call. On failure it stores a Windows Sockets code in a per-thread
 * slot and returns -1; the lookups return the code itself. SocketErrorFromErrno turns errno into a
 * code through one table, and FailTransfer reports would-block on a blocking socket as a time-out.
 * Name lookup goes through a resolver that can be swapped atomically. LookupHost drops repeated
 * addresses before LookupHostIPv4 picks from its list.
 */
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace velunor::platform {
namespace {

// Per thread, so one thread's failure never overwrites the code another thread is about to read.
thread_local int32_t lastSocketError = 0;
// Null selects SystemResolve. It is atomic so SetResolver can run while other threads look up
// names.
std::atomic<ResolverFunction> resolver{nullptr};

struct ErrnoRow {
    int errnoValue;
    int32_t code;
};

// Every errno a socket call can leave, with the Windows Sockets code the component reports for it.
// EWOULDBLOCK and EAGAIN share a value on Linux; both names are listed for other systems.
const ErrnoRow kErrnoTable[] = {
    {EINTR, 10004},        {EBADF, 10038},        {ENOTSOCK, 10038},     {EACCES, 10013},
    {EFAULT, 10014},       {EINVAL, 10022},       {EMFILE, 10024},       {EWOULDBLOCK, 10035},
    {EAGAIN, 10035},       {EINPROGRESS, 10035},  {EALREADY, 10037},     {EMSGSIZE, 10040},
    {EOPNOTSUPP, 10045},   {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},     {ENETUNREACH, 10051},  {ENETRESET, 10052},    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {ENOBUFS, 10055},      {EISCONN, 10056},      {ENOTCONN, 10057},
    {EPIPE, 10058},        {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

// Stores the code for GetLastSocketError and yields the -1 that failing calls return, so callers
// can write return Fail(...).
int32_t Fail(int32_t code) {
    lastSocketError = code;
    return -1;
}

int32_t FailFromErrno() { return Fail(SocketErrorFromErrno(errno)); }

// EAGAIN on a blocking socket can only mean that SO_SNDTIMEO or SO_RCVTIMEO ran out, which
// Windows reports as a time-out, not as "would block".
int32_t FailTransfer(SOCKET s) {
    // Copied first because the fcntl inside IsSocketNonBlocking may overwrite errno.
    int e = errno;
    if ((e == EAGAIN || e == EWOULDBLOCK) && !IsSocketNonBlocking(s)) return Fail(WsaTimedOut);
    return Fail(SocketErrorFromErrno(e));
}

// Returns 1 when ready, 0 on time-out and -1 on failure. ppoll takes a timespec, so a wait of
// 1500000 µs becomes tv_sec 1, tv_nsec 500000000 with no rounding to milliseconds. A negative
// time-out leaves limitPtr null, which waits forever.
int32_t WaitSocket(SOCKET s, short events, int64_t timeoutMicros) {
    pollfd entry{s, events, 0};
    timespec limit{};
    timespec* limitPtr = nullptr;
    if (timeoutMicros >= 0) {
        limit.tv_sec = time_t(timeoutMicros / 1000000);
        limit.tv_nsec = long(timeoutMicros % 1000000) * 1000L;
        limitPtr = &limit;
    }
    int n = ppoll(&entry, 1, limitPtr, nullptr);
    if (n < 0) return FailFromErrno();
    if (n == 0) return 0;
    // POLLERR and POLLHUP still count as ready, so the following receive reports them. Only
    // POLLNVAL, a descriptor that is not open, fails here.
    if (entry.revents & POLLNVAL) return Fail(WsaBadHandle);
    return 1;
}

int32_t SetTimeoutOption(SOCKET s, int option, int32_t ms) {
    if (ms < 0) return Fail(WsaInvalidArgument);
    // Example: 2500 ms becomes tv_sec 2, tv_usec 500000; 0 gives a zero timeval, which the kernel
    // treats as no limit.
    timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000) * 1000};
    if (setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) != 0) return FailFromErrno();
    return 0;
}

}  // namespace

// Nothing needs starting. The call only fills both versions with 0x0002 when a record is given,
// and always succeeds.
int32_t SocketStartup(SocketLayerInfo* info) {
    if (info) {
        info->version = 0x0002;
        info->highVersion = 0x0002;
    }
    return 0;
}

void SocketCleanup() {}

// Linear search where the first match wins, so EBADF and ENOTSOCK both give 10038. Any errno
// missing from the table becomes 10022.
int32_t SocketErrorFromErrno(int errnoValue) {
    for (const ErrnoRow& row : kErrnoTable)
        if (row.errnoValue == errnoValue) return row.code;
    return WsaInvalidArgument;
}

int32_t GetLastSocketError() { return lastSocketError; }
void SetLastSocketError(int32_t code) { lastSocketError = code; }

// The four bytes are copied as they lie, which keeps network order; the other twelve stay zero.
SocketAddress SocketAddress::FromIPv4(uint32_t networkOrder) {
    SocketAddress a;
    a.family = AddressFamily::IPv4;
    std::memcpy(a.bytes.data(), &networkOrder, 4);
    return a;
}

uint32_t SocketAddress::IPv4() const {
    if (family != AddressFamily::IPv4) return AddressNone;
    uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

SOCKET CreateTcpSocket(AddressFamily family) {
    // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
    int s = socket(family == AddressFamily::IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return FailFromErrno();
    // F_DUPFD_CLOEXEC gives the lowest free descriptor at or above 3. The low one is closed
    // whether or not that works, and errno is saved before close can change it.
    if (s < 3) {
        int moved = fcntl(s, F_DUPFD_CLOEXEC, 3);
        int e = errno;
        ::close(s);
        if (moved < 0) return Fail(SocketErrorFromErrno(e));
        s = moved;
    }
    // One request is answered before the next goes out, so a small packet held back for the
    // peer's delayed acknowledgement would stall every round trip by tens of milliseconds.
    int on = 1;
    // The result is ignored because the socket still works without the option.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return s;
}

int32_t CloseSocket(SOCKET s) {
    // Zero and negative values, InvalidSocket included, are refused before any system call.
    if (s <= 0) return Fail(WsaBadHandle);
    // Linux closes the descriptor even when close reports EINTR; retrying could close another.
    if (::close(s) != 0 && errno != EINTR) return FailFromErrno();
    return 0;
}

int32_t ConnectIPv4(SOCKET s, uint32_t address, uint16_t port) {
    if (s <= 0) return Fail(WsaBadHandle);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // The address is already in network order, so only the port goes through htons.
    to.sin_addr.s_addr = address;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return FailFromErrno();
    return 0;
}

int32_t ConnectAddress(SOCKET s, const SocketAddress& address, uint16_t port) {
    // Every other family is taken as IPv6 and uses all 16 bytes. A socket of the wrong family
    // fails in connect with EAFNOSUPPORT, which maps to 10047.
    if (address.family == AddressFamily::IPv4) return ConnectIPv4(s, address.IPv4(), port);
    if (s <= 0) return Fail(WsaBadHandle);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    std::memcpy(&to.sin6_addr, address.bytes.data(), 16);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return FailFromErrno();
    return 0;
}

int32_t Send(SOCKET s, const void* data, int32_t length, int flags) {
    (void)flags;
    if (s <= 0) return Fail(WsaBadHandle);
    if (length < 0) return Fail(WsaInvalidArgument);
    // flags is ignored. MSG_NOSIGNAL makes a closed peer give EPIPE, reported as 10058, instead of
    // raising SIGPIPE.
    ssize_t n = ::send(s, data, size_t(length), MSG_NOSIGNAL);
    if (n < 0) return FailTransfer(s);
    return int32_t(n);
}

int32_t Recv(SOCKET s, void* buffer, int32_t length, int flags) {
    if (s <= 0) return Fail(WsaBadHandle);
    if (length < 0) return Fail(WsaInvalidArgument);
    // Only RecvPeek (2) is translated; any other bits are dropped.
    int sysFlags = (flags & RecvPeek) ? MSG_PEEK : 0;
    ssize_t n = ::recv(s, buffer, size_t(length), sysFlags);
    if (n < 0) return FailTransfer(s);
    // A return of 0 means the peer closed the connection in order.
    return int32_t(n);
}

int32_t SetSocketNonBlocking(SOCKET s, bool on) {
    if (s <= 0) return Fail(WsaBadHandle);
    int value = on ? 1 : 0;
    if (ioctl(s, FIONBIO, &value) != 0) return FailFromErrno();
    return 0;
}

bool IsSocketNonBlocking(SOCKET s) {
    // If fcntl fails, for example on a closed descriptor, the socket reads as blocking.
    int flags = fcntl(s, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int32_t SetSendTimeout(SOCKET s, int32_t ms) { return SetTimeoutOption(s, SO_SNDTIMEO, ms); }
int32_t SetReceiveTimeout(SOCKET s, int32_t ms) { return SetTimeoutOption(s, SO_RCVTIMEO, ms); }

int32_t GetPendingSocketError(SOCKET s) {
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &size) != 0) return FailFromErrno();
    // SO_ERROR holds an errno value, so it goes through the same table; ECONNREFUSED from a
    // non-blocking connect gives 10061.
    return value == 0 ? 0 : SocketErrorFromErrno(value);
}

int32_t WaitSocketReadable(SOCKET s, int64_t timeoutMicros) {
    return WaitSocket(s, POLLIN, timeoutMicros);
}

int32_t WaitSocketWritable(SOCKET s, int64_t timeoutMicros) {
    return WaitSocket(s, POLLOUT, timeoutMicros);
}

uint32_t ParseDottedAddress(const char* text) {
    in_addr parsed{};
    // inet_aton also accepts shortened forms such as "10.1". Null text yields AddressNone.
    if (!text || inet_aton(text, &parsed) == 0) return AddressNone;
    return parsed.s_addr;
}

std::string FormatDottedAddress(uint32_t address) {
    // The buffer is zeroed, so a failing inet_ntop returns "".
    char text[INET_ADDRSTRLEN] = {};
    in_addr value{};
    value.s_addr = address;
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

bool ParseNumericAddress(const char* text, SocketAddress* address) {
    if (!text || !address) return false;
    uint32_t v4 = ParseDottedAddress(text);
    // Dotted text is tried first, so an IPv4 string never comes back as an IPv6 address.
    if (v4 != AddressNone) {
        *address = SocketAddress::FromIPv4(v4);
        return true;
    }
    std::string literal = text;
    // Brackets are stripped only when both are present: "[::1]" becomes "::1", while "[::1" is
    // passed on as it is and fails.
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, literal.c_str(), &parsed) != 1) return false;
    // *address is written only after a successful parse.
    address->family = AddressFamily::IPv6;
    std::memcpy(address->bytes.data(), &parsed, 16);
    return true;
}

std::string FormatAddress(const SocketAddress& address) {
    if (address.family == AddressFamily::IPv4) return FormatDottedAddress(address.IPv4());
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
    return text;
}

int32_t SystemResolve(const char* name, std::vector<SocketAddress>* addresses) {
    if (!name || !*name || !addresses) return WsaHostNotFound;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // getaddrinfo's own error codes are not errno values, so every failure becomes 11001.
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return WsaHostNotFound;
    for (addrinfo* each = found; each; each = each->ai_next) {
        SocketAddress a;
        // The length checks guard the casts that follow.
        if (each->ai_family == AF_INET && each->ai_addrlen >= sizeof(sockaddr_in)) {
            a = SocketAddress::FromIPv4(reinterpret_cast<const sockaddr_in*>(each->ai_addr)->sin_addr.s_addr);
        } else if (each->ai_family == AF_INET6 && each->ai_addrlen >= sizeof(sockaddr_in6)) {
            a.family = AddressFamily::IPv6;
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(each->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        addresses->push_back(a);
    }
    freeaddrinfo(found);
    // Addresses are appended to the caller's vector; LookupHost passes a fresh one, so an empty
    // result means none was usable.
    return addresses->empty() ? WsaHostNotFound : 0;
}

int32_t LookupHost(const char* name, std::vector<SocketAddress>* addresses) {
    std::vector<SocketAddress> found;
    // Loaded once, so one lookup uses a single resolver even if SetResolver runs meanwhile.
    ResolverFunction chosen = resolver.load();
    int32_t result = chosen ? chosen(name, &found) : SystemResolve(name, &found);
    // Cleared before anything else, so a failed lookup never leaves addresses from an earlier
    // call.
    if (addresses) addresses->clear();
    // The resolver can list one address once per socket type or interface; one try each is enough.
    for (const SocketAddress& a : found) {
        if (result != 0 || !addresses) break;
        bool seen = false;
        // Example: a resolver list of A, B, A gives A, B, keeping the first position of each
        // address.
        for (const SocketAddress& b : *addresses) seen = seen || a == b;
        if (!seen) addresses->push_back(a);
    }
    // A list that is empty after filtering counts as not found, and the code is also stored as the
    // thread's last error.
    if (result != 0 || !addresses || addresses->empty()) {
        lastSocketError = WsaHostNotFound;
        return WsaHostNotFound;
    }
    return 0;
}

int32_t LookupHostIPv4(const char* name, uint32_t* address) {
    std::vector<SocketAddress> found;
    // The first IPv4 address in resolver order is taken; a name with only IPv6 addresses gives
    // 11001.
    if (LookupHost(name, &found) == 0) {
        for (const SocketAddress& a : found) {
            if (a.family != AddressFamily::IPv4) continue;
            if (address) *address = a.IPv4();
            return 0;
        }
    }
    lastSocketError = WsaHostNotFound;
    return WsaHostNotFound;
}

void SetResolver(ResolverFunction replacement) { resolver.store(replacement); }

std::string LocalHostName() {
    char name[256] = {};
    // Passing size - 1 with a zeroed buffer keeps a terminator even if the name is cut short.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace velunor::platform
