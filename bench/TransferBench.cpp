// MB/s of a download and an upload (64 MiB by default) through the component's public slot table
// (blocking mode) with several MaxRequests settings, beside the stock command-line sftp client
// with one request in flight (-R 1 -B 32768) and with its defaults, all against the same sshd in
// the same run. Two paths: straight over 127.0.0.1, and through a relay of our own that holds
// each direction back by --delay-ms (25 ms: a 50 ms round trip). The server offers only the
// suite's cipher (and MAC), so every client uses those. Each round runs every client once, in an
// order that rotates from round to round, so load from the rest of the machine falls on all
// alike; the figures are medians over the rounds. Every transfer is checked by size and SHA-256;
// a wrong one stops the benchmark. A transfer that fails is counted (with the end of the server's
// log on stderr) and left out of the medians, and the run goes on.
//
// Two scopes are measured: the whole session (connect, log in, move the file, disconnect; for
// sftp, the whole process) and the transfer alone (for the component, the Download or Upload
// call; for sftp, the session less the median of a session on the same path that moves nothing).
//
// Usage: transfer_bench [--runs=N] [--mib=N] [--delay-mib=N] [--delay-ms=N]
//                       [--suite=cbc,chacha,gcm] [--path=loopback,delayed]
//                       [--requests=1,4,16,64,default] [--buffer-size=N] [--out=DIR]
//   runs 1 to 10 (default 3); file size over loopback (default 64) and through the relay
//   (default: the same); the relay's delay per direction (default 25); the suites and paths
//   (default: cbc and chacha, both paths); the component's MaxRequests settings ("default" leaves
//   the slot alone); its BufferSize (default: its own). --out writes transfers.csv (every
//   transfer) and summary.csv (medians, one row per suite, path, direction, client and setting)
//   into DIR. --benchmark_* flags are ignored.
// Needs root: it starts sshd and logs in as the test account.

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CDelayRelay.h"
#include "crypto/OpenSslHandles.h"
#include "support/HostClient.h"
#include "support/ProcessRunner.h"
#include "support/SshKeys.h"
#include "support/SshdServer.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

using namespace velunor::test;
using velunor::bench::CDelayRelay;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSftp = "/usr/bin/sftp";
// A 64 MiB transfer one request at a time through the relay takes about 100 s; a hung client is
// stopped by its pid, the component by its own time-out.
constexpr int16_t kTimeoutSeconds = 600;
constexpr auto kSftpDeadline = std::chrono::seconds(900);

// The algorithms every client is held to. mac is what sshd logs for it ("<implicit>" for an
// authenticated cipher); cipherType is the component's setting that offers the cipher.
struct Suite {
    const char* option;
    const char* cipher;
    const char* mac;
    int32_t cipherType;
};
constexpr Suite kSuites[] = {
    {"cbc", "aes128-cbc", "hmac-sha1", 5},
    {"chacha", "chacha20-poly1305@openssh.com", "<implicit>", 0},
    {"gcm", "aes128-gcm@openssh.com", "<implicit>", 0},
};

enum class PathKind { Loopback, Delayed };

struct Options {
    int runs = 3;
    int mib = 64;
    int delayMib = 0;  // 0: as mib
    int delayMs = 25;
    int32_t bufferSize = 0;
    std::vector<const Suite*> suites;
    std::vector<PathKind> paths;
    std::vector<int32_t> requests;  // 0: the component's default
    std::string outDir;
};
Options gOptions;

const char* PathName(PathKind p) { return p == PathKind::Loopback ? "loopback" : "delayed"; }

// One contender: the component with a MaxRequests setting, or sftp one request at a time or
// with its defaults.
struct Contender {
    enum class Kind { Component, SftpOne, SftpPlain } kind;
    int32_t requests;  // MaxRequests; 0 for the component's default
    std::string Client() const { return kind == Kind::Component ? "component" : "sftp"; }
    std::string Setting() const {
        switch (kind) {
            case Kind::Component: return requests == 0 ? "default" : "MaxRequests " + std::to_string(requests);
            case Kind::SftpOne: return "-R 1 -B 32768";
            case Kind::SftpPlain: return "plain";
        }
        return "";
    }
};

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Random-looking bytes, so nothing along the way can shortcut a run of equal bytes.
bool WritePattern(const std::string& path, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> block(1 << 16);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t written = 0; written < bytes && out;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        uint64_t n = std::min<uint64_t>(bytes - written, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        written += n;
    }
    return bool(out);
}

