/**
 * @file sftp.hpp
 * @brief Velunor SFTP for C++17: a header-only wrapper over the C table of velunor/sftp.h.
 *
 * @code
 * velunor::sftp::ConnectOptions o;
 * o.host = "files.example.org";
 * o.username = "me";
 * o.key_file = std::filesystem::path(getenv("HOME")) / ".ssh/id_ed25519";
 * o.known_hosts = {std::filesystem::path(getenv("HOME")) / ".ssh/known_hosts"};
 * velunor::sftp::Client sftp(o);
 * for (const auto& e : sftp.list("."))
 *     std::cout << e.name << " " << e.size << "\n";
 * sftp.get("report.pdf", "report.pdf", [](uint64_t done, uint64_t total) { ... });
 * @endcode
 *
 * A Client owns one component (RAII; movable, not copyable). Texts are UTF-8 std::string, local
 * paths std::filesystem::path. Every failure throws velunor::sftp::Error, which carries the
 * component's code, its table text and the server's status; an unknown or changed host key
 * throws HostKeyError unless the ConnectOptions say to accept it.
 *
 * Threads: a Client belongs to the thread that made it. Call it only there; callbacks run there,
 * from inside the call that caused them. Clients on different threads are independent.
 */
#ifndef VELUNOR_SFTP_HPP
#define VELUNOR_SFTP_HPP

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velunor/sftp.h"

/** The Velunor libraries. */
namespace velunor {
/** The SFTP client component's C++ interface. */
namespace sftp {

/** Times of remote files, in UTC. */
using TimePoint = std::chrono::system_clock::time_point;

/** Called as a transfer moves: bytes done so far of total. May call Client::abort(). */
using Progress = std::function<void(uint64_t done, uint64_t total)>;

/** Answers a keyboard-interactive prompt; no value sends the default answer (the password). */
using PromptAnswer = std::function<std::optional<std::string>(const std::string& prompt)>;

/** A failed call: the component's code with its table text, the text the operation reported,
 * and, where the server refused a request, the server's status. */
class Error : public std::runtime_error {
public:
    /** Makes an error; what() combines the texts. */
    Error(int32_t code, std::string tableText, std::string detail, int serverStatus = 0,
          std::string serverText = {})
        : std::runtime_error(Compose(code, tableText, detail, serverText)),
          code_(code),
          tableText_(std::move(tableText)),
          detail_(std::move(detail)),
          serverStatus_(serverStatus),
          serverText_(std::move(serverText)) {}

    /** The ::SftpErrorCode (or a socket or system code). */
    int32_t code() const noexcept { return code_; }
    /** The table text of code() ("Server error", "Host not found", ...); empty if it has none. */
    const std::string& table_text() const noexcept { return tableText_; }
    /** The operation's own text, when more precise than the table's (e.g. "Server error: No such
     * file or folder", or both sides' algorithm lists); may be empty. */
    const std::string& detail() const noexcept { return detail_; }
    /** The server's ::SftpServerStatus when it refused the request (code() is then
     * #SFTP_ERROR_SERVER); 0 otherwise. */
    int server_status() const noexcept { return serverStatus_; }
    /** The text of server_status() ("No such file or folder", ...); empty when none. */
    const std::string& server_text() const noexcept { return serverText_; }
    /** True when the server said the path does not exist. */
    bool not_found() const noexcept { return serverStatus_ == SFTP_STATUS_NO_SUCH_FILE; }
    /** True when the server refused for want of permission. */
    bool permission_denied() const noexcept { return serverStatus_ == SFTP_STATUS_PERMISSION_DENIED; }

private:
    static std::string Compose(int32_t code, const std::string& table, const std::string& detail,
                               const std::string& server) {
        std::string text = detail.empty() ? table : detail;
        if (text.empty()) text = "error";
        if (!server.empty() && text.find(server) == std::string::npos) text += " (" + server + ")";
        return text + " [" + std::to_string(code) + "]";
    }

    int32_t code_;
    std::string tableText_;
    std::string detail_;
    int serverStatus_;
    std::string serverText_;
};

/** What the known_hosts files say of the server's key. */
enum class HostKeyStatus {
    Known,    /**< A line for this host holds this key. */
    Unknown,  /**< No line for this host holds a key of this algorithm. */
    Changed,  /**< Lines for this host hold another key of this algorithm: possibly an attack. */
    Revoked   /**< The key is marked \@revoked. */
};

/** The server's host key as seen while connecting. */
struct HostKey {
    std::string host;       /**< The host name or address connected to. */
    uint16_t port = 22;     /**< The port connected to. */
    std::string algorithm;  /**< The key's algorithm name, e.g. "ssh-ed25519". */
    std::string base64;     /**< The key blob in base64, as known_hosts holds it. */
    std::string sha256;     /**< "SHA256:..." as key tools print it. */
    std::string md5;        /**< The MD5 fingerprint, "aa:bb:...". */

