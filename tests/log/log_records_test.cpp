// Record texts of every kind, as the logging library receives them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "log/log_wrapper.h"
#include "support/case_names.h"

using logtest::CaptureSink;
using logtest::TestLibraryFolder;

namespace {

// Each byte equals its index, so a wrong start or length shows in the comparison. Table rows may
// attach at most these 12 bytes.
const uint8_t kBytes[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Binds the module's binding to the capture library for one test.
class LogRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CLogWrapper::Instance().InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")), 0u);
        // Drops the initialize event that binding has just caused; without this the check for
        // exactly one event would fail.
        sink.Clear();
    }
    void TearDown() override { CLogWrapper::Instance().Terminate(); }
    // Built before SetUp and destroyed after TearDown, so the handler stays registered for the
    // whole time the library is bound.
    CaptureSink sink;
};

struct RecordCase {
    const char* name;
    // Runs inside the test body, after SetUp has bound the instance that the static log calls
    // write to.
    std::function<void()> write;
    int kind;  // kKvetLog or kKvetLogData
    const char* record;
    uint32_t length;  // bytes attached (LogData only)
};

class RecordTextTest : public LogRecordTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTextTest, ReachesTheLibraryExactly) {
    const RecordCase& c = GetParam();
    c.write();
    const auto events = sink.Events();
    // Counts events of every kind, so a call that wrote two records, or rebound the library, fails
    // here.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.kind);
    EXPECT_EQ(events[0].component, "PORT");
    EXPECT_EQ(events[0].record, c.record);
    // For plain records the length is not compared, so the 0 in those rows is just a filler.
    if (c.kind == kKvetLogData) {
        EXPECT_EQ(events[0].length, c.length);
        EXPECT_EQ(events[0].bytes, std::vector<uint8_t>(kBytes, kBytes + c.length));
    }
}

// As an id this leaves the column empty, the mark of a record at module level.
const uint64_t kAll = ~0ull;

