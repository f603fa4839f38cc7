/*
 * Runs a program with fork and execv, its standard streams tied to files, and reads the output
 * files back after the child has ended. The variables in env are set in the child, so the test
 * process keeps its own environment. Output goes to a scratch folder made once per process, with a
 * counter giving each run its own names.
 */
#include "run_program.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace portctl_test {

std::string BinFolder() {
    char path[4096];
    ssize_t got = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminating NUL, so the length comes from its result; on failure the text
    // is empty and npos + 1 wraps to 0, giving an empty folder.
    std::string text(path, got > 0 ? static_cast<size_t>(got) : 0);
    return text.substr(0, text.rfind('/') + 1);
}

std::string ProgramFile(const std::string& stem) { return stem; }
std::string LibraryFile(const std::string& stem) { return "lib" + stem + ".so"; }

std::string ScratchFolder() {
    static std::string folder = [] {
        char pattern[] = "/tmp/portctl-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp") + "/";
    }();
    return folder;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& inputFile) {
    static int counter = 0;
    std::string base = ScratchFolder() + "run" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    std::string outPath = base + ".out", errPath = base + ".err";
    RunResult run;
    pid_t child = fork();
    if (child == 0) {
        int in = open(inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached when execv fails: 127 is the shell's code for a command not found, and _exit
        // skips the exit handlers copied from the parent.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    // A child killed by signal 9 gives 137, as in a shell.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

}  // namespace portctl_test