struct FileDigest {
    uint64_t size = 0;
    std::string sha256;  // hex; empty when the file cannot be read
    bool operator==(const FileDigest&) const = default;
};

FileDigest Digest(const std::string& path) {
    FileDigest d;
    std::ifstream in(path, std::ios::binary);
    velunor::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return d;
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        std::streamsize got = in.gcount();
        if (got <= 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), size_t(got)) != 1) return d;
        d.size += uint64_t(got);
    }
    if (in.bad()) return d;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1) return d;
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < mdLen; ++i) {
        d.sha256.push_back(hex[md[i] >> 4]);
        d.sha256.push_back(hex[md[i] & 15]);
    }
    return d;
}

std::string ErrorText(HostClient& host, int32_t code) {
    BSTR text = nullptr;
    host.T().GetErrorText(host.Raw(), int16_t(code), &text);
    std::string s;
    for (uint32_t i = 0; text != nullptr && i < SysStringLen(text); ++i) s.push_back(text[i] < 128 ? char(text[i]) : '?');
    SysFreeString(text);
    return std::to_string(code) + " (" + s + ")";
}

struct Timing {
    double session = 0;   // connect to disconnect, or the whole sftp process
    double transfer = 0;  // the transfer call alone; 0 where it cannot be seen (sftp)
};

// The files of one size on both sides, and what they must hash to.
struct SourceFile {
    uint64_t bytes = 0;
    std::string local, remote;
    FileDigest expected;
};

// One suite's server, the relay in front of it, the client key for sftp and the files moved.
class Bench {
public:
    explicit Bench(const Suite& s) : suite(s) {}

    bool Setup() {
        if (auto ok = TestAccount::Ensure(); !ok) return Fail(ok.message());
        if (work.Path().empty() || remote.Path().empty()) return Fail("cannot make temp directories");
        if (auto ok = GenerateSshKey(work.Path(), "client", "ed25519", clientKey); !ok) return Fail(ok.message());

        SshdOptions options;
        options.ciphers = suite.cipher;  // a plain list replaces sshd's own
        if (suite.mac[0] != '<') options.macs = suite.mac;
        options.logLevel = "DEBUG1";  // logs each session's negotiated cipher and MAC
        if (auto ok = sshd.Start(options); !ok) return Fail(ok.message());
        if (!sshd.AddAuthorizedKey(clientKey.publicLine)) return Fail("cannot write authorized_keys");
        relay = std::make_unique<CDelayRelay>(sshd.Port(), gOptions.delayMs);
        if (!relay->Start()) return Fail("cannot start the delaying relay");
        if (auto ok = TestAccount::GiveTo(remote.Path()); !ok) return Fail(ok.message());
        return true;
    }

    // The files of this size, written on first use.
    const SourceFile* Source(uint64_t bytes) {
        auto it = sources.find(bytes);
        if (it != sources.end()) return &it->second;
        SourceFile f;
        f.bytes = bytes;
        std::string name = "source-" + std::to_string(bytes) + ".bin";
        f.local = work.Join(name);
        f.remote = remote.Join(name);
        if (!WritePattern(f.local, bytes) || !WritePattern(f.remote, bytes) || chmod(f.remote.c_str(), 0644) != 0) {
            Fail("cannot write the source files");
            return nullptr;
        }
        f.expected = Digest(f.local);
        if (f.expected.size != bytes || !(Digest(f.remote) == f.expected)) {
            Fail("source files differ");
            return nullptr;
        }
        return &sources.emplace(bytes, f).first->second;
    }

