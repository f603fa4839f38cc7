/*
 * Runs a program through CreateProcessA with inheritable file handles as its standard streams,
 * waits for it and reads the output files back. The variables in env are set in the test process
 * just before the start, because the child inherits its environment, and are removed again after
 * the run. File names are kept apart by the process id in the scratch folder's name and a counter
 * for the runs.
 */
#include "run_program.h"

#include <windows.h>


namespace portctl_test {

std::string BinFolder() {
    char path[MAX_PATH];
    DWORD got = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A failed call gives length 0, so the result is an empty string.
    std::string text(path, got);
    return text.substr(0, text.find_last_of("\\/") + 1);
}

std::string ProgramFile(const std::string& stem) { return stem + ".exe"; }
std::string LibraryFile(const std::string& stem) { return stem + ".dll"; }

std::string ScratchFolder() {
    static std::string folder = [] {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        std::string path = std::string(temp) + "portctl-test-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(path.c_str(), nullptr);
        return path + "\\";
    }();
    return folder;
}

namespace {
std::string Quote(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

HANDLE OpenFor(const std::string& path, bool write) {
    // TRUE marks the handle as inheritable; without it the child could not use it as a standard
    // stream.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& inputFile) {
    static int counter = 0;
    std::string base = ScratchFolder() + "run" + std::to_string(++counter);
    std::string outPath = base + ".out", errPath = base + ".err", inPath = base + ".in";
    // An empty file gives the child an immediate end of input.
    if (inputFile.empty()) WriteFile(inPath, "");
    HANDLE in = OpenFor(inputFile.empty() ? inPath : inputFile, false);
    HANDLE out = OpenFor(outPath, true);
    HANDLE err = OpenFor(errPath, true);
    std::string line = Quote(program);
    for (const std::string& a : args) line += " " + Quote(a);
    for (const auto& e : env) SetEnvironmentVariableA(e.first.c_str(), e.second.c_str());
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    RunResult run;
    // CreateProcessA takes a writable, NUL-terminated command line, so the string is copied into a
    // vector.
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    // If the start fails, exitCode keeps its initial -1.
    if (CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        run.exitCode = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    for (const auto& e : env) SetEnvironmentVariableA(e.first.c_str(), nullptr);
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    // Text written by a Windows program ends its lines in CR LF.
    auto lines = [](std::string text) {
        std::string kept;
        for (size_t i = 0; i < text.size(); ++i) {
            // Drops a CR that stands just before an LF and keeps other CRs: a CR b CR LF becomes a
            // CR b LF.
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) kept += text[i];
        }
        return kept;
    };
    run.out = lines(ReadFile(outPath));
    run.err = lines(ReadFile(errPath));
    return run;
}

}  // namespace portctl_test
