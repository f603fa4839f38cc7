// Entry and exit records of the call trace.
#include "log/log_function.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "capture.h"
#include "log/log_wrapper.h"
#include "marvane/marvane.h"

using logtest::CaptureSink;
using logtest::TestLibraryFolder;

namespace {

// Gives the address of a test's local in the form the records use, lower-case hex without prefix,
// since it differs from run to run.
std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIx64, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// The traces write through the process-wide instance, so each test binds it and releases it again.
// The sink is a member, so it is in place before SetUp and still there when TearDown terminates.
class LogFunctionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CLogWrapper::Instance().InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")), 0u);
        sink.Clear();
    }
    void TearDown() override { CLogWrapper::Instance().Terminate(); }
    CLogWrapper* log = &CLogWrapper::Instance();
    CaptureSink sink;
};

TEST_F(LogFunctionTest, OutputParametersShowAddressesOnEntryAndValuesAfterSuccess) {
    uint64_t value = 0;
    uint32_t result = 0;
    {
        // The trace keeps the addresses of result and value, not copies. The inner braces end its
        // life, and its destructor then writes the exit record from what they hold at that moment.
        CLogFunction trace(log, 1, PLAT_W("CCommonPort::GetProperty"), &result,
                           {LogArg::Number(5), LogArg::Number(0), LogArg::OutNumber64(&value)});
        value = 0x10;
    }
    const auto records = sink.Records();
    ASSERT_EQ(records.size(), 2u);
    // The third column is the result: empty on entry, because the call has none yet, and filled on
    // exit.
    EXPECT_EQ(records[0], "->,1,,CCommonPort::GetProperty,5,0," + Hex(&value));
    EXPECT_EQ(records[1], "<-,1,0,CCommonPort::GetProperty,5,0,10");
}

TEST_F(LogFunctionTest, AFailedCallShowsTheAddressesAgain) {
    uint64_t value = 0;
    uint32_t result = 0;
    {
        CLogFunction trace(log, 1, PLAT_W("CCommonPort::GetProperty"), &result,
                           {LogArg::Number(5), LogArg::Number(0), LogArg::OutNumber64(&value)});
        // Once the result is a failure, the output may never have been set, so the exit record
        // falls back to its address.
        result = MV_E_FAILED;
    }
    EXPECT_EQ(sink.Records().at(1), "<-,1,80000001,CCommonPort::GetProperty,5,0," + Hex(&value));
}

TEST_F(LogFunctionTest, OutputTextIsQuotedAfterSuccessAndANullOutputPrintsNull) {
    const plat::wchar* text = PLAT_W("abc");
    uint32_t result = 0;
    { CLogFunction trace(log, 2, PLAT_W("F"), &result, {LogArg::OutText(&text), LogArg::OutNumber(nullptr)}); }
    const auto records = sink.Records();
    ASSERT_EQ(records.size(), 2u);
    // The entry shows the address of the variable text, not of the characters; the exit follows it
    // to abc and quotes it.
    EXPECT_EQ(records[0], "->,2,,F," + Hex(&text) + ",NULL");
    EXPECT_EQ(records[1], "<-,2,0,F,\"\"\"abc\"\"\",NULL");
}

TEST_F(LogFunctionTest, ModuleLevelCallWithoutArguments) {
    // The module-level id leaves its column empty, and with no arguments the record ends at the
    // name without a comma.
    uint32_t result = 0;
    { CLogFunction trace(log, kModuleLogId, PLAT_W("Terminate"), &result); }
    const auto records = sink.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "->,,,Terminate");
    EXPECT_EQ(records[1], "<-,,0,Terminate");
}

TEST_F(LogFunctionTest, ArgumentsEndAtTheFirstCodeOutsideTheTable) {
    uint32_t result = 0;
    const void* receiver = reinterpret_cast<const void*>(uintptr_t{0x2f0a8});
    {
        // A null pointer prints NULL and the list goes on; the end code stops it, so the number 1
        // appears in neither record.
        CLogFunction trace(log, kModuleLogId, PLAT_W("CreateControl"), &result,
                           {LogArg::Pointer(receiver), LogArg::Pointer(nullptr), LogArg(kLogArgEnd, 0),
                            LogArg::Number(1)});
    }
    const auto records = sink.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "->,,,CreateControl,2f0a8,NULL");
    EXPECT_EQ(records[1], "<-,,0,CreateControl,2f0a8,NULL");
}

TEST_F(LogFunctionTest, AnEarlyExitRecordIsNotRepeatedAtDestruction) {
    uint32_t result = 0;
    {
        CLogFunction trace(log, kModuleLogId, PLAT_W("Terminate"), &result);
        // Writes the exit record with the result as it is now, 0. The failure stored afterwards
        // must not show up, nor may the destructor add a third record.
        trace.FinishEarly();
        EXPECT_FALSE(trace.Active());
        result = MV_E_FAILED;
    }
    const auto records = sink.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], "<-,,0,Terminate");
}

TEST_F(LogFunctionTest, ObjectsNeverStartedWriteNothing) {
    uint32_t result = 0;
    {
        // A trace without a result, name or log stays inactive, and its destructor must also write
        // nothing, so the records are checked after the scope closes.
        CLogFunction idle;
        CLogFunction noResult;
        noResult.Start(log, 1, PLAT_W("F"), nullptr);
        EXPECT_FALSE(noResult.Active());
        CLogFunction noName;
        noName.Start(log, 1, nullptr, &result);
        CLogFunction noLog;
        noLog.Start(nullptr, 1, PLAT_W("F"), &result);
    }
    EXPECT_TRUE(sink.Records().empty());

    {
        CLogFunction started;
        started.Start(log, 3, PLAT_W("CEthernetPort::Open"), &result, {LogArg::Pointer(nullptr)});
        EXPECT_TRUE(started.Active());
    }
    const auto records = sink.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "->,3,,CEthernetPort::Open,NULL");
    EXPECT_EQ(records[1], "<-,3,0,CEthernetPort::Open,NULL");
}

}  // namespace