    uint16_t Port(PathKind path) const { return path == PathKind::Loopback ? sshd.Port() : relay->Port(); }

    // The component: Connect, Download or Upload, Disconnect, all blocking.
    bool Ours(PathKind path, const SourceFile& file, bool download, int32_t requests, Timing& t) {
        std::string local = work.Join("ours-down.bin");
        std::string target = remote.Join("ours-up.bin");
        unlink(local.c_str());
        unlink(target.c_str());

        HostClient host;
        host.T().put_CipherType(host.Raw(), suite.cipherType);
        host.T().put_Timeout(host.Raw(), kTimeoutSeconds);
        if (gOptions.bufferSize != 0) host.T().put_BufferSize(host.Raw(), gOptions.bufferSize);
        if (requests != 0) {
            int32_t rc = host.T().put_MaxRequests(host.Raw(), requests);
            if (rc != 0) return Fail("put_MaxRequests(" + std::to_string(requests) + ") failed: " + std::to_string(rc));
        }
        host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
        ++sessions;
        auto t0 = Clock::now();
        int32_t rc = host.Connect(Port(path));
        if (rc != 0) return Fail("component connect failed: " + ErrorText(host, rc) + "\n" + sshd.Describe());
        auto t1 = Clock::now();
        VARIANT l = TextArg(download ? local : file.local);
        VARIANT r = TextArg(download ? file.remote : target);
        rc = download ? host.T().Download(host.Raw(), l, r) : host.T().Upload(host.Raw(), l, r);
        auto t2 = Clock::now();
        VariantClear(&l);
        VariantClear(&r);
        host.T().Disconnect(host.Raw());
        auto t3 = Clock::now();
        if (rc != 0)
            return Fail(std::string("component ") + (download ? "download" : "upload") + " failed: " + ErrorText(host, rc) +
                        "\nend of the sshd log:\n" + LogTail());
        bool negotiated = false;
        for (const auto& e : host.events)
            if (e.name == "OnServerInfo" &&
                e.text.find(std::string("|") + suite.cipher + "|" + suite.cipher + "|") != std::string::npos)
                negotiated = true;
        if (!negotiated) return Fail(std::string("the component did not report ") + suite.cipher + " both ways");
        t.session = Seconds(t0, t3);
        t.transfer = Seconds(t1, t2);
        return Check(download ? local : target, file, "component");
    }

    // The stock client, as a separate process with a batch file; nothing to move is the
    // session's fixed cost (start, key exchange, login, subsystem start, exit).
    enum class SftpJob { Nothing, Download, Upload };
    bool Sftp(PathKind path, const SourceFile& file, SftpJob job, bool oneRequest, Timing& t) {
        std::string local = work.Join("sftp-down.bin");
        std::string target = remote.Join("sftp-up.bin");
        unlink(local.c_str());
        unlink(target.c_str());
        std::string batch = job == SftpJob::Download ? "get " + file.remote + " " + local + "\n"
                            : job == SftpJob::Upload ? "put " + file.local + " " + target + "\n"
                                                     : std::string("pwd\n");
        std::string batchPath = work.WriteFile("batch.txt", batch);
        ProcessCommand command;
        command.program = kSftp;
        command.args = {"-q", "-F", "/dev/null", "-b", batchPath, "-o", std::string("Ciphers=") + suite.cipher};
        if (oneRequest) command.args.insert(command.args.end(), {"-R", "1", "-B", "32768"});
        if (suite.mac[0] != '<') command.args.insert(command.args.end(), {"-o", std::string("MACs=") + suite.mac});
        command.args.insert(command.args.end(), {
                     "-o", "KexAlgorithms=+diffie-hellman-group1-sha1", "-o", "HostKeyAlgorithms=+ssh-rsa",
                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                     "-o", "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no",
                     "-i", clientKey.privatePath, "-P", std::to_string(Port(path)),
                     std::string(TestAccount::kUser) + "@127.0.0.1"});
        ++sessions;
        auto t0 = Clock::now();
        CommandResult result = RunCommand(command, kSftpDeadline);
        auto t1 = Clock::now();
        if (!result.Ok()) return Fail("sftp failed: " + result.description + "\nend of the sshd log:\n" + LogTail());
        t.session = Seconds(t0, t1);
        t.transfer = 0;
        if (job == SftpJob::Nothing) return true;
        return Check(job == SftpJob::Download ? local : target, file, "sftp");
    }

