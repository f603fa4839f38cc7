/*
 * Loads the port module at run time, resolves its exports, drives one port through its life, and
 * prints the events that arrive. The calls must come in the order Load, Initialize, CreatePort,
 * Open, since each uses what the one before set up. Shutdown undoes them in reverse and also runs
 * from the destructor. EventPrinter::OnEvent formats an event as JSON or text and hands it to the
 * output object.
 */
#include "module_host.h"

#include <fstream>

#include "events.h"
#include "host_os.h"

namespace portctl {

uint64_t EventPrinter::OnEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) {
    EventView view{code, category, info, size, data};
    bool status = false;
    if (code == MV_EVENT_DATA && data != nullptr) {
        dataBytes_.fetch_add(size);
        int mode = statusData_.load();
        status = mode != kNone;
        // kNextOnly covers a single data event and is used up here. The exchange succeeds only if
        // the mode is still the one loaded above, so a mode set meanwhile by another thread is not
        // overwritten.
        if (mode == kNextOnly) statusData_.compare_exchange_strong(mode, kNone);
    }
    if (output_->Json()) {
        std::string line = EventJson(view);
        // Puts the extra field before the closing brace. The leading comma is right because a data
        // event's object already has fields.
        if (status && !line.empty() && line.back() == '}') line.insert(line.size() - 1, ",\"kind\":\"status\"");
        output_->JsonLine(line);
    } else if (showText_.load()) {
        std::string text = EventText(view);
        if (status)
            text += "  (status words and value: 4 bytes per status word that changed, then the printer's SNMP value)\n";
        output_->Text(text);
    }
    return 0;
}

namespace {
bool FileExists(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return file.good();
}
}  // namespace

// Splits the colon-separated list and drops empty entries, so "lib::lib64" gives two folders.
std::vector<std::string> InstalledLibraryFolders() {
    std::vector<std::string> folders;
    const std::string list = PORTCTL_LIBRARY_FOLDERS;
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) folders.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return folders;
}

// Looks beside the program first, then in the installed library folders next to the program's own
// folder. If nothing is found it still returns the path beside the program, which a later load
// error can then name.
std::string DefaultModulePath() {
    std::string folder = ProgramFolder();
    std::string beside = folder + ModuleFileName();
    // With an unknown program folder, beside is the bare file name, and finding it is left to the
    // system's library search.
    if (folder.empty() || FileExists(beside)) return beside;
    for (std::string lib : InstalledLibraryFolders()) {
        for (char& c : lib) {
            if (c == '/') c = PathSeparator()[0];
        }
        // With the program in /usr/bin/ and the folder lib, this gives
        // /usr/bin/../lib/libMarvane31.so.
        std::string installed = folder + ".." + PathSeparator() + lib + PathSeparator() + ModuleFileName();
        if (FileExists(installed)) return installed;
    }
    return beside;
}

ModuleHost::~ModuleHost() { Shutdown(); }

bool ModuleHost::Load(const std::string& path, std::string* error) {
    std::string why;
    module_ = LoadModuleFile(path, &why);
    if (module_ == nullptr) {
        *error = "cannot load the module '" + path + "': " + why;
        return false;
    }
    initialize_ = reinterpret_cast<PFN_Initialize>(FindSymbol(module_, "Initialize"));
    terminate_ = reinterpret_cast<PFN_Terminate>(FindSymbol(module_, "Terminate"));
    createControl_ = reinterpret_cast<PFN_CreateControl>(FindSymbol(module_, "CreateControl"));
    deleteControl_ = reinterpret_cast<PFN_DeleteControl>(FindSymbol(module_, "DeleteControl"));
    isPortAlive_ = reinterpret_cast<PFN_IsPortAlive>(FindSymbol(module_, "IsPortAlive"));
    getVersion_ = reinterpret_cast<PFN_TAVO_GetVersion>(FindSymbol(module_, "TAVO_GetVersion"));
    if (initialize_ == nullptr || terminate_ == nullptr || createControl_ == nullptr || deleteControl_ == nullptr ||
        isPortAlive_ == nullptr || getVersion_ == nullptr) {
        *error = "'" + path + "' is not the port module (an export is missing)";
        // Unloaded and cleared at once, so Shutdown does not unload it a second time.
        UnloadModuleFile(module_);
        module_ = nullptr;
        return false;
    }
    return true;
}

std::string ModuleHost::Version(uint32_t* result) const {
    MvChar buffer[64] = {};
    *result = getVersion_(buffer, 64);
    if (*result != MV_OK) return std::string();
    std::string text;
    // Stops at the terminating zero or the end of the buffer, whichever comes first; characters
    // outside ASCII become '?'.
    for (size_t i = 0; i < 64 && buffer[i] != 0; ++i) {
        text += buffer[i] < 0x80 ? static_cast<char>(buffer[i]) : '?';
    }
    return text;
}

uint32_t ModuleHost::Initialize() {
    uint32_t r = initialize_(nullptr);
    // Remembered so that Shutdown calls Terminate only after a successful Initialize.
    initialized_ = r == MV_OK;
    return r;
}

uint32_t ModuleHost::CreatePort(IPortEventReceiver* receiver) { return createControl_(receiver, &port_); }

uint32_t ModuleHost::Open(const Options& o) {
    // Uses port_ without a check, so CreatePort must have succeeded first.
    return port_->Open(record_.Set(o.address, o.family, o.timing), o.identifier);
}

// The order matters: the port is deleted before the module is terminated, and the library goes
// last because both calls run code inside it. Each step clears its mark, so a second call, such as
// the destructor's, does nothing.
void ModuleHost::Shutdown() {
    // DeleteControl cancels, unlocks and closes the port itself.
    if (port_ != nullptr) {
        deleteControl_(port_);
        port_ = nullptr;
    }
    if (initialized_) {
        terminate_();
        initialized_ = false;
    }
    if (module_ != nullptr) {
        UnloadModuleFile(module_);
        module_ = nullptr;
    }
}

}  // namespace portctl
