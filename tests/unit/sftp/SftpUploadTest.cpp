// Uploads from local files.
#include "unit/sftp/SftpFixture.h"

using namespace sftptest;

namespace {

// Each upload test starts with a server packet limit of 32768 and an existing /up directory.
class SftpUpload : public SftpTest {
protected:
    void SetUp() override {
        SftpTest::SetUp();
        c->remoteMaxPacket = 32768;
        server.AddDirectory("/up");
    }
    int32_t Start(const std::string& local, const std::string& remote) {
        return t->Upload(host, Path(Local(local)), Path(remote));
    }
    std::string Remote(const std::string& path) { return server.entries[path].data; }
};

// A bufferSize of 0 means put_BufferSize is never called, so the block size follows the server's
// packet limit.
struct BlockCase {
    size_t size;
    int32_t bufferSize;
};

class SftpUploadBlocks : public SftpUpload, public testing::WithParamInterface<BlockCase> {};

}  // namespace

// Progress is reported before each WRITE with the offset reached, and once more at the end. With
// 70000 bytes and 32768-byte blocks: writes at 0, 32768 and 65536 (the last 4464 bytes), progress
// (0, 32768, 65536, 70000) of 70000. An empty file makes no writes and only (0,0).
TEST_P(SftpUploadBlocks, WritesBlockByBlockWithProgress) {
    const auto [size, buffer] = GetParam();
    std::string content = Pattern(size);
    WriteLocal(Local("in.bin"), content);
    if (buffer != 0) {
        ASSERT_EQ(t->put_BufferSize(host, buffer), 0);
    }
    ASSERT_EQ(Start("in.bin", "/up/new.bin"), 0);
    EXPECT_EQ(sink.sent[0].type, 17);
    EXPECT_EQ(sink.sent[0].fields, Wire().S("/up/new.bin").b);
    Serve();
    // Missing target: its directory is checked, then the file is created and truncated.
    EXPECT_EQ(sink.sent[1].type, 17);
    EXPECT_EQ(sink.sent[1].fields, Wire().S("/up/").b);
    // Open flags 0x1A include the truncate bit 0x10, which the resume and offset cases below leave
    // out (0x0A).
    EXPECT_EQ(sink.sent[2].fields, Wire().S("/up/new.bin").U32(0x1A).U32(0).b);

    size_t block = buffer != 0 ? size_t(buffer) : 32768;
    std::vector<std::pair<uint64_t, std::string>> writes;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    for (size_t at = 0; at < size; at += block) {
        writes.emplace_back(at, content.substr(at, block));
        progress.emplace_back(at, size);
    }
    progress.emplace_back(size, size);
    EXPECT_TRUE(server.writes == writes);
    EXPECT_EQ(seen.progress, progress);
    EXPECT_TRUE(Remote("/up/new.bin") == content);
    EXPECT_EQ(sink.sent.back().type, 4);
    EXPECT_EQ(seen.results, Ok());
    // The upload moves through state 5 and ends in 3.
    EXPECT_EQ(seen.states, (std::vector<int32_t>{5, 3}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SftpUploadBlocks,
                         testing::Values(BlockCase{0, 0}, BlockCase{70000, 0}, BlockCase{70000, 8192}),
                         [](const testing::TestParamInfo<BlockCase>& i) {
                             return "Size" + std::to_string(i.param.size) + "Buffer" +
                                    std::to_string(i.param.bufferSize);
                         });

// Blocks follow remoteMaxPacket exactly: 25000 bytes at 10000 each become writes at 0, 10000 and
// 20000, the last 5000 bytes.
TEST_F(SftpUpload, SmallServerPacketMakesSmallerBlocks) {
    c->remoteMaxPacket = 10000;
    WriteLocal(Local("in.bin"), Pattern(25000));
    ASSERT_EQ(Start("in.bin", "/up/f"), 0);
    Serve();
    ASSERT_EQ(server.writes.size(), 3u);
    EXPECT_EQ(server.writes[2].first, 20000u);
    EXPECT_TRUE(Remote("/up/f") == Pattern(25000));
}

// /up is a directory, so the local file's name is appended and the next STAT asks about
// /up/in.bin.
TEST_F(SftpUpload, DirectoryTargetGetsTheLocalName) {
    WriteLocal(Local("in.bin"), "data");
    ASSERT_EQ(Start("in.bin", "/up"), 0);
    Serve();
    EXPECT_EQ(sink.sent[1].fields, Wire().S("/up/in.bin").b);
    EXPECT_EQ(Remote("/up/in.bin"), "data");
    EXPECT_EQ(seen.results, Ok());
}

// The parent to check comes from the text up to the last separator: "/nodir/f" gives "/nodir/",
// and a backslash counts as one, so "dir\\f" gives "dir/". A name with no separator checks ".". A
// parent that is a plain file gives 30020.
TEST_F(SftpUpload, TargetChecks) {
    WriteLocal(Local("in.bin"), "data");
    server.AddFile("/plain", "x");
    struct Case {
        const char* remote;
        int32_t code;
        std::string text;
        std::string parentStat;
    } cases[] = {
        {"/nodir/f", 30018, "Server error: No such file or folder", "/nodir/"},
        {"/plain/f", 30020, "Server cannot write to a given path", "/plain/"},
        {"dir\\f", 30018, "Server error: No such file or folder", "dir/"},
        {"bare", 0, "", "."},
    };
    server.AddDirectory(".");
    for (auto& k : cases) {
        SCOPED_TRACE(k.remote);
        seen = Recorder{};
        size_t first = sink.sent.size();
        ASSERT_EQ(t->UploadFresh(host, Path(Local("in.bin")), Path(k.remote)), 0);
        Serve();
        // sent[first] is the STAT of the target itself; the parent check follows it.
        EXPECT_EQ(sink.sent[first + 1].fields, Wire().S(k.parentStat).b);
        ASSERT_EQ(seen.results.size(), 1u);
        EXPECT_EQ(seen.results[0], std::make_pair(k.code, k.text));
        EXPECT_EQ(c->state, velunor::StateIdle);
    }
}

// A missing local file is refused at the call; one that is there but no regular file fails like
// any operation, through OnResult, with the system's reason.
TEST_F(SftpUpload, LocalFileMustExist) {
    EXPECT_EQ(Start("missing", "/up/f"), 30021);
    EXPECT_EQ(ErrorText(), "LocalPath should specify a file, and such file does not exist");
    EXPECT_TRUE(seen.results.empty());
    std::filesystem::create_directory(Local("adir"));
    EXPECT_EQ(Start("adir", "/up/f"), 0);
    // The open failure is reported during the call itself, so the result is already recorded with
    // no server reply fed.
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0],
              std::make_pair(int32_t(30022), std::string("Error occured trying to open local file: Is a directory")));
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_EQ(c->state, velunor::StateIdle);
}