    // Every session the server saw used the one cipher and MAC, both ways.
    bool CheckServerLog() {
        std::string log = sshd.Log();
        std::string want = std::string("cipher: ") + suite.cipher + " MAC: " + suite.mac;
        int seen = 0, right = 0;
        for (size_t at = 0; (at = log.find("kex: client->server cipher: ", at)) != std::string::npos; ++at) ++seen;
        for (const char* dir : {"kex: client->server ", "kex: server->client "})
            for (size_t at = 0; (at = log.find(std::string(dir) + want, at)) != std::string::npos; ++at) ++right;
        if (seen < sessions || right != 2 * seen)
            return Fail("sshd log: " + std::to_string(seen) + " key exchanges, " + std::to_string(right) +
                        " directions with " + want + "; expected " + std::to_string(sessions) + " and " +
                        std::to_string(2 * seen));
        return true;
    }

    const std::string& Error() const { return error; }
    // Whether the last failure was a wrong file rather than a failed transfer.
    bool WrongFile() const { return wrongFile; }

private:
    std::string LogTail() const {
        std::string log = sshd.Log();
        return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
    }

    bool Check(const std::string& path, const SourceFile& file, const char* who) {
        FileDigest got = Digest(path);
        unlink(path.c_str());
        if (got == file.expected) return true;
        wrongFile = true;
        return Fail(std::string(who) + " moved a wrong file: " + std::to_string(got.size) + " bytes, sha256 " +
                    (got.sha256.empty() ? "?" : got.sha256) + "; expected " + std::to_string(file.expected.size) +
                    " bytes, sha256 " + file.expected.sha256);
    }

    bool Fail(const std::string& message) {
        error = message;
        return false;
    }

