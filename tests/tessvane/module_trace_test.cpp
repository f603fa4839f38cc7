// The module as a host loads it, with the logging library next to it: the
// exported functions write their trace records into the log file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "marvane/marvane.h"
#include "platform/library.h"
#include "platform/text.h"
#include "system.h"

namespace fs = std::filesystem;

namespace {

std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// The records of module-level traces (identifier all ones) in a log file,
// without the time, thread and component in front of them.
std::vector<std::string> ModuleTraces(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" PORT ");
        if (at == std::string::npos) continue;
        const std::string record = line.substr(at + 6);
        if (record.rfind("->,,", 0) == 0 || record.rfind("<-,,", 0) == 0) out.push_back(record);
    }
    return out;
}

class ModuleTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("module-trace-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(folder);
        logFile = (folder / "trace.log").u8string();
        tessvane::sys::SetEnv("TESSVANE_LOG", logFile.c_str());

        std::vector<plat::wchar> path(32768);
        const size_t n = plat::ModuleFileName(plat::ModuleSelf(), path.data(), path.size());
        plat::wstring file(path.data(), n);
        file = file.substr(0, file.rfind(plat::PathSeparator()) + 1) + plat::Utf8ToWide(MARVANE_MODULE_FILE);
        module = plat::LibraryLoad(file.c_str());
        ASSERT_NE(module, nullptr);
        initialize = reinterpret_cast<PFN_Initialize>(plat::LibrarySymbol(module, "Initialize"));
        terminate = reinterpret_cast<PFN_Terminate>(plat::LibrarySymbol(module, "Terminate"));
        createControl = reinterpret_cast<PFN_CreateControl>(plat::LibrarySymbol(module, "CreateControl"));
        deleteControl = reinterpret_cast<PFN_DeleteControl>(plat::LibrarySymbol(module, "DeleteControl"));
        isPortAlive = reinterpret_cast<PFN_IsPortAlive>(plat::LibrarySymbol(module, "IsPortAlive"));
        ASSERT_TRUE(initialize && terminate && createControl && deleteControl && isPortAlive);
    }
    void TearDown() override {
        if (module != nullptr) plat::LibraryFree(module);
        tessvane::sys::SetEnv("TESSVANE_LOG", nullptr);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    std::string logFile;
    plat::LibraryHandle module = nullptr;
    PFN_Initialize initialize = nullptr;
    PFN_Terminate terminate = nullptr;
    PFN_CreateControl createControl = nullptr;
    PFN_DeleteControl deleteControl = nullptr;
    PFN_IsPortAlive isPortAlive = nullptr;
};

TEST_F(ModuleTraceTest, ExportsWriteTheirEntryAndExitRecords) {
    void* const hostValue = reinterpret_cast<void*>(uintptr_t{0x1234});
    IPortControl* port = nullptr;
    ASSERT_EQ(terminate(), MV_OK);  // not initialised, nothing bound: no record
    ASSERT_EQ(initialize(hostValue), MV_OK);
    ASSERT_EQ(createControl(nullptr, &port), MV_OK);
    ASSERT_EQ(terminate(), MV_E_FAILED);  // a port is still registered
    ASSERT_EQ(isPortAlive(~0ull), MV_E_NOT_SUPPORTED);
    ASSERT_EQ(deleteControl(port), MV_OK);
    ASSERT_EQ(terminate(), MV_OK);
    ASSERT_EQ(terminate(), MV_OK);  // the library is gone: no record

    const std::string out = Hex(&port), p = Hex(port);
    const std::vector<std::string> expected = {
        "->,,,Initialize,1234",
        "<-,,0,Initialize,1234",
        "->,,,CreateControl,NULL," + out,
        "<-,,0,CreateControl,NULL," + out,
        "->,,,Terminate",
        "<-,,80000001,Terminate",
        "->,,,IsPortAlive,",
        "<-,,80000008,IsPortAlive,",
        "->,,,DeleteControl," + p,
        "<-,,0,DeleteControl," + p,
        "->,,,Terminate",
        "<-,,0,Terminate",
    };
    EXPECT_EQ(ModuleTraces(logFile), expected);
}

TEST_F(ModuleTraceTest, OnlyTheLastTerminateReleasesTheLibrary) {
    ASSERT_EQ(initialize(nullptr), MV_OK);
    ASSERT_EQ(initialize(nullptr), MV_OK);
    ASSERT_EQ(terminate(), MV_OK);
    ASSERT_EQ(createControl(nullptr, nullptr), MV_E_INVALID_ARG);
    ASSERT_EQ(terminate(), MV_OK);
    ASSERT_EQ(createControl(nullptr, nullptr), MV_E_NOT_INITIALIZED);  // unbound again: no record
    const std::vector<std::string> expected = {
        "->,,,Initialize,NULL", "<-,,0,Initialize,NULL",       "->,,,Initialize,NULL",
        "<-,,0,Initialize,NULL", "->,,,Terminate",             "<-,,0,Terminate",
        "->,,,CreateControl,NULL,NULL", "<-,,80000003,CreateControl,NULL,NULL", "->,,,Terminate",
        "<-,,0,Terminate",
    };
    EXPECT_EQ(ModuleTraces(logFile), expected);
}

}  // namespace
