// Test fixture pieces: the events that the capture libraries report, and
// the folders the test libraries are built into.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "platform/library.h"
#include "platform/types.h"
#include "support/kvet_sink.h"

namespace logtest {

struct CapturedEvent {
    int kind;
    std::string component;
    std::string record;
    uint32_t length;
    bool hasData;
    std::vector<uint8_t> bytes;
};

// Receives the sink's events while it exists.
class CaptureSink {
public:
    CaptureSink() { KvetSink_SetHandler(&CaptureSink::Handle, this); }
    ~CaptureSink() { KvetSink_SetHandler(nullptr, nullptr); }
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<CapturedEvent> Events() {
        std::lock_guard<std::mutex> lock(lock_);
        return events_;
    }
    std::vector<std::string> Records() {
        std::vector<std::string> out;
        for (const CapturedEvent& e : Events())
            if (e.kind == kKvetLog || e.kind == kKvetLogData) out.push_back(e.record);
        return out;
    }
    int Count(int kind) {
        int n = 0;
        for (const CapturedEvent& e : Events()) n += e.kind == kind ? 1 : 0;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(lock_);
        events_.clear();
    }
    // Runs before an event is stored; may block to hold a call in flight.
    std::function<void(const CapturedEvent&)> onEvent;

private:
    static void Handle(void* context, int kind, const plat::wchar* component, const plat::wchar* record,
                       uint32_t length, const void* data) {
        auto* self = static_cast<CaptureSink*>(context);
        CapturedEvent e{kind, component ? Narrow(component) : "", record ? Narrow(record) : "", length, data != nullptr,
                        {}};
        if (data != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            e.bytes.assign(bytes, bytes + length);
        }
        if (self->onEvent) self->onEvent(e);
        std::lock_guard<std::mutex> lock(self->lock_);
        self->events_.push_back(std::move(e));
    }

    std::mutex lock_;
    std::vector<CapturedEvent> events_;
};

// Folder of this test program, with the separator at its end.
inline plat::wstring ProgramFolder() {
    std::vector<plat::wchar> path(32768);
    const size_t n = plat::ModuleFileName(plat::ModuleSelf(), path.data(), path.size());
    const plat::wstring file(path.data(), n);
    const size_t cut = file.rfind(plat::PathSeparator());
    return cut == plat::wstring::npos ? plat::wstring() : file.substr(0, cut + 1);
}

// Folder of one test library variant: "capture", "nologdata", "init5".
inline plat::wstring TestLibraryFolder(const char* variant) {
    return ProgramFolder() + Wide("logtest") + plat::PathSeparator() + Wide(variant) + plat::PathSeparator();
}

}  // namespace logtest
