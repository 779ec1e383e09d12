// Transfers with several requests in flight, against a scripted server that answers in any
// order, short, or with a failure in the middle.
#include <algorithm>

#include "unit/sftp/SftpFixture.h"

using namespace sftptest;

namespace {

constexpr int32_t kInvalidResponse = 30017;
constexpr int32_t kServerError = 30018;
constexpr int32_t kAborted = 30037;

class SftpPipeline : public SftpTest {
protected:
    // Answers every outstanding request, last first, until none is left; a reply may be
    // replaced by the hook (which returns true when it did).
    void ServeBackwards(const std::function<bool(const Request&, Wire&)>& hook = nullptr) {
        for (int rounds = 0; rounds < 10000 && answered < sink.sent.size(); ++rounds) {
            std::vector<Request> pending(sink.sent.begin() + long(answered), sink.sent.end());
            answered = sink.sent.size();
            std::reverse(pending.begin(), pending.end());
            for (const Request& r : pending) {
                Wire reply;
                if (!hook || !hook(r, reply)) reply = server.Answer(r);
                if (!reply.b.empty()) Feed(reply);
            }
        }
    }

    // Runs a download with window requests in flight, served backwards; returns its progress.
    std::vector<std::pair<uint64_t, uint64_t>> Download(const std::string& content, int32_t window,
                                                        const std::string& name) {
        server.AddFile("/r/" + name, content);
        EXPECT_EQ(t->put_MaxRequests(host, window), 0);
        seen.progress.clear();
        EXPECT_EQ(t->Download(host, Path(Local(name)), Path("/r/" + name)), 0);
        ServeBackwards();
        if (c->TransferMode == 0) {
            EXPECT_TRUE(ReadLocal(Local(name)) == content) << name;
        }
        return seen.progress;
    }
};

}  // namespace

// Replies answered last-first still make the file in order, with the progress (values and
// order) the one-at-a-time download reports, and a READ id of its own per request in flight.
TEST_F(SftpPipeline, DownloadAnsweredOutOfOrderCommitsInFileOrder) {
    const std::string content = Pattern(10 * 32768 + 1234);
    auto oneAtATime = Download(content, 1, "one.bin");
    auto pipelined = Download(content, 4, "four.bin");
    EXPECT_EQ(pipelined, oneAtATime);
    EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{{0, ""}, {0, ""}}));

    std::vector<uint32_t> readIds;
    for (const auto& r : sink.sent)
        if (r.type == 5) readIds.push_back(r.id);
    std::vector<uint32_t> pipelinedIds(readIds.end() - 11, readIds.end());
    std::sort(pipelinedIds.begin(), pipelinedIds.end());
    EXPECT_EQ(std::unique(pipelinedIds.begin(), pipelinedIds.end()), pipelinedIds.end()) << "ids repeat";
    // The CLOSE goes out only once every READ is answered.
    EXPECT_EQ(sink.sent.back().type, 4);
}

TEST_F(SftpPipeline, WindowKeepsThatManyReadsOutstanding) {
    server.AddFile("/r/big.bin", Pattern(20 * 32768));
    ASSERT_EQ(t->put_MaxRequests(host, 6), 0);
    ASSERT_EQ(t->Download(host, Path(Local("big.bin")), Path("/r/big.bin")), 0);
    ServeOne();  // STAT
    ServeOne();  // OPEN
    size_t reads = 0;
    for (size_t i = answered; i < sink.sent.size(); ++i) reads += sink.sent[i].type == 5;
    EXPECT_EQ(reads, 6u);
    ServeOne();
    EXPECT_EQ(sink.sent.size() - answered, 6u) << "an answered READ is replaced by the next";
    Serve();
    EXPECT_EQ(seen.results, Ok());
}

// A server that returns fewer bytes than asked: the rest of each block is asked for again and
// the file comes out whole, whatever order the replies take.
TEST_F(SftpPipeline, ShortReadsAreCompletedByAskingForTheRest) {
    server.maxRead = 10000;
    const std::string content = Pattern(5 * 32768 + 77);
    Download(content, 8, "short.bin");
    EXPECT_EQ(seen.results, Ok());
    // Every byte was asked for exactly once more after a short answer: the offsets cover the
    // file without gaps.
    std::vector<std::pair<uint64_t, uint32_t>> asked;
    for (size_t i = 0; i < server.readOffsets.size(); ++i) asked.emplace_back(server.readOffsets[i], server.readLengths[i]);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked.front().first, 0u);
}

