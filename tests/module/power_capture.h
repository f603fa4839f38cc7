// Log records of the power tests: the capture library (built under the
// logging library's file name into powertest/ beside the test program) hands
// every record to this program. Bind before Initialize: the module keeps a
// bound library, and its last Terminate lets it go.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log_wrapper.h"
#include "platform/library.h"
#include "platform/text.h"
#include "platform/types.h"

namespace powertest {

class RecordCapture {
public:
    RecordCapture() {
        Clear();
        std::vector<plat::wchar> path(32768);
        const size_t n = plat::ModuleFileName(plat::ModuleSelf(), path.data(), path.size());
        plat::wstring folder(path.data(), n);
        folder = folder.substr(0, folder.rfind(plat::PathSeparator()) + 1);
        folder += PLAT_W("powertest");
        folder += plat::PathSeparator();
        CLogWrapper::Instance().InitializeFromFolder(folder, PLAT_W("PORT"));
        library_ = plat::LibraryLoad((folder + plat::LogLibraryFileName()).c_str());
        setHandler_ = reinterpret_cast<SetHandler>(plat::LibrarySymbol(library_, "PowerCapture_SetHandler"));
        if (setHandler_) setHandler_(&RecordCapture::OnRecord);
    }
    ~RecordCapture() {
        if (setHandler_) setHandler_(nullptr);
        CLogWrapper::Instance().Terminate();
        if (library_) plat::LibraryFree(library_);
    }
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;

    bool Bound() const { return setHandler_ != nullptr && CLogWrapper::Instance().IsLoaded(); }

    static std::vector<std::string> Records() {
        std::lock_guard<std::mutex> lock(Lock());
        return Stored();
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(Lock());
        Stored().clear();
    }
    // Records that contain text.
    static size_t Count(const std::string& text) {
        size_t n = 0;
        for (const std::string& r : Records()) n += r.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    using SetHandler = void (*)(void (*)(const plat::wchar*));
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Stored() {
        static std::vector<std::string> records;
        return records;
    }
    static void OnRecord(const plat::wchar* record) {
        std::lock_guard<std::mutex> lock(Lock());
        Stored().push_back(plat::WideToUtf8(record));
    }

    plat::LibraryHandle library_ = nullptr;
    SetHandler setHandler_ = nullptr;
};

}  // namespace powertest
