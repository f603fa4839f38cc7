/*
 * Turns the argument list into a filled Options or a one-line reason for refusing it, and holds
 * the help texts. ParseCommandLine walks the arguments once: plain words become the command and
 * its operands, while option names are looked up in kOptions and stored by SetOption or SetFlag.
 * Checks that need the whole line, such as a missing address, wait for CheckOperands at the end.
 * Values stored before an error stay in Options, so after a false result they are a partial parse.
 */
#include "options.h"

#include "format.h"

namespace portctl {

namespace {

// IsCommand accepts exactly these names. A name added here also counts as needing a printer until
// CommandNeedsPrinter excludes it, and its help stays empty until CommandHelp has a branch for it.
const char* const kCommands[] = {"status", "print", "watch", "reset", "raw", "info", "version", "discover"};

// Shared by option values and raw's port, so both take decimal or hexadecimal text. The callers'
// error texts treat max as the largest value allowed.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    return hostcommon::ParseNumber(text, hostcommon::NumberText::DecimalOrHex, max, value);
}

// Which command an option belongs to; empty for the general ones.
struct OptionInfo {
    const char* name;
    // Null when the option has no short form; FindOption tests for that before comparing.
    const char* shortName;
    // Decides the path in ParseCommandLine: true takes a value and goes to SetOption, false
    // refuses one and goes to SetFlag.
    bool takesValue;
    // An empty string, not null, marks a general option, because ParseCommandLine reads the first
    // character without a null test.
    const char* command;
};

// An entry here only makes the name known. Storing it needs a matching branch in SetOption or
// SetFlag, or a timing setting that FindTimingSettingByOption finds; without one the option is
// accepted and has no effect.
const OptionInfo kOptions[] = {
    {"--address", "-a", true, ""},
    {"--family", "-f", true, ""},
    {"--timeout", nullptr, true, ""},
    {"--json", nullptr, false, ""},
    {"--log", nullptr, true, ""},
    {"--module", nullptr, true, ""},
    {"--id", nullptr, true, ""},
    {"--help", "-h", false, ""},
    {"--status-interval", nullptr, true, ""},
    {"--request-timeout", nullptr, true, ""},
    {"--board-busy-failures", nullptr, true, ""},
    {"--board-offline-failures", nullptr, true, ""},
    {"--busy-failures", nullptr, true, ""},
    {"--offline-failures", nullptr, true, ""},
    {"--offline-status-interval", nullptr, true, ""},
    {"--probe-timeout", nullptr, true, ""},
    {"--probe-count", nullptr, true, ""},
    {"--send-timeout", nullptr, true, "print"},
    {"--chunk", nullptr, true, "print"},
    {"--no-progress", nullptr, false, "print"},
    {"--busy-write", nullptr, false, "print"},
    {"--lock", nullptr, false, "watch"},
    {"--duration", nullptr, true, "watch"},
    {"--no-reply", nullptr, false, "raw"},
    {"--network", nullptr, true, "discover"},
    {"--interface", nullptr, true, "discover"},
};

// Compares whole names, so abbreviations such as --addr are unknown. The result points into the
// static table and stays valid; null means no such option.
const OptionInfo* FindOption(const std::string& name) {
    for (const OptionInfo& o : kOptions) {
        if (name == o.name || (o.shortName != nullptr && name == o.shortName)) return &o;
    }
    return nullptr;
}

// Expects the long name, which ParseCommandLine has already put in place of a short one.
// afterCommand tells whether the command word came before this option, which matters for
// --timeout. Each false return leaves a reason in *error.
bool SetOption(const std::string& name, const std::string& value, bool afterCommand, Options* o, std::string* error) {
    auto number = [&](uint64_t max, uint64_t* out) {
        if (ParseUnsigned(value, max, out)) return true;
        *error = name + ": '" + value + "' is not a number from 0 to " + std::to_string(max);
        return false;
    };
    // The range check comes before the cast, so no bits are lost, and *out keeps its old value
    // when the text is refused.
    auto u32 = [&](uint32_t* out) {
        uint64_t v = 0;
        if (!number(0xFFFFFFFFu, &v)) return false;
        *out = static_cast<uint32_t>(v);
        return true;
    };
    // After `raw`, --timeout is the answer's time-out; before the command
    // it is the overall limit, as for every other command.
    if (name == "--timeout" && afterCommand && o->command == "raw") return u32(&o->rawTimeout);

    if (name == "--address") {
        // Stored unchecked, since the command may not be known yet. CheckOperands tests the form
        // later, and just for commands that talk to a printer.
        o->address = value;
    } else if (name == "--family") {
        if (!hostcommon::FamilyByName(value, &o->family)) {
            *error = "--family: '" + value + "' is not a family (rova or zaz)";
            return false;
        }
        // The name is kept beside the numeric family, and only after the lookup succeeded, so the
        // two stay in step.
        o->familyName = value;
    } else if (name == "--timeout") {
        return u32(&o->overallTimeoutMs);
    } else if (name == "--log") {
        // An empty value can get this far, for example from --log= with nothing after the sign.
        if (value.empty()) {
            *error = "--log: the file name is empty";
            return false;
        }
        o->logFile = value;
    } else if (name == "--module") {
        o->modulePath = value;
    } else if (name == "--id") {
        // The identifier may use the full 64-bit range, so it goes through number directly instead
        // of u32.
        return number(~0ull, &o->identifier);
    } else if (const hostcommon::TimingSetting* setting = hostcommon::FindTimingSettingByOption(name)) {
        // One branch serves all the timing options: the setting found by name tells SetTiming
        // which field of timing to fill. SetTiming is given no error pointer, so the message is
        // built here.
        if (hostcommon::SetTiming(*setting, value, hostcommon::NumberText::DecimalOrHex, &o->timing)) return true;
        *error = name + ": '" + value + "' is not a number from 0 to " + std::to_string(0xFFFFFFFFu);
        return false;
    } else if (name == "--send-timeout") {
        uint32_t v = 0;
        if (!u32(&v)) return false;
        // The two highest values are taken: 0xFFFFFFFE means no limit and 0xFFFFFFFF is the
        // module's default. The largest time-out a user can give is therefore 4294967293 ms.
        if (v >= 0xFFFFFFFEu) {
            *error = "--send-timeout: '" + value + "' is too large (0 means no limit)";
            return false;
        }
        // 0 means no limit, which the module spells 0xFFFFFFFE.
        o->sendTimeout = v == 0 ? 0xFFFFFFFEu : v;
    } else if (name == "--chunk") {
        uint64_t v = 0;
        // The upper limit is 64 MiB, 67108864 bytes, which fits the 32-bit chunk field. The range
        // starts at 0, so zero needs its own refusal below.
        if (!number(64u * 1024 * 1024, &v)) return false;
        if (v == 0) {
            *error = "--chunk: must be at least 1 byte";
            return false;
        }
        o->chunk = static_cast<uint32_t>(v);
    } else if (name == "--duration") {
        return u32(&o->durationMs);
    } else if (name == "--network") {
        o->discoverNetwork = value;
    } else if (name == "--interface") {
        o->discoverInterface = value;
    }
    return true;
}

// Flags can only be switched on, so repeating one changes nothing and no later argument takes it
// back.
bool SetFlag(const std::string& name, Options* o) {
    if (name == "--json") o->json = true;
    else if (name == "--help") o->help = true;
    else if (name == "--no-progress") o->progress = ProgressMode::Never;
    else if (name == "--busy-write") o->busyWrite = true;
    else if (name == "--lock") o->lock = true;
    else if (name == "--no-reply") o->rawNoReply = true;
    return true;
}

// Runs after the last argument, because the address may follow the command. The operand count is
// checked first, which lets the raw branch index args[0] and args[1]. For raw it also converts the
// two operands into rawPort and rawBytes.
bool CheckOperands(Options* o, std::string* error) {
    const std::string& c = o->command;
    // print takes one operand, raw two, and the other commands none.
    size_t want = c == "print" ? 1 : c == "raw" ? 2 : 0;
    if (o->args.size() != want) {
        // args[want] is the first operand too many: for "print a b" want is 1 and the message
        // names b. Too few can happen only for print and raw, as the others want 0, so the else
        // branch tells just those two apart.
        if (o->args.size() > want) {
            *error = c + ": unexpected argument '" + o->args[want] + "'";
        } else {
            *error = c == "print" ? "print: which file? (FILE, or - for standard input)"
                                  : "raw: needs PORT and HEX (for example: raw 3289 56454c444f)";
        }
        return false;
    }
    if (c == "raw") {
        uint64_t port = 0;
        // Zero passes the range check and is refused separately. The limit of 65535 is what lets
        // the cast below keep the full value.
        if (!ParseUnsigned(o->args[0], 65535, &port) || port == 0) {
            *error = "raw: '" + o->args[0] + "' is not a UDP port (1 to 65535)";
            return false;
        }
        o->rawPort = static_cast<uint16_t>(port);
        std::string why;
        if (!ParseHexBytes(o->args[1], &o->rawBytes, &why)) {
            *error = "raw: bad HEX: " + why;
            return false;
        }
    }
    // version and discover skip the address checks, so an address given with them is not examined.
    if (CommandNeedsPrinter(c)) {
        if (o->address.empty()) {
            *error = c + ": which printer? (--address A.B.C.D)";
            return false;
        }
        if (!IsDottedAddress(o->address)) {
            *error = "--address: '" + o->address + "' is not an IPv4 address (four numbers 0-255 with dots; no names)";
            return false;
        }
        // Both texts are well-formed dotted addresses and pass the test above, so they have to be
        // refused by name.
        if (o->address == "0.0.0.0" || o->address == "255.255.255.255") {
            *error = "--address: '" + o->address + "' names no printer (it means any or every address)";
            return false;
        }
    }
    return true;
}

}  // namespace