    const Suite& suite;
    TempDir work{0755};    // root's side: the client key, batch files, local copies
    TempDir remote{0755};  // the account's side: what the server reads and writes
    SshdServer sshd;
    std::unique_ptr<CDelayRelay> relay;
    SshKeyFiles clientKey;
    std::map<uint64_t, SourceFile> sources;
    int sessions = 0;
    std::string error;
    bool wrongFile = false;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MBps(uint64_t bytes, double seconds) { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }

// Every measured transfer of one suite, path, direction, contender.
struct Series {
    std::string suite, path, direction, client, setting;
    int32_t inFlight = 0;  // requests in flight the setting allows
    uint64_t bytes = 0;
    std::vector<double> session, transfer;  // seconds; sftp's transfer is derived at the end
    int failures = 0;
};

std::string Failed(const Series& s) {
    return s.failures == 0 ? "" : "   " + std::to_string(s.failures) + " of " +
                                      std::to_string(s.failures + int(s.session.size())) + " failed";
}

std::vector<std::string> SplitList(const char* text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

bool ParseArguments(int argc, char** argv) {
    auto usage = [&] {
        std::fprintf(stderr,
                     "usage: %s [--runs=N] [--mib=N] [--delay-mib=N] [--delay-ms=N] [--suite=cbc,chacha,gcm]\n"
                     "          [--path=loopback,delayed] [--requests=1,4,16,64,default] [--buffer-size=N] [--out=DIR]\n",
                     argv[0]);
        return false;
    };
    const char* suites = "cbc,chacha";
    const char* paths = "loopback,delayed";
    const char* requests = "1,4,16,64,default";
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        auto value = [&](const char* prefix) -> const char* {
            size_t n = std::strlen(prefix);
            return std::strncmp(a, prefix, n) == 0 ? a + n : nullptr;
        };
        if (const char* v = value("--runs=")) gOptions.runs = std::atoi(v);
        else if (const char* v = value("--mib=")) gOptions.mib = std::atoi(v);
        else if (const char* v = value("--delay-mib=")) gOptions.delayMib = std::atoi(v);
        else if (const char* v = value("--delay-ms=")) gOptions.delayMs = std::atoi(v);
        else if (const char* v = value("--buffer-size=")) gOptions.bufferSize = std::atoi(v);
        else if (const char* v = value("--suite=")) suites = v;
        else if (const char* v = value("--path=")) paths = v;
        else if (const char* v = value("--requests=")) requests = v;
        else if (const char* v = value("--out=")) gOptions.outDir = v;
        else if (std::strncmp(a, "--benchmark_", 12) != 0) return usage();
    }
    if (gOptions.runs < 1 || gOptions.runs > 10) return std::fprintf(stderr, "--runs must be 1 to 10\n"), false;
    if (gOptions.mib < 1 || gOptions.mib > 1024 || gOptions.delayMib < 0 || gOptions.delayMib > 1024)
        return std::fprintf(stderr, "--mib and --delay-mib must be 1 to 1024\n"), false;
    if (gOptions.delayMib == 0) gOptions.delayMib = gOptions.mib;
    if (gOptions.delayMs < 0 || gOptions.delayMs > 1000)
        return std::fprintf(stderr, "--delay-ms must be 0 to 1000\n"), false;
    for (const std::string& name : SplitList(suites)) {
        const Suite* found = nullptr;
        for (const Suite& s : kSuites)
            if (name == s.option) found = &s;
        if (found == nullptr) return std::fprintf(stderr, "--suite takes cbc, chacha and gcm\n"), false;
        gOptions.suites.push_back(found);
    }
    for (const std::string& name : SplitList(paths)) {
        if (name == "loopback") gOptions.paths.push_back(PathKind::Loopback);
        else if (name == "delayed") gOptions.paths.push_back(PathKind::Delayed);
        else return std::fprintf(stderr, "--path takes loopback and delayed\n"), false;
    }
    for (const std::string& item : SplitList(requests)) {
        int32_t n = item == "default" ? 0 : std::atoi(item.c_str());
        if (item != "default" && (n < 1 || n > 1024))
            return std::fprintf(stderr, "--requests takes 1 to 1024 and default\n"), false;
        gOptions.requests.push_back(n);
    }
    if (gOptions.suites.empty() || gOptions.paths.empty() || gOptions.requests.empty()) return usage();
    return true;
}

// What the component uses when MaxRequests is left alone.
int32_t DefaultMaxRequests() {
    HostClient host;
    return host.GetInt(host.T().get_MaxRequests);
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseArguments(argc, argv)) return 2;
    if (geteuid() != 0) return std::fprintf(stderr, "transfer_bench: must run as root (sshd and the test account)\n"), 1;
    if (access(kSftp, X_OK) != 0) return std::fprintf(stderr, "transfer_bench: %s is missing (openssh-client)\n", kSftp), 1;

    std::FILE* raw = nullptr;
    if (!gOptions.outDir.empty()) {
        mkdir(gOptions.outDir.c_str(), 0755);
        raw = std::fopen((gOptions.outDir + "/transfers.csv").c_str(), "w");
        if (raw == nullptr) return std::fprintf(stderr, "transfer_bench: cannot write into %s\n", gOptions.outDir.c_str()), 1;
        std::fprintf(raw, "suite,path,direction,client,setting,in_flight,bytes,run,session_s,transfer_s\n");
    }

    const int32_t defaultRequests = DefaultMaxRequests();
    std::vector<Contender> contenders;
    for (int32_t n : gOptions.requests) contenders.push_back({Contender::Kind::Component, n});
    contenders.push_back({Contender::Kind::SftpOne, 1});
    contenders.push_back({Contender::Kind::SftpPlain, 64});

    std::vector<Series> all;
    // sftp sessions that moved nothing, per suite and path: the fixed cost taken off its sessions.
    std::map<std::string, std::vector<double>> emptySessions;
    auto started = Clock::now();

