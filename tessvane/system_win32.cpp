#include "system.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

namespace tessvane {
namespace sys {

struct FileObject {
    HANDLE handle;
};

namespace {

std::wstring ToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string ToUtf8(const wchar_t* text, size_t length) {
    if (length == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

void Anchor() {}

}  // namespace

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

std::string OwnLibraryPath() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&Anchor)), &self)) {
        return std::string();
    }
    // The buffer grows until the whole path fits: a cut path names another file.
    for (DWORD capacity = MAX_PATH; capacity <= 32768; capacity *= 2) {
        std::vector<wchar_t> buffer(capacity);
        const DWORD n = GetModuleFileNameW(self, buffer.data(), capacity);
        if (n == 0) return std::string();
        if (n < capacity) return ToUtf8(buffer.data(), n);
    }
    return std::string();
}

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

bool GetEnv(const char* name, std::string* value) {
    const std::wstring wname = ToWide(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return false;
    std::vector<wchar_t> buffer(n);
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), buffer.data(), n);
    if (got >= n) return false;
    *value = ToUtf8(buffer.data(), got);
    return true;
}

bool SetEnv(const char* name, const char* value) {
    const std::wstring wname = ToWide(name);
    if (value == nullptr) return SetEnvironmentVariableW(wname.c_str(), nullptr) != 0;
    return SetEnvironmentVariableW(wname.c_str(), ToWide(value).c_str()) != 0;
}

File OpenAppend(const std::string& path, bool truncate, uint64_t* size, bool* rotatable) {
    // A new file grants full access to its owner and nobody else.
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                             nullptr)) {
        sa.lpSecurityDescriptor = descriptor;
    }
    const std::wstring wpath = ToWide(path);
    HANDLE handle = CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                descriptor != nullptr ? &sa : nullptr, truncate ? CREATE_ALWAYS : OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (descriptor != nullptr) LocalFree(descriptor);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    *rotatable = GetFileType(handle) == FILE_TYPE_DISK;
    LARGE_INTEGER length{};
    *size = (*rotatable && GetFileSizeEx(handle, &length)) ? static_cast<uint64_t>(length.QuadPart) : 0;
    return new FileObject{handle};
}

bool WriteAll(File file, const char* data, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file->handle, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

void Close(File file) {
    if (file == nullptr) return;
    CloseHandle(file->handle);
    delete file;
}

bool RenameReplace(const std::string& from, const std::string& to) {
    return MoveFileExW(ToWide(from).c_str(), ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RemoveFile(const std::string& path) {
    return DeleteFileW(ToWide(path).c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace sys
}  // namespace tessvane
