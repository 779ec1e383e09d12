// Requests, the dispatcher's central handling and the one-request operations.
#include <cmath>

#include "client/ErrorTable.h"
#include "sftp/SftpTime.h"
#include "support/HostClient.h"
#include "unit/sftp/SftpFixture.h"

using namespace sftptest;

namespace {

// Fixture for the non-parameterised tests of this file; it adds nothing to SftpTest.
class SftpCommand : public SftpTest {};

// One row of the command table: the call that starts the operation, the request type it must send,
// and the exact bytes expected after the request id.
struct CommandCase {
    const char* name;
    // Each start function receives the path as a VARIANT and returns the call's own result code,
    // which is 0 when the request went out.
    int32_t (*start)(SftpTest&, CSftpClient*, const CSftpClientVtbl*, VARIANT);
    uint8_t type;
    Bytes fields;
};

int32_t DoMkdir(SftpTest&, CSftpClient* h, const CSftpClientVtbl* t, VARIANT p) { return t->MakeDirectory(h, p); }
int32_t DoRmdir(SftpTest&, CSftpClient* h, const CSftpClientVtbl* t, VARIANT p) { return t->RemoveDirectory(h, p); }
int32_t DoRemove(SftpTest&, CSftpClient* h, const CSftpClientVtbl* t, VARIANT p) { return t->DeleteFile(h, p); }
// Built once and reused by every Rename case, so each call passes the same BSTR as the new name.
BSTR NewName() {
    static BSTR b = velunor::platform::AllocBstrFromUtf8("/new name");
    return b;
}
int32_t DoRename(SftpTest&, CSftpClient* h, const CSftpClientVtbl* t, VARIANT p) { return t->Rename(h, NewName(), p); }

// Request types 14, 15, 13 and 18 are checked against the first sent packet. MakeDirectory alone
// appends a zero attribute-flags word after the path, and Rename carries both names in order: old
// path, then new.
const CommandCase kCommands[] = {
    {"MakeDirectory", DoMkdir, 14, Wire().S("/p/d").U32(0).b},
    {"RemoveDirectory", DoRmdir, 15, Wire().S("/p/d").b},
    {"DeleteFile", DoRemove, 13, Wire().S("/p/d").b},
    {"Rename", DoRename, 18, Wire().S("/p/d").S("/new name").b},
};

class SftpCommandTable : public SftpTest, public testing::WithParamInterface<CommandCase> {};

}  // namespace

// The id is read before the call because starting the operation is what stamps it into the
// request.
TEST_P(SftpCommandTable, SendsItsRequestAndEndsOnOk) {
    const CommandCase& k = GetParam();
    uint32_t id = c->requestId;
    ASSERT_EQ(k.start(*this, host, t, Path("/p/d")), 0);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0].type, k.type);
    EXPECT_EQ(sink.sent[0].id, id);
    EXPECT_EQ(sink.sent[0].fields, k.fields);
    // While the reply is awaited the client reports the executing state and keeps operationPending
    // set; a blocking wait relies on that flag.
    EXPECT_EQ(c->state, velunor::StateExecuting);
    EXPECT_TRUE(c->operationPending);
    Feed(FakeServer::Status(id, 0));
    EXPECT_EQ(seen.results, Ok());
    // The recorder sees two state changes: 6 when the request goes out, then 3 once the STATUS
    // ends the operation.
    EXPECT_EQ(seen.states, (std::vector<int32_t>{6, 3}));
    EXPECT_FALSE(c->operationPending);
    // A STATUS does not advance the id: the next request carries the same one.
    EXPECT_EQ(c->requestId, id);
}

