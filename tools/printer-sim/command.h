// The text commands that drive a running simulator: typed on the program's
// standard input or sent as datagrams to its control socket.
#pragma once

#include <string>

#include "printer.h"

namespace printersim {

// Runs one line such as "busy on" (all printers) or "127.0.0.5 drop 3" (one
// printer). Returns the answer text: "ok", the report asked for, or
// "error: ..." for a line it cannot run. Sets *quit on "quit".
std::string RunCommand(Simulator& sim, const std::string& line, bool* quit);

const char* CommandHelp();

}  // namespace printersim
