// Where portctl writes: results and events on standard output, messages
// and progress on standard error. Module threads deliver events while the
// main thread draws the progress bar, so every write goes through one lock.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace portctl {

class Output {
public:
    // json: results and events as JSON lines. terminal: standard error is a
    // terminal, so progress is one line redrawn in place.
    Output(bool json, bool terminal, std::FILE* out = stdout, std::FILE* err = stderr);

    bool Json() const { return json_; }
    bool Terminal() const { return terminal_; }

    // Text printed as is (it ends in '\n'), only in text mode.
    void Text(const std::string& text);
    // A JSON line, only in JSON mode.
    void JsonLine(const std::string& object);
    // "portctl: message" on standard error, in both modes.
    void Error(const std::string& message);
    // A progress line: redrawn in place on a terminal, else a line of its own.
    void Progress(const std::string& line);
    // Ends a progress line drawn in place.
    void EndProgress();

private:
    void ClearProgressLocked();
    void RedrawProgressLocked();

    std::mutex lock_;
    bool json_;
    bool terminal_;
    std::FILE* out_;
    std::FILE* err_;
    std::string progress_;  // the line drawn in place, empty when none
};

}  // namespace portctl