// STATUS code 2 becomes result 30018, and its text is also kept on the client as ServerStatusCode
// and ServerStatusText.
TEST_P(SftpCommandTable, ErrorStatusIsReportedWithItsText) {
    const CommandCase& k = GetParam();
    ASSERT_EQ(k.start(*this, host, t, Path("/p/d")), 0);
    Feed(FakeServer::Status(sink.sent[0].id, 2));
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0], std::make_pair(30018, std::string("Server error: No such file or folder")));
    EXPECT_EQ(c->ServerStatusCode, 2);
    EXPECT_EQ(c->ServerStatusText.ToUtf8(), "No such file or folder");
    EXPECT_EQ(c->state, velunor::StateIdle);
}

// Type 101 with an id followed by a single byte where a 4-byte status code belongs. The client
// must refuse it as 30017 and return to idle, not read past the end.
TEST_P(SftpCommandTable, ShortStatusIsAnInvalidResponse) {
    const CommandCase& k = GetParam();
    ASSERT_EQ(k.start(*this, host, t, Path("/p/d")), 0);
    Feed(Wire().U8(101).U32(sink.sent[0].id).U8(0));
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].first, 30017);
    EXPECT_EQ(c->state, velunor::StateIdle);
}

INSTANTIATE_TEST_SUITE_P(Commands, SftpCommandTable, testing::ValuesIn(kCommands),
                         [](const testing::TestParamInfo<CommandCase>& i) { return std::string(i.param.name); });

// Each round sends with c->requestId because a STATUS does not advance the id. Code 99 is outside
// the table and must map to "<unknown>" rather than fail.
TEST_F(SftpCommand, StatusTextsCoverTheTableAndUnknownCodes) {
    const std::pair<uint32_t, const char*> kTexts[] = {
        {1, "End of file"},          {3, "Permission denied"},  {4, "General failure"},
        {5, "Bad message"},          {6, "No connection"},      {7, "Connection lost"},
        {8, "Operation unsupported"}, {99, "<unknown>"},
    };
    for (auto& [code, text] : kTexts) {
        seen.results.clear();
        ASSERT_EQ(t->MakeDirectory(host, Path("/x")), 0);
        Feed(FakeServer::Status(c->requestId, code));
        ASSERT_EQ(seen.results.size(), 1u) << code;
        EXPECT_EQ(seen.results[0].second, std::string("Server error: ") + text);
    }
}

TEST_F(SftpCommand, AFailureAfterAServerErrorShowsNoStaleStatus) {
    // Reads both status properties the way a caller would. A null BSTR is replaced by an empty
    // string, and SysStringLen of null is 0.
    auto status = [&] {
        int16_t code = -1;
        BSTR text = nullptr;
        t->get_ServerStatusCode(host, &code);
        t->get_ServerStatusText(host, &text);
        std::string narrow = velunor::platform::Utf16ToUtf8(std::u16string_view(text ? text : u"", SysStringLen(text)));
        SysFreeString(text);
        return std::make_pair(int(code), narrow);
    };
    const std::pair<int, std::string> none{0, ""};
    ASSERT_EQ(t->MakeDirectory(host, Path("/x")), 0);
    Feed(FakeServer::Status(sink.sent.back().id, 2));
    EXPECT_EQ(status(), std::make_pair(2, std::string("No such file or folder")));

    // A failure of the next operation's own is not the server's doing.
    ASSERT_EQ(t->ResolvePath(host, Path("x")), 0);
    EXPECT_EQ(status(), none);
    Feed(Wire().U8(105).U32(sink.sent.back().id).U32(0));
    EXPECT_EQ(seen.results.back().first, 30017);
    EXPECT_EQ(status(), none);

    // Nor is a local path refused before anything is sent.
    ASSERT_EQ(t->MakeDirectory(host, Path("/x")), 0);
    Feed(FakeServer::Status(sink.sent.back().id, 3));
    EXPECT_EQ(status().first, 3);
    // The local target's directory does not exist, so Download returns 30009 before sending
    // anything, and this too clears the previous status 3.
    EXPECT_EQ(t->Download(host, Path(Local("nodir/out.bin")), Path("/x")), 30009);
    EXPECT_EQ(status(), none);
}

