// The module's binding with the real logging library: found next to the
// program's own file, records written as lines of the configured file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log_function.h"
#include "log/log_wrapper.h"
#include "platform/library.h"
#include "system.h"

namespace fs = std::filesystem;

namespace {

// Drives CLogWrapper against the real logging library and checks what lands in the log file. The
// fixture puts the file's path into TESSVANE_LOG before a test calls Initialize; records then go
// through the wrapper's static calls and a CLogFunction, and the file is read back as text after
// Terminate. A second test names a path that cannot be opened and expects the wrapper to stay
// unloaded.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TessvaneBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("tessvane-binding-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(folder);
        logFile = (folder / "module.log").u8string();
        tessvane::sys::SetEnv("TESSVANE_LOG", logFile.c_str());
    }
    void TearDown() override {
        // Comes before the folder is removed, and covers a test that stopped at a failed ASSERT
        // while still bound.
        CLogWrapper::Instance().Terminate();
        tessvane::sys::SetEnv("TESSVANE_LOG", nullptr);
        tessvane::sys::SetEnv("TESSVANE_LOG_DATA", nullptr);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
    std::string logFile;
};

TEST_F(TessvaneBindingTest, RecordsReachTheLogFileAsLines) {
    // This program's own file sits in the output folder, next to the library.
    ASSERT_EQ(CLogWrapper::Instance().Initialize(plat::ModuleSelf(), PLAT_W("PORT")), 0u);
    CLogWrapper::ThreadLog(1, PLAT_W("CEthernetTCP::ReceiveThread"), 0);
    const uint8_t bytes[] = {1, 2, 3};
    CLogWrapper::WriteLog(1, 3, 3, bytes);
    CLogWrapper::InfoLog(1, PLAT_W("F"), PLAT_W("a\nb"));
    {
        uint32_t result = 0;
        // The inner scope ends trace before Terminate, so that its <- record still reaches the
        // file.
        CLogFunction trace(&CLogWrapper::Instance(), kModuleLogId, PLAT_W("Terminate"), &result);
    }
    CLogWrapper::Instance().Terminate();

    const std::string text = ReadFile(logFile);
    EXPECT_NE(text.find(" PORT Thread,1,,CEthernetTCP::ReceiveThread,Start\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" PORT Write,1,,3,3 [3 bytes]\n"), std::string::npos) << text;
    // The line feed comes back as the four characters \x0a, which keeps the record on one line.
    EXPECT_NE(text.find(" PORT Info,1,,F,\"a\\x0ab\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" PORT ->,,,Terminate\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" PORT <-,,0,Terminate\n"), std::string::npos) << text;
}

TEST_F(TessvaneBindingTest, AFileThatCannotBeOpenedLeavesTheModuleUnbound) {
    // The folder "missing" is not created, so opening the file fails.
    const std::string bad = (folder / "missing" / "x.log").u8string();
    tessvane::sys::SetEnv("TESSVANE_LOG", bad.c_str());
    EXPECT_NE(CLogWrapper::Instance().Initialize(plat::ModuleSelf(), PLAT_W("PORT")), 0u);
    EXPECT_FALSE(CLogWrapper::Instance().IsLoaded());
    // Nothing to compare here: the call must simply return without a bound library.
    CLogWrapper::ThreadLog(1, PLAT_W("T"), 0);
}

}  // namespace