    /** The line a known_hosts file would hold for this host and key. */
    std::string known_hosts_line() const {
        return HostPattern(host, port) + " " + algorithm + " " + base64;
    }
    /** The host field of a known_hosts line: the name, or "[name]:port" off port 22. */
    static std::string HostPattern(const std::string& host, uint16_t port) {
        return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
    }
};

/** Decides on a host key: true accepts the server. */
using HostKeyCheck = std::function<bool(const HostKey& key, HostKeyStatus status)>;

/** Thrown when the server's host key was not accepted. */
class HostKeyError : public Error {
public:
    /** Makes the error for key, refused because of status. */
    HostKeyError(HostKey key, HostKeyStatus status, int32_t code, std::string tableText)
        : Error(code, std::move(tableText), Describe(key, status)), key_(std::move(key)), status_(status) {}
    /** The key the server showed. */
    const HostKey& key() const noexcept { return key_; }
    /** What the known_hosts files said of it. */
    HostKeyStatus status() const noexcept { return status_; }

private:
    static std::string Describe(const HostKey& key, HostKeyStatus status) {
        const char* why = status == HostKeyStatus::Changed   ? "has CHANGED from the one known"
                          : status == HostKeyStatus::Revoked ? "is revoked"
                          : status == HostKeyStatus::Known   ? "was refused"
                                                             : "is not known";
        return "the " + key.algorithm + " host key " + key.sha256 + " of " +
               HostKey::HostPattern(key.host, key.port) + " " + why;
    }
    HostKey key_;
    HostKeyStatus status_;
};

/** How to reach the server through a proxy. */
struct Proxy {
    SftpProxyType type = SFTP_PROXY_NONE; /**< The kind of proxy; #SFTP_PROXY_NONE connects directly. */
    std::string host;                     /**< The proxy's name or address. */
    uint16_t port = 1080;                 /**< The proxy's port. */
    std::string username;                 /**< Credentials, where the proxy takes them. */
    std::string password;                 /**< The password for username. */
};

/** Everything Client::connect() needs. */
struct ConnectOptions {
    std::string host;                  /**< The server's name or address (IPv6 literals too). */
    uint16_t port = 22;                /**< The server's port. */
    std::string username;              /**< The login name. */
    std::string password;              /**< The password; also the default keyboard-interactive answer. */
    std::filesystem::path key_file;    /**< A private key file for a public-key login (any format ImportPrivateKey reads). */
    std::string passphrase;            /**< The key file's passphrase, if it has one. */
    /** known_hosts files to check the host key against (missing files count as empty). */
    std::vector<std::filesystem::path> known_hosts;
    /** A key accepted as known: "SHA256:..." as key tools print it. */
    std::string host_key_sha256;
    /** Accept a key no file knows (a changed or revoked key is still refused). */
    bool accept_unknown_host_key = false;
    /** When set, decides on every host key instead of the rules above. */
    HostKeyCheck host_key_check;
    PromptAnswer prompt;               /**< Answers keyboard-interactive prompts. */
    int16_t timeout_seconds = 60;      /**< Ends the connection after this long without traffic (0: never). */
    int32_t max_requests = 0;          /**< Requests a transfer keeps in flight; 0 keeps the component's default. */
    bool modern_algorithms = true;     /**< Offer today's algorithms first. */
    Proxy proxy;                       /**< A proxy to connect through. */
};

/** One entry of a remote directory. */
struct Entry {
    std::string name;                   /**< The file name (UTF-8). */
    std::string longname;               /**< The server's "ls -l" style line; may be empty. */
    uint64_t size = 0;                  /**< Size in bytes. */
    bool is_directory = false;          /**< True for a directory. */
    /** Type and permission bits (e.g. 0100644) read from longname; absent when the line has no
     * recognisable mode. */
    std::optional<uint32_t> mode;
    TimePoint modified{};               /**< Modification time; the epoch when the server gave none. */
    TimePoint accessed{};               /**< Access time; the epoch when the server gave none. */
};

/** The attributes of a remote path. */
struct Attributes {
    uint64_t size = 0;        /**< Size in bytes. */
    uint32_t uid = 0;         /**< Owner's user id. */
    uint32_t gid = 0;         /**< Owner's group id. */
    uint32_t mode = 0;        /**< Type and permission bits, e.g. 040755 for a directory. */
    TimePoint accessed{};     /**< Access time. */
    TimePoint modified{};     /**< Modification time. */
    /** True for a directory. */
    bool is_directory() const noexcept { return (mode & 0170000u) == 0040000u; }
    /** True for a regular file. */
    bool is_regular() const noexcept { return (mode & 0170000u) == 0100000u; }
    /** True for a symbolic link (only lstat() reports one). */
    bool is_symlink() const noexcept { return (mode & 0170000u) == 0120000u; }
};

/** Options of one transfer. */
struct TransferOptions {
    Progress progress;   /**< Called as the transfer moves. */
    bool resume = false; /**< Continue a partial target file instead of starting over. */
    bool text = false;   /**< Convert line ends (CR LF locally, LF on the server). */
};

/** @cond internal */
namespace detail {

inline std::u16string Utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 1) {
            cp = b;
        } else if (n != 0 && i + n <= s.size()) {
            uint32_t v = b & (0x7F >> n);
            bool ok = true;
            for (size_t k = 1; k < n; ++k) {
                auto c = static_cast<unsigned char>(s[i + k]);
                if ((c & 0xC0) != 0x80) ok = false;
                v = (v << 6) | (c & 0x3F);
            }
            static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= kLeast[n] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) cp = v;
            else n = 1;
        } else {
            n = 1;
        }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

inline std::string Utf8(const char16_t* p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = p[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// An owned BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::string_view utf8) {
        std::u16string w = Utf16(utf8);
        text = SysAllocStringLen(w.data(), uint32_t(w.size()));
        if (text == nullptr) throw std::bad_alloc();
    }
    ~Bstr() { SysFreeString(text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return text; }
    BSTR* out() {
        SysFreeString(text);
        text = nullptr;
        return &text;
    }
    std::string utf8() const { return text ? Utf8(text, SysStringLen(text)) : std::string(); }

private:
    BSTR text = nullptr;
};

// An owned VARIANT; passed by value to the slots, which copy what they keep.
class Variant {
public:
    Variant() {
        VariantInit(&v);
        v.vt = VT_ERROR;  // an omitted optional argument
    }
    static Variant Text(std::string_view utf8) {
        Variant r;
        std::u16string w = Utf16(utf8);
        r.v.vt = VT_BSTR;
        r.v.u.bstrVal = SysAllocStringLen(w.data(), uint32_t(w.size()));
        if (r.v.u.bstrVal == nullptr) throw std::bad_alloc();
        return r;
    }
    static Variant Int(int32_t value) {
        Variant r;
        r.v.vt = VT_I4;
        r.v.u.lVal = value;
        return r;
    }
    static Variant Date(double value) {
        Variant r;
        r.v.vt = VT_DATE;
        r.v.u.date = value;
        return r;
    }
    ~Variant() { VariantClear(&v); }
    Variant(Variant&& o) noexcept : v(o.v) { VariantInit(&o.v); }
    Variant& operator=(Variant&&) = delete;
    Variant(const Variant&) = delete;
    VARIANT get() const { return v; }

private:
    VARIANT v;
};

inline std::string PathText(const std::filesystem::path& p) { return p.string(); }

// Seconds since 1970 from the component's values, which it gives in UTC (UtcTimes is set).
inline TimePoint FromFileTime(const SftpFileTime& t) {
    uint64_t ticks = (uint64_t(t.high) << 32) | t.low;
    if (ticks == 0) return TimePoint{};
    constexpr uint64_t kEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns units since 1601
    int64_t units = int64_t(ticks) - int64_t(kEpoch);
    return TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(units / 10));
}

inline TimePoint FromOleDate(double date) {
    if (date == 0) return TimePoint{};
    double seconds = (date - 25569.0) * 86400.0;
    return TimePoint{} + std::chrono::seconds(int64_t(seconds < 0 ? seconds - 0.5 : seconds + 0.5));
}

inline double ToOleDate(TimePoint t) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return double(seconds) / 86400.0 + 25569.0;
}

