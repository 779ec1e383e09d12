// A server that speaks correct SSH but answers SFTP badly, one scenario per test: every fault
// ends with its own code within the time-out plus a second, and where the connection stays up
// the component goes on working afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "SftpHost.h"
#include "support/AsyncSshServer.h"
#include "support/TempDir.h"

namespace velunor::test::sftpio {
namespace {

constexpr int32_t kTimeoutSeconds = 4;
constexpr auto kLatest = std::chrono::seconds(kTimeoutSeconds + 1);

class HostileServer : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        AsyncSshOptions options;
        options.defaultAlgorithms = true;
        options.hostKeyTypes = {"ed25519"};
        options.authMethods = {"password"};
        options.sftpRoot = dir->MakeDir("root");
        options.scenarioFile = dir->Path() + "/scenario";
        server = std::make_unique<AsyncSshServer>();
        ASSERT_TRUE(server->Start(options));
    }
    static void TearDownTestSuite() {
        server.reset();
        dir.reset();
    }

protected:
    // Every test starts from an empty root.
    void SetUp() override {
        ASSERT_TRUE(server) << "the server did not start";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(Root())) std::filesystem::remove_all(entry, ec);
    }
    // Connects to the server playing scenario.
    void Play(const std::string& scenario) {
        ASSERT_TRUE(WriteTextFile(dir->Path() + "/scenario", scenario));
        ASSERT_EQ(host.Connect(server->Port(), kTimeoutSeconds), 0) << server->Describe();
        host.Clear();
    }
    static std::string Root() { return dir->Path() + "/root"; }

    // Runs one call and checks it ends with code in time, without counting on the clock more
    // than that.
    void Expect(int32_t code, const std::function<int32_t()>& call, const char* what) {
        auto start = std::chrono::steady_clock::now();
        int32_t rc = call();
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(rc, code) << what << ": " << host.LastResult() << "\n" << server->Log();
        EXPECT_LT(took, kLatest) << what;
    }
    // The connection is still up and answers a plain request correctly.
    void ExpectUsable() {
        EXPECT_EQ(host.State(), 3);
        EXPECT_EQ(host.Path(host.T().ResolvePath, "a/.."), 0) << host.LastResult();
        EXPECT_EQ(host.ResultText(), "/");
    }

    inline static std::unique_ptr<TempDir> dir;
    inline static std::unique_ptr<AsyncSshServer> server;
    TempDir local;
    SftpHost host;
};

TEST_F(HostileServer, LateDuplicateStatusShiftsNoLaterReply) {
    Play("dup-status");
    Expect(0, [&] { return host.Path(host.T().MakeDirectory, "/made"); }, "MKDIR");
    EXPECT_TRUE(std::filesystem::is_directory(Root() + "/made"));
    // The stale OK comes first and answers nothing outstanding; the failure it hides must not
    // read as success, and the next operation gets its own reply.
    Expect(30025, [&] { return host.Path(host.T().RemoveDirectory, "/missing"); }, "RMDIR after the duplicate");
    ExpectUsable();
    Expect(30018, [&] { return host.Path(host.T().RemoveDirectory, "/missing"); }, "RMDIR of a missing directory");
}

TEST_F(HostileServer, OnlyTheExpectedReplyTypeIsSuccess) {
    Play("wrong-type");
    Expect(30017, [&] { return host.Path(host.T().MakeDirectory, "/d"); }, "MKDIR answered with HANDLE");
    Expect(30017, [&] { return host.Path(host.T().RemoveDirectory, "/d"); }, "RMDIR answered with HANDLE");
    Expect(30017, [&] { return host.UploadData(RandomBytes(100000), "/up"); }, "WRITE answered with HANDLE");
    ExpectUsable();
}

TEST_F(HostileServer, EmptyDataIsMalformed) {
    ASSERT_TRUE(WriteTextFile(Root() + "/f", RandomBytes(5000)));
    Play("empty-data");
    Expect(30017, [&] { return host.Paths(host.T().Download, local.Path() + "/f", "/f"); }, "Download");
    Expect(30017, [&] { return host.Path(host.T().DownloadData, "/f"); }, "DownloadData");
    ExpectUsable();
}

