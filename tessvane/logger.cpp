/*
 * Log calls become UTF-8 text lines that a background thread writes to a size-limited file.
 * Logger::Log formats the line on the caller's thread and appends it to pending_ under
 * pendingLock_, so callers never wait for the disk. WriterLoop wakes on an interval or once enough
 * is queued and calls Flush, which swaps the queue out and writes it under io_, rotating files on
 * the way. Where both locks are held, io_ is taken first. Lines are accepted only between Open and
 * Close, and the file state (file_, size_, rotatable_, closed_) belongs to io_.
 */
#include "logger.h"

#include <chrono>
#include <exception>

namespace tessvane {

namespace {

const char kHex[] = "0123456789abcdef";

// Appends one UTF-16 text as UTF-8, control characters as \xNN.
void AppendText(std::string& out, const wchar16* text) {
    if (text == nullptr) return;
    for (const wchar16* p = text; *p != 0; ++p) {
        uint32_t c = static_cast<uint16_t>(*p);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // Reading p[1] stays inside the text: *p is not the terminator, so p[1] is at worst
            // the terminator, which is no low surrogate and leads to U+FFFD.
            const uint32_t next = static_cast<uint16_t>(p[1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++p;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // Escaping the newline (as \x0a) keeps each record on one physical line; WriteOut relies
        // on that when it cuts a batch at '\n'.
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// Digits come out lowest first and are then appended in reverse. width counts digits without the
// sign: -5 with width 2 gives "-05". The do loop runs at least once, so 0 still yields a digit.
void AppendDigits(std::string& out, int64_t value, int width) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // does not fit in int64_t.
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) out.push_back('-');
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(digits[--n]);
}

int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Decimal(uint64_t value) {
    std::string out;
    AppendDigits(out, static_cast<int64_t>(value), 1);
    return out;
}

// Widens char by char without decoding, so it is right for ASCII text only.
std::basic_string<wchar16> Wide(const std::string& ascii) {
    return std::basic_string<wchar16>(ascii.begin(), ascii.end());
}

}  // namespace

// Control characters are escaped here just as in a log line, so the result is meant for display
// and is not an exact conversion.
std::string Utf16ToUtf8(const wchar16* text) {
    std::string out;
    AppendText(out, text);
    return out;
}

std::string FormatUtcTime(int64_t unixMillis) {
    // Floor division, so that times before 1970 stay right too.
    int64_t days = unixMillis / 86400000;
    int64_t rest = unixMillis % 86400000;
    // For -1 ms the division gives day 0 and rest -1; this turns them into day -1 and rest
    // 86399999, which is 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian calendar).
    const int64_t z = days + 719468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
    // days. Day 0 of 1970 has z = 719468, so era 4, doe 135080, yoe 369 and doy 306.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the month counted from March as 0. With doy 306 it is 10, so day is 306 - 306 + 1 = 1,
    // month is 1, and since January belongs to the next civil year, year is 369 + 1600 + 1 = 1970.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    std::string out;
    AppendDigits(out, year, 4);
    out.push_back('-');
    AppendDigits(out, month, 2);
    out.push_back('-');
    AppendDigits(out, day, 2);
    out.push_back('T');
    AppendDigits(out, rest / 3600000, 2);
    out.push_back(':');
    AppendDigits(out, rest / 60000 % 60, 2);
    out.push_back(':');
    AppendDigits(out, rest / 1000 % 60, 2);
    out.push_back('.');
    AppendDigits(out, rest % 1000, 3);
    out.push_back('Z');
    return out;
}

std::string FormatLine(int64_t unixMillis, uint64_t threadId, const wchar16* component, const wchar16* record,
                       bool hasData, uint32_t length, const void* data, bool logData) {
    std::string line = FormatUtcTime(unixMillis);
    line.push_back(' ');
    AppendDigits(line, static_cast<int64_t>(threadId), 1);
    line.push_back(' ');
    const size_t before = line.size();
    AppendText(line, component);
    // A null or empty component becomes "-", so the record always starts after the third space.
    if (line.size() == before) line.push_back('-');
    line.push_back(' ');
    AppendText(line, record);
    if (hasData) {
        line += " [";
        // The length is logged even when the bytes themselves are withheld or data is null.
        AppendDigits(line, length, 1);
        line += " bytes]";
        // Print data can hold personal data: the bytes only when asked for.
        if (logData && data != nullptr && length != 0) {
            line.push_back(' ');
            const auto* bytes = static_cast<const uint8_t*>(data);
            for (uint32_t i = 0; i < length; ++i) {
                line.push_back(kHex[bytes[i] >> 4]);
                line.push_back(kHex[bytes[i] & 0xF]);
            }
        }
    }
    line.push_back('\n');
    return line;
}

std::string DefaultLogPath(const std::string& libraryPath) {
    if (libraryPath.empty()) return std::string();
    size_t nameStart = 0;
    for (size_t i = 0; i < libraryPath.size(); ++i)
        if (sys::IsPathSeparator(libraryPath[i])) nameStart = i + 1;
    const size_t dot = libraryPath.rfind('.');
    // Only a dot inside the file name, past its first character, starts an extension: "/a.b/lib"
    // becomes "/a.b/lib.log" and "/a/.so" becomes "/a/.so.log".
    const size_t end = (dot != std::string::npos && dot > nameStart) ? dot : libraryPath.size();
    if (end == nameStart) return std::string();
    return libraryPath.substr(0, end) + ".log";
}

std::string DefaultLogFilePath(const std::string& libraryPath) {
    const std::string folder = sys::DefaultLogFolder(libraryPath);
    if (folder.empty() || libraryPath.empty()) return std::string();
    size_t nameStart = 0;
    for (size_t i = 0; i < libraryPath.size(); ++i)
        if (sys::IsPathSeparator(libraryPath[i])) nameStart = i + 1;
    // No separator is added between the two parts, so the folder has to end in one already.
    return DefaultLogPath(folder + libraryPath.substr(nameStart));
}

Config ConfigFromEnvironment() {
    Config config;
    std::string value;
    // A variable that is set but empty counts as unset. The path can still end up empty when no
    // default is found; Open refuses that.
    if (sys::GetEnv("TESSVANE_LOG", &value) && !value.empty()) {
        config.path = value;
    } else {
        config.path = DefaultLogFilePath(sys::OwnLibraryPath());
    }
    if (sys::GetEnv("TESSVANE_LOG_MAX_BYTES", &value)) {
        // Decimal digits only; anything else keeps the default.
        uint64_t limit = 0;
        // The largest 19-digit number is below 2^64, so an accepted value cannot have wrapped.
        // Longer input may wrap in the loop, but its result is discarded.
        bool valid = !value.empty() && value.size() <= 19;
        for (char c : value) {
            if (c < '0' || c > '9') {
                valid = false;
                break;
            }
            limit = limit * 10 + static_cast<uint64_t>(c - '0');
        }
        if (valid && limit != 0) config.maxBytes = limit;
    }
    config.logData = sys::GetEnv("TESSVANE_LOG_DATA", &value) && value == "1";
    return config;
}

Logger::~Logger() {
    // At process exit the writer may have been stopped while holding a lock, so the waits in Close
    // might never end.
    if (sys::ProcessExiting()) {
        CloseAtExit();
        return;
    }
    Close();
    // A writer that was not waited for has ended by now (it held the library,
    // so the library cannot go before it), or it is the thread running this.
    sys::ReleaseThread(writer_);
    writer_ = nullptr;
}

// When the log is already open this returns true and ignores config. writer_ is touched here
// outside the locks, so calls to Open and Close must not overlap.
bool Logger::Open(const Config& config) {
    if (open_.load()) return true;
    if (config.path.empty()) return false;
    // A writer stopped by the last Close may still be on its way out; it
    // takes io_ on its way, so it is waited for before io_ is taken here.
    sys::JoinThread(writer_);
    writer_ = nullptr;
    std::lock_guard<std::mutex> io(io_);
    uint64_t size = 0;
    bool rotatable = false;
    sys::File file = sys::OpenAppend(config.path, false, &size, &rotatable);
    if (file == nullptr) return false;
    {
        std::lock_guard<std::mutex> pending(pendingLock_);
        config_ = config;
        // Drops whatever an earlier session left behind; stop_ must be false before the writer
        // starts, or its loop would end at once.
        pending_.clear();
        dropped_ = 0;
        stop_ = false;
        logData_.store(config.logData);
        open_.store(true);
    }
    file_ = file;
    size_ = size;
    rotatable_ = rotatable;
    closed_ = false;
    // Started after the file state is set. The new thread may reach Flush early, but waits there
    // for io_ until Open returns.
    writer_ = sys::StartThread(&Logger::WriterEntry, this);
    if (writer_ == nullptr) {
        // Without a writer thread lines would pile up unwritten.
        {
            std::lock_guard<std::mutex> pending(pendingLock_);
            open_.store(false);
        }
        sys::Close(file_);
        file_ = nullptr;
        closed_ = true;
        return false;
    }
    return true;
}

void Logger::Close() {
    {
        std::lock_guard<std::mutex> pending(pendingLock_);
        if (!open_.load()) return;
        open_.store(false);
        // Set under pendingLock_, so the writer cannot miss it between testing its wait condition
        // and going to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    // A writer not joined here keeps its handle in writer_, for the next Open to join or the
    // destructor to release.
    if (!sys::ThreadHoldsLibrary(writer_)) {
        sys::JoinThread(writer_);
        writer_ = nullptr;
    }
    // WriterLoop leaves without a last flush, so the remaining lines are written here. No more can
    // arrive, because Log checks open_ again under pendingLock_.
    Flush();
    std::lock_guard<std::mutex> io(io_);
    sys::Close(file_);
    file_ = nullptr;
    // Makes a late Flush by a writer that was not waited for return without touching the closed
    // file.
    closed_ = true;
}

void Logger::CloseAtExit() {
    // Both locks are only tried, since a stopped thread may hold one for good; in that case the
    // queued lines are given up.
    std::unique_lock<std::mutex> io(io_, std::try_to_lock);
    if (!io.owns_lock() || closed_) return;
    std::unique_lock<std::mutex> pending(pendingLock_, std::try_to_lock);
    if (!pending.owns_lock()) return;
    std::string lines;
    lines.swap(pending_);
    open_.store(false);
    pending.unlock();
    if (!lines.empty()) WriteOut(lines);
    sys::Close(file_);
    file_ = nullptr;
    closed_ = true;
}

void Logger::Log(const wchar16* component, const wchar16* record, bool hasData, uint32_t length, const void* data) {
    if (!open_.load()) return;
    std::string line;
    try {
        line = FormatLine(NowMillis(), sys::CurrentThreadId(), component, record, hasData, length, data,
                          logData_.load());
    } catch (...) {
        // A line that could not be built, for instance for lack of memory, is counted so that the
        // next Flush can report it.
        std::lock_guard<std::mutex> pending(pendingLock_);
        ++dropped_;
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> pending(pendingLock_);
        // Close may have run while the line was being formatted; a line queued now would miss its
        // final Flush.
        if (!open_.load()) return;
        if (pending_.size() + line.size() > config_.maxPending) {
            // The disk is not keeping up: refuse rather than grow without end.
            ++dropped_;
            return;
        }
        try {
            pending_ += line;
        } catch (...) {
            ++dropped_;
            return;
        }
        // Below the threshold nobody is woken, and the line waits for the writer's next interval.
        wake = pending_.size() >= config_.flushThreshold;
    }
    if (wake) wake_.notify_one();
}

void Logger::Flush() {
    // Held from the swap to the end of the write, so batches taken by different threads reach the
    // file in queue order.
    std::lock_guard<std::mutex> io(io_);
    if (closed_) return;
    std::string lines;
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> pending(pendingLock_);
        lines.swap(pending_);
        dropped = dropped_;
        dropped_ = 0;
    }
    if (!lines.empty()) WriteOut(lines);
    if (dropped != 0) {
        const std::string text = Decimal(dropped) + " records dropped: the log file did not keep up";
        WriteOut(FormatLine(NowMillis(), sys::CurrentThreadId(), Wide("Tessvane").c_str(), Wide(text).c_str(), false, 0,
                            nullptr, false));
    }
}

void Logger::WriterEntry(void* self) { static_cast<Logger*>(self)->WriterLoop(); }

void Logger::WriterLoop() {
    std::unique_lock<std::mutex> lock(pendingLock_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(config_.flushIntervalMs),
                       [this] { return stop_ || pending_.size() >= config_.flushThreshold; });
        if (stop_) break;
        if (pending_.empty() && dropped_ == 0) continue;
        // Flush locks pendingLock_ itself, so keeping it here would deadlock; releasing it also
        // lets Log go on queueing during the write.
        lock.unlock();
        Flush();
        lock.lock();
    }
}

// Needs io_ held by the caller and expects lines that each end in '\n'.
void Logger::WriteOut(const std::string& lines) {
    size_t pos = 0;
    while (pos < lines.size()) {
        if (file_ == nullptr) {
            // The file went away (a failed rotation): try to get it back once per write.
            file_ = sys::OpenAppend(config_.path, false, &size_, &rotatable_);
            if (file_ == nullptr) return;
        }
        if (!rotatable_) {
            WriteChunk(lines.data() + pos, lines.size() - pos);
            return;
        }
        // Whole lines that still fit under the limit.
        const uint64_t room = size_ < config_.maxBytes ? config_.maxBytes - size_ : 0;
        size_t end = pos;
        if (room != 0) {
            const size_t limit = room >= lines.size() - pos ? lines.size() : pos + static_cast<size_t>(room);
            // The search starts at the last byte that fits. With "abcd\nefgh\n" and room 8 it
            // finds index 4, so "abcd\n" is written; next, with room 3, the newline found lies
            // before pos, end stays at pos and the file is rotated.
            const size_t nl = lines.rfind('\n', limit - 1);
            if (nl != std::string::npos && nl >= pos) end = nl + 1;
        }
        if (end == pos) {
            if (size_ != 0) {
                if (!Rotate()) return;
                continue;
            }
            // One line longer than the limit goes whole into a file of its own.
            const size_t nl = lines.find('\n', pos);
            end = nl == std::string::npos ? lines.size() : nl + 1;
        }
        WriteChunk(lines.data() + pos, end - pos);
        pos = end;
    }
}

void Logger::WriteChunk(const char* data, size_t size) {
    // A failed chunk does not count towards size_, and WriteOut moves on without trying it again.
    if (sys::WriteAll(file_, data, size)) size_ += size;
}

bool Logger::Rotate() {
    sys::Close(file_);
    file_ = nullptr;
    const std::string& path = config_.path;
    bool moved = config_.keep <= 0;
    if (config_.keep > 0) {
        // The oldest file goes first, then the numbers move up from the top so that none
        // overwrites one still needed. With keep 3: .3 is removed, .2 becomes .3, .1 becomes .2,
        // and the current log becomes .1.
        sys::RemoveFile(path + "." + Decimal(config_.keep));
        for (int i = config_.keep - 1; i >= 1; --i)
            sys::RenameReplace(path + "." + Decimal(i), path + "." + Decimal(i + 1));
        moved = sys::RenameReplace(path, path + ".1");
    }
    // When the file cannot be moved aside it is emptied: a full disk is
    // worse than a lost log.
    file_ = sys::OpenAppend(path, !moved, &size_, &rotatable_);
    return file_ != nullptr;
}

}  // namespace tessvane