// The remote already holds 1000 bytes, so one WRITE at offset 1000 sends the remaining 2000,
// without truncating. The first progress report still says 0.
TEST_F(SftpUpload, ResumeContinuesFromTheRemoteSize) {
    std::string content = Pattern(3000);
    WriteLocal(Local("in.bin"), content);
    server.AddFile("/up/f", content.substr(0, 1000));
    c->Resume = true;
    ASSERT_EQ(Start("in.bin", "/up/f"), 0);
    Serve();
    EXPECT_EQ(server.openFlags, std::vector<uint32_t>{0x0A});
    ASSERT_EQ(server.writes.size(), 1u);
    EXPECT_EQ(server.writes[0].first, 1000u);
    EXPECT_TRUE(Remote("/up/f") == content);
    EXPECT_EQ(seen.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3000}, {3000, 3000}}));
    // Already complete: nothing is sent.
    seen = Recorder{};
    server.writes.clear();
    // The remote now equals the local size, so only the final progress is reported and the
    // operation ends successfully.
    ASSERT_EQ(Start("in.bin", "/up/f"), 0);
    Serve();
    EXPECT_TRUE(server.writes.empty());
    EXPECT_EQ(seen.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{3000, 3000}}));
    EXPECT_EQ(seen.results, Ok());
}

// Offset 4 applies to both sides: local bytes from index 4 ("456789") land at remote offset 4. The
// remote keeps "abcd" before them and "klmnop" after, giving "abcd456789klmnop".
TEST_F(SftpUpload, UploadAtWritesFromTheOffsetWithoutTruncating) {
    WriteLocal(Local("in.bin"), "0123456789");
    server.AddFile("/up/f", "abcdefghijklmnop");
    ASSERT_EQ(t->UploadAt(host, Path(Local("in.bin")), Path("/up/f"), 4, 0), 0);
    Serve();
    EXPECT_EQ(server.openFlags, std::vector<uint32_t>{0x0A});
    EXPECT_EQ(Remote("/up/f"), "abcd456789klmnop");
    EXPECT_EQ(seen.results, Ok());
}

// The start offset is 4 GiB, passed as low and high 32-bit halves, 0 and 1. The WRITE must carry
// the full 64-bit offset, and the ten tail bytes make the total start + 10.
TEST_F(SftpUpload, OffsetsBeyond4GiBStayExact) {
    const uint64_t start = 4ull << 30;
    std::filesystem::path local = Local("big.bin");
    WriteLocal(local, "");
    std::filesystem::resize_file(local, start);
    {
        std::ofstream f(local, std::ios::binary | std::ios::app);
        f << "tail-bytes";
    }
    server.AddFile("/up/big", "");
    ASSERT_EQ(t->UploadAt(host, Path(local), Path("/up/big"), uint32_t(start), uint32_t(start >> 32)), 0);
    Serve(2);  // STAT and OPEN: the first WRITE goes out
    ASSERT_EQ(sink.sent.back().type, 6);
    auto in = sink.sent.back().Reader();
    (void)in.Text();
    EXPECT_EQ(in.Uint64(), start);
    EXPECT_EQ(std::string(in.Text()), "tail-bytes");
    EXPECT_EQ(seen.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, start + 10}}));
    // The first STATUS answers the WRITE, which sends CLOSE; the second answers the CLOSE and
    // finishes the upload.
    Feed(FakeServer::Status(sink.sent.back().id, 0));
    Feed(FakeServer::Status(sink.sent.back().id, 0));
    EXPECT_EQ(seen.progress.back(), std::make_pair(start + 10, start + 10));
    EXPECT_EQ(seen.results, Ok());
}