    for (const Suite* suite : gOptions.suites) {
        Bench bench(*suite);
        if (!bench.Setup()) return std::fprintf(stderr, "transfer_bench: %s\n", bench.Error().c_str()), 1;
        std::map<std::string, size_t> index;  // key -> position in all
        auto series = [&](PathKind path, bool download, const Contender& c, uint64_t bytes) -> Series& {
            std::string key = std::string(PathName(path)) + (download ? "/down/" : "/up/") + c.Client() + "/" + c.Setting();
            auto it = index.find(key);
            if (it != index.end()) return all[it->second];
            Series s{suite->option, PathName(path), download ? "down" : "up", c.Client(), c.Setting(),
                     c.kind == Contender::Kind::Component && c.requests == 0 ? defaultRequests : c.requests, bytes, {}, {}};
            index[key] = all.size();
            all.push_back(s);
            return all.back();
        };
        for (int run = 0; run < gOptions.runs; ++run) {
            for (PathKind path : gOptions.paths) {
                uint64_t bytes = uint64_t(path == PathKind::Loopback ? gOptions.mib : gOptions.delayMib) << 20;
                const SourceFile* file = bench.Source(bytes);
                if (file == nullptr) return std::fprintf(stderr, "transfer_bench: %s\n", bench.Error().c_str()), 1;
                Timing empty;
                if (!bench.Sftp(path, *file, Bench::SftpJob::Nothing, false, empty))
                    return std::fprintf(stderr, "transfer_bench: %s\n", bench.Error().c_str()), 1;
                emptySessions[std::string(suite->option) + "/" + PathName(path)].push_back(empty.session);
                for (bool download : {true, false}) {
                    // Each round starts one contender further on.
                    for (size_t k = 0; k < contenders.size(); ++k) {
                        const Contender& c = contenders[(k + size_t(run)) % contenders.size()];
                        Timing t;
                        bool ok = c.kind == Contender::Kind::Component
                                      ? bench.Ours(path, *file, download, c.requests, t)
                                      : bench.Sftp(path, *file, download ? Bench::SftpJob::Download : Bench::SftpJob::Upload,
                                                   c.kind == Contender::Kind::SftpOne, t);
                        Series& s = series(path, download, c, bytes);
                        if (!ok) {
                            std::fprintf(stderr, "transfer_bench: %s %s %s run %d: %s\n", suite->option, PathName(path),
                                         c.Setting().c_str(), run + 1, bench.Error().c_str());
                            if (bench.WrongFile()) return 1;
                            ++s.failures;
                            if (raw != nullptr) {
                                std::fprintf(raw, "%s,%s,%s,%s,%s,%d,%llu,%d,failed,failed\n", s.suite.c_str(),
                                             s.path.c_str(), s.direction.c_str(), s.client.c_str(), s.setting.c_str(),
                                             s.inFlight, (unsigned long long)bytes, run + 1);
                                std::fflush(raw);
                            }
                            continue;
                        }
                        s.session.push_back(t.session);
                        if (t.transfer > 0) s.transfer.push_back(t.transfer);
                        std::fprintf(stderr, "[%5.0f s] %-6s %-8s %-4s %-9s %-16s %8.1f MB/s session%s\n",
                                     Seconds(started, Clock::now()), suite->option, PathName(path), s.direction.c_str(),
                                     s.client.c_str(), s.setting.c_str(), MBps(bytes, t.session),
                                     t.transfer > 0 ? (", " + std::to_string(int(MBps(bytes, t.transfer))) + " MB/s transfer").c_str() : "");
                        if (raw != nullptr) {
                            std::fprintf(raw, "%s,%s,%s,%s,%s,%d,%llu,%d,%.4f,%.4f\n", s.suite.c_str(), s.path.c_str(),
                                         s.direction.c_str(), s.client.c_str(), s.setting.c_str(), s.inFlight,
                                         (unsigned long long)bytes, run + 1, t.session, t.transfer);
                            std::fflush(raw);
                        }
                    }
                }
            }
        }
        if (!bench.CheckServerLog()) return std::fprintf(stderr, "transfer_bench: %s\n", bench.Error().c_str()), 1;
    }
    if (raw != nullptr) std::fclose(raw);

