// portctl's command line: commands, options and their help texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "open_record.h"

namespace portctl {

// The open record's timing settings; portctl fills in the suggested values.
using Timing = hostcommon::Timing;

enum class ProgressMode { Auto, Never };

struct Options {
    std::string command;            // empty when only --help or nothing was given
    std::vector<std::string> args;  // the command's operands
    bool help = false;

    std::string address;
    std::string familyName = "rova";
    uint32_t family = MV_FAMILY_ROVA;  // the open record's deviceFamily
    Timing timing;
    uint32_t overallTimeoutMs = 0;  // 0: none
    bool json = false;
    std::string logFile;
    std::string modulePath;
    uint64_t identifier = 1;

    // print
    uint32_t sendTimeout = 0xFFFFFFFFu;  // the module's default (5000 ms)
    uint32_t chunk = 65536;
    ProgressMode progress = ProgressMode::Auto;
    bool busyWrite = false;

    // watch
    bool lock = false;
    uint32_t durationMs = 0;  // 0: until interrupted

    // raw
    uint16_t rawPort = 0;
    std::vector<uint8_t> rawBytes;
    uint32_t rawTimeout = 0xFFFFFFFFu;  // the open record's requestTimeout
    bool rawNoReply = false;

    // discover (--timeout is the search's time there)
    std::string discoverNetwork;
    std::string discoverInterface;
};

// Parses argv[1..]. False with a one-line reason on a usage error.
bool ParseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error);

// True when the command talks to a printer (needs --address).
bool CommandNeedsPrinter(const std::string& command);
bool IsCommand(const std::string& name);

// Dotted IPv4 address: four decimal numbers 0..255, no names.
bool IsDottedAddress(const std::string& text);

// The general help, and one command's help (empty for an unknown command).
std::string GeneralHelp();
std::string CommandHelp(const std::string& command);

}  // namespace portctl
