/*
 * Keeps a progress line whole while other text is printed around it. progress_ holds the line now
 * on the terminal; Text and Error erase it, write, and draw it again while holding lock_. Without
 * a terminal progress_ stays empty, so erasing and redrawing do nothing.
 */
#include "output.h"

namespace portctl {

Output::Output(bool json, bool terminal, std::FILE* out, std::FILE* err)
    : json_(json), terminal_(terminal), out_(out), err_(err) {}

void Output::ClearProgressLocked() {
    if (progress_.empty()) return;
    // Overwrites the line with as many spaces as it has bytes, then returns to column one for the
    // next text.
    std::fprintf(err_, "\r%*s\r", static_cast<int>(progress_.size()), "");
    std::fflush(err_);
}

void Output::RedrawProgressLocked() {
    if (progress_.empty()) return;
    std::fprintf(err_, "%s", progress_.c_str());
    std::fflush(err_);
}

void Output::Text(const std::string& text) {
    if (json_) return;
    std::lock_guard<std::mutex> guard(lock_);
    ClearProgressLocked();
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
    RedrawProgressLocked();
}

void Output::JsonLine(const std::string& object) {
    if (!json_) return;
    std::lock_guard<std::mutex> guard(lock_);
    std::fprintf(out_, "%s\n", object.c_str());
    std::fflush(out_);
}

void Output::Error(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    ClearProgressLocked();
    std::fprintf(err_, "portctl: %s\n", message.c_str());
    std::fflush(err_);
    RedrawProgressLocked();
}

void Output::Progress(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!terminal_) {
        std::fprintf(err_, "%s\n", line.c_str());
        std::fflush(err_);
        return;
    }
    // Pad over the rest of a longer previous line.
    std::string padded = line;
    // Going from 30 characters to 25 adds 5 spaces; without them the old tail would stay visible.
    if (padded.size() < progress_.size()) padded.append(progress_.size() - padded.size(), ' ');
    std::fprintf(err_, "\r%s", padded.c_str());
    std::fflush(err_);
    progress_ = line;
}

void Output::EndProgress() {
    std::lock_guard<std::mutex> guard(lock_);
    if (progress_.empty()) return;
    std::fputc('\n', err_);
    std::fflush(err_);
    // Once this is empty, a later Text or Error does not redraw the finished line.
    progress_.clear();
}

}  // namespace portctl
