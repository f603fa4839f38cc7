/*
 * Opens the module with dlopen and fills the public function pointers from its exports, so a
 * caller may use them only after Load has returned true and while this object, whose destructor
 * unloads the module, still exists.
 */
#include "module_library.h"

#include <dlfcn.h>

namespace cupsbackend {

ModuleLibrary::~ModuleLibrary() {
    if (handle_) dlclose(handle_);
}

bool ModuleLibrary::Load(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved symbol fail here, not at some later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        *error = "cannot load the module " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    struct Export {
        const char* name;
        void** slot;
    };
    const Export exports[] = {
        {"Initialize", reinterpret_cast<void**>(&initialize)},
        {"Terminate", reinterpret_cast<void**>(&terminate)},
        {"CreateControl", reinterpret_cast<void**>(&createControl)},
        {"DeleteControl", reinterpret_cast<void**>(&deleteControl)},
    };
    for (const Export& e : exports) {
        *e.slot = dlsym(handle_, e.name);
        if (!*e.slot) {
            *error = "the module " + path + " has no export " + e.name;
            dlclose(handle_);
            // Null keeps the destructor from closing the handle a second time.
            handle_ = nullptr;
            return false;
        }
    }
    return true;
}

}  // namespace cupsbackend
