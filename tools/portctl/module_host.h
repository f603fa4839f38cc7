// The module as portctl loads it: by path, through its six exports, with
// one port and an event receiver that prints what arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "marvane/marvane.h"
#include "open_record.h"
#include "options.h"
#include "output.h"

namespace portctl {

// Prints every event; runs on the module's threads.
class EventPrinter : public IPortEventReceiver {
public:
    explicit EventPrinter(Output* output) : output_(output) {}
    // Text lines are shown only while showText is set (print and watch);
    // JSON lines always.
    void ShowText(bool show) { showText_.store(show); }
    uint64_t OnEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) override;
    uint64_t DataBytes() const { return dataBytes_.load(); }
    // A Rova port hands over the printer's status words and value as data
    // after Lock and while it does not hold the printer: such events are
    // labelled. kNextOnly labels the next data event (the one after Lock);
    // kAll every one (before Lock, and while watching).
    enum StatusData { kNone = 0, kNextOnly = 1, kAll = 2 };
    void LabelStatusData(StatusData mode) { statusData_.store(mode); }

private:
    Output* output_;
    std::atomic<int> statusData_{kNone};
    std::atomic<bool> showText_{false};
    std::atomic<uint64_t> dataBytes_{0};
};

// The module file portctl loads when --module is not given: next to the
// program, else in the first of the installed library folders beside the
// program's folder that holds it (installed layout).
std::string DefaultModulePath();
// Those folders, relative to the program's parent folder: lib, and on Linux
// the library folder of the install prefix (lib/<multiarch> under /usr).
std::vector<std::string> InstalledLibraryFolders();

class ModuleHost {
public:
    ModuleHost() = default;
    ~ModuleHost();
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    // Loads the file and finds the six exports. False with a reason.
    bool Load(const std::string& path, std::string* error);
    // The version text, or empty with the result in *result.
    std::string Version(uint32_t* result) const;
    uint32_t Initialize();
    // A port for the receiver; 0 when made.
    uint32_t CreatePort(IPortEventReceiver* receiver);
    // Opens the port with the options' address, family and settings.
    uint32_t Open(const Options& options);

    IPortControl* Port() const { return port_; }
    // Gives the port back and ends the module's use (idempotent).
    void Shutdown();

private:
    void* module_ = nullptr;
    PFN_Initialize initialize_ = nullptr;
    PFN_Terminate terminate_ = nullptr;
    PFN_CreateControl createControl_ = nullptr;
    PFN_DeleteControl deleteControl_ = nullptr;
    PFN_IsPortAlive isPortAlive_ = nullptr;
    PFN_TAVO_GetVersion getVersion_ = nullptr;
    bool initialized_ = false;
    IPortControl* port_ = nullptr;
    hostcommon::OpenRecord record_;
};

}  // namespace portctl
