// Runs the backend the way cupsd does: a clean environment with DEVICE_URI
// and the variables given, argv[0] the device URI, the job on standard input
// or as a file, messages read from standard error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cupsbackend {

class BackendProcess {
public:
    // args: job user title copies options [file]; env: NAME=VALUE entries.
    bool Start(const std::string& uri, const std::vector<std::string>& args, std::vector<std::string> env,
               const std::string& stdinData = std::string(), bool withDeviceUri = true,
               size_t pauseAt = std::string::npos, std::function<void()> atPause = {}) {
        // A backend that ends before it has read all of its job closes the
        // pipe under the writer: that is an answer, not the test's death.
        signal(SIGPIPE, SIG_IGN);
        int err[2], in[2];
        if (pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
        if (withDeviceUri) env.push_back("DEVICE_URI=" + uri);
        std::vector<std::string> argvStrings = {uri};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argvStrings) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_adddup2(&fa, err[1], 1);
        const int r = posix_spawn(&pid_, BACKEND_EXE, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(err[1]);
        if (r != 0) {
            close(in[1]);
            close(err[0]);
            return false;
        }
        reader_ = std::thread([this, fd = err[0]] {
            char buf[4096];
            for (;;) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard<std::mutex> hold(mutex_);
                output_.append(buf, static_cast<size_t>(n));
            }
            close(fd);
        });
        // The job's producer (a filter) may stop for a while: the writer
        // stops at pauseAt and runs atPause before it writes the rest.
        writer_ = std::thread([fd = in[1], data = stdinData, pauseAt, atPause] {
            size_t done = 0;
            while (done < data.size()) {
                if (done == pauseAt && atPause) atPause();
                const size_t end = done < pauseAt && pauseAt < data.size() ? pauseAt : data.size();
                const ssize_t n = write(fd, data.data() + done, end - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            close(fd);
        });
        return true;
    }

    // The exit code, or -1 after a generous time limit (a hang) or a signal.
    int Wait(int limitSeconds = 90) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
        pid_ = 0;
        if (status == -1 || !WIFEXITED(status)) return -1;
        // A sanitizer's report in the backend fails the run whatever its exit code.
        const std::string out = Output();
        for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
            if (out.find(report) != std::string::npos) return -2;
        return WEXITSTATUS(status);
    }

    // Waits until the messages contain text; false after limitMs.
    bool WaitForOutput(const std::string& text, int limitMs = 60000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }

    std::string Output() {
        std::lock_guard<std::mutex> hold(mutex_);
        return output_;
    }

    ~BackendProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }

private:
    pid_t pid_ = 0;
    std::thread reader_, writer_;
    std::mutex mutex_;
    std::string output_;
};

}  // namespace cupsbackend
