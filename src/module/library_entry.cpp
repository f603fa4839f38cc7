// The shipped module's own object: it names the six exported functions, so
// that the library holds them whatever the linker keeps of the core.
#include "marvane/marvane.h"

extern "C" {
extern const void* const MarvaneExportTable[];
const void* const MarvaneExportTable[] = {
    reinterpret_cast<const void*>(&Initialize),    reinterpret_cast<const void*>(&Terminate),
    reinterpret_cast<const void*>(&CreateControl), reinterpret_cast<const void*>(&DeleteControl),
    reinterpret_cast<const void*>(&IsPortAlive),   reinterpret_cast<const void*>(&TAVO_GetVersion),
};
}
