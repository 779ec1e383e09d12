// Faults met with real servers and real files: a server that dies in the middle of a transfer, a
// full local file system, a server that stops reading, and local paths that are no regular files.
// Nothing received is lost, nothing else is written, and every fault ends with its own code.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "SftpHost.h"
#include "support/AsyncSshServer.h"
#include "support/TempDir.h"

namespace velunor::test::sftpio {
namespace {

// Hex-encodes the SHA-256 digest, two lowercase characters per digest byte with the high nibble
// first; for example, a byte 0xA7 becomes "a7". A digest that fails yields "<failed>".
std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "<failed>";
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// One asyncssh server per test over a root that outlives it, so a killed server can be started
// again on the same files.
class ServerFault : public ::testing::Test {
protected:
    // root lives under dir, which belongs to the fixture rather than to the server, so a killed
    // server and the one StartServer brings up afterwards serve the same files.
    void SetUp() override {
        root = dir.MakeDir("root");
        ASSERT_FALSE(root.empty());
        StartServer();
    }
    // Each call replaces the previous server object; Connect reads server->Port() on every call,
    // so it follows the restarted server.
    void StartServer() {
        server = std::make_unique<AsyncSshServer>();
        AsyncSshOptions options;
        options.defaultAlgorithms = true;
        options.hostKeyTypes = {"ed25519"};
        options.authMethods = {"password"};
        options.sftpRoot = root;
        ASSERT_TRUE(server->Start(options));
    }
    // SIGKILL ends the server at once in the middle of the transfer, with no orderly shutdown;
    // Stop follows. The progress hooks check Pid() > 0 before calling this.
    void KillServer() {
        ::kill(server->Pid(), SIGKILL);
        server->Stop();
    }
    int32_t Connect(SftpHost& host, int32_t timeout = 10) { return host.Connect(server->Port(), timeout); }

