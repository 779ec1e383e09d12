// velsftp in batch mode (-b) against sshd and AsyncSSH: every command, patterns and trees,
// the files compared byte for byte on both sides, and what a failing command does to the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CliPeers.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

namespace {

namespace fs = std::filesystem;
using namespace velunor::test;

// The output of each echoed command ("velsftp> cmd"), by command line.
std::map<std::string, std::string> Sections(const std::string& out) {
    std::map<std::string, std::string> sections;
    std::string current;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // A last line without a newline still counts; setting at to size + 1 afterwards ends the
        // loop.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        // Lines that start with the echo prefix begin a new section keyed by the text after its 9
        // characters; every other line is appended with its newline restored. For example,
        // "velsftp> ls -1 *.dat" followed by "a1.dat" and "a2.dat" gives the key "ls -1 *.dat" the
        // value "a1.dat\na2.dat\n". Lines before the first echo collect under the empty key, and a
        // command echoed twice gets both outputs under one key.
        if (line.rfind("velsftp> ", 0) == 0) current = line.substr(9);
        else sections[current] += line + "\n";
        at = end + 1;
    }
    return sections;
}

// Standard error without the line saying that the new host key was remembered.
std::string WithoutKeyNotice(const std::string& err) {
    std::string kept;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        // Each piece keeps its own trailing newline, so the kept text comes out as it came in,
        // minus the dropped lines.
        std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        // A line is dropped only when the notice text starts it, not when the text appears further
        // along.
        if (line.find("velsftp: added the ") != 0) kept += line;
        at = end == std::string::npos ? err.size() : end + 1;
    }
    return kept;
}

class Batch : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        peer = CliPeers::Find(GetParam());
        ASSERT_NE(peer, nullptr);
        // The parameterized name looks like "EveryCommandMovesAndManagesFiles/sshd". Slashes
        // become dashes, so each test and server pair gets its own single-level directory.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '-';
        // When the remote base is the root, the name is joined without a second slash, so the path
        // is "/name" and not "//name".
        remoteDir = peer->remoteBase == "/" ? "/" + name : peer->remoteBase + "/" + name;
        serverDir = peer->localBase + "/" + name;
        fs::create_directories(serverDir);
        // This runs after the directory is created, so the login account owns it before any
        // command writes into it.
        GiveToServer();
        home = work.MakeDir("home");
    }

    // Files the server hands out must belong to the login account on sshd.
    void GiveToServer() {
        if (peer->name == "sshd") {
            ASSERT_TRUE(TestAccount::GiveTo(serverDir));
        }
    }

    CommandResult Run(const std::string& batch, std::vector<std::string> extra = {}) {
        // Every batch begins with a cd into the test's remote directory, so relative remote names
        // land in serverDir. That cd is echoed as well, so it gets its own section in the output.
        std::string batchFile = work.WriteFile("batch", "cd " + remoteDir + "\n" + batch);
        VelsftpCall call;
        call.args = {"-b", batchFile, "-i", CliPeers::ClientKey().privatePath, "-P", std::to_string(peer->port),
                     "-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + home + "/known_hosts"};
        call.args.insert(call.args.end(), extra.begin(), extra.end());
        call.args.push_back(std::string(TestAccount::kUser) + "@127.0.0.1");
        // Local relative names resolve against the work directory; the lpwd check relies on this.
        call.workDir = work.Path();
        call.home = home;
        return RunVelsftp(call);
    }

    const CliPeer* peer = nullptr;
    TempDir work;
    std::string home;
    std::string remoteDir;
    std::string serverDir;
};