// The remote size 5 is the start: only " world" is written, at offset 5.
TEST_F(SftpUpload, AppendFileSendsOnlyTheBytesBeyondTheRemoteSize) {
    WriteLocal(Local("in.bin"), "hello world");
    server.AddFile("/up/f", "hello");
    ASSERT_EQ(t->AppendFile(host, Path(Local("in.bin")), Path("/up/f")), 0);
    Serve();
    EXPECT_EQ(server.writes, (std::vector<std::pair<uint64_t, std::string>>{{5, " world"}}));
    EXPECT_EQ(Remote("/up/f"), "hello world");
    EXPECT_EQ(seen.results, Ok());
    // Nothing beyond the remote size: the first read finds nothing.
    seen = Recorder{};
    WriteLocal(Local("short.bin"), "hel");
    // A local file shorter than the remote leaves nothing to read, which fails with 30023 and
    // closes the local file. AppendFile with Resume set is refused at the call with 30043.
    ASSERT_EQ(t->AppendFile(host, Path(Local("short.bin")), Path("/up/f")), 0);
    Serve();
    EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{
                                {30023, "Error occured trying to read local file"}}));
    EXPECT_EQ(c->transfer.localFile, velunor::platform::kInvalidFile);
    c->Resume = true;
    EXPECT_EQ(t->AppendFile(host, Path(Local("in.bin")), Path("/up/f")), 30043);
}

// Only a CR directly before an LF is dropped, even when they fall in different blocks: with buffer
// 4, "abc\r" ends one block and "\n" begins the next, yet one LF results. A lone CR, including one
// at the end of the file, is kept.
TEST_F(SftpUpload, TextModeDropsCrBeforeLfAcrossBlocks) {
    c->TransferMode = 1;
    struct Case {
        std::string local;
        int32_t buffer;
        std::string remote;
    } cases[] = {
        {"a\r\nb", 0, "a\nb"},
        {"abc\r\ndef\r", 4, "abc\ndef\r"},  // a CR ends the first block; a lone CR ends the file
        {"a\rb\r\r\n", 2, "a\rb\r\n"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.local);
        seen = Recorder{};
        ASSERT_EQ(t->put_BufferSize(host, k.buffer), 0);
        WriteLocal(Local("t.txt"), k.local);
        ASSERT_EQ(t->UploadFresh(host, Path(Local("t.txt")), Path("/up/t.txt")), 0);
        Serve();
        EXPECT_EQ(Remote("/up/t.txt"), k.remote);
        EXPECT_EQ(seen.results, Ok());
    }
}

// After the first WRITE is refused with status 3, the upload ends with 30018 and the local file is
// closed.
TEST_F(SftpUpload, WriteErrorClosesTheLocalFile) {
    WriteLocal(Local("in.bin"), Pattern(70000));
    ASSERT_EQ(Start("in.bin", "/up/f"), 0);
    Serve(3);  // STAT, parent STAT, OPEN: the first WRITE goes out
    answered = sink.sent.size();
    Feed(FakeServer::Status(sink.sent.back().id, 3));
    EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{{30018, "Server error: Permission denied"}}));
    EXPECT_EQ(c->transfer.localFile, velunor::platform::kInvalidFile);
}

// Abort takes effect when the WRITE in flight is answered: CLOSE is sent instead of the next
// block. The state stays sending and no result fires until the CLOSE reply gives 30037. Only the
// first 32768-byte block reaches the server.
TEST_F(SftpUpload, AbortEndsWhenTheCloseIsAnswered) {
    WriteLocal(Local("in.bin"), Pattern(70000));
    ASSERT_EQ(Start("in.bin", "/up/f"), 0);
    Serve(3);
    t->Abort(host);
    Serve(1);  // the first WRITE is answered: CLOSE goes out instead of the next block
    EXPECT_EQ(sink.sent.back().type, 4);
    EXPECT_TRUE(seen.results.empty());
    EXPECT_EQ(c->state, velunor::StateSending);
    Serve();
    EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{{30037, "Current method was aborted"}}));
    EXPECT_TRUE(Remote("/up/f") == Pattern(32768));
}