// The match is exact and case-sensitive: "Print" is not a command.
bool IsCommand(const std::string& name) {
    for (const char* c : kCommands) {
        if (name == c) return true;
    }
    return false;
}

// An unknown or empty name gives false, not just the two commands that work without a printer.
bool CommandNeedsPrinter(const std::string& command) {
    return IsCommand(command) && command != "version" && command != "discover";
}

// Reads four numbers with one cursor, i, which each round leaves on the first character not yet
// used. Leading zeros within three digits are accepted, so "010" reads as decimal 10.
bool IsDottedAddress(const std::string& text) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less, so it cannot overflow however
        // long the text is.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        // No digit was read when i has not moved, as for the second number of "1..2.3".
        if (i == start || value > 255) return false;
        // For "1234" the loop stops at 123, which is in range; the 4 left over refuses it here.
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') return false;
        ++parts;
        // A dot is required after the first three numbers but not consumed after the fourth.
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    // Text left after the fourth number, such as the last dot of "10.0.0.1.", makes the address
    // invalid.
    return i == text.size();
}

// Works from left to right and stops at the first error. Position matters in three ways: the first
// plain word is the command, a command's own options must follow it, and --timeout changes meaning
// after raw.
bool ParseCommandLine(const std::vector<std::string>& args, Options* o, std::string* error) {
    bool operandsOnly = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // A lone "-" counts as a plain word because print uses it for standard input. An empty
        // argument does too; in the command's place it is then refused as unknown.
        if (operandsOnly || arg == "-" || arg.empty() || arg[0] != '-') {
            // After "--" a word is no longer tried as a command; it goes straight to the operands.
            if (o->command.empty() && !operandsOnly) {
                if (!IsCommand(arg)) {
                    *error = "'" + arg + "' is not a command (see portctl --help)";
                    return false;
                }
                o->command = arg;
            } else {
                o->args.push_back(arg);
            }
            continue;
        }
        // Lets an operand begin with a dash, as in "print -- -job.prn". A second "--" is caught by
        // the test above and becomes an operand itself.
        if (arg == "--") {
            operandsOnly = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        const OptionInfo* info = FindOption(arg);
        if (info == nullptr) {
            *error = "unknown option '" + arg + "' (see portctl --help)";
            return false;
        }
        // From here on the long name stands for both forms, so "-a" and "--address" reach the same
        // branch of SetOption and the same error texts.
        std::string name = info->name;
        // "--lock watch" fails because no command is known yet, and the message adds the hint
        // about order. "print --lock" fails without the hint, since moving the option would not
        // help.
        if (*info->command != '\0' && o->command != info->command) {
            *error = name + " is an option of '" + info->command + "'" +
                     (o->command.empty() ? std::string(" (put it after the command)") : std::string());
            return false;
        }
        if (!info->takesValue) {
            // A flag written with a value, such as "--json=1", is an error; the value is not
            // silently dropped.
            if (hasValue) {
                *error = name + " takes no value";
                return false;
            }
            SetFlag(name, o);
            continue;
        }
        // hasValue is tested instead of an empty value, so "--module=" counts as given and does
        // not swallow the next argument.
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                *error = name + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like: "--log --json" logs to a file
            // named --json. Advancing i keeps the loop from reading it again as an option or
            // operand.
            value = args[++i];
        }
        // The command seen so far decides the meaning: "--timeout 500 raw" sets overallTimeoutMs,
        // while "raw --timeout 500" sets rawTimeout.
        if (!SetOption(name, value, !o->command.empty(), o, error)) return false;
    }
    // Help skips the operand checks, so "print --help" works without a file or address. An empty
    // command also returns true and is left for the caller to handle. Unknown options and bad
    // values have already failed in the loop.
    if (o->help || o->command.empty()) return true;
    return CheckOperands(o, error);
}