// States 0 and 1, or any state with no SFTP sink, give 30006; busy states 4 and 6 give 30007.
// Every public operation must refuse the same way and leave the state untouched.
TEST_F(SftpCommand, RefusedWhenDisconnectedOrBusy) {
    struct Case {
        int32_t state;
        bool sink;
        int32_t code;
    } cases[] = {{0, true, 30006}, {1, true, 30006}, {3, false, 30006}, {4, true, 30007}, {6, true, 30007}};
    for (auto& k : cases) {
        c->state = k.state;
        c->sftpSink = k.sink ? &sink : nullptr;
        EXPECT_EQ(t->MakeDirectory(host, Path("/x")), k.code);
        EXPECT_EQ(t->ListNames(host, Path("/x")), k.code);
        EXPECT_EQ(t->Download(host, Path(Local("a")), Path("/x")), k.code);
        EXPECT_EQ(t->Upload(host, Path(Local("a")), Path("/x")), k.code);
        EXPECT_EQ(t->UploadData(host, nullptr, 0, Path("/x")), k.code);
        EXPECT_EQ(t->DownloadData(host, Path("/x")), k.code);
        EXPECT_EQ(t->CloseRemoteHandle(host), k.code);
        EXPECT_EQ(c->state, k.state);
    }
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_TRUE(seen.results.empty());
}

// After the operation ends, repeated or late STATUS packets with the old id must be dropped
// without firing results or state changes.
TEST_F(SftpCommand, StrayRepliesWhileIdleFireNothing) {
    ASSERT_EQ(t->MakeDirectory(host, Path("/x")), 0);
    Feed(FakeServer::Status(sink.sent[0].id, 0));
    seen = Recorder{};
    Feed(FakeServer::Status(sink.sent[0].id, 0));
    Feed(FakeServer::Status(sink.sent[0].id, 4));
    EXPECT_TRUE(seen.results.empty());
    EXPECT_TRUE(seen.states.empty());
}

// An Abort requested while idle is cleared when the next operation starts, so it cannot end that
// operation early.
TEST_F(SftpCommand, StaleAbortDoesNotEndTheNextOperation) {
    t->Abort(host);
    ASSERT_EQ(t->MakeDirectory(host, Path("/x")), 0);
    EXPECT_FALSE(c->abortRequested);
    Feed(FakeServer::Status(sink.sent[0].id, 0));
    EXPECT_EQ(seen.results, Ok());
}

// Serve lets the fake server answer; it resolves "." against its home, and the result text and the
// texts callback both carry the server's name.
TEST_F(SftpCommand, ResolvePathGivesTheServersName) {
    ASSERT_EQ(t->ResolvePath(host, Path(".")), 0);
    EXPECT_EQ(sink.sent[0].type, 16);
    EXPECT_EQ(sink.sent[0].fields, Wire().S(".").b);
    Serve();
    EXPECT_EQ(ResultText(), "/home/u/.");
    EXPECT_EQ(seen.texts, std::vector<std::string>{"/home/u/."});
    EXPECT_EQ(seen.results, Ok());
}

// First an ATTRS (105) where a NAME is due. Then a NAME that claims one entry whose filename
// length is 50 but holds only one byte.
TEST_F(SftpCommand, ResolvePathInvalidReplyIsOneFailure) {
    ASSERT_EQ(t->ResolvePath(host, Path("x")), 0);
    Feed(Wire().U8(105).U32(sink.sent[0].id).U32(0));
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0], std::make_pair(30017, std::string("Server returned invalid response to FXP_REALPATH")));
    EXPECT_TRUE(seen.texts.empty());
    seen.results.clear();
    // A NAME whose first entry is cut short is refused too.
    ASSERT_EQ(t->ResolvePath(host, Path("x")), 0);
    // sent[1] is the second ResolvePath request, since the first one sent nothing more.
    Feed(Wire().U8(104).U32(sink.sent[1].id).U32(1).U32(50).U8('a'));
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].first, 30017);
}

