// portctl: a command-line host of the port module.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "format.h"
#include "host_os.h"
#include "options.h"

int main(int argc, char** argv) {
    // Skips the program name in argv[0].
    std::vector<std::string> args(argv + 1, argv + argc);
    portctl::Options options;
    std::string error;
    if (!portctl::ParseCommandLine(args, &options, &error)) {
        std::fprintf(stderr, "portctl: %s\n", error.c_str());
        // With --json a script still gets its one result record.
        for (const std::string& a : args) {
            // The raw arguments are searched because parsing failed and may have stopped before it
            // reached --json. The break keeps it to one record if the flag is repeated.
            if (a != "--json") continue;
            portctl::JsonObject json;
            json.Add("command", options.command).Add("error", error).Add("usage", true);
            std::printf("%s\n", json.Text().c_str());
            break;
        }
        return portctl::kExitUsage;
    }
    // Tested before the missing command, so a request for help without a command prints to stdout
    // and succeeds, while a bare call gets the same text on stderr and the usage status.
    if (options.help) {
        std::string text = options.command.empty() ? portctl::GeneralHelp() : portctl::CommandHelp(options.command);
        std::fputs(text.c_str(), stdout);
        return portctl::kExitOk;
    }
    if (options.command.empty()) {
        std::fputs(portctl::GeneralHelp().c_str(), stderr);
        return portctl::kExitUsage;
    }
    // Static because the interrupt handler keeps this address for the rest of the process.
    static std::atomic<int> interrupts{0};
    portctl::InstallInterruptHandler(&interrupts);
    return portctl::RunCommand(options, &interrupts);
}
