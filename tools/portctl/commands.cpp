/*
 * Runs one portctl command through to its exit status. RunCommand builds a Context, passes it to
 * the command's function, gives the port back and lets a watchdog that fired override the status
 * the function returned. Functions that talk to the printer start with OpenPort, which loads the
 * module, creates a port and opens it. Print and raw, and watch on request, then take the lock and
 * release it before they report. Results are composed both as text and as a JSON object, and the
 * shared Output was told at the start which form is wanted. The discover command bypasses all of
 * this.
 */
#include "commands.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "discover.h"
#include "events.h"
#include "format.h"
#include "host_os.h"
#include "module_host.h"
#include "output.h"
#include "watchdog.h"

namespace portctl {

// A call that timed out shares the offline status. kExitTimeout is not given here: it stands for
// the watchdog's overall time-out, which Print, Watch and RunCommand return themselves.
int ExitCodeForResult(uint32_t result) {
    switch (result) {
    case MV_OK: return kExitOk;
    case MV_S_OFFLINE:
    case MV_E_TIMEOUT: return kExitOffline;
    case MV_S_LOCKED_BY_OTHER: return kExitLockedByOther;
    case MV_E_CONNECTION_CHANGED: return kExitJobBroken;
    default: return kExitFailed;
    }
}

namespace {

uint64_t NowMs() {
    using namespace std::chrono;
    // The steady clock does not follow changes of the system time, so differences between two
    // readings cannot go negative. Only differences mean anything; the value is not a time of day.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Everything a command uses. Members are destroyed in reverse order: the
// port is given back before the watchdog stops.
struct Context {
    // A reference, so the Options given to RunCommand must outlive the Context.
    const Options& options;
    Output output;
    Watchdog watchdog;
    EventPrinter events;
    // Declared last and so destroyed first, while the event printer handed to CreatePort still
    // exists.
    ModuleHost host;

    Context(const Options& o, std::atomic<int>* interrupts)
        : options(o),
          output(o.json, StderrIsTerminal()),
          watchdog(&output, interrupts, o.overallTimeoutMs),
          events(&output) {}

    // Text line in text mode and the JSON object in JSON mode.
    void Result(const std::string& text, const JsonObject& json) {
        output.Text(text);
        output.JsonLine(json.Text());
    }

    // A failed call: one line, and in JSON mode its result object.
    int Fail(const std::string& what, uint32_t result) {
        // Gives back the exit status as well, so a command can report and leave in one return
        // statement. LoadModule and OpenPort drop that status where a failure counts as the
        // module's.
        output.Error(what + ": " + ResultText(result));
        JsonObject json;
        json.Add("command", options.command).Add("result", result).Add("resultName", ResultName(result));
        json.Add("error", what);
        output.JsonLine(json.Text());
        return ExitCodeForResult(result);
    }

    // For failures that have no module result: the caller picks the exit status, and the JSON
    // object carries no result fields.
    int FailPlain(const std::string& message, int code) {
        output.Error(message);
        JsonObject json;
        json.Add("command", options.command).Add("error", message);
        output.JsonLine(json.Text());
        return code;
    }

    // Loads and initialises the module.
    int LoadModule() {
        watchdog.SetStep("loading the module");
        std::string path = options.modulePath.empty() ? DefaultModulePath() : options.modulePath;
        std::string error;
        if (!host.Load(path, &error)) return FailPlain(error, kExitModule);
        // Done before Initialize, in this process's own environment. With no log file option, a
        // value the user's environment already holds stays in force.
        if (!options.logFile.empty() && !SetEnvironment("TESSVANE_LOG", options.logFile)) {
            return FailPlain("cannot set the log file '" + options.logFile + "'", kExitUsage);
        }
        uint32_t r = host.Initialize();
        if (r != MV_OK) {
            // The status Fail returns is dropped on purpose: a module that does not initialise
            // ends with kExitModule whatever its result was.
            Fail("cannot initialise the module", r);
            return kExitModule;
        }
        return kExitOk;
    }

    // Loads the module and opens a port for the printer.
    int OpenPort() {
        int code = LoadModule();
        if (code != kExitOk) return code;
        // Warnings do not stop the command; the settings go to the module as given.
        for (const std::string& w : hostcommon::TimingWarnings(options.timing)) output.Error("warning: " + w);
        uint32_t r = host.CreatePort(&events);
        if (r != MV_OK) {
            Fail("cannot create a port", r);
            return kExitModule;
        }
        // The watchdog has the port before Open is called, so it already knows it if that call
        // takes long. GiveBack takes it away again.
        watchdog.SetPort(host.Port());
        watchdog.SetStep("opening the port");
        // Until Lock, a Rova port's data events are its status words: the
        // first status poll may hand them over before Lock is called.
        if (options.family != MV_FAMILY_ZAZ) events.LabelStatusData(EventPrinter::kAll);
        r = host.Open(options);
        // Here the result does decide the exit status, unlike the failures above: an offline
        // result from Open ends with kExitOffline, not kExitModule.
        if (r != MV_OK) return Fail("cannot open the port for " + options.address, r);
        return kExitOk;
    }

    // Needs a port that OpenPort has opened. The callers that succeed here call Unlock themselves.
    int Lock() {
        watchdog.SetStep("locking the printer");
        // Replaces the kAll that OpenPort set, and does so before the call, so the new labelling
        // is in place for data that arrives while Lock runs.
        if (options.family != MV_FAMILY_ZAZ) events.LabelStatusData(EventPrinter::kNextOnly);
        uint32_t r = host.Port()->Lock();
        // Only the wording differs from the general case below; Fail maps this result to
        // kExitLockedByOther.
        if (r == MV_S_LOCKED_BY_OTHER) {
            return Fail("the printer " + options.address + " is held by someone else", r);
        }
        if (r != MV_OK) return Fail("cannot lock the printer " + options.address, r);
        return kExitOk;
    }

    // RunCommand calls this after each command it runs through a Context, also when loading or
    // opening failed. The watchdog must lose its port pointer first, or it could use the port
    // while Shutdown is taking it down.
    void GiveBack() {
        watchdog.SetStep("closing the port");
        watchdog.SetPort(nullptr);
        host.Shutdown();
    }
};

// A printer of the other family answers none of the queries of this one.
std::string FamilyHint(const Options& o) {
    // The wording follows the family the user chose, since that choice is what the hint questions.
    const bool zaz = o.familyName == "zaz";
    return std::string(" (or it is not a ") + (zaz ? "ZAZ" : "Rova") + " printer: check --family)";
}

// Takes no lock, so it can report on a printer that someone else holds.
int Status(Context& c) {
    int code = c.OpenPort();
    if (code != kExitOk) return code;
    c.watchdog.SetStep("reading the status");
    uint64_t status = 0, lock = 0;
    uint32_t r = c.host.Port()->GetProperty(0, MV_PROP_PRINTER_STATUS, &status);
    if (r != MV_OK) return c.Fail("cannot read the printer's status", r);
    r = c.host.Port()->GetProperty(0, MV_PROP_LOCK_STATE, &lock);
    if (r != MV_OK) return c.Fail("cannot read the lock state", r);
    JsonObject json;
    json.Add("command", "status").Add("address", c.options.address).Add("result", MV_OK).Add("resultName", "ok");
    json.Add("status", status).Add("statusName", StatusName(status));
    json.Add("lock", lock).Add("lockName", LockStateName(lock));
    c.Result(c.options.address + ": " + StatusName(status) + " (" + std::to_string(status) +
                 "), lock: " + LockStateName(lock) + " (" + std::to_string(lock) + ")\n",
             json);
    // An offline printer is still a successful reading: the JSON object above says "ok", and just
    // the exit status and this line tell a script otherwise.
    if (status == MV_STATUS_OFFLINE) {
        c.output.Error("the printer " + c.options.address + " is offline or does not answer" + FamilyHint(c.options));
        return kExitOffline;
    }
    return kExitOk;
}

// Closes the job's file on whichever return Print takes. Standard input is stored with owned left
// false, so it is not closed.
struct InputFile {
    std::FILE* file = nullptr;
    bool owned = false;
    ~InputFile() {
        if (owned && file != nullptr) std::fclose(file);
    }
};

// Names the port's current connection as the job's (property 7): from then
// on a Send on any other connection is refused before it writes.
void HoldJobToConnection(IPortControl* port) {
    uint64_t connection = 0;
    // Without a known connection the property keeps its earlier value. Print calls this again
    // before each Send until the first byte is out, so a connection that appears later is still
    // named.
    if (port->GetProperty(0, MV_PROP_CONNECTION, &connection) != MV_OK || connection == 0) return;
    port->SetProperty(0, MV_PROP_JOB_CONNECTION, connection);
}

// Sends a file or standard input as one locked job. The input is opened first, so a wrong file
// name costs no contact with the printer. The loop sends piece by piece and ends with an empty
// Send; after it the lock is released and the outcome is reported in order of weight: watchdog,
// read error, lost connection, other failure, success.
int Print(Context& c) {
    const std::string& name = c.options.args[0];
    InputFile input;
    uint64_t total = 0;
    if (name == "-") {
        input.file = stdin;
    } else {
        // Refused before the printer is taken: a folder opens for reading
        // on some systems and then fails at the first read.
        std::error_code ec;
        // With ec given, a path that cannot be examined yields false instead of an exception, and
        // fopen below reports the real reason.
        if (std::filesystem::is_directory(std::filesystem::u8path(name), ec)) {
            return c.FailPlain("cannot read '" + name + "': it is a folder", kExitUsage);
        }
        // Binary mode, so that no line-end translation alters the job's bytes.
        input.file = std::fopen(name.c_str(), "rb");
        if (input.file == nullptr) {
            return c.FailPlain("cannot read '" + name + "': " + std::strerror(errno), kExitUsage);
        }
        input.owned = true;
        // Input that cannot seek, such as a named pipe, leaves total at 0, which stands for an
        // unknown size: the final message then omits the "of" part. The test for size > 0 also
        // catches the -1 of a failed ftell.
        if (std::fseek(input.file, 0, SEEK_END) == 0) {
            long size = std::ftell(input.file);
            if (size > 0) total = static_cast<uint64_t>(size);
            std::fseek(input.file, 0, SEEK_SET);
        }
    }

    c.events.ShowText(true);
    int code = c.OpenPort();
    if (code != kExitOk) return code;
    code = c.Lock();
    if (code != kExitOk) return code;
    IPortControl* port = c.host.Port();
    if (c.options.busyWrite) {
        uint32_t r = port->SetProperty(0, MV_PROP_BUSY_WRITE, 1);
        // Reported but not fatal; the job is sent without busy writing.
        if (r != MV_OK) c.output.Error("cannot switch on busy writing: " + ResultText(r));
    }

    // The printer is waited for only at the job's end: the pieces go out as
    // fast as it takes them. A module without the switch waits at every Send.
    const bool deferred = port->SetProperty(0, MV_PROP_DEFER_FINISH, 1) == MV_OK;

    const bool progress = c.options.progress == ProgressMode::Auto && !c.output.Json();
    // A terminal is refreshed ten times a second, other output once a second, which keeps a log
    // short.
    const uint64_t progressEveryMs = c.output.Terminal() ? 100 : 1000;
    // The chunk size must be above 0: a read into an empty buffer returns 0, which the loop takes
    // for the end of the job.
    std::vector<uint8_t> buffer(c.options.chunk);
    uint64_t sent = 0;
    uint32_t result = MV_OK;
    bool readFailed = false;
    const uint64_t start = NowMs();
    uint64_t lastProgress = start;
    size_t n = 0;
    uint64_t dataDone = 0;  // when the printer had taken the job's last byte
    // True while the buffer holds a piece that must be sent again. The input may be a pipe, so a
    // piece cannot be read a second time.
    bool havePiece = false;
    int fresh = 0;  // new connections met before the job's first byte
    c.watchdog.SetStep("sending");
    // Looked at between pieces, so a Send that is under way is not cut short by this test.
    while (c.watchdog.Fired() == Watchdog::Reason::None) {
        if (!havePiece) {
            n = std::fread(buffer.data(), 1, buffer.size(), input.file);
            // A read that fails part way still delivers its bytes, which are sent first; the next
            // read then returns 0 with the error set and ends up here. Breaking off skips the
            // empty Send that would complete the job.
            if (n == 0 && std::ferror(input.file)) {
                readFailed = true;
                break;
            }
            havePiece = true;
        }
        // The end of the job (also of an empty one) is an empty Send that
        // waits for the printer to take everything.
        const bool last = n == 0;
        // Until its first byte is out the job may start on whatever
        // connection the port has; from then on every piece must go out on
        // that one, or the printer would print the rest as a job of its own.
        if (sent == 0) HoldJobToConnection(port);
        // Deferring must be off before the empty Send, or that Send would not wait for the
        // printer. The time is kept from the first attempt: an empty job may come through here
        // again after a connection change, and the later attempts should count as finishing, not
        // as sending.
        if (last) {
            if (deferred) port->SetProperty(0, MV_PROP_DEFER_FINISH, 0);
            if (dataDone == 0) dataDone = NowMs();
        }
        uint32_t chunkSent = 0;
        result = port->Send(0, c.options.sendTimeout, buffer.data(), static_cast<uint32_t>(n), &chunkSent);
        // Added whatever the result, since a Send that fails may have passed on part of its piece.
        // The retry test below relies on this.
        sent += chunkSent;
        uint64_t now = NowMs();
        if (progress && now - lastProgress >= progressEveryMs) {
            c.output.Progress(ProgressLine(sent, total, now - start, TerminalColumns()));
            lastProgress = now;
        }
        // A retry is allowed only while no byte is out, so nothing can be printed twice. The same
        // piece goes again, after HoldJobToConnection has named the new connection. Three changes
        // are forgiven; the fourth makes fresh 4 and ends the job.
        if (result == MV_E_CONNECTION_CHANGED && sent == 0 && ++fresh <= 3) continue;
        havePiece = false;
        // MV_OK is taken to mean that the whole piece went: the next one is read without comparing
        // chunkSent with n.
        if (result != MV_OK || last) break;
    }
    const uint64_t elapsed = NowMs() - start;
    // The time the printer took to take the data; the rest is its printing
    // out what it still held (the module waits for that at the job's end).
    const uint64_t sending = dataDone != 0 ? dataDone - start : elapsed;
    if (progress) {
        // Drawn once more because the interval in the loop may have skipped the last piece.
        c.output.Progress(ProgressLine(sent, total, elapsed, TerminalColumns()));
        c.output.EndProgress();
    }
    c.watchdog.SetStep("unlocking the printer");
    // Reached on each way out of the loop, and before any reporting, so others need not wait for
    // the messages.
    port->Unlock();

    // Read once, so the JSON object and the exit status below agree even if the watchdog fires in
    // between.
    Watchdog::Reason fired = c.watchdog.Fired();
    JsonObject json;
    json.Add("command", "print").Add("file", name).Add("result", result).Add("resultName", ResultName(result));
    json.Add("sent", sent).Add("size", total).Add("elapsedMs", elapsed).Add("sendingMs", sending);
    if (fired == Watchdog::Reason::Interrupt) json.Add("interrupted", true);
    if (fired == Watchdog::Reason::Timeout) json.Add("timedOut", true);
    std::string of = total > 0 ? " of " + std::to_string(total) : std::string();
    std::string sentText = "sent " + std::to_string(sent) + of + " bytes";
    // Written before the outcomes are told apart, so failed and interrupted jobs also report their
    // byte counts. After a read error FailPlain adds a second object with the message.
    c.output.JsonLine(json.Text());

    if (fired == Watchdog::Reason::Interrupt) {
        // RunCommand makes the same claim for commands that said nothing; claiming here lets the
        // message with the byte count take its place.
        if (c.watchdog.ClaimFinalMessage()) c.output.Error("interrupted: " + sentText);
        return kExitInterrupted;
    }
    if (fired == Watchdog::Reason::Timeout) {
        if (c.watchdog.ClaimFinalMessage()) c.output.Error(c.watchdog.TimeoutMessage() + ": " + sentText);
        return kExitTimeout;
    }
    if (readFailed) return c.FailPlain("cannot read '" + name + "': " + sentText, kExitUsage);
    if (result == MV_E_CONNECTION_CHANGED) {
        c.output.Error("the printer restarted or dropped the connection after " + std::to_string(sent) +
                       " bytes of the job; the rest was not sent, so the printer has only the job's start: " +
                       "print it again");
        return kExitJobBroken;
    }
    if (result != MV_OK) {
        // Part of the job is at the printer and the connection it went out
        // on is gone: the rest cannot follow.
        const std::string partial = sent > 0 && result == MV_S_OFFLINE
                                        ? "; the printer has only the job's start: print it again"
                                        : std::string();
        if (result == MV_E_TIMEOUT) {
            // The printer answers but took nothing within the limit: busy,
            // or its buffer stays full. It is not offline.
            uint64_t status = MV_STATUS_ONLINE;
            // The read's result is not checked; status starts as online, in line with a printer
            // that answers but takes nothing.
            port->GetProperty(0, MV_PROP_PRINTER_STATUS, &status);
            // A limit of 0xFFFFFFFF is not shown as such; the message says 5000 ms for it.
            const uint32_t limit = c.options.sendTimeout == 0xFFFFFFFFu ? 5000u : c.options.sendTimeout;
            c.output.Error(sentText + "; the printer took nothing for " + std::to_string(limit) + " ms (it is " +
                           StatusName(status) + "; --send-timeout sets the limit)");
            return ExitCodeForResult(result);
        }
        // Excludes the partial text above: that needs sent > 0, this needs sent == 0. A wrong
        // --family is suggested only when nothing at all went out.
        const std::string hint = sent == 0 && result == MV_S_OFFLINE ? FamilyHint(c.options) : std::string();
        c.output.Error(sentText + "; the send ended with " + ResultText(result) + partial + hint);
        return ExitCodeForResult(result);
    }
    char timing[64];
    std::snprintf(timing, sizeof timing, " in %.1f s", static_cast<double>(sending) / 1000.0);
    // Milliseconds to a rate per second: 3000000 bytes in 1500 ms give 2000000 a second. A job
    // done within the same millisecond gets no rate, which avoids a division by zero.
    std::string rate = sending > 0 ? " (" + HumanBytes(sent * 1000 / sending) + "/s)" : std::string();
    char finish[64] = "";
    // Cannot wrap below zero: dataDone is read before the final time on the same steady clock.
    // Less than 100 ms is not worth a mention, so finish stays empty.
    if (elapsed - sending >= 100) {
        std::snprintf(finish, sizeof finish, "; the printer finished %.1f s later",
                      static_cast<double>(elapsed - sending) / 1000.0);
    }
    c.output.Text(sentText + timing + rate + finish + "\n");
    return kExitOk;
}

// The loop only waits for the duration, Ctrl-C or the overall time-out. What there is to show
// comes through the event printer, which is switched on before the port opens.
int Watch(Context& c) {
    c.events.ShowText(true);
    int code = c.OpenPort();
    if (code != kExitOk) return code;
    if (c.options.lock) {
        code = c.Lock();
        if (code != kExitOk) return code;
    } else if (c.options.family != MV_FAMILY_ZAZ) {
        // Without a lock the kAll labelling stays for the whole watch; Lock would have narrowed
        // it.
        c.events.LabelStatusData(EventPrinter::kAll);
    }
    c.output.Text("watching " + c.options.address + (c.options.lock ? " (locked)" : "") + "; Ctrl-C ends\n");
    c.watchdog.SetStep("watching");
    const uint64_t start = NowMs();
    while (c.watchdog.Fired() == Watchdog::Reason::None) {
        // A duration of 0 means no limit.
        if (c.options.durationMs != 0 && NowMs() - start >= c.options.durationMs) break;
        // Short sleeps keep the delay after Ctrl-C to about 20 ms without keeping a processor
        // busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.options.lock) c.host.Port()->Unlock();
    // Switched off before the closing line is written, so event text does not run on after it.
    c.events.ShowText(false);
    const uint64_t elapsed = NowMs() - start;
    const Watchdog::Reason fired = c.watchdog.Fired();
    JsonObject json;
    // The result is "ok" also when the watch was cut short; the timedOut and interrupted fields
    // and the exit status make the difference.
    json.Add("command", "watch").Add("result", MV_OK).Add("resultName", "ok");
    json.Add("elapsedMs", elapsed).Add("dataBytes", c.events.DataBytes());
    if (fired == Watchdog::Reason::Timeout) json.Add("timedOut", true);
    if (fired == Watchdog::Reason::Interrupt) json.Add("interrupted", true);
    c.Result("watch ended after " + std::to_string(elapsed / 1000) + " s; " + std::to_string(c.events.DataBytes()) +
                 " bytes of data received\n",
             json);
    if (fired == Watchdog::Reason::Timeout) return kExitTimeout;
    if (fired == Watchdog::Reason::Interrupt) return kExitInterrupted;
    return kExitOk;
}

// Does not take the lock first: the reset is requested on the open port alone.
int Reset(Context& c) {
    int code = c.OpenPort();
    if (code != kExitOk) return code;
    c.watchdog.SetStep("resetting the printer");
    uint32_t r = c.host.Port()->ResetDevice();
    if (r != MV_OK) return c.Fail("cannot reset the printer " + c.options.address, r);
    JsonObject json;
    json.Add("command", "reset").Add("result", r).Add("resultName", ResultName(r));
    c.Result("reset " + c.options.address + ": ok\n", json);
    return kExitOk;
}

// Appends the low byte first: 0x1234 in 2 bytes becomes 34 12. Higher bytes that do not fit are
// dropped, and bytes must not exceed 4, as a shift by 32 is undefined for this type.
void PutLe(std::vector<uint8_t>* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

int Raw(Context& c) {
    int code = c.OpenPort();
    if (code != kExitOk) return code;
    code = c.Lock();
    if (code != kExitOk) return code;
    // The extended function's request: UDP port (2 bytes), answer time-out
    // (4 bytes), both little-endian, then the datagram.
    std::vector<uint8_t> request;
    // For port 161 and a time-out of 1000 ms the six bytes are A1 00 E8 03 00 00. The order and
    // widths are part of the request's format, so nothing may be inserted between them.
    PutLe(&request, c.options.rawPort, 2);
    PutLe(&request, c.options.rawTimeout, 4);
    request.insert(request.end(), c.options.rawBytes.begin(), c.options.rawBytes.end());
    // Larger than any UDP payload, so an answer always fits.
    std::vector<uint8_t> reply(65536);
    uint32_t length = 0;
    c.watchdog.SetStep("waiting for the answer");
    const bool wantReply = !c.options.rawNoReply;
    // When no answer is wanted, the buffer, its size and the length pointer must go as null, 0 and
    // null together.
    uint32_t r = c.host.Port()->ExtendFunction(0, 1, request.data(), static_cast<uint32_t>(request.size()),
                                               wantReply ? reply.data() : nullptr,
                                               wantReply ? static_cast<uint32_t>(reply.size()) : 0,
                                               wantReply ? &length : nullptr);
    // Released before the result is looked at, so the failure returns below do not leave the
    // printer locked.
    c.host.Port()->Unlock();
    if (r != MV_OK) {
        if (r == MV_E_TIMEOUT) {
            return c.Fail("no answer from " + c.options.address + " port " + std::to_string(c.options.rawPort), r);
        }
        return c.Fail("the request to " + c.options.address + " failed", r);
    }
    JsonObject json;
    json.Add("command", "raw").Add("result", r).Add("resultName", ResultName(r)).Add("port", c.options.rawPort);
    json.Add("sent", static_cast<uint64_t>(c.options.rawBytes.size()));
    std::string text = "sent " + std::to_string(c.options.rawBytes.size()) + " bytes to port " +
                       std::to_string(c.options.rawPort) + "\n";
    if (wantReply) {
        // The JSON field carries the digits without spaces, while the text form gets a dump in
        // lines.
        std::string hex = HexBytes(reply.data(), length), packed;
        for (char ch : hex) {
            if (ch != ' ') packed += ch;
        }
        json.Add("length", length).Add("hex", packed);
        text += "answer: " + std::to_string(length) + " bytes\n" + HexDump(reply.data(), length, "  ");
    }
    c.Result(text, json);
    return kExitOk;
}

// Meant to show as much as it can: a capability or property that cannot be read is listed with its
// result, and the command still ends with kExitOk.
int Info(Context& c) {
    int code = c.OpenPort();
    if (code != kExitOk) return code;
    c.watchdog.SetStep("reading the properties");
    IPortControl* port = c.host.Port();
    uint32_t vr = 0;
    std::string version = c.host.Version(&vr);
    uint64_t capability = 0;
    uint32_t cr = port->GetCapability(0, 0, &capability);
    std::string text = "module version: " + version + "\n";
    text += "address: " + c.options.address + ", family: " + c.options.familyName + "\n";
    text += "capability 0: " + (cr == MV_OK ? std::to_string(capability) : ResultText(cr)) + "\n";
    std::string properties = "[";
    // The bound is the highest property listed, itself included. A property with a higher number
    // appears here only once the bound is moved.
    for (uint32_t id = 0; id <= MV_PROP_DEFER_FINISH; ++id) {
        uint64_t value = 0;
        uint32_t r = port->GetProperty(0, id, &value);
        char label[48];
        // The name is padded to 15 characters so the values line up; snprintf cuts a label that is
        // too long instead of overrunning the array.
        std::snprintf(label, sizeof label, "property %u %-15s ", static_cast<unsigned>(id), PropertyName(id));
        std::string shown = r != MV_OK ? ResultText(r) : std::to_string(value);
        if (r == MV_OK && id == MV_PROP_LOCK_STATE) shown += std::string(" (") + LockStateName(value) + ")";
        if (r == MV_OK && id == MV_PROP_PRINTER_STATUS) shown += std::string(" (") + StatusName(value) + ")";
        text += std::string(label) + shown + "\n";
        JsonObject p;
        p.Add("id", id).Add("name", PropertyName(id)).Add("result", r).Add("resultName", ResultName(r));
        if (r == MV_OK) p.Add("value", value);
        if (id > 0) properties += ",";
        properties += p.Text();
    }
    properties += "]";
    JsonObject json;
    json.Add("command", "info").Add("result", MV_OK).Add("resultName", "ok").Add("version", version);
    json.Add("address", c.options.address).Add("family", c.options.familyName);
    json.Add("capabilityResult", cr);
    if (cr == MV_OK) json.Add("capability", capability);
    // Added raw because the array is already JSON text; adding it as a string would quote it.
    json.AddRaw("properties", properties);
    c.Result(text, json);
    return kExitOk;
}

// Loads the module but creates no port, so no printer is contacted.
int Version(Context& c) {
    int code = c.LoadModule();
    if (code != kExitOk) return code;
    uint32_t r = 0;
    std::string version = c.host.Version(&r);
    if (r != MV_OK) return c.Fail("the module gives no version", r);
    JsonObject json;
    json.Add("command", "version").Add("result", r).Add("resultName", ResultName(r)).Add("version", version);
    c.Result("module " + version + "\n", json);
    return kExitOk;
}

}  // namespace

int RunCommand(const Options& options, std::atomic<int>* interrupts) {
    // Handled before the Context exists, so neither the watchdog nor the module takes part in a
    // search.
    if (options.command == "discover") return RunDiscover(options, interrupts);
    Context c(options, interrupts);
    int code;
    const std::string& name = options.command;
    if (name == "status") code = Status(c);
    else if (name == "print") code = Print(c);
    else if (name == "watch") code = Watch(c);
    else if (name == "reset") code = Reset(c);
    else if (name == "raw") code = Raw(c);
    else if (name == "info") code = Info(c);
    else code = Version(c);
    // Comes before the watchdog is asked, so a time-out or Ctrl-C during the closing still counts.
    c.GiveBack();

    // A command that the watchdog ended and that did not say so itself.
    Watchdog::Reason fired = c.watchdog.Fired();
    c.watchdog.Finish();
    // Overrides the command's own status, even a success: the user's time limit was passed.
    if (fired == Watchdog::Reason::Timeout) {
        if (c.watchdog.ClaimFinalMessage()) c.output.Error(c.watchdog.TimeoutMessage());
        return kExitTimeout;
    }
    if (fired == Watchdog::Reason::Interrupt) {
        // Watch already ends with its own line, and Ctrl-C is its normal end, so it gets no
        // further message.
        if (name != "watch" && c.watchdog.ClaimFinalMessage()) c.output.Error("interrupted");
        return kExitInterrupted;
    }
    return code;
}

}  // namespace portctl
