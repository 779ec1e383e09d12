// The C++ wrapper end to end, as a program that knows only the installed headers and the shared
// library: against sshd and AsyncSSH, started once for the suite and stopped by their pids.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <chrono>

#include "support/AsyncSshServer.h"
#include "support/ProcessRunner.h"
#include "support/SshKeys.h"
#include "support/SshdServer.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"
#include "support/Tools.h"
#include "velunor/sftp.hpp"

namespace {

namespace fs = std::filesystem;
namespace vs = velunor::sftp;
using namespace velunor::test;

// Connection facts for one server, filled once by SetUpTestSuite and copied into each test by
// SetUp.
struct Peer {
    uint16_t port = 0;
    std::string hostKeyLine;  // "algorithm base64"
    // The fingerprint as the server helper reports it; the tests expect the wrapper to return
    // exactly this text.
    std::string sha256;
    std::string remoteBase;   // how the server names the suite's directory
    std::string localBase;    // the same directory here
};

// Keeps the first two space-separated fields and drops a trailing comment, so "ssh-ed25519 AAAA...
// user@host" gives "ssh-ed25519 AAAA...". Without a second space, find returns npos and the whole
// line is kept; without any space, npos + 1 wraps to 0 and the result is the same.
std::string KeyFields(const std::string& publicLine) {
    size_t second = publicLine.find(' ', publicLine.find(' ') + 1);
    return publicLine.substr(0, second);
}

// Deterministic binary data of n bytes, zero bytes included, so content checks need no stored
// files. The i / 251 term breaks the 256-byte period of i * 7: byte 251 is (1757 + 1) & 0xFF =
// 222, not 1757 & 0xFF = 221, so data read from a shifted offset does not compare equal.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

// A file that cannot be opened reads as an empty string, which then fails the comparison instead
// of throwing.
std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f << data;
}

// The fixture is parameterized by server name. Both servers and the client key are shared by every
// test through the static members, while each test gets its own remote directory, local TempDir
// and known_hosts file.
class WrapperClient : public ::testing::TestWithParam<std::string> {
protected:
    // Runs once before any test. A failed ASSERT returns from this function early, so a server
    // that fails to start leaves its own name, and that of any server started after it, out of
    // peers; SetUp then fails each test for that parameter with a message.
    static void SetUpTestSuite() {
        keys = std::make_unique<TempDir>();
        ASSERT_TRUE(GenerateSshKey(keys->Path(), "id_ed25519", "ed25519", clientKey));

        asyncssh = std::make_unique<AsyncSshServer>();
        AsyncSshOptions a;
        a.defaultAlgorithms = true;
        a.hostKeyTypes = {"ed25519"};
        a.authorizedKeys = {clientKey.publicLine};
        ASSERT_TRUE(asyncssh->Start(a)) << asyncssh->Describe();
        // AsyncSSH names its SFTP root "/", so remote paths start at "/" while the same files are
        // reached locally under SftpRoot(). The host key line is cut to algorithm and base64 so it
        // fits the known_hosts line SetUp writes.
        peers["asyncssh"] = {asyncssh->Port(), KeyFields(asyncssh->HostKeys()[0].publicLine),
                             asyncssh->HostKeys()[0].sha256, "/", asyncssh->SftpRoot()};

        ASSERT_TRUE(TestAccount::Ensure());
        sshd = std::make_unique<SshdServer>();
        SshdOptions s;
        s.hostKeyTypes = {"ed25519"};
        ASSERT_TRUE(sshd->Start(s)) << sshd->Describe();
        ASSERT_TRUE(sshd->AddAuthorizedKey(clientKey.publicLine));
        // The directory sits in the test account's home and is named with this process's id, so
        // separate runs get different directories. sshd sees the same absolute path, so remoteBase
        // and localBase are equal.
        sshdFiles = std::string(TestAccount::kHome) + "/wrapper-" + std::to_string(getpid());
        fs::create_directories(sshdFiles);
        ASSERT_TRUE(TestAccount::GiveTo(sshdFiles));
        peers["sshd"] = {sshd->Port(), KeyFields(sshd->HostKeys()[0].publicLine), sshd->HostKeys()[0].sha256,
                         sshdFiles, sshdFiles};
    }