// The reply carries id - 1. It fails with 30025, yet unlike a STATUS the request id still moves on
// to id + 1.
TEST_F(SftpCommand, ResponseIdMismatchEndsWith30025AndAdvances) {
    ASSERT_EQ(t->ResolvePath(host, Path("x")), 0);
    uint32_t id = sink.sent[0].id;
    Feed(Wire().U8(104).U32(id - 1).U32(1).S("/x").S("").U32(0));
    EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{
                                {30025, "Server replied with invalid response ID"}}));
    EXPECT_EQ(c->requestId, id + 1);
    EXPECT_EQ(c->state, velunor::StateIdle);
}

// Flags 0xF ask for size, uid/gid, permissions and both times. Size 0x100000005 splits into
// sizeLow 5 and sizeHigh 1, and prints as 4294967301.
TEST_F(SftpCommand, GetAttributesSendsStatOrLstatAndDescribesTheFile) {
    ASSERT_EQ(t->GetAttributes(host, Path("/f"), 0), 0);
    EXPECT_EQ(sink.sent[0].type, 7);
    EXPECT_TRUE(c->operationPending);  // a blocking wait must not return before the reply
    uint32_t id = sink.sent[0].id;
    Feed(Wire().U8(105).U32(id).U32(0xF).U64(0x100000005ull).U32(1000).U32(100).U32(0100644).U32(0x5F5E1000).U32(
        0x12345678));
    // Permissions 0100644 print in hex as 81A4. The first time field, 0x5F5E1000, is shown as
    // CreationDate and the second as ModifyDate.
    EXPECT_EQ(ResultText(),
              "Size 4294967301\r\nUid 1000\r\nGid 100\r\nPermissions 81A4\r\nCreationDate 5F5E1000\r\nModifyDate "
              "12345678\r\n");
    ASSERT_EQ(seen.fileInfo.size(), 1u);
    EXPECT_EQ(seen.fileInfo[0].sizeLow, 5u);
    EXPECT_EQ(seen.fileInfo[0].sizeHigh, 1u);
    EXPECT_EQ(seen.fileInfo[0].permissions, 0100644u);
    EXPECT_EQ(seen.results, Ok());

    // A true second argument switches the request type from 7 to 17. An OK STATUS in place of
    // attributes is an invalid reply.
    ASSERT_EQ(t->GetAttributes(host, Path("/f"), VARIANT_TRUE), 0);
    EXPECT_EQ(sink.sent[1].type, 17);
    Feed(FakeServer::Status(sink.sent[1].id, 0));
    EXPECT_EQ(seen.results.back(), std::make_pair(30017, std::string("Server returned invalid response to FXP_LSTAT")));
    // Attributes cut short are refused, not half taken.
    ASSERT_EQ(t->GetAttributes(host, Path("/f"), 0), 0);
    // Flag 0x1 promises an 8-byte size, but only 4 bytes follow.
    Feed(Wire().U8(105).U32(sink.sent[2].id).U32(0x1).U32(7));
    EXPECT_EQ(seen.results.back().first, 30017);
}

namespace {

// One hour east of UTC, no daylight time.
class SftpEastZone : public SftpTest {
protected:
    // In POSIX TZ form a negative offset lies east of UTC, so local time is UTC plus one hour.
    const char* Zone() const override { return "EAST-1"; }
};

// One hour expressed in days, in the form the date conversion is expected to produce it; the
// local-time cases add it to whole-day dates.
constexpr double kHour = 0.04166666666424135;

}  // namespace