TEST_F(HostileServer, EndlessListingStopsAtItsBound) {
    Play("endless-names");
    host.T().put_Timeout(host.C(), 60);
    auto rc = host.Path(host.T().ListNames, "/");
    EXPECT_EQ(rc, 30017) << host.LastResult();
    EXPECT_NE(host.LastResult().find("more than 1000000 entries"), std::string::npos) << host.LastResult();
    ExpectUsable();
}

TEST_F(HostileServer, EndlessListingCanBeAbortedFromItsBatches) {
    Play("endless-names");
    int batches = 0;
    host.onListData = [&](SftpHost& h, uint32_t) {
        if (++batches == 3) h.T().Abort(h.C());
    };
    Expect(30037, [&] { return host.Path(host.T().ListFindData, "/"); }, "ListFindData aborted");
    EXPECT_EQ(batches, 3);  // the READDIR already out when Abort came is answered, not listed
    ExpectUsable();
}

TEST_F(HostileServer, TargetThatStaysADirectoryFails) {
    Play("always-dir");
    ASSERT_TRUE(WriteTextFile(local.Path() + "/name", "x"));
    Expect(30019, [&] { return host.Paths(host.T().Upload, local.Path() + "/name", "/target"); }, "Upload");
    ExpectUsable();
}

TEST_F(HostileServer, ErrorOutputUsesTheWindowButIsNoSftpData) {
    Play("stderr");
    const std::string bytes = RandomBytes(300000, 11);
    Expect(0, [&] { return host.UploadData(bytes, "/up"); }, "UploadData");
    Expect(0, [&] { return host.Path(host.T().DownloadData, "/up"); }, "DownloadData");
    EXPECT_TRUE(ReadTextFile(Root() + "/up") == bytes);
    ExpectUsable();
}

TEST_F(HostileServer, VersionSplitOverMessagesCompletesConnect) {
    Play("split-version");
    Expect(0, [&] { return host.Path(host.T().MakeDirectory, "/d"); }, "MKDIR");
    EXPECT_TRUE(std::filesystem::is_directory(Root() + "/d"));
    ExpectUsable();
}

TEST_F(HostileServer, PacketsAfterVersionReachNoOperation) {
    Play("extra-after-version");
    Expect(0, [&] { return host.Path(host.T().MakeDirectory, "/d"); }, "MKDIR");
    Expect(0, [&] { return host.Path(host.T().RemoveDirectory, "/d"); }, "RMDIR");
    EXPECT_FALSE(std::filesystem::exists(Root() + "/d"));
}

TEST_F(HostileServer, DownloadWithoutSizeReadsToTheEnd) {
    const std::string bytes = RandomBytes(200000, 5);
    ASSERT_TRUE(WriteTextFile(Root() + "/f", bytes));
    Play("no-size");
    Expect(0, [&] { return host.Paths(host.T().Download, local.Path() + "/f", "/f"); }, "Download");
    EXPECT_TRUE(ReadTextFile(local.Path() + "/f") == bytes);
    ASSERT_TRUE(WriteTextFile(Root() + "/t", "some text\n"));
    Expect(0, [&] { return host.Path(host.T().DownloadData, "/t"); }, "DownloadData");
    EXPECT_EQ(host.ResultText(), "some text\n");
}

// A server that goes quiet gives the time-out's code, not the one of a dropped connection.
TEST_F(HostileServer, SilenceEndsWithTheTimeOut) {
    struct Case {
        const char* scenario;
        std::function<int32_t(SftpHost&)> call;
    };
    const std::string big = RandomBytes(8 << 20, 3);
    const Case cases[] = {
        {"silent", [](SftpHost& h) { return h.Path(h.T().MakeDirectory, "/d"); }},
        {"deaf", [&big](SftpHost& h) { return h.UploadData(big, "/big"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        host.T().Disconnect(host.C());
        Play(c.scenario);
        Expect(1460, [&] { return c.call(host); }, c.scenario);
        EXPECT_EQ(host.LastResult().substr(0, 5), "1460 ");
        EXPECT_EQ(host.State(), 0);
    }
}

}  // namespace
}  // namespace velunor::test::sftpio