    // Stops both servers before deleting the sshd directory and then the key directory. The
    // error_code overload keeps a failed removal from throwing, and the empty check skips removal
    // when setup never named the directory.
    static void TearDownTestSuite() {
        asyncssh.reset();
        sshd.reset();
        std::error_code ec;
        if (!sshdFiles.empty()) fs::remove_all(sshdFiles, ec);
        keys.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(peers.count(GetParam())) << "the " << GetParam() << " server did not start";
        peer = peers[GetParam()];
        // Parameterized names look like "ConnectListPutAndGet/sshd", with the suffix from the name
        // generator at the end of the file; each '/' becomes '-' so the name is a single directory
        // level.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '-';
        // Avoids a double slash on AsyncSSH, giving "/ConnectListPutAndGet-asyncssh" rather than
        // "//ConnectListPutAndGet-asyncssh".
        remoteDir = peer.remoteBase == "/" ? "/" + name : peer.remoteBase + "/" + name;
        localDir = peer.localBase + "/" + name;
        fs::create_directories(localDir);
        if (GetParam() == "sshd") {
            ASSERT_TRUE(TestAccount::GiveTo(localDir));
        }
        // Trusts only the server's own host key, in the bracketed "[host]:port" form that
        // known_hosts uses for a non-default port; tests that need other trust write their own
        // files.
        knownHosts = local.WriteFile("known_hosts", "[127.0.0.1]:" + std::to_string(peer.port) + " " +
                                                        peer.hostKeyLine + "\n");
    }

    vs::ConnectOptions Options() const {
        vs::ConnectOptions o;
        o.host = "127.0.0.1";
        o.port = peer.port;
        o.username = TestAccount::kUser;
        o.password = TestAccount::kPassword;
        o.known_hosts = {knownHosts};
        o.timeout_seconds = 30;
        return o;
    }

    // A file the server can hand out: owned by the login account on sshd.
    void ServerFile(const std::string& name, const std::string& data) {
        WriteAll(localDir + "/" + name, data);
        if (GetParam() == "sshd") {
            ASSERT_TRUE(TestAccount::GiveTo(localDir + "/" + name));
        }
    }

    static inline std::unique_ptr<TempDir> keys;
    static inline SshKeyFiles clientKey;
    static inline std::unique_ptr<AsyncSshServer> asyncssh;
    static inline std::unique_ptr<SshdServer> sshd;
    static inline std::string sshdFiles;
    static inline std::map<std::string, Peer> peers;

    Peer peer;
    std::string remoteDir;
    std::string localDir;
    TempDir local;
    std::string knownHosts;
};