    TempDir dir;
    TempDir local;
    std::string root;
    std::unique_ptr<AsyncSshServer> server;
};

// 24 << 20 is 25,165,824 bytes; the kill at kBig / 3 comes after 8,388,608 bytes of progress.
constexpr size_t kBig = 24u << 20;

TEST_F(ServerFault, DownloadCutByADeadServerIsCompletedByItsRange) {
    const std::string bytes = RandomBytes(kBig, 21);
    ASSERT_TRUE(WriteTextFile(root + "/big", bytes));
    const std::string target = local.Path() + "/big";
    {
        SftpHost host;
        ASSERT_EQ(Connect(host), 0);
        host.onProgress = [&](SftpHost&, int64_t done, int64_t) {
            if (done >= int64_t(kBig / 3) && server->Pid() > 0) KillServer();
        };
        EXPECT_NE(host.Paths(host.T().Download, target, "/big"), 0);
    }
    // Every byte written is the server's, in order.
    const std::string part = ReadTextFile(target);
    ASSERT_GT(part.size(), 0u);
    // Checks that the kill really cut the transfer short; the partial file must still hold some
    // bytes, and those bytes must be the source's prefix.
    ASSERT_LT(part.size(), bytes.size());
    EXPECT_TRUE(part == bytes.substr(0, part.size())) << "the partial file is no prefix of the source";

    StartServer();
    SftpHost host;
    ASSERT_EQ(Connect(host), 0);
    SftpHost::Arg l(target), r("/big");
    // part.size() is below kBig, so it fits the uint32_t; the whole file must hash like the source
    // afterwards.
    ASSERT_EQ(host.T().DownloadRange(host.C(), l.v, r.v, uint32_t(part.size()), 0, int32_t(kBig)), 0)
        << host.LastResult();
    EXPECT_EQ(Sha256(ReadTextFile(target)), Sha256(bytes));
}

TEST_F(ServerFault, UploadCutByADeadServerIsCompletedByResume) {
    const std::string bytes = RandomBytes(kBig, 22);
    const std::string source = local.Path() + "/big";
    ASSERT_TRUE(WriteTextFile(source, bytes));
    {
        SftpHost host;
        ASSERT_EQ(Connect(host), 0);
        host.onProgress = [&](SftpHost&, int64_t done, int64_t) {
            if (done >= int64_t(kBig / 3) && server->Pid() > 0) KillServer();
        };
        EXPECT_NE(host.Paths(host.T().Upload, source, "/big"), 0);
    }
    StartServer();
    SftpHost host;
    ASSERT_EQ(Connect(host), 0);
    // Resume is set on the fresh host before its Upload, and its return value is not checked; only
    // the final remote hash decides the test.
    host.T().put_Resume(host.C(), VARIANT_TRUE);
    ASSERT_EQ(host.Paths(host.T().Upload, source, "/big"), 0) << host.LastResult();
    EXPECT_EQ(Sha256(ReadTextFile(root + "/big")), Sha256(bytes));
}

TEST_F(ServerFault, DownloadIntoAFullFileSystem) {
    const std::string mountPoint = dir.MakeDir("small");
    // Mounting needs privileges the run may not have, so the test is skipped rather than failed.
    if (::mount("velunor-test", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // A 3 MiB source against a 1 MiB tmpfs means the local writes run out of space part way
    // through.
    const std::string bytes = RandomBytes(3u << 20, 23);
    ASSERT_TRUE(WriteTextFile(root + "/big", bytes));
    {
        SftpHost host;
        ASSERT_EQ(Connect(host), 0);
        // The code and its text are checked exactly; the ResolvePath call below then shows the
        // same session still answers.
        EXPECT_EQ(host.Paths(host.T().Download, mountPoint + "/big", "/big"), 30024);
        EXPECT_EQ(host.LastResult(), "30024 Error occured trying to write to local file: No space left on device");
        // The component is still usable.
        EXPECT_EQ(host.Path(host.T().ResolvePath, "/"), 0);
        const std::string part = ReadTextFile(mountPoint + "/big");
        EXPECT_TRUE(part == bytes.substr(0, part.size())) << "the partial file is no prefix of the source";
        size_t entries = 0;
        // Exactly one entry may exist in the mount, which is the partial target.
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(mountPoint)) ++entries;
        EXPECT_EQ(entries, 1u) << "nothing but the target is written";
    }
    ::umount2(mountPoint.c_str(), MNT_DETACH);
}

// The 3-second Timeout bounds the upload, and the 4-second limit leaves one second of margin over
// it. The EXPECT macros do not return, so the final SIGCONT still runs when they fail.
TEST_F(ServerFault, ServerThatStopsReadingEndsWithTheTimeOut) {
    SftpHost host;
    ASSERT_EQ(Connect(host, 3), 0);
    // SIGSTOP freezes the server, so it stops reading while the socket stays open.
    ASSERT_EQ(::kill(server->Pid(), SIGSTOP), 0);
    auto start = std::chrono::steady_clock::now();
    // The test relies on 32 MiB being too much to finish while the server is stopped.
    const std::string bytes = RandomBytes(32u << 20, 24);
    EXPECT_EQ(host.UploadData(bytes, "/big"), 1460);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(host.LastResult().substr(0, 5), "1460 ");
    EXPECT_EQ(host.State(), 0);
    ::kill(server->Pid(), SIGCONT);
}

// Local paths that are no regular files are refused at once, with the system's reason, through
// OnResult like any failure; a missing local file or directory keeps its own code.
TEST_F(ServerFault, LocalPathsThatAreNoRegularFiles) {
    const std::string fifo = local.Path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = local.MakeDir("dir");
    ASSERT_TRUE(WriteTextFile(root + "/f", "remote bytes"));
    SftpHost host;
    ASSERT_EQ(Connect(host), 0);
    struct Case {
        const char* what;
        bool upload;
        std::string path;
        int32_t code;
        std::string result;
    };
    // "none" marks the cases that are expected to deliver no OnResult at all.
    const Case cases[] = {
        {"upload from a pipe", true, fifo, 30022, "30022 Error occured trying to open local file: Not a regular file"},
        {"upload from a directory", true, directory, 30022, "30022 Error occured trying to open local file: Is a directory"},
        {"download into a pipe", false, fifo, 30022, "30022 Error occured trying to open local file: Not a regular file"},
        {"download into a missing directory", false, local.Path() + "/none/f", 30009, "none"},
        {"upload of a missing file", true, local.Path() + "/none", 30021, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing before each case makes LastResult describe only this case.
        host.Clear();
        auto start = std::chrono::steady_clock::now();
        int32_t rc = c.upload ? host.Paths(host.T().Upload, c.path, "/up") : host.Paths(host.T().Download, c.path, "/f");
        EXPECT_EQ(rc, c.code);
        // The refusal must come at once instead of after the 10-second Timeout that Connect sets
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(host.LastResult(), c.result);
        if (c.result != "none") {  // a call refused at once leaves LastError as it was
            int16_t last = 0;
            host.T().get_LastError(host.C(), &last);
            EXPECT_EQ(last, c.code);
        }
        // Every case must leave State at 3, the same value SftpServerTest::SetUp requires after
        // Connect.
        EXPECT_EQ(host.State(), 3);
    }
    // None of the upload cases may have created the remote target.
    EXPECT_FALSE(std::filesystem::exists(root + "/up"));
}

}  // namespace
}  // namespace velunor::test::sftpio
