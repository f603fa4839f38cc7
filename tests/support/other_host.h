// Work done from the other computer of scripts/netns-run.sh --other-host
// (Linux only): a thread enters that computer's network namespace, and the
// sockets it makes stay there when it ends.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace testsupport {

// Runs work on a thread inside the network namespace at path netns (as
// OtherHost names it); false, without running it, when the namespace
// cannot be entered.
inline bool RunInNamespace(const char* netns, const std::function<void()>& work) {
    bool entered = false;
    std::thread t([&] {
        const int fd = ::open(netns, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) work();
    });
    t.join();
    return entered;
}

}  // namespace testsupport