// Flag 0x8 carries access time 86400 and modify time 0. Day 25569 is the 1970 epoch, so access is
// 25570 and modify is 25569. With UtcTimes off, both move one hour later.
TEST_F(SftpEastZone, AttributeDatesShowLocalTimeUnlessUtc) {
    for (int32_t utc : {0, 1}) {
        c->UtcTimes = utc;
        seen.fileInfo.clear();
        ASSERT_EQ(t->GetAttributes(host, Path("/f"), 1), 0);
        Feed(Wire().U8(105).U32(sink.sent.back().id).U32(0x8).U32(86400).U32(0));
        ASSERT_EQ(seen.fileInfo.size(), 1u);
        EXPECT_DOUBLE_EQ(seen.fileInfo[0].modifyTime, 25569.0 + (utc ? 0 : kHour));
        EXPECT_DOUBLE_EQ(seen.fileInfo[0].accessTime, 25570.0 + (utc ? 0 : kHour));
    }
}

namespace {

using velunor::test::DateArg;
using velunor::test::IntArg;

}  // namespace

// Each missing VARIANT leaves its field out. Only the flag bits of the arguments given are set:
// 0x1 size, 0x2 uid and gid together, 0x4 permissions, 0x8 both times.
TEST_F(SftpEastZone, SetAttributesBuildsFlagsFromTheArgumentsGiven) {
    VARIANT m = Missing();
    struct Case {
        const char* name;
        VARIANT sizeLow, sizeHigh, uid, gid, perm, atime, mtime;
        Bytes fields;  // after the path
    } cases[] = {
        {"permissions", m, m, m, m, IntArg(0644), m, m, Wire().U32(0x4).U32(0644).b},
        {"negative size", IntArg(-2), m, m, m, m, m, m, Wire().U32(0x1).U64(uint64_t(-2)).b},
        {"size halves", IntArg(-1), IntArg(2), m, m, m, m, m, Wire().U32(0x1).U64(0x2FFFFFFFFull).b},
        {"uid only", m, m, IntArg(7), m, m, m, m, Wire().U32(0x2).U32(7).U32(0).b},
        {"text uid", m, m, Path("12"), Path("x"), m, m, m, Wire().U32(0x2).U32(12).U32(0).b},
        // 1970-01-02 01:00 local is one day after the epoch in UTC.
        {"modify time", m, m, m, m, m, m, DateArg(25570.0 + 1.0 / 24), Wire().U32(0x8).U32(0).U32(86400).b},
        // Before 1970 a date cannot be represented: it counts as absent.
        {"date before 1970", m, m, m, m, m, DateArg(100.0), m, Bytes{}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        sink.sent.clear();
        seen.results.clear();
        int32_t r = t->SetAttributes(host, Path("/f"), k.sizeLow, k.sizeHigh, k.uid, k.gid, k.perm, k.atime, k.mtime);
        EXPECT_EQ(r, 0);
        // An empty expected-field list marks the case where nothing is sent: the call reports
        // success at once through the results callback.
        if (k.fields.empty()) {
            EXPECT_TRUE(sink.sent.empty());
            EXPECT_EQ(seen.results, Ok());
            continue;
        }
        ASSERT_EQ(sink.sent.size(), 1u);
        EXPECT_EQ(sink.sent[0].type, 9);
        EXPECT_EQ(sink.sent[0].fields, Wire().S("/f").Raw(k.fields).b);
        Feed(FakeServer::Status(sink.sent[0].id, 0));
        EXPECT_EQ(seen.results, Ok());
    }
}

// The short form takes no high size word: a size of 5 goes out as flag 0x1 and a 64-bit 5. An
// ATTRS reply where a STATUS is due gives 30031.
TEST_F(SftpCommand, SetAttributesShortFormAndInvalidReply) {
    VARIANT m = Missing();
    ASSERT_EQ(t->SetAttributesShort(host, Path("/f"), IntArg(5), m, m, m, m, m), 0);
    EXPECT_EQ(sink.sent[0].fields, Wire().S("/f").U32(0x1).U64(5).b);
    Feed(Wire().U8(105).U32(sink.sent[0].id).U32(0));
    EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{
                                {30031, "Failed to set attributes. Invalid response from the server"}}));
}