// Numbers print in hex: a write of 10 out of 12 gives a,c and attaches 10 bytes, so the first
// count sets the length. The pointer alone picks the kind: non-null bytes with count 0 still go
// out as LogData, null bytes as a plain record. A null name prints NULL, an empty one leaves its
// column empty. Without a format, Error ends right after the name, while Power keeps a trailing
// comma.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordTextTest,
    ::testing::Values(
        RecordCase{"ThreadStart", [] { CLogWrapper::ThreadLog(1, PLAT_W("CEthernetTCP::ReceiveThread"), 0); }, kKvetLog,
                   "Thread,1,,CEthernetTCP::ReceiveThread,Start", 0},
        RecordCase{"ThreadEndModuleLevel", [] { CLogWrapper::ThreadLog(kAll, PLAT_W("Name"), 1); }, kKvetLog,
                   "Thread,,,Name,End", 0},
        RecordCase{"ThreadNullName", [] { CLogWrapper::ThreadLog(1, nullptr, 0); }, kKvetLog, "Thread,1,,NULL,Start",
                   0},
        RecordCase{"ThreadEmptyName", [] { CLogWrapper::ThreadLog(1, PLAT_W(""), 0); }, kKvetLog, "Thread,1,,,Start",
                   0},
        RecordCase{"WriteWithBytes", [] { CLogWrapper::WriteLog(1, 10, 12, kBytes); }, kKvetLogData, "Write,1,,a,c",
                   10},
        RecordCase{"WriteNothingWithBytes", [] { CLogWrapper::WriteLog(1, 0, 12, kBytes); }, kKvetLogData,
                   "Write,1,,0,c", 0},
        RecordCase{"WriteWithoutBytes", [] { CLogWrapper::WriteLog(1, 10, 12, nullptr); }, kKvetLog, "Write,1,,a,c", 0},
        RecordCase{"Read", [] { CLogWrapper::ReadLog(0x1234567890ull, 4, kBytes); }, kKvetLogData, "Read,1234567890,,4",
                   4},
        RecordCase{"ReadV", [] { CLogWrapper::ReadVeskLog(1, 12, kBytes); }, kKvetLogData, "ReadV,1,,c", 12},
        RecordCase{"ReadWithoutBytes", [] { CLogWrapper::ReadLog(1, 4, nullptr); }, kKvetLog, "Read,1,,4", 0},
        RecordCase{"ErrorTimeout",
                   [] { CLogWrapper::ErrorLog(1, PLAT_W("CEthernetSNMP::SendReceive"), PLAT_W("Timeout")); }, kKvetLog,
                   "Error,1,,CEthernetSNMP::SendReceive,Timeout", 0},
        RecordCase{"ErrorWithoutFormat", [] { CLogWrapper::ErrorLog(1, PLAT_W("Name"), nullptr); }, kKvetLog,
                   "Error,1,,Name", 0},
        RecordCase{"ErrorNullFunction", [] { CLogWrapper::ErrorLog(1, nullptr, PLAT_W("x")); }, kKvetLog,
                   "Error,1,,NULL,x", 0},
        RecordCase{
            "InfoWithArguments",
            [] { CLogWrapper::InfoLog(1, PLAT_W("F"), PLAT_W("Bad Format:%08x %08x %c"), 0x1fu, 2, plat::wchar('Q')); },
            kKvetLog, "Info,1,,F,Bad Format:0000001f 00000002 Q", 0},
        RecordCase{"InfoMessageWithComma", [] { CLogWrapper::InfoLog(1, PLAT_W("F"), PLAT_W("a,%s"), PLAT_W("b")); },
                   kKvetLog, "Info,1,,F,\"a,b\"", 0},
        RecordCase{"InfoMessageWithLineFeed", [] { CLogWrapper::InfoLog(1, PLAT_W("F"), PLAT_W("a\nb")); }, kKvetLog,
                   "Info,1,,F,\"a\nb\"", 0},
        RecordCase{"Power", [] { CLogWrapper::PowerLog(1, PLAT_W("Busy %x"), 2); }, kKvetLog, "Power,1,,Busy 2", 0},
        RecordCase{"PowerWithoutFormat", [] { CLogWrapper::PowerLog(1, nullptr); }, kKvetLog, "Power,1,", 0},
        RecordCase{"ApiSetsockopt",
                   [] {
                       // The columns follow the order of the parameters, with the argument list
                       // last: the socket 0x1a4, then ffff and 1001. An empty list, or one that
                       // starts with the end code, ends the record at the calling function.
                       CLogWrapper::APILog(1, PLAT_W("setsockopt"), 0, 0x2747, PLAT_W("CEthernetSNMP::Open"),
                                           {LogArg::Socket(0x1a4), LogArg::Number(0xFFFFu), LogArg::Number(0x1001)});
                   },
                   kKvetLog, "API,1,,setsockopt,0,2747,CEthernetSNMP::Open,1a4,ffff,1001", 0},
        RecordCase{"ApiWithoutArguments",
                   [] { CLogWrapper::APILog(1, PLAT_W("connect"), 0x80000001u, 0x274d, PLAT_W("C::F")); }, kKvetLog,
                   "API,1,,connect,80000001,274d,C::F", 0},
        RecordCase{"ApiOnlyEndCode",
                   [] { CLogWrapper::APILog(1, PLAT_W("connect"), 0, 0, PLAT_W("C::F"), {LogArg(kLogArgEnd, 0)}); },
                   kKvetLog, "API,1,,connect,0,0,C::F", 0},
        RecordCase{"ApiUnknownCodeEndsTheList",
                   [] {
                       // Code 7 is not in the table, so it and the number 3 after it are left out
                       // and the record ends at 1.
                       CLogWrapper::APILog(kAll, PLAT_W("bind"), 0, 1, PLAT_W("C::F"),
                                           {LogArg::Number(1), LogArg(7, 2), LogArg::Number(3)});
                   },
                   kKvetLog, "API,,,bind,0,1,C::F,1", 0},
        RecordCase{"ApiNullNames", [] { CLogWrapper::APILog(1, nullptr, 0, 0, nullptr); }, kKvetLog,
                   "API,1,,NULL,0,0,NULL", 0}),
    testsupport::NameFromName());

TEST(LogRecordUnboundTest, EveryOperationReturnsWithoutEffect) {
    CaptureSink sink;
    // The fixtures release the shared instance in TearDown, so this finds nothing loaded and must
    // itself report no event. A real release here would leave terminate and unload events and fail
    // the final check.
    CLogWrapper::Instance().Terminate();
    CLogWrapper::ThreadLog(1, PLAT_W("T"), 0);
    CLogWrapper::WriteLog(1, 1, 1, kBytes);
    CLogWrapper::ReadLog(1, 1, kBytes);
    CLogWrapper::ReadVeskLog(1, 1, kBytes);
    // The formatted, null-format and argument-list variants are all called, since each must cope
    // with a missing library.
    CLogWrapper::ErrorLog(1, PLAT_W("F"), PLAT_W("x %d"), 1);
    CLogWrapper::InfoLog(1, PLAT_W("F"), nullptr);
    CLogWrapper::PowerLog(1, PLAT_W("x"));
    CLogWrapper::APILog(1, PLAT_W("a"), 0, 0, PLAT_W("c"), {LogArg::Number(1)});
    EXPECT_TRUE(sink.Events().empty());
}

}  // namespace
