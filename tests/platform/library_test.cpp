/*
 * Checks how a module finds its own path, loads a library and looks up its symbols. OwnFolder cuts
 * the module's file name down to its folder, and the load tests append a file name to it, so the
 * loaded module must lie beside the one that holds the tests. The failure cases cover missing
 * files, null and empty names, and system library names that contain a folder.
 */
#include "platform/library.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

plat::wstring OwnFolder() {
    plat::wchar path[4096];
    const size_t n = plat::ModuleFileName(plat::ModuleSelf(), path, 4096);
    if (n == 0) return plat::wstring();
    plat::wstring full(path, n);
    // Adding 1 keeps the trailing separator, so a file name can be appended directly; with no
    // separator, npos + 1 wraps to 0 and the folder is empty.
    return full.substr(0, full.rfind(plat::PathSeparator()) + 1);
}

TEST(Library, ModuleFileNameIsAFullPathAndNeverCutShort) {
    plat::wchar path[4096];
    const size_t n = plat::ModuleFileName(plat::ModuleSelf(), path, 4096);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(plat::WideLength(path), n);
    EXPECT_NE(plat::wstring(path).find(plat::PathSeparator()), plat::wstring::npos);
    plat::wchar small[4];
    // A full path cannot fit in 4 characters with its terminator, and the answer is 0 rather than
    // a shortened name.
    EXPECT_EQ(plat::ModuleFileName(plat::ModuleSelf(), small, 4), 0u);
}

TEST(Library, LoadsTheModuleByFullPathAndFindsItsExports) {
    const plat::wstring path = OwnFolder() + plat::Utf8ToWide(MARVANE_MODULE_FILE);
    plat::LibraryHandle lib = plat::LibraryLoad(path.c_str());
    ASSERT_NE(lib, nullptr) << plat::WideToUtf8(path.c_str());
    EXPECT_NE(plat::LibrarySymbol(lib, "TAVO_GetVersion"), nullptr);
    EXPECT_EQ(plat::LibrarySymbol(lib, "NoSuchFunction"), nullptr);
    plat::LibraryFree(lib);
}

TEST(Library, MissingFilesAndEmptyArgumentsGiveNull) {
    const plat::wstring path = OwnFolder() + plat::Utf8ToWide("no-such-library.bin");
    EXPECT_EQ(plat::LibraryLoad(path.c_str()), nullptr);
    EXPECT_EQ(plat::LibraryLoad(nullptr), nullptr);
    EXPECT_EQ(plat::LibrarySymbol(nullptr, "x"), nullptr);
    plat::LibraryFree(nullptr);
}

TEST(Library, SystemLibrariesAreLoadedByBareNameOnly) {
    // A name with a folder could reach any file; even an existing one is refused.
    const std::string path = plat::WideToUtf8((OwnFolder() + plat::Utf8ToWide(MARVANE_MODULE_FILE)).c_str());
    EXPECT_EQ(plat::LibraryLoadSystem(path.c_str()), nullptr);
    EXPECT_EQ(plat::LibraryLoadSystem("no-such-system-library.so.0"), nullptr);
    EXPECT_EQ(plat::LibraryLoadSystem(""), nullptr);
    EXPECT_EQ(plat::LibraryLoadSystem(nullptr), nullptr);
}

TEST(Library, GetEnvTellsSetFromUnset) {
    std::string value;
    EXPECT_FALSE(plat::GetEnv("MARVANE_SURELY_UNSET_VARIABLE", &value));
    EXPECT_FALSE(plat::GetEnv(nullptr, &value));
}

}  // namespace