// The handle is checked against 256 bytes. At 256 the download goes on and a type 5 request
// follows. The test then forces the client back to idle so the next round may start; at 257 the
// open fails with 30017.
TEST_F(SftpCommand, OpenHandleLongerThan256IsRefused) {
    server.AddFile("/f", "abc");
    for (size_t length : {256u, 257u}) {
        seen.results.clear();
        ASSERT_EQ(t->Download(host, Path(Local("out")), Path("/f")), 0);
        Serve(1);  // STAT
        Feed(Wire().U8(102).U32(sink.sent.back().id).S(std::string(length, 'h')));
        if (length == 256) {
            EXPECT_TRUE(seen.results.empty());
            EXPECT_EQ(sink.sent.back().type, 5);
            EXPECT_EQ(c->transfer.handleLength, 256u);
            c->state = velunor::StateIdle;
            c->operationPending = false;
        } else {
            EXPECT_EQ(seen.results, (std::vector<std::pair<int32_t, std::string>>{
                                        {30017, "Server returned invalid response to FXP_OPEN"}}));
        }
        answered = sink.sent.size();
    }
}

// After the STAT, an OK STATUS arrives where the OPEN should return a handle. The operation must
// end with 30017 and clear operationPending, or a blocking wait would never return.
TEST_F(SftpCommand, OkStatusWhereAHandleWasDueDoesNotHang) {
    server.AddFile("/f", "abc");
    ASSERT_EQ(t->Download(host, Path(Local("out")), Path("/f")), 0);
    Serve(1);
    Feed(FakeServer::Status(sink.sent.back().id, 0));
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].first, 30017);
    EXPECT_FALSE(c->operationPending);
}

// The handle is planted directly. CLOSE sends it as a length-prefixed string, and the OK reply
// resets handleLength to 0.
TEST_F(SftpCommand, CloseRemoteHandleClosesTheHeldHandle) {
    std::memcpy(c->transfer.handle, "hh", 2);
    c->transfer.handleLength = 2;
    ASSERT_EQ(t->CloseRemoteHandle(host), 0);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0].type, 4);
    EXPECT_EQ(sink.sent[0].fields, Wire().S("hh").b);
    Feed(FakeServer::Status(sink.sent[0].id, 0));
    EXPECT_EQ(seen.results, Ok());
    EXPECT_EQ(c->transfer.handleLength, 0u);
}

// Months are zero-based, and the rule dates are compared by month and day. In the north, daylight
// begins the day after 26 March and ends on 29 October. In the south the period wraps the year
// end: after 1 October, or before 2 April.
TEST(SftpDaylightRule, NorthernAndSouthernZones) {
    velunor::platform::TimeZoneInformation north{};
    north.DaylightBias = -60;
    north.DaylightDate.wMonth = 3;
    north.DaylightDate.wDay = 26;
    north.StandardDate.wMonth = 10;
    north.StandardDate.wDay = 29;
    velunor::platform::TimeZoneInformation south = north;
    south.DaylightDate.wMonth = 10;
    south.DaylightDate.wDay = 1;
    south.StandardDate.wMonth = 4;
    south.StandardDate.wDay = 2;
    struct Case {
        int month0, day;
        bool north, south;
    } cases[] = {
        {0, 15, false, true},  {2, 26, false, true},  {2, 27, true, true}, {6, 1, true, false},
        {9, 28, true, true},   {9, 29, false, true},  {3, 1, true, true},   {3, 2, true, false},
        {11, 31, false, true}, {4, 10, true, false},
    };
    for (auto& k : cases) {
        EXPECT_EQ(velunor::DaylightInEffect(north, k.month0, k.day), k.north) << k.month0 << "/" << k.day;
        EXPECT_EQ(velunor::DaylightInEffect(south, k.month0, k.day), k.south) << k.month0 << "/" << k.day;
    }
    // A zone with no change months never reports daylight time.
    velunor::platform::TimeZoneInformation none{};
    EXPECT_FALSE(velunor::DaylightInEffect(none, 6, 1));
}