// The type and permission bits of an "ls -l" line's first field, e.g. "drwxr-xr-x".
inline std::optional<uint32_t> ModeOf(const std::string& longname) {
    if (longname.size() < 10) return std::nullopt;
    uint32_t mode;
    switch (longname[0]) {
        case '-': mode = 0100000; break;
        case 'd': mode = 0040000; break;
        case 'l': mode = 0120000; break;
        case 'c': mode = 0020000; break;
        case 'b': mode = 0060000; break;
        case 'p': mode = 0010000; break;
        case 's': mode = 0140000; break;
        default: return std::nullopt;
    }
    static constexpr char kLetters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        char c = longname[size_t(1 + i)];
        uint32_t bit = 1u << (8 - i);
        bool execPlace = i % 3 == 2;
        if (c == kLetters[i]) {
            mode |= bit;
        } else if (execPlace && (c == 's' || c == 't')) {
            mode |= bit | (i == 2 ? 04000u : i == 5 ? 02000u : 01000u);
        } else if (execPlace && (c == 'S' || c == 'T')) {
            mode |= i == 2 ? 04000u : i == 5 ? 02000u : 01000u;
        } else if (c != '-') {
            return std::nullopt;
        }
    }
    return mode;
}

// ---- known_hosts: base64, SHA-1 and HMAC-SHA-1 for hashed host names ----

