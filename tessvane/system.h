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

// The folder of the log file when no setting names one, ending in a
// separator; empty when there is none (then nothing is logged). Windows:
// the folder of the library at libraryPath. Linux: the user's state folder
// ($XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state)
// with "tessvane" in it, made (owner only) when missing; never a folder of
// the system: without a home, or with one that cannot be written, empty.
std::string DefaultLogFolder(const std::string& libraryPath);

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

// A thread of the library's own (the writer). On Windows, in the library
// (not in a program linking this code), it holds a reference to the library
// while it runs and lets go of it as its very last step, so the library's
// code stays loaded under it even when nobody waits for it to end.
struct ThreadObject;
using Thread = ThreadObject*;
// Starts body(argument); null when no thread can be started.
Thread StartThread(void (*body)(void*), void* argument);
// Waits for the thread to end, then releases it.
void JoinThread(Thread thread);
// Releases the thread without waiting for it.
void ReleaseThread(Thread thread);
// True when the thread holds the library as above: once told to end it may
// be left to end on its own. Otherwise whoever stops it must wait for it.
bool ThreadHoldsLibrary(Thread thread);

// True once the process has begun to exit and the system has stopped its
// other threads wherever they were, perhaps holding our locks (Windows: the
// library's exit notice says so). Always false elsewhere.
bool ProcessExiting();
// Records that the process is exiting (the Windows entry point calls it).
void SetProcessExiting();

// Renames from to to, replacing to. False when it fails.
bool RenameReplace(const std::string& from, const std::string& to);
// Removes a file; true also when it did not exist.
bool RemoveFile(const std::string& path);

}  // namespace sys
}  // namespace tessvane