// Runs one session from connect to disconnect, checking each remote change against the server's
// own file through localDir.
TEST_P(WrapperClient, ConnectListPutAndGet) {
    const std::string data = Pattern(300000);
    WriteAll(local.Join("source.bin"), data);
    vs::Client sftp(Options());
    EXPECT_TRUE(sftp.connected());
    EXPECT_EQ(sftp.host_key_sha256(), peer.sha256);

    std::vector<std::pair<uint64_t, uint64_t>> progress;
    // Only the last progress report is pinned: for 300000 bytes it must be (300000, 300000).
    sftp.put(fs::path(local.Join("source.bin")), remoteDir + "/data.bin",
             [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); });
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(uint64_t(data.size()), uint64_t(data.size())));
    EXPECT_TRUE(ReadAll(localDir + "/data.bin") == data);

    sftp.mkdir(remoteDir + "/sub");
    std::map<std::string, vs::Entry> entries;
    for (auto& e : sftp.list(remoteDir)) entries[e.name] = e;
    // Exactly two entries, data.bin and sub, so list is expected to leave out "." and "..".
    ASSERT_EQ(entries.size(), 2u);
    const vs::Entry& file = entries.at("data.bin");
    EXPECT_EQ(file.size, data.size());
    EXPECT_FALSE(file.is_directory);
    ASSERT_TRUE(file.mode.has_value());
    EXPECT_TRUE(S_ISREG(*file.mode));
    struct stat st{};
    ASSERT_EQ(::stat((localDir + "/data.bin").c_str(), &st), 0);
    auto modified = std::chrono::duration_cast<std::chrono::seconds>(file.modified.time_since_epoch()).count();
    // Allows one second because both times are compared in whole seconds, the listing's time by
    // truncation.
    EXPECT_NEAR(double(modified), double(st.st_mtime), 1.0);
    EXPECT_TRUE(entries.at("sub").is_directory);
    EXPECT_NE(entries.at("sub").longname.find("sub"), std::string::npos);

    sftp.get(remoteDir + "/data.bin", fs::path(local.Join("back.bin")));
    EXPECT_TRUE(ReadAll(local.Join("back.bin")) == data);

    vs::Attributes a = sftp.stat(remoteDir + "/data.bin");
    EXPECT_EQ(a.size, data.size());
    EXPECT_TRUE(a.is_regular());
    EXPECT_EQ(a.uid, st.st_uid);
    EXPECT_TRUE(sftp.stat(remoteDir + "/sub").is_directory());

    sftp.rename(remoteDir + "/data.bin", remoteDir + "/renamed.bin");
    sftp.chmod(remoteDir + "/renamed.bin", 0600);
    // utime takes the access time and then the modification time; the st_mtime check that follows
    // expects the second value, 1200000000.
    sftp.utime(remoteDir + "/renamed.bin", std::chrono::system_clock::from_time_t(1000000000),
               std::chrono::system_clock::from_time_t(1200000000));
    ASSERT_EQ(::stat((localDir + "/renamed.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1200000000);
    sftp.remove(remoteDir + "/renamed.bin");
    sftp.rmdir(remoteDir + "/sub");
    EXPECT_TRUE(sftp.list(remoteDir).empty());
    sftp.disconnect();
    EXPECT_FALSE(sftp.connected());
}

// Each failure arrives as vs::Error carrying the code, the code's table text and a combined
// detail, plus the server's status text only when the server caused it.
TEST_P(WrapperClient, FailuresAreExceptionsWithCodeTableTextAndServerStatus) {
    vs::Client sftp(Options());
    try {
        sftp.get(remoteDir + "/missing.bin", fs::path(local.Join("never.bin")));
        FAIL() << "a missing file downloaded";
    } catch (const vs::Error& e) {
        EXPECT_EQ(e.code(), SFTP_ERROR_SERVER);
        EXPECT_EQ(e.table_text(), "Server error");
        EXPECT_EQ(e.detail(), "Server error: No such file or folder");
        EXPECT_TRUE(e.not_found());
        EXPECT_EQ(e.server_text(), "No such file or folder");
    }
    // The next failure is the client's own: no server status from the one before.
    try {
        sftp.get(remoteDir, fs::path(local.Join("dir")));
        FAIL() << "a directory downloaded";
    } catch (const vs::Error& e) {
        EXPECT_EQ(e.code(), SFTP_ERROR_PATH_IS_DIRECTORY);
        EXPECT_EQ(e.server_status(), 0);
        EXPECT_EQ(e.server_text(), "");
    }
    try {
        sftp.put(fs::path(local.Join("no-such-local-file")), remoteDir + "/x");
        FAIL() << "a missing local file uploaded";
    } catch (const vs::Error& e) {
        EXPECT_EQ(e.code(), SFTP_ERROR_LOCAL_FILE_MISSING);
    }
    EXPECT_THROW(sftp.rmdir(remoteDir + "/none"), vs::Error);

    vs::ConnectOptions wrong = Options();
    wrong.password = "not the password";
    try {
        vs::Client refused(wrong);
        FAIL() << "a wrong password logged in";
    } catch (const vs::Error& e) {
        EXPECT_TRUE(e.code() == SFTP_ERROR_LOGIN_REFUSED || e.code() == SFTP_ERROR_NO_MORE_AUTH_METHODS) << e.what();
    }
}

// Goes through the ways a host key is accepted: a plain or hashed known_hosts line, a pinned
// fingerprint, or accept_unknown_host_key. It also shows that a host_key_check callback can still
// refuse a known key.
TEST_P(WrapperClient, UnknownOrChangedHostKeysAreRefusedUnlessAccepted) {
    vs::ConnectOptions o = Options();
    o.known_hosts = {local.WriteFile("empty", "")};
    try {
        vs::Client c(o);
        FAIL() << "an unknown host was accepted";
    } catch (const vs::HostKeyError& e) {
        // The refused key carries what the server showed, and the error code is the one for a user
        // abort.
        EXPECT_EQ(e.status(), vs::HostKeyStatus::Unknown);
        EXPECT_EQ(e.key().sha256, peer.sha256);
        EXPECT_EQ(e.key().algorithm + " " + e.key().base64, peer.hostKeyLine);
        EXPECT_EQ(e.code(), SFTP_ERROR_ABORTED_BY_USER);
    }

    // Known by a hashed line, as ssh-keygen -H writes them.
    std::string hashed = local.WriteFile("hashed", "[127.0.0.1]:" + std::to_string(peer.port) + " " +
                                                       peer.hostKeyLine + "\n");
    // ssh-keygen -H rewrites the file in place. The prefix check that follows confirms the line
    // now starts with "|1|", so the client has to match a hashed host name.
    ASSERT_TRUE(RunCommand(kSshKeygen, {"-H", "-f", hashed}).Ok());
    ASSERT_EQ(ReadTextFile(hashed).rfind("|1|", 0), 0u);
    o.known_hosts = {hashed};
    EXPECT_NO_THROW(vs::Client{o});

    o.known_hosts = {local.WriteFile("empty2", "")};
    // With an empty known_hosts file, the pinned fingerprint alone is enough. It is then cleared
    // so that the next check proves accept_unknown_host_key on its own.
    o.host_key_sha256 = peer.sha256;
    EXPECT_NO_THROW(vs::Client{o});
    o.host_key_sha256.clear();
    o.accept_unknown_host_key = true;
    EXPECT_NO_THROW(vs::Client{o});

    std::string algorithm = peer.hostKeyLine.substr(0, peer.hostKeyLine.find(' '));
    // Same host and algorithm but a different key, which must be reported as Changed rather than
    // Unknown.
    o.known_hosts = {local.WriteFile("changed", "[127.0.0.1]:" + std::to_string(peer.port) + " " + algorithm +
                                                    " AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOtherKeyOtherKeyOtherKeyOtherKey0\n")};
    // The inner catch checks the status and rethrows, so EXPECT_THROW still sees a HostKeyError.
    EXPECT_THROW(
        {
            try {
                vs::Client c(o);
            } catch (const vs::HostKeyError& e) {
                EXPECT_EQ(e.status(), vs::HostKeyStatus::Changed);
                throw;
            }
        },
        vs::HostKeyError);

    int asked = 0;
    // Fresh options drop the pin and the accept flag set above. known_hosts again holds the right
    // key, so the callback sees Known and is asked exactly once.
    o = Options();
    o.host_key_check = [&](const vs::HostKey& key, vs::HostKeyStatus status) {
        ++asked;
        EXPECT_EQ(status, vs::HostKeyStatus::Known);
        EXPECT_EQ(key.port, peer.port);
        return false;
    };
    EXPECT_THROW(vs::Client{o}, vs::HostKeyError);
    EXPECT_EQ(asked, 1);
}

// An abort, or an exception thrown from a progress callback, ends one download but leaves the same
// client usable for the next call.
TEST_P(WrapperClient, CallbacksStopATransferAndTheClientGoesOn) {
    ServerFile("big.bin", Pattern(2000000));
    vs::ConnectOptions o = Options();
    o.max_requests = 1;
    vs::Client sftp(o);
    try {
        sftp.get(remoteDir + "/big.bin", fs::path(local.Join("part.bin")), [&](uint64_t done, uint64_t) {
            if (done > 0) sftp.abort();
        });
        FAIL() << "the aborted download finished";
    } catch (const vs::Error& e) {
        EXPECT_EQ(e.code(), SFTP_ERROR_METHOD_ABORTED);
    }
    // The library knows nothing of this type, which shows the callback's own exception reaches the
    // caller unchanged.
    struct Stop {};
    EXPECT_THROW(sftp.get(remoteDir + "/big.bin", fs::path(local.Join("part.bin")),
                          [](uint64_t done, uint64_t) {
                              if (done > 0) throw Stop{};
                          }),
                 Stop);
    // A partial file is continued, not started over.
    vs::TransferOptions resume;
    resume.resume = true;
    sftp.get(remoteDir + "/big.bin", fs::path(local.Join("part.bin")), resume);
    EXPECT_TRUE(ReadAll(local.Join("part.bin")) == Pattern(2000000));
    // Only big.bin is in the remote directory, because the interrupted downloads wrote nothing on
    // the server.
    EXPECT_EQ(sftp.list(remoteDir).size(), 1u);
}

// Logs in with the private key alone, then moves the session twice: through the move constructor,
// then into a default-constructed client by move assignment.
TEST_P(WrapperClient, KeyLoginAndAMovedClient) {
    vs::ConnectOptions o = Options();
    o.password.clear();
    o.key_file = clientKey.privatePath;
    vs::Client first(o);
    vs::Client moved(std::move(first));
    EXPECT_THROW(first.list(remoteDir), std::logic_error);
    ServerFile("f.txt", "moved");
    std::vector<uint64_t> totals;
    moved.get(remoteDir + "/f.txt", fs::path(local.Join("f.txt")),
              [&](uint64_t, uint64_t total) { totals.push_back(total); });
    EXPECT_EQ(ReadAll(local.Join("f.txt")), "moved");
    EXPECT_FALSE(totals.empty());
    vs::Client other;
    other = std::move(moved);
    EXPECT_EQ(other.list(remoteDir).size(), 1u);

    o.key_file = local.Join("no-such-key");
    EXPECT_THROW(vs::Client{o}, vs::Error);
}

// The example programs do what they say against the same servers.
TEST_P(WrapperClient, ExamplesRun) {
    // Runs one program from the build's examples directory, each with a 60-second limit.
    auto run = [&](const std::string& name, std::vector<std::string> args) {
        return RunCommand(std::string(VELUNOR_BINARY_DIR) + "/examples/" + name, args, std::chrono::seconds(60));
    };
    const std::string port = std::to_string(peer.port);
    const std::string user = TestAccount::kUser, password = TestAccount::kPassword;
    const std::string data = Pattern(4000000);
    ServerFile("big.bin", data);
    ServerFile("small.txt", "small");

    CommandResult listed = run("list_records", {"127.0.0.1", port, user, password, peer.sha256, remoteDir});
    ASSERT_TRUE(listed.Ok()) << listed.description;
    // The listing pads the size column, so 4000000 follows six spaces; that width is part of the
    // check.
    EXPECT_NE(listed.out.find("      4000000 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" small.txt\n"), std::string::npos) << listed.out;
    CommandResult wrongKey = run("list_records", {"127.0.0.1", port, user, password, "SHA256:other", remoteDir});
    EXPECT_EQ(wrongKey.exitCode, 1) << wrongKey.description;
    EXPECT_NE(wrongKey.err.find("refusing the server"), std::string::npos) << wrongKey.err;

    const std::string part = local.Join("part.bin");
    CommandResult aborted =
        run("abort_download", {"127.0.0.1", port, user, password, peer.sha256, remoteDir + "/big.bin", part});
    ASSERT_TRUE(aborted.Ok()) << aborted.description;
    // The aborted download must leave a file strictly between empty and complete. The resume
    // reports it as "holds <kept> bytes" and completes it to the full 4000000 bytes.
    const size_t kept = ReadAll(part).size();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, data.size());
    CommandResult resumed =
        run("resume_download", {"127.0.0.1", port, user, password, peer.sha256, remoteDir + "/big.bin", part});
    ASSERT_TRUE(resumed.Ok()) << resumed.description;
    EXPECT_NE(resumed.out.find("holds " + std::to_string(kept) + " bytes"), std::string::npos) << resumed.out;
    EXPECT_TRUE(ReadAll(part) == data);

    CommandResult keyLogin = run("key_login", {"127.0.0.1", port, user, clientKey.privatePath, knownHosts, remoteDir});
    ASSERT_TRUE(keyLogin.Ok()) << keyLogin.description;
    EXPECT_NE(keyLogin.out.find("- 5 small.txt"), std::string::npos) << keyLogin.out;

    const std::string fresh = local.WriteFile("fresh_known_hosts", "");
    // The three runs share fresh_known_hosts and depend on their order: the unknown key exits with
    // 3, accept-new writes the key, and the last run finds it known.
    CommandResult unknown = run("host_key_check", {"127.0.0.1", port, user, password, fresh});
    EXPECT_EQ(unknown.exitCode, 3) << unknown.description;
    CommandResult added = run("host_key_check", {"127.0.0.1", port, user, password, fresh, "accept-new"});
    ASSERT_TRUE(added.Ok()) << added.description;
    CommandResult known = run("host_key_check", {"127.0.0.1", port, user, password, fresh});
    ASSERT_TRUE(known.Ok()) << known.description;
    EXPECT_NE(known.out.find("is known"), std::string::npos) << known.out;
}

// The name generator makes each parameter's suffix the server name, which SetUp turns into part of
// a directory name.
INSTANTIATE_TEST_SUITE_P(Servers, WrapperClient, ::testing::Values("asyncssh", "sshd"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