inline std::string Base64Encode(const std::string& in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
        for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
    }
    if (size_t rest = in.size() - i; rest != 0) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

inline std::optional<std::string> Base64Decode(std::string_view in) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    return out;
}

inline std::array<uint8_t, 20> Sha1(const std::string& message) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m = message;
    uint64_t bitLength = uint64_t(message.size()) * 8;
    m.push_back(char(0x80));
    while (m.size() % 64 != 56) m.push_back('\0');
    for (int i = 7; i >= 0; --i) m.push_back(char((bitLength >> (8 * i)) & 0xFF));
    auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t)
            w[t] = (uint32_t(uint8_t(m[block + 4 * t])) << 24) | (uint32_t(uint8_t(m[block + 4 * t + 1])) << 16) |
                   (uint32_t(uint8_t(m[block + 4 * t + 2])) << 8) | uint32_t(uint8_t(m[block + 4 * t + 3]));
        for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) f = (b & c) | (~b & d), k = 0x5A827999;
            else if (t < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (t < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else f = b ^ c ^ d, k = 0xCA62C1D6;
            uint32_t next = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = next;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<uint8_t, 20> out{};
    for (int i = 0; i < 20; ++i) out[size_t(i)] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

inline std::string HmacSha1(std::string key, const std::string& message) {
    if (key.size() > 64) {
        auto k = Sha1(key);
        key.assign(k.begin(), k.end());
    }
    key.resize(64, '\0');
    std::string inner(64, '\0'), outer(64, '\0');
    for (size_t i = 0; i < 64; ++i) {
        inner[i] = char(key[i] ^ 0x36);
        outer[i] = char(key[i] ^ 0x5C);
    }
    auto ih = Sha1(inner + message);
    auto oh = Sha1(outer + std::string(ih.begin(), ih.end()));
    return std::string(oh.begin(), oh.end());
}

// A known_hosts host pattern with * and ? wildcards.
inline bool WildcardMatch(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p, ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

inline std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Whether a host field (comma-separated patterns, or one hashed "|1|salt|hash") names the host.
inline bool HostFieldMatches(const std::string& field, const std::string& host, uint16_t port) {
    const std::string name = Lower(HostKey::HostPattern(host, port));
    if (field.rfind("|1|", 0) == 0) {
        size_t bar = field.find('|', 3);
        if (bar == std::string::npos) return false;
        auto salt = Base64Decode(std::string_view(field).substr(3, bar - 3));
        auto hash = Base64Decode(std::string_view(field).substr(bar + 1));
        return salt && hash && HmacSha1(*salt, name) == *hash;
    }
    bool matched = false;
    size_t start = 0;
    while (start <= field.size()) {
        size_t comma = field.find(',', start);
        std::string pattern = Lower(field.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated) pattern.erase(0, 1);
        if (!pattern.empty() && WildcardMatch(pattern, name)) {
            if (negated) return false;
            matched = true;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return matched;
}

inline HostKeyStatus CheckKnownHosts(const std::vector<std::filesystem::path>& files, const HostKey& key) {
    bool other = false;
    bool known = false;
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            size_t at = 0;
            while (fields.size() < 4) {
                at = line.find_first_not_of(" \t\r", at);
                if (at == std::string::npos || line[at] == '#') break;
                size_t end = line.find_first_of(" \t\r", at);
                fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
                at = end;
                if (end == std::string::npos) break;
            }
            std::string marker;
            if (!fields.empty() && fields[0][0] == '@') {
                marker = fields[0];
                fields.erase(fields.begin());
            }
            if (fields.size() < 3 || marker == "@cert-authority") continue;
            if (!HostFieldMatches(fields[0], key.host, key.port) && marker != "@revoked") continue;
            bool sameKey = fields[1] == key.algorithm && fields[2] == key.base64;
            if (marker == "@revoked") {
                if (sameKey) return HostKeyStatus::Revoked;
                continue;
            }
            if (sameKey) known = true;
            else if (fields[1] == key.algorithm) other = true;
        }
    }
    if (known) return HostKeyStatus::Known;
    return other ? HostKeyStatus::Changed : HostKeyStatus::Unknown;
}

// What one component has to tell its Client; lives on the heap so a moved Client keeps it.
struct State {
    CSftpClient* component = nullptr;
    SftpEvents events{};
    Progress progress;
    PromptAnswer prompt;
    std::string promptAnswer;
    std::exception_ptr failure;
    std::string resultText;
    std::string connectText;
    std::vector<SftpFindData> records;
    std::optional<Attributes> fileInfo;
    // The host key decision of the connection being made.
    const ConnectOptions* connecting = nullptr;
    // The key accepted for the connection ("algorithm base64"): later key exchanges must show it.
    std::string acceptedHostKey;
    std::optional<HostKey> refusedKey;
    HostKeyStatus refusedStatus = HostKeyStatus::Unknown;
};

// Maps each component to its State: the callbacks receive only the component.
class Registry {
public:
    static void Add(CSftpClient* c, State* s) {
        std::lock_guard<std::mutex> g(Lock());
        Map()[c] = s;
    }
    static void Remove(CSftpClient* c) {
        std::lock_guard<std::mutex> g(Lock());
        Map().erase(c);
    }
    static State* Find(CSftpClient* c) {
        std::lock_guard<std::mutex> g(Lock());
        auto it = Map().find(c);
        return it == Map().end() ? nullptr : it->second;
    }

private:
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::unordered_map<CSftpClient*, State*>& Map() {
        static std::unordered_map<CSftpClient*, State*> m;
        return m;
    }
};

inline std::string Text(const char* t) { return t ? std::string(t) : std::string(); }

// Runs host code from a callback; an exception is kept for the Client call to rethrow, and the
// operation is stopped, since nothing may unwind through the component.
template <class F>
void Guard(CSftpClient* c, F&& f) {
    State* s = Registry::Find(c);
    if (s == nullptr) return;
    try {
        f(*s);
    } catch (...) {
        if (!s->failure) s->failure = std::current_exception();
        c->vtbl->Abort(c);
    }
}

inline std::string GetText(CSftpClient* c, int32_t (*CSftpClientVtbl::*slot)(CSftpClient*, BSTR*)) {
    Bstr b;
    (c->vtbl->*slot)(c, b.out());
    return b.utf8();
}

inline void OnConnected(CSftpClient* c, int32_t, const char* text) {
    Guard(c, [&](State& s) { s.connectText = Text(text); });
}

inline void OnResult(CSftpClient* c, int32_t code, const char* text) {
    Guard(c, [&](State& s) {
        if (code != 0) s.resultText = Text(text);
    });
}

inline void OnProgress(CSftpClient* c, uint32_t doneLow, uint32_t doneHigh, uint32_t totalLow, uint32_t totalHigh) {
    Guard(c, [&](State& s) {
        if (s.progress) s.progress((uint64_t(doneHigh) << 32) | doneLow, (uint64_t(totalHigh) << 32) | totalLow);
    });
}

inline void OnListData(CSftpClient* c, uint32_t count, const void* records) {
    Guard(c, [&](State& s) {
        const auto* first = static_cast<const SftpFindData*>(records);
        s.records.insert(s.records.end(), first, first + count);
    });
}

inline void OnFileInfo(CSftpClient* c, uint32_t sizeLow, uint32_t sizeHigh, uint32_t uid, uint32_t gid,
                       uint32_t permissions, double accessTime, double modifyTime) {
    Guard(c, [&](State& s) {
        Attributes a;
        a.size = (uint64_t(sizeHigh) << 32) | sizeLow;
        a.uid = uid;
        a.gid = gid;
        a.mode = permissions;
        a.accessed = FromOleDate(accessTime);
        a.modified = FromOleDate(modifyTime);
        s.fileInfo = a;
    });
}

inline void OnPrompt(CSftpClient* c, const char* prompt, const char** answer) {
    Guard(c, [&](State& s) {
        if (!s.prompt) return;
        if (auto a = s.prompt(Text(prompt))) {
            s.promptAnswer = *a;
            *answer = s.promptAnswer.c_str();
        }
    });
}

inline void OnHostKey(CSftpClient* c, const char* fingerprint, int32_t* accept) {
    *accept = 0;  // refused unless decided otherwise, also when the decision throws
    Guard(c, [&](State& s) {
        const ConnectOptions* o = s.connecting;
        if (o == nullptr) {
            // A new key exchange on a live connection: the server may not change its key.
            if (!s.acceptedHostKey.empty() && GetText(c, &CSftpClientVtbl::get_HostKey) == s.acceptedHostKey)
                *accept = 1;
            return;
        }
        HostKey key;
        key.host = o->host;
        if (key.host.size() > 1 && key.host.front() == '[' && key.host.back() == ']')
            key.host = key.host.substr(1, key.host.size() - 2);
        key.port = o->port;
        key.md5 = Text(fingerprint);
        key.sha256 = GetText(c, &CSftpClientVtbl::get_HostKeySha256);
        std::string line = GetText(c, &CSftpClientVtbl::get_HostKey);
        size_t space = line.find(' ');
        key.algorithm = line.substr(0, space);
        key.base64 = space == std::string::npos ? std::string() : line.substr(space + 1);
        HostKeyStatus status = CheckKnownHosts(o->known_hosts, key);
        if (status == HostKeyStatus::Unknown && !o->host_key_sha256.empty() && o->host_key_sha256 == key.sha256)
            status = HostKeyStatus::Known;
        bool ok = o->host_key_check ? o->host_key_check(key, status)
                                    : status == HostKeyStatus::Known ||
                                          (status == HostKeyStatus::Unknown && o->accept_unknown_host_key);
        if (ok) {
            *accept = 1;
            s.acceptedHostKey = line;
            return;
        }
        s.refusedKey = key;
        s.refusedStatus = status;
    });
}

}  // namespace detail
/** @endcond */

/** One SFTP connection: owns a component, which is destroyed with the Client. */
class Client {
public:
    /** Makes a disconnected client. Throws std::bad_alloc when out of memory. */
    Client() : state(std::make_unique<detail::State>()) {
        SftpEvents& e = state->events;
        e.OnConnected = &detail::OnConnected;
        e.OnHostKey = &detail::OnHostKey;
        e.OnProgress = &detail::OnProgress;
        e.OnResult = &detail::OnResult;
        e.OnFileInfo = &detail::OnFileInfo;
        e.OnListData = &detail::OnListData;
        e.OnPrompt = &detail::OnPrompt;
        state->component = SFTP_Create(&state->events);
        if (state->component == nullptr) throw std::bad_alloc();
        detail::Registry::Add(state->component, state.get());
        CSftpClient* c = state->component;
        c->vtbl->put_Blocking(c, VARIANT_TRUE);
        c->vtbl->put_UtcTimes(c, 1);
    }
    /** Makes a client and connects it; see connect(). */
    explicit Client(const ConnectOptions& options) : Client() { connect(options); }
    /** Disconnects and destroys the component. */
    ~Client() {
        if (state && state->component) {
            detail::Registry::Remove(state->component);
            SFTP_Delete(state->component);
        }
    }
    /** Takes over other's component; other is left empty. */
    Client(Client&& other) noexcept = default;
    /** Destroys this component and takes over other's. */
    Client& operator=(Client&& other) noexcept {
        if (this != &other) {
            Client dropped(std::move(*this));
            state = std::move(other.state);
        }
        return *this;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /** Connects and logs in: with key_file a public-key login (the password, if given, is tried
     * after it), else password and keyboard-interactive. Throws HostKeyError when the host key is
     * not accepted, Error for everything else. */
    void connect(const ConnectOptions& options) {
        CSftpClient* c = native();
        const CSftpClientVtbl* t = c->vtbl;
        int32_t state0 = 0;
        t->get_State(c, &state0);
        if (state0 != SFTP_STATE_DISCONNECTED) Check(SFTP_ERROR_CANNOT_CONNECT_NOW);
        int32_t authType = SFTP_AUTH_PASSWORD;
        if (!options.key_file.empty()) {
            std::string path = detail::PathText(options.key_file);
            Check(t->ImportPrivateKey(c, path.c_str(), options.passphrase.c_str()));
            authType = options.password.empty() ? SFTP_AUTH_PUBLIC_KEY : SFTP_AUTH_ANY;
        }
        Check(t->put_AuthenticationType(c, authType));
        Check(t->put_Username(c, detail::Bstr(options.username).get()));
        Check(t->put_Password(c, detail::Bstr(options.password).get()));
        Check(t->put_Timeout(c, options.timeout_seconds));
        Check(t->put_ModernAlgorithms(c, options.modern_algorithms ? VARIANT_TRUE : VARIANT_FALSE));
        if (options.max_requests != 0) Check(t->put_MaxRequests(c, options.max_requests));
        Check(t->put_ProxyType(c, options.proxy.type));
        Check(t->put_ProxyHost(c, detail::Bstr(options.proxy.host).get()));
        Check(t->put_ProxyPort(c, options.proxy.port));
        Check(t->put_ProxyUsername(c, detail::Bstr(options.proxy.username).get()));
        Check(t->put_ProxyPassword(c, detail::Bstr(options.proxy.password).get()));
        state->prompt = options.prompt;
        state->connecting = &options;
        state->refusedKey.reset();
        state->acceptedHostKey.clear();
        state->connectText.clear();
        int32_t code = Run([&] {
            return t->Connect(c, detail::Variant::Text(options.host).get(), detail::Variant::Int(options.port).get());
        });
        state->connecting = nullptr;
        if (code == 0) return;
        if (state->refusedKey)
            throw HostKeyError(*state->refusedKey, state->refusedStatus, code, TableText(code));
        throw Error(code, TableText(code), state->connectText);
    }

    /** Closes the connection; nothing happens when there is none. */
    void disconnect() noexcept {
        if (state) state->component->vtbl->Disconnect(state->component);
    }

    /** True while connected and ready for operations. */
    bool connected() const {
        int32_t s = 0;
        native()->vtbl->get_State(native(), &s);
        return s >= SFTP_STATE_IDLE;
    }

    /** The entries of the remote directory path, without "." and "..". */
    std::vector<Entry> list(const std::string& path = ".") {
        CSftpClient* c = native();
        state->records.clear();
        Finish(Run([&] { return c->vtbl->ListFindData(c, detail::Variant::Text(path).get()); }));
        std::vector<std::string> lines;
        std::string text = detail::GetText(c, &CSftpClientVtbl::get_ResultText);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("\r\n", at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        // The long names come in the records' order; a name holding a line break would shift
        // them, so they are used only when the counts agree.
        bool withLines = lines.size() == state->records.size();
        std::vector<Entry> entries;
        for (size_t i = 0; i < state->records.size(); ++i) {
            const SftpFindData& r = state->records[i];
            Entry e;
            e.name = std::string(r.fileName, strnlen(r.fileName, sizeof r.fileName));
            if (e.name == "." || e.name == "..") continue;
            e.size = (uint64_t(r.fileSizeHigh) << 32) | r.fileSizeLow;
            e.is_directory = (r.fileAttributes & SFTP_FILE_ATTRIBUTE_DIRECTORY) != 0;
            e.modified = detail::FromFileTime(r.lastWriteTime);
            e.accessed = detail::FromFileTime(r.lastAccessTime);
            if (withLines) {
                e.longname = lines[i];
                e.mode = detail::ModeOf(e.longname);
            }
            entries.push_back(std::move(e));
        }
        state->records.clear();
        return entries;
    }

    /** The attributes of path, following a symbolic link. */
    Attributes stat(const std::string& path) { return Attrs(path, true); }
    /** The attributes of path itself, also when it is a symbolic link. */
    Attributes lstat(const std::string& path) { return Attrs(path, false); }

    /** Downloads the remote file into local (an existing directory receives it under its remote
     * name). */
    void get(const std::string& remote, const std::filesystem::path& local, Progress progress = {}) {
        TransferOptions o;
        o.progress = std::move(progress);
        get(remote, local, o);
    }
    /** Downloads with options: with resume, a partial local file is continued. */
    void get(const std::string& remote, const std::filesystem::path& local, const TransferOptions& options) {
        Transfer(options, [&](CSftpClient* c) {
            return c->vtbl->DownloadFresh(c, detail::Variant::Text(detail::PathText(local)).get(),
                                          detail::Variant::Text(remote).get());
        });
    }
    /** Uploads the local file to remote (an existing remote directory receives it under its local
     * name). */
    void put(const std::filesystem::path& local, const std::string& remote, Progress progress = {}) {
        TransferOptions o;
        o.progress = std::move(progress);
        put(local, remote, o);
    }
    /** Uploads with options: with resume, a partial remote file is continued. */
    void put(const std::filesystem::path& local, const std::string& remote, const TransferOptions& options) {
        Transfer(options, [&](CSftpClient* c) {
            return c->vtbl->UploadFresh(c, detail::Variant::Text(detail::PathText(local)).get(),
                                        detail::Variant::Text(remote).get());
        });
    }

    /** Creates the remote directory path. */
    void mkdir(const std::string& path) { Command(&CSftpClientVtbl::MakeDirectory, path); }
    /** Removes the remote directory path (it must be empty). */
    void rmdir(const std::string& path) { Command(&CSftpClientVtbl::RemoveDirectory, path); }
    /** Removes the remote file path. */
    void remove(const std::string& path) { Command(&CSftpClientVtbl::DeleteFile, path); }
    /** Renames from to to. */
    void rename(const std::string& from, const std::string& to) {
        CSftpClient* c = native();
        Finish(Run([&] { return c->vtbl->Rename(c, detail::Bstr(to).get(), detail::Variant::Text(from).get()); }));
    }
    /** Sets the permission bits of path. */
    void chmod(const std::string& path, uint32_t mode) {
        SetAttributes(path, detail::Variant::Int(int32_t(mode & 07777)), detail::Variant(), detail::Variant());
    }
    /** Sets the access and modification times of path (whole seconds, UTC). */
    void utime(const std::string& path, TimePoint accessed, TimePoint modified) {
        SetAttributes(path, detail::Variant(), detail::Variant::Date(detail::ToOleDate(accessed)),
                      detail::Variant::Date(detail::ToOleDate(modified)));
    }
    /** The server's canonical absolute form of path. */
    std::string realpath(const std::string& path) {
        CSftpClient* c = native();
        Finish(Run([&] { return c->vtbl->ResolvePath(c, detail::Variant::Text(path).get()); }));
        return detail::GetText(c, &CSftpClientVtbl::get_ResultText);
    }

    /** Asks the operation in progress to stop; it then throws Error with
     * #SFTP_ERROR_METHOD_ABORTED. Meant for a callback such as Progress. */
    void abort() noexcept {
        if (state) state->component->vtbl->Abort(state->component);
    }

    /** The server's host key as "SHA256:..."; empty before a connection. */
    std::string host_key_sha256() const {
        return detail::GetText(native(), &CSftpClientVtbl::get_HostKeySha256);
    }
    /** The server's identification line. */
    std::string server_identification() const {
        return detail::GetText(native(), &CSftpClientVtbl::get_ServerIdentification);
    }
    /** The component, for the slots this class does not wrap. Its callbacks stay the Client's. */
    CSftpClient* native() const {
        if (!state) throw std::logic_error("velunor::sftp::Client used after it was moved from");
        return state->component;
    }

private:
    std::string TableText(int32_t code) const {
        detail::Bstr b;
        state->component->vtbl->GetErrorText(state->component, int16_t(code), b.out());
        return b.utf8();
    }

    // Runs one blocking slot call with the per-call records cleared.
    template <class F>
    int32_t Run(F&& call) {
        native();
        state->failure = nullptr;
        state->resultText.clear();
        int32_t code = call();
        if (state->failure) {
            std::exception_ptr failure = state->failure;
            state->failure = nullptr;
            std::rethrow_exception(failure);
        }
        return code;
    }

    void Check(int32_t code) {
        if (code != 0) throw Error(code, TableText(code), std::string());
    }

    void Finish(int32_t code) {
        if (code == 0) return;
        CSftpClient* c = state->component;
        int16_t status = 0;
        c->vtbl->get_ServerStatusCode(c, &status);
        std::string statusText = status != 0 ? detail::GetText(c, &CSftpClientVtbl::get_ServerStatusText) : std::string();
        throw Error(code, TableText(code), state->resultText, status, statusText);
    }

    template <class F>
    void Transfer(const TransferOptions& options, F&& call) {
        CSftpClient* c = native();
        c->vtbl->put_Resume(c, options.resume ? VARIANT_TRUE : VARIANT_FALSE);
        c->vtbl->put_TransferMode(c, options.text ? SFTP_TRANSFER_TEXT : SFTP_TRANSFER_BINARY);
        state->progress = options.progress;
        struct Reset {
            detail::State& s;
            ~Reset() { s.progress = nullptr; }
        } reset{*state};
        Finish(Run([&] { return call(c); }));
    }

    void Command(int32_t (*CSftpClientVtbl::*slot)(CSftpClient*, VARIANT), const std::string& path) {
        CSftpClient* c = native();
        Finish(Run([&] { return (c->vtbl->*slot)(c, detail::Variant::Text(path).get()); }));
    }

    Attributes Attrs(const std::string& path, bool follow) {
        CSftpClient* c = native();
        state->fileInfo.reset();
        Finish(Run([&] {
            return c->vtbl->GetAttributes(c, detail::Variant::Text(path).get(), follow ? VARIANT_TRUE : VARIANT_FALSE);
        }));
        if (!state->fileInfo)
            throw Error(SFTP_ERROR_INVALID_RESPONSE, TableText(SFTP_ERROR_INVALID_RESPONSE), "no attributes came back");
        return *state->fileInfo;
    }

    void SetAttributes(const std::string& path, const detail::Variant& permissions, const detail::Variant& accessed,
                       const detail::Variant& modified) {
        CSftpClient* c = native();
        detail::Variant none;
        Finish(Run([&] {
            return c->vtbl->SetAttributes(c, detail::Variant::Text(path).get(), none.get(), none.get(), none.get(),
                                          none.get(), permissions.get(), accessed.get(), modified.get());
        }));
    }

    std::unique_ptr<detail::State> state;
};

}  // namespace sftp
}  // namespace velunor

#endif  // VELUNOR_SFTP_HPP