TEST_P(Batch, EveryCommandMovesAndManagesFiles) {
    const std::string big = Pattern(3000000, 1);
    const std::string serverFile = Pattern(2000000, 4);
    WriteAll(work.Join("big.bin"), big);
    WriteAll(work.Join("with space.txt"), "a name with a blank\n");
    WriteAll(work.Join("a1.dat"), Pattern(5000, 2));
    WriteAll(work.Join("a2.dat"), Pattern(7000, 3));
    WriteAll(work.Join("b.log"), "log\n");
    fs::create_directories(work.Join("tree/sub/deeper"));
    fs::create_directories(work.Join("tree/empty"));
    WriteAll(work.Join("tree/one.bin"), Pattern(200000, 5));
    WriteAll(work.Join("tree/sub/two.bin"), Pattern(70000, 6));
    WriteAll(work.Join("tree/sub/deeper/three.txt"), "three\n");
    fs::create_directories(work.Join("down"));
    // The local file holds only the first 1000000 bytes of big, so reget has to append the rest.
    WriteAll(work.Join("down/partial-get.bin"), big.substr(0, 1000000));

    WriteAll(serverDir + "/server.bin", serverFile);
    // The server copy holds the first 500000 bytes of big, so reput must resume from there to
    // reach the full 3000000.
    WriteAll(serverDir + "/partial-put.bin", big.substr(0, 500000));
    WriteAll(serverDir + "/gone1.tmp", "1");
    WriteAll(serverDir + "/gone2.tmp", "2");
    // The dot file checks that plain ls hides it and ls -a shows it.
    WriteAll(serverDir + "/.hidden", "h");
    fs::create_directories(serverDir + "/emptydir");
    // Called again so the files just written also belong to the login account on sshd.
    GiveToServer();

    // The last line comes after bye, so the never directory must not appear on the server if bye
    // stops the run.
    CommandResult r = Run("pwd\n"
                          "lpwd\n"
                          "put big.bin\n"
                          "put \"with space.txt\"\n"
                          "put *.dat\n"
                          "put -r tree\n"
                          "reput big.bin partial-put.bin\n"
                          "mkdir made\n"
                          "cd made\n"
                          "put b.log\n"
                          "cd ..\n"
                          "ls\n"
                          "ls -a\n"
                          "ls -l big.bin\n"
                          "ls -1 *.dat\n"
                          "ls -1 tree/*/deeper/three.txt\n"
                          "stat big.bin\n"
                          "chmod 640 big.bin\n"
                          "rename 'with space.txt' renamed.txt\n"
                          "rm gone*.tmp\n"
                          "rmdir emptydir\n"
                          "lcd down\n"
                          "get server.bin\n"
                          "get *.dat\n"
                          "get -r tree\n"
                          "reget big.bin partial-get.bin\n"
                          "get renamed.txt\n"
                          "progress\n"
                          "help\n"
                          "!echo shell-ran > shell.txt\n"
                          "bye\n"
                          "mkdir never\n");
    // The run must succeed before any content is compared; otherwise every check below would fail
    // with no cause shown.
    ASSERT_EQ(r.exitCode, 0) << r.description << "\n" << r.out << "\n" << r.err;

    // The server's side.
    EXPECT_EQ(ReadAll(serverDir + "/big.bin"), big);
    EXPECT_EQ(ReadAll(serverDir + "/renamed.txt"), "a name with a blank\n");
    EXPECT_FALSE(fs::exists(serverDir + "/with space.txt"));
    EXPECT_EQ(ReadAll(serverDir + "/a1.dat"), Pattern(5000, 2));
    EXPECT_EQ(ReadAll(serverDir + "/a2.dat"), Pattern(7000, 3));
    EXPECT_EQ(ReadAll(serverDir + "/tree/one.bin"), Pattern(200000, 5));
    EXPECT_EQ(ReadAll(serverDir + "/tree/sub/two.bin"), Pattern(70000, 6));
    EXPECT_EQ(ReadAll(serverDir + "/tree/sub/deeper/three.txt"), "three\n");
    EXPECT_TRUE(fs::is_directory(serverDir + "/tree/empty"));
    EXPECT_EQ(ReadAll(serverDir + "/partial-put.bin"), big);
    EXPECT_EQ(ReadAll(serverDir + "/made/b.log"), "log\n");
    EXPECT_FALSE(fs::exists(serverDir + "/gone1.tmp"));
    EXPECT_FALSE(fs::exists(serverDir + "/gone2.tmp"));
    EXPECT_FALSE(fs::exists(serverDir + "/emptydir"));
    EXPECT_FALSE(fs::exists(serverDir + "/never")) << "commands after bye ran";
    // The stat call reads the mode the chmod left; masking with 07777 keeps only the permission
    // and special bits, so 640 must match exactly.
    struct stat st {};
    ASSERT_EQ(stat((serverDir + "/big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // This side.
    EXPECT_EQ(ReadAll(work.Join("down/server.bin")), serverFile);
    EXPECT_EQ(ReadAll(work.Join("down/a1.dat")), Pattern(5000, 2));
    EXPECT_EQ(ReadAll(work.Join("down/a2.dat")), Pattern(7000, 3));
    EXPECT_EQ(ReadAll(work.Join("down/tree/one.bin")), Pattern(200000, 5));
    EXPECT_EQ(ReadAll(work.Join("down/tree/sub/two.bin")), Pattern(70000, 6));
    EXPECT_EQ(ReadAll(work.Join("down/tree/sub/deeper/three.txt")), "three\n");
    EXPECT_TRUE(fs::is_directory(work.Join("down/tree/empty")));
    // After reget the partial local file must equal all of big, which shows the download resumed
    // and did not restart.
    EXPECT_EQ(ReadAll(work.Join("down/partial-get.bin")), big);
    EXPECT_EQ(ReadAll(work.Join("down/renamed.txt")), "a name with a blank\n");
    EXPECT_EQ(ReadAll(work.Join("down/shell.txt")), "shell-ran\n");

    // What the commands printed.
    auto s = Sections(r.out);
    EXPECT_EQ(s["pwd"], "Remote working directory: " + remoteDir + "\n");
    EXPECT_EQ(s["lpwd"], "Local working directory: " + work.Path() + "\n");
    EXPECT_EQ(s["ls -1 *.dat"], "a1.dat\na2.dat\n");
    EXPECT_EQ(s["ls -1 tree/*/deeper/three.txt"], "tree/sub/deeper/three.txt\n");
    // Plain ls must leave out the dot file, while the named entries below must all be listed.
    EXPECT_EQ(s["ls"].find(".hidden"), std::string::npos) << s["ls"];
    for (const char* name : {"big.bin", "with space.txt", "a1.dat", "tree", "made", "server.bin"})
        EXPECT_NE(s["ls"].find(name), std::string::npos) << name << " missing from\n" << s["ls"];
    EXPECT_NE(s["ls -a"].find(".hidden"), std::string::npos) << s["ls -a"];
    // ls -l must show the size of 3000000 bytes next to the name.
    EXPECT_NE(s["ls -l big.bin"].find("3000000"), std::string::npos) << s["ls -l big.bin"];
    EXPECT_NE(s["ls -l big.bin"].find("big.bin"), std::string::npos) << s["ls -l big.bin"];
    EXPECT_NE(s["stat big.bin"].find("size: 3000000"), std::string::npos) << s["stat big.bin"];
    EXPECT_NE(s["stat big.bin"].find("regular file"), std::string::npos) << s["stat big.bin"];
    EXPECT_NE(s["help"].find("reget"), std::string::npos);
    // Not a terminal: one final meter line per transfer, no redrawing.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_NE(s["put big.bin"].find("100%"), std::string::npos) << s["put big.bin"];
    EXPECT_EQ(s["progress"], "Progress meter disabled\n");
    // Apart from the key notice, nothing may reach standard error in a clean run.
    EXPECT_EQ(WithoutKeyNotice(r.err), "");

    if (peer->name == "asyncssh") {
        // The transfers crossed the server's rekey limit: the connection survived new key exchanges.
        std::string log = CliPeers::Log("asyncssh");
        size_t exchanges = 0;
        // Each search starts one past the previous hit, so overlapping text is never counted
        // twice. The total includes the first key exchange, so at least 3 means the connection
        // rekeyed more than once.
        for (size_t at = 0; (at = log.find("Beginning key exchange", at)) != std::string::npos; ++at) ++exchanges;
        EXPECT_GE(exchanges, 3u);
    }
}

TEST_P(Batch, DashedFailuresAreReportedAndSkipped) {
    struct Case {
        const char* line;
        const char* message;  // in the command's one line on standard error
    };
    const Case cases[] = {
        {"get nosuch.bin", "Server error: No such file or folder [30018]"},
        {"put missing.bin", "put missing.bin: No such file or directory"},
        {"get *.nomatch", "no remote match for '*.nomatch'"},
        {"get */absent.txt", "no remote match for '*/absent.txt'"},
        {"cd nosuchdir", "[30018]"},
        {"ls nosuchdir", "[30018]"},
        {"rmdir nosuchdir", "[30018]"},
        {"chmod 9 x", "bad mode '9'"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"get \"open", "unterminated double quote"},
        {"get", "usage: get"},
    };
    std::string batch;
    // The leading dash on each line lets the run go on after that command fails; mkdir reached at
    // the end proves the run got that far.
    for (const auto& c : cases) batch += std::string("-") + c.line + "\n";
    batch += "mkdir reached\n";
    CommandResult r = Run(batch);
    // Dashed failures do not change the exit status, which stays 0.
    EXPECT_EQ(r.exitCode, 0) << r.description << "\n" << r.err;
    EXPECT_TRUE(fs::is_directory(serverDir + "/reached"));

    std::vector<std::string> lines;
    const std::string err = WithoutKeyNotice(r.err);
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        // If standard error ends with a newline, the loop ends without adding an empty last line,
        // so the count matches the cases one for one.
        lines.push_back(err.substr(at, end - at));
        at = end == std::string::npos ? err.size() : end + 1;
    }
    // Exactly one line per case, in batch order, so line i can be matched to cases[i].
    ASSERT_EQ(lines.size(), std::size(cases)) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("velsftp: ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(cases[i].message), std::string::npos) << cases[i].line << " said: " << lines[i];
    }
}

TEST_P(Batch, FailureEndsTheRunWithStatusOne) {
    // The rm has no dash, so its failure stops the batch: first exists, second is never made, and
    // the exit status is 1.
    CommandResult r = Run("mkdir first\nrm nosuch\nmkdir second\n");
    EXPECT_EQ(r.exitCode, 1) << r.description << "\n" << r.err;
    EXPECT_TRUE(fs::is_directory(serverDir + "/first"));
    EXPECT_FALSE(fs::exists(serverDir + "/second"));
    // The message names the full remote path, the working directory joined with the relative
    // argument.
    EXPECT_NE(r.err.find("rm " + remoteDir + "/nosuch: Server error: No such file or folder [30018]"), std::string::npos)
        << r.err;
}

// The transfer settings reach the connection: the cipher family, compression, the block size,
// the requests in flight, text mode.
TEST(BatchSettings, ShapeTheConnection) {
    // Only sshd is used here because the checks read the negotiated cipher and compression from
    // its log.
    const CliPeer* peer = CliPeers::Find("sshd");
    ASSERT_NE(peer, nullptr);
    const std::string serverDir = peer->localBase + "/settings";
    std::filesystem::create_directories(serverDir);
    ASSERT_TRUE(TestAccount::GiveTo(serverDir));
    TempDir work;
    const std::string data = Pattern(300000, 31);
    WriteAll(work.Join("data.bin"), data);
    WriteAll(work.Join("dos.txt"), "one\r\ntwo\r\n");
    std::string batch = work.WriteFile("batch", "cd " + peer->remoteBase + "/settings\nput data.bin\nget data.bin back.bin\n");
    std::string textBatch = work.WriteFile("text", "cd " + peer->remoteBase + "/settings\nput dos.txt\nget dos.txt dos-back.txt\n");
    auto run = [&](std::vector<std::string> extra, const std::string& batchFile) {
        VelsftpCall call;
        // -q silences the meter, and a fresh known_hosts with checking turned off keeps prompts
        // out of the run.
        call.args = {"-b", batchFile, "-q", "-i", CliPeers::ClientKey().privatePath, "-P", std::to_string(peer->port),
                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=" + work.Join("known_hosts")};
        call.args.insert(call.args.end(), extra.begin(), extra.end());
        call.args.push_back(std::string(TestAccount::kUser) + "@127.0.0.1");
        call.workDir = work.Path();
        call.home = work.Path();
        return RunVelsftp(call);
    };
    // -C asks for compression, -c sets the cipher, -B the block size and -R the number of requests
    // in flight. The log only shows cipher and compression; the round trip coming back byte for
    // byte covers the other two.
    CommandResult r = run({"-C", "-c", "aes256-cbc", "-B", "8192", "-R", "4"}, batch);
    ASSERT_EQ(r.exitCode, 0) << r.description << "\n" << r.err;
    EXPECT_EQ(ReadAll(serverDir + "/data.bin"), data);
    EXPECT_EQ(ReadAll(work.Join("back.bin")), data);
    // The log is read after the run, so the lines it holds include this connection's negotiation.
    std::string log = CliPeers::Log("sshd");
    EXPECT_NE(log.find("client->server cipher: aes256-cbc"), std::string::npos);
    EXPECT_NE(log.find("compression: zlib@openssh.com"), std::string::npos);

    // In text mode an upload turns CRLF into LF on the server, and a download turns it back, so
    // both files are checked.
    CommandResult text = run({"-o", "TextMode=yes"}, textBatch);
    ASSERT_EQ(text.exitCode, 0) << text.description << "\n" << text.err;
    EXPECT_EQ(ReadAll(serverDir + "/dos.txt"), "one\ntwo\n");
    EXPECT_EQ(ReadAll(work.Join("dos-back.txt")), "one\r\ntwo\r\n");
}

// The name generator returns the server name itself, so each test name ends in "/sshd" or
// "/asyncssh", and SetUp turns that into its directory name.
INSTANTIATE_TEST_SUITE_P(Servers, Batch, ::testing::Values("sshd", "asyncssh"),
                         [](const auto& info) { return info.param; });

}  // namespace