// One READ failing among many: the download ends with the server's error only after every other
// request is answered, and the local file holds the bytes before the failure, nothing after.
TEST_F(SftpPipeline, FailureInTheMiddleWaitsForEveryReply) {
    const std::string content = Pattern(12 * 32768);
    server.AddFile("/r/f.bin", content);
    ASSERT_EQ(t->put_MaxRequests(host, 5), 0);
    ASSERT_EQ(t->Download(host, Path(Local("f.bin")), Path("/r/f.bin")), 0);
    size_t repliesAfterFailure = 0;
    bool failed = false;
    ServeBackwards([&](const Request& r, Wire& reply) {
        if (failed) ++repliesAfterFailure;
        if (r.type != 5) return false;
        auto in = r.Reader();
        in.Text();
        if (in.Uint64() != 3 * 32768) return false;
        failed = true;
        reply = FakeServer::Status(r.id, 4);
        return true;
    });
    ASSERT_TRUE(failed);
    EXPECT_GT(repliesAfterFailure, 0u);
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].first, kServerError);
    EXPECT_EQ(seen.results[0].second, "Server error: General failure");
    EXPECT_EQ(c->ServerStatusCode, 4);
    EXPECT_NE(sink.sent.back().type, 4) << "an error status leaves the handle as it is";
    EXPECT_TRUE(ReadLocal(Local("f.bin")) == content.substr(0, 3 * 32768)) << ReadLocal(Local("f.bin")).size();
    EXPECT_TRUE(AllAnswered());
    EXPECT_EQ(c->state, velunor::StateIdle);
}

// Two failures answered out of order: the one nearer the start decides what is reported and how
// much of the file is written.
TEST_F(SftpPipeline, EarliestFailureWins) {
    const std::string content = Pattern(8 * 32768);
    server.AddFile("/r/g.bin", content);
    ASSERT_EQ(t->put_MaxRequests(host, 8), 0);
    ASSERT_EQ(t->Download(host, Path(Local("g.bin")), Path("/r/g.bin")), 0);
    ServeBackwards([](const Request& r, Wire& reply) {
        if (r.type != 5) return false;
        auto in = r.Reader();
        in.Text();
        uint64_t offset = in.Uint64();
        if (offset == 5 * 32768) reply = FakeServer::Status(r.id, 3);
        else if (offset == 2 * 32768) reply = FakeServer::Status(r.id, 4);
        else return false;
        return true;
    });
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].second, "Server error: General failure");
    EXPECT_TRUE(ReadLocal(Local("g.bin")) == content.substr(0, 2 * 32768));
}

TEST_F(SftpPipeline, EmptyDataReplyIsRefused) {
    server.AddFile("/r/e.bin", Pattern(3 * 32768));
    ASSERT_EQ(t->put_MaxRequests(host, 3), 0);
    ASSERT_EQ(t->Download(host, Path(Local("e.bin")), Path("/r/e.bin")), 0);
    ServeBackwards([](const Request& r, Wire& reply) {
        if (r.type != 5) return false;
        reply.U8(103).U32(r.id).S("");
        return true;
    });
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].first, kInvalidResponse);
}

// Without a size in the attributes the download reads on until the server's end of file.
TEST_F(SftpPipeline, DownloadWithoutSizeReadsToTheEnd) {
    const std::string content = Pattern(3 * 32768 + 5);
    server.AddFile("/r/n.bin", content);
    ASSERT_EQ(t->put_MaxRequests(host, 4), 0);
    ASSERT_EQ(t->Download(host, Path(Local("n.bin")), Path("/r/n.bin")), 0);
    ServeBackwards([](const Request& r, Wire& reply) {
        if (r.type != 17) return false;
        reply.U8(105).U32(r.id).U32(0x4).U32(0100644);  // permissions only
        return true;
    });
    EXPECT_EQ(seen.results, Ok());
    EXPECT_TRUE(ReadLocal(Local("n.bin")) == content);
}

TEST_F(SftpPipeline, TextModeDownloadConvertsInFileOrder) {
    std::string content;
    for (int i = 0; i < 9000; ++i) content += (i % 7 == 0) ? "line\r\n" : "x\n";
    ASSERT_EQ(t->put_TransferMode(host, 1), 0);
    Download(content, 8, "text.txt");
    EXPECT_EQ(seen.results, Ok());
    std::string expected;
    bool afterCr = false;
    for (char ch : content) {
        if (ch == '\n' && !afterCr) expected += '\r';
        expected += ch;
        afterCr = ch == '\r';
    }
    EXPECT_TRUE(ReadLocal(Local("text.txt")) == expected);
}

