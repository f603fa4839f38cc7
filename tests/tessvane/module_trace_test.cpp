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

        LoadModule();
    }
    // A file in the folder of this program (where the build puts the module).
    static plat::wstring BinFile(const char* name) {
        std::vector<plat::wchar> path(32768);
        const size_t n = plat::ModuleFileName(plat::ModuleSelf(), path.data(), path.size());
        const plat::wstring file(path.data(), n);
        return file.substr(0, file.rfind(plat::PathSeparator()) + 1) + plat::Utf8ToWide(name);
    }
    void LoadModule() {
        module = plat::LibraryLoad(BinFile(MARVANE_MODULE_FILE).c_str());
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
    ASSERT_EQ(initialize(hostValue), MV_OK);
    ASSERT_EQ(createControl(nullptr, &port), MV_OK);
    ASSERT_EQ(terminate(), MV_E_FAILED);  // not the last, and a port is still registered
    ASSERT_EQ(isPortAlive(~0ull), MV_E_NOT_SUPPORTED);
    ASSERT_EQ(deleteControl(port), MV_OK);
    ASSERT_EQ(terminate(), MV_OK);
    ASSERT_EQ(terminate(), MV_OK);
    ASSERT_EQ(terminate(), MV_OK);  // the library is gone: no record

    const std::string out = Hex(&port), p = Hex(port);
    const std::vector<std::string> expected = {
        "->,,,Initialize,1234",
        "<-,,0,Initialize,1234",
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
    // clang-format off
    const std::vector<std::string> expected = {
        "->,,,Initialize,NULL", "<-,,0,Initialize,NULL",       "->,,,Initialize,NULL",
        "<-,,0,Initialize,NULL", "->,,,Terminate",             "<-,,0,Terminate",
        "->,,,CreateControl,NULL,NULL", "<-,,80000003,CreateControl,NULL,NULL", "->,,,Terminate",
        "<-,,0,Terminate",
    };
    // clang-format on
    EXPECT_EQ(ModuleTraces(logFile), expected);
}

// A host that unloads the module without its last Terminate, a port still
// registered: the unload finishes and leaves nothing running in code that
// goes away, and the module loads and starts again. (Linux: the unload
// releases what that Terminate would have. Windows: the module's own
// threads hold it loaded, so the unload ends nothing and the next load finds
// it still initialised, its port still registered.)
TEST_F(ModuleTraceTest, UnloadWithoutTerminateFinishesAndTheModuleStartsAgain) {
    ASSERT_EQ(initialize(nullptr), MV_OK);
    IPortControl* port = nullptr;
    ASSERT_EQ(createControl(nullptr, &port), MV_OK);
    const std::string out = Hex(&port);
    plat::LibraryFree(module);
    module = nullptr;

    LoadModule();
    ASSERT_EQ(initialize(nullptr), MV_OK);
    const uint32_t deleted = deleteControl(port);  // never touched when no longer registered
    EXPECT_TRUE(deleted == MV_OK || deleted == MV_E_FAILED) << std::hex << deleted;
    for (int i = 0; i < 2 && createControl(nullptr, nullptr) != MV_E_NOT_INITIALIZED; ++i)
        EXPECT_EQ(terminate(), MV_OK);
    EXPECT_EQ(createControl(nullptr, nullptr), MV_E_NOT_INITIALIZED);

    std::vector<std::string> traces = ModuleTraces(logFile);
    ASSERT_GE(traces.size(), 4u);
    traces.resize(4);
    const std::vector<std::string> beforeUnload = {
        "->,,,Initialize,NULL",
        "<-,,0,Initialize,NULL",
        "->,,,CreateControl,NULL," + out,
        "<-,,0,CreateControl,NULL," + out,
    };
    EXPECT_EQ(traces, beforeUnload);
}

// A library that stops the logging library from inside its own unload
// notice (on Windows under the loader lock): Kvet_Terminate writes out what
// it holds and returns; waiting there for the writer thread would never end.
TEST_F(ModuleTraceTest, TheLoggingLibraryStoppedInsideAnUnloadNoticeWritesOutAndReturns) {
    plat::LibraryHandle probe = plat::LibraryLoad(BinFile(MARVANE_UNLOAD_PROBE_FILE).c_str());
    ASSERT_NE(probe, nullptr);
    auto start = reinterpret_cast<uint32_t (*)()>(plat::LibrarySymbol(probe, "ProbeStart"));
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(start(), 0u);
    plat::LibraryFree(probe);

    std::ifstream in(logFile, std::ios::binary);
    std::vector<std::string> records;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" PROBE ");
        if (at != std::string::npos) records.push_back(line.substr(at + 7));
    }
    EXPECT_EQ(records, (std::vector<std::string>{"start", "unload"}));
}

}  // namespace
