// The few operating-system services the logging library needs. Only
// system_posix.cpp and system_win32.cpp include system headers.
#pragma once

#include <cstdint>
#include <string>

namespace tessvane {
namespace sys {

// Identifier of the calling thread as the system shows it.
uint64_t CurrentThreadId();

// Full path (UTF-8) of the library file that holds this code; empty when
// it cannot be had.
std::string OwnLibraryPath();

// True for a character that separates folders in a path.
bool IsPathSeparator(char c);

// Environment variable as UTF-8; false when it is not set.
bool GetEnv(const char* name, std::string* value);
// Sets (value not null) or removes an environment variable. For tests.
bool SetEnv(const char* name, const char* value);

struct FileObject;
using File = FileObject*;

// Opens the file for appending, creating it readable and writable by its
// owner only. size receives its current length; rotatable tells whether it
// is a regular file (not a device or a pipe). Null on failure.
File OpenAppend(const std::string& path, bool truncate, uint64_t* size, bool* rotatable);
// Writes all of data; false when the system refuses.
bool WriteAll(File file, const char* data, size_t size);
void Close(File file);

// Renames from to to, replacing to. False when it fails.
bool RenameReplace(const std::string& from, const std::string& to);
// Removes a file; true also when it did not exist.
bool RemoveFile(const std::string& path);

}  // namespace sys
}  // namespace tessvane