    // sftp's transfer alone: each session less the median empty session on its suite and path;
    // a session no longer than that says nothing about the transfer and is left out.
    for (Series& s : all) {
        if (s.client != "sftp") continue;
        double fixed = Median(emptySessions[s.suite + "/" + s.path]);
        for (double v : s.session)
            if (v > fixed) s.transfer.push_back(v - fixed);
    }

    auto find = [&](const Series& like, const std::string& setting) -> const Series* {
        for (const Series& s : all)
            if (s.suite == like.suite && s.path == like.path && s.direction == like.direction && s.client == "sftp" &&
                s.setting == setting)
                return &s;
        return nullptr;
    };

    std::FILE* summary = nullptr;
    if (!gOptions.outDir.empty()) {
        summary = std::fopen((gOptions.outDir + "/summary.csv").c_str(), "w");
        if (summary != nullptr)
            std::fprintf(summary,
                         "suite,path,direction,client,setting,in_flight,mib,runs,transfer_mbps,session_mbps,"
                         "peer,peer_transfer_mbps,ratio_transfer,ratio_session,failures\n");
    }
    std::printf("\nMB/s (1e6 bytes/s), medians of %d round%s; delayed = through a relay holding each direction %d ms; "
                "component default MaxRequests %d\n",
                gOptions.runs, gOptions.runs == 1 ? "" : "s", gOptions.delayMs, defaultRequests);
    std::printf("peer: sftp -R 1 for MaxRequests 1, plain sftp for the rest; ratio = ours / peer\n");
    std::printf("%-6s %-8s %-4s %-9s %-16s %9s %9s   %9s %9s   %6s %6s\n", "suite", "path", "dir", "client", "setting",
                "transfer", "session", "peer tr.", "peer ses", "tr.", "ses.");
    for (const Series& s : all) {
        double tr = MBps(s.bytes, Median(s.transfer)), se = MBps(s.bytes, Median(s.session));
        const Series* peer = s.client == "component" ? find(s, s.inFlight == 1 ? "-R 1 -B 32768" : "plain") : nullptr;
        double ptr = peer ? MBps(peer->bytes, Median(peer->transfer)) : 0;
        double pse = peer ? MBps(peer->bytes, Median(peer->session)) : 0;
        std::string peerName = peer ? "sftp " + peer->setting : "";
        if (peer)
            std::printf("%-6s %-8s %-4s %-9s %-16s %9.1f %9.1f   %9.1f %9.1f   %6.2f %6.2f%s\n", s.suite.c_str(),
                        s.path.c_str(), s.direction.c_str(), s.client.c_str(), s.setting.c_str(), tr, se, ptr, pse,
                        ptr > 0 ? tr / ptr : 0, pse > 0 ? se / pse : 0, Failed(s).c_str());
        else
            std::printf("%-6s %-8s %-4s %-9s %-16s %9.1f %9.1f%s\n", s.suite.c_str(), s.path.c_str(),
                        s.direction.c_str(), s.client.c_str(), s.setting.c_str(), tr, se, Failed(s).c_str());
        if (summary != nullptr)
            std::fprintf(summary, "%s,%s,%s,%s,%s,%d,%llu,%zu,%.2f,%.2f,%s,%.2f,%.3f,%.3f,%d\n", s.suite.c_str(),
                         s.path.c_str(), s.direction.c_str(), s.client.c_str(), s.setting.c_str(), s.inFlight,
                         (unsigned long long)(s.bytes >> 20), s.session.size(), tr, se, peerName.c_str(), ptr,
                         peer && ptr > 0 ? tr / ptr : 0, peer && pse > 0 ? se / pse : 0, s.failures);
    }
    if (summary != nullptr) std::fclose(summary);
    for (const auto& [key, v] : emptySessions)
        std::printf("sftp session without transfer, %s: median %.0f ms\n", key.c_str(), Median(v) * 1000);
    return 0;
}