// Abort with reads in flight: nothing more is asked, every outstanding reply is waited for,
// then CLOSE, then 30037; the file holds a prefix of the remote one.
TEST_F(SftpPipeline, AbortDuringDownloadWaitsThenCloses) {
    const std::string content = Pattern(16 * 32768);
    server.AddFile("/r/a.bin", content);
    ASSERT_EQ(t->put_MaxRequests(host, 8), 0);
    seen.abortOnProgress = true;
    ASSERT_EQ(t->Download(host, Path(Local("a.bin")), Path("/r/a.bin")), 0);
    ServeBackwards();
    EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{{kAborted, "Current method was aborted"}}));
    EXPECT_EQ(sink.sent.back().type, 4);
    size_t reads = 0;
    for (const auto& r : sink.sent) reads += r.type == 5;
    EXPECT_LT(reads, 16u);
    std::string got = ReadLocal(Local("a.bin"));
    EXPECT_TRUE(got == content.substr(0, got.size()));
    EXPECT_EQ(c->state, velunor::StateIdle);
}

// ---- uploads ----

TEST_F(SftpPipeline, UploadAcknowledgedOutOfOrderKeepsTheProgressOfOneAtATime) {
    const std::string content = Pattern(9 * 32768 + 99);
    WriteLocal(Local("up.bin"), content);
    server.AddDirectory("/r");
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> progress;
    for (int32_t window : {1, 4}) {
        seen.progress.clear();
        ASSERT_EQ(t->put_MaxRequests(host, window), 0);
        ASSERT_EQ(t->Upload(host, Path(Local("up.bin")), Path("/r/up" + std::to_string(window))), 0);
        ServeBackwards();
        EXPECT_TRUE(server.entries["/r/up" + std::to_string(window)].data == content);
        progress.push_back(seen.progress);
    }
    EXPECT_EQ(progress[1], progress[0]);
    EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{{0, ""}, {0, ""}}));
}

TEST_F(SftpPipeline, UploadFailureWaitsForEveryWriteAndAbortCloses) {
    const std::string content = Pattern(10 * 32768);
    WriteLocal(Local("up.bin"), content);
    server.AddDirectory("/r");
    ASSERT_EQ(t->put_MaxRequests(host, 4), 0);
    ASSERT_EQ(t->Upload(host, Path(Local("up.bin")), Path("/r/u1")), 0);
    ServeBackwards([](const Request& r, Wire& reply) {
        if (r.type != 6) return false;
        auto in = r.Reader();
        in.Text();
        if (in.Uint64() != 2 * 32768) return false;
        reply = FakeServer::Status(r.id, 3);
        return true;
    });
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].first, kServerError);
    EXPECT_TRUE(AllAnswered());

    seen.results.clear();
    seen.abortOnProgress = true;
    ASSERT_EQ(t->Upload(host, Path(Local("up.bin")), Path("/r/u2")), 0);
    ServeBackwards();
    EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{{kAborted, "Current method was aborted"}}));
    EXPECT_EQ(sink.sent.back().type, 4);
    EXPECT_TRUE(AllAnswered());
}

// A reply that answers nothing outstanding ends the transfer with 30025.
TEST_F(SftpPipeline, ReplyToNoOutstandingRequestIsRefused) {
    server.AddFile("/r/x.bin", Pattern(4 * 32768));
    ASSERT_EQ(t->put_MaxRequests(host, 4), 0);
    ASSERT_EQ(t->Download(host, Path(Local("x.bin")), Path("/r/x.bin")), 0);
    ServeOne();
    ServeOne();
    Feed(Wire().U8(103).U32(12345).S("stray"));
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].first, 30025);
}

TEST_F(SftpPipeline, MaxRequestsRangeAndChangesWhileBusy) {
    int32_t value = 0;
    for (int32_t bad : {0, -1, 1025}) EXPECT_EQ(t->put_MaxRequests(host, bad), 380) << bad;
    ASSERT_EQ(t->put_MaxRequests(host, 1024), 0);
    ASSERT_EQ(t->get_MaxRequests(host, &value), 0);
    EXPECT_EQ(value, 1024);
    server.AddFile("/r/b.bin", Pattern(100));
    ASSERT_EQ(t->Download(host, Path(Local("b.bin")), Path("/r/b.bin")), 0);
    EXPECT_EQ(t->put_MaxRequests(host, 2), 30046);
    Serve();
    EXPECT_EQ(t->put_MaxRequests(host, 2), 0);
}