// The defaults and exit codes are plain text, not built from Options or the code that exits. A
// changed default has to be changed here too, for example identifier 1 or family rova.
std::string GeneralHelp() {
    return "usage: portctl [OPTIONS] COMMAND [ARGS]\n"
           "\n"
           "Talks to one networked printer through the Marvane module, loaded the\n"
           "way any host loads it.\n"
           "\n"
           "Commands:\n"
           "  status          show the printer's status and who holds it\n"
           "  print FILE|-    lock the printer, send FILE (or standard input), unlock\n"
           "  watch           show the port's events until interrupted\n"
           "  reset           reset the printer\n"
           "  raw PORT HEX    lock, send one UDP datagram to the printer, show the answer\n"
           "  info            show the port's capability and properties\n"
           "  version         show the module's version\n"
           "  discover        list the printers of both families on the local network\n"
           "\n"
           "Options:\n"
           "  -a, --address A.B.C.D   the printer's IPv4 address (no names)\n"
           "  -f, --family rova|zaz   the printer's family (default rova)\n"
           "      --timeout MS        end any command after MS milliseconds: cancel\n"
           "                          what runs, say so, and exit 4 (default: none)\n"
           "      --json              one JSON object per line for every result and event\n"
           "      --log FILE          write the module's log records to FILE\n"
           "      --module PATH       the module to load (default: next to portctl)\n"
           "      --id N              the port's identifier in the log (default 1)\n"
           "  -h, --help              show this help; 'portctl COMMAND --help' for one command\n"
           "\n"
           "Open settings (milliseconds or counts):\n"
           "      --status-interval MS           status polls while reachable (1000)\n"
           "      --offline-status-interval MS   status polls while offline (2000)\n"
           "      --request-timeout MS           one UDP request (1000)\n"
           "      --probe-timeout MS             one reconnection probe while offline (500)\n"
           "      --probe-count N                probes per poll while offline (1)\n"
           "      --busy-failures N              failed polls before busy (2)\n"
           "      --offline-failures N           failed polls before offline (3)\n"
           "      --board-busy-failures N        the same, for printers with an NV-K board (2)\n"
           "      --board-offline-failures N     (3)\n"
           "\n"
           "Exit status:\n"
           "  0    success\n"
           "  1    the module refused or failed the operation (its result is shown)\n"
           "  2    usage error: bad option, argument, address or file\n"
           "  3    the module could not be loaded or initialised\n"
           "  4    the --timeout passed\n"
           "  5    the printer is offline or does not answer\n"
           "  6    the printer is held by someone else\n"
           "  7    print: the printer restarted or dropped the connection after part of\n"
           "       the job went out; the rest was not sent (print the job again)\n"
           "  130  interrupted (Ctrl-C)\n"
           "\n"
           "Example:\n"
           "  portctl -a 10.77.0.5 print job.prn\n";
}

