// Stands in for a host library that stops the logging library from its own
// unload: the static destructor below runs inside the system's unload
// notice, which on Windows holds the loader lock (no thread can end then).
#include "tessvane.h"

namespace {

const wchar16 kComponent[] = {'P', 'R', 'O', 'B', 'E', 0};
const wchar16 kStart[] = {'s', 't', 'a', 'r', 't', 0};
const wchar16 kUnload[] = {'u', 'n', 'l', 'o', 'a', 'd', 0};

struct StopAtUnload {
    StopAtUnload() = default;
    StopAtUnload(const StopAtUnload&) = delete;
    StopAtUnload& operator=(const StopAtUnload&) = delete;
    ~StopAtUnload() {
        Kvet_Log(kComponent, kUnload);
        Kvet_Terminate();
    }
} g_stop;

}  // namespace

extern "C" uint32_t ProbeStart() {
    const uint32_t status = Kvet_Initialize();
    Kvet_Log(kComponent, kStart);
    return status;
}
