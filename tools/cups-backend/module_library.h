// The module, loaded by path like any host loads it, and the exports the
// backend calls.
#pragma once

#include <string>

#include "marvane/marvane.h"

namespace cupsbackend {

class ModuleLibrary {
public:
    ModuleLibrary() = default;
    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    // false with a message when the file cannot be loaded or lacks an export.
    bool Load(const std::string& path, std::string* error);

    PFN_Initialize initialize = nullptr;
    PFN_Terminate terminate = nullptr;
    PFN_CreateControl createControl = nullptr;
    PFN_DeleteControl deleteControl = nullptr;

private:
    void* handle_ = nullptr;
};

}  // namespace cupsbackend
