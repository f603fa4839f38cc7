// The few operating-system services portctl needs as a host: loading the
// module by path, finding its own folder, telling a terminal from a file,
// catching Ctrl-C and leaving at once. One implementation per system
// (host_os_posix.cpp, host_os_win32.cpp), chosen by the build.
#pragma once

#include <atomic>
#include <string>

namespace portctl {

// A loaded library; null when it could not be loaded.
void* LoadModuleFile(const std::string& path, std::string* error);
void* FindSymbol(void* module, const char* name);
void UnloadModuleFile(void* module);

// File name of the module as this system calls it.
const char* ModuleFileName();
// Folder of the running program, ending in a separator; empty when unknown.
std::string ProgramFolder();
// The system's folder separator.
std::string PathSeparator();

bool StderrIsTerminal();
// Columns of the terminal on standard error; 0 when unknown.
int TerminalColumns();

// Sets an environment variable for this process (read by the logging
// library when the module initialises it).
bool SetEnvironment(const std::string& name, const std::string& value);

// Ctrl-C (and, on POSIX, SIGTERM) raise the counter instead of ending the
// process; the program's watchdog looks at it.
void InstallInterruptHandler(std::atomic<int>* counter);

// Leaves the process at once, without running destructors or unloading
// the module (used when a module call does not come back in time).
[[noreturn]] void ExitNow(int code);

}  // namespace portctl
