/*
 * Formats messages for cupsd and writes them to one descriptor. Page goes through Line, which
 * takes the mutex itself; the two state setters take it before they call Reason, which relies on
 * it being held while it compares and changes the stored flag. Both writers loop over write() so
 * that a short write or a signal does not cut a line.
 */
#include "cups_messages.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

namespace cupsbackend {

std::string Hex32(unsigned value) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", value);
    return b;
}

void CupsMessages::Page(unsigned page, unsigned copies) {
    Line("PAGE: ", std::to_string(page) + " " + std::to_string(copies));
}

void CupsMessages::SetOffline(bool offline) {
    std::lock_guard<std::mutex> hold(mutex_);
    Reason(&offline_, offline, "offline-report");
}

void CupsMessages::SetConnecting(bool connecting) {
    std::lock_guard<std::mutex> hold(mutex_);
    Reason(&connecting_, connecting, "connecting-to-device");
}

void CupsMessages::Reason(bool* current, bool on, const char* reason) {
    // Both flags start false, so a first call with false writes nothing.
    if (*current == on) return;
    *current = on;
    std::string line = std::string("STATE: ") + (on ? "+" : "-") + reason + "\n";
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void CupsMessages::Line(const char* prefix, const std::string& text) {
    // cupsd reads one message per line: a line break inside would start a
    // message of its own.
    std::string line = prefix;
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    // Held across the whole loop so that pieces of two messages cannot mix.
    std::lock_guard<std::mutex> hold(mutex_);
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace cupsbackend
