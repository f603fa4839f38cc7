// Runs a program the way a shell user would and collects what it wrote.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace portctl_test {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs program with args; standard input from inputFile when not empty
// (else an empty input); env is added to the environment.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}, const std::string& inputFile = "");

// Folder of this test program (ending in a separator): portctl and the
// libraries are built beside it.
std::string BinFolder();
// "portctl" as this system names the program; a library by its stem.
std::string ProgramFile(const std::string& stem);
std::string LibraryFile(const std::string& stem);

// A scratch folder for one test program (made on first use).
std::string ScratchFolder();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace portctl_test