// A chain of name tests, one for each entry of kCommands.
std::string CommandHelp(const std::string& command) {
    if (command == "status") {
        return "usage: portctl -a A.B.C.D [OPTIONS] status\n"
               "\n"
               "Opens the port, asks for a fresh status and shows it with the lock state.\n"
               "Does not take the printer. Exits 5 when the printer is offline.\n";
    }
    // The chunk default of 65536 repeats the initial value in Options. The 5000 ms is the module's
    // own default, which Options requests with 0xFFFFFFFF.
    if (command == "print") {
        return "usage: portctl -a A.B.C.D [OPTIONS] print [PRINT OPTIONS] FILE|-\n"
               "\n"
               "Locks the printer, sends FILE (- reads standard input) and unlocks. On a\n"
               "terminal a progress bar shows bytes, rate and time left; otherwise one\n"
               "line per second. Events (status, lock) are shown as they come. Ctrl-C\n"
               "cancels the transfer and reports how many bytes were sent.\n"
               "\n"
               "The job goes out on one connection: when the printer restarts or drops\n"
               "the connection after part of the job, the rest is not sent on the new\n"
               "one (the printer would print it as a job of its own); print fails with\n"
               "exit status 7 (5, printer offline, when the restart breaks a piece under\n"
               "way).\n"
               "\n"
               "Print options:\n"
               "  --send-timeout MS   give up when the printer takes nothing for MS\n"
               "                      milliseconds (default 5000; 0: never)\n"
               "  --chunk BYTES       bytes per send call (default 65536)\n"
               "  --busy-write        keep writing while the printer reports busy\n"
               "  --no-progress       no progress bar or progress lines\n";
    }
    if (command == "watch") {
        return "usage: portctl -a A.B.C.D [OPTIONS] watch [--lock] [--duration MS]\n"
               "\n"
               "Opens the port and shows its events: status, lock state, data from the\n"
               "printer (hex and text) and channel errors, until Ctrl-C or the end of\n"
               "--duration. Without --lock the printer is not taken, so no data arrives;\n"
               "with --lock it is held for the whole watch.\n";
    }
    if (command == "reset") {
        return "usage: portctl -a A.B.C.D [OPTIONS] reset\n"
               "\n"
               "Opens the port and resets the printer (Rova family only).\n";
    }
    // The two meanings of --timeout described here are decided by the first test in SetOption, so
    // text and test must change together.
    if (command == "raw") {
        return "usage: portctl -a A.B.C.D [OPTIONS] raw PORT HEX [--timeout MS] [--no-reply]\n"
               "\n"
               "Locks the printer, sends the bytes HEX as one UDP datagram to its PORT,\n"
               "shows the answer in hex and text, and unlocks. HEX is pairs of hex digits,\n"
               "optionally separated by spaces, colons or dashes.\n"
               "\n"
               "  --timeout MS   wait MS milliseconds for the answer (default: the\n"
               "                 --request-timeout); here, after the command, it is the\n"
               "                 answer's time-out, before the command the overall limit\n"
               "  --no-reply     send only, wait for no answer\n";
    }
    if (command == "info") {
        return "usage: portctl -a A.B.C.D [OPTIONS] info\n"
               "\n"
               "Opens the port and shows the module's version, the port's capability\n"
               "value and its nine properties with their result codes.\n";
    }
    // Unlike raw, discover has no separate field for --timeout: before or after the command, it is
    // stored in overallTimeoutMs.
    if (command == "discover") {
        return "usage: portctl discover [--network A.B.C.D/N | --interface NAME] [--timeout MS] [--json]\n"
               "\n"
               "Lists the printers on the local network, one line each: address, family\n"
               "and the printer's own description. A device that answers the control\n"
               "protocol (UDP 3289) is a Rova printer; one that answers only SNMP and\n"
               "has a listener on TCP port 9100 in its connection table is a raw\n"
               "port-9100 printer, which the zaz family drives. Other devices are not\n"
               "listed. Needs no module and takes no printer.\n"
               "\n"
               "  --network A.B.C.D/N   ask every address of this network (at most a /16;\n"
               "                        it must be a network of this computer)\n"
               "  --interface NAME      ask once, through the broadcast address of the\n"
               "                        interface's network\n"
               "                        (neither: every address of the networks of the\n"
               "                        interfaces that are up, the /24 around this\n"
               "                        computer's address for wider ones)\n"
               "  --timeout MS          the whole search takes MS milliseconds (default 3000)\n"
               "\n"
               "At most 400 datagrams (200 addresses) a second go out. The SNMP community is\n"
               "MARVANE_SNMP_COMMUNITY, as for the module (default vantor).\n";
    }
    if (command == "version") {
        return "usage: portctl [--module PATH] version\n"
               "\n"
               "Loads the module and shows its version text. Needs no printer.\n";
    }
    return std::string();
}

}  // namespace portctl
