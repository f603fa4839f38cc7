// Log records of a test program: the test logging library (kvet_capture.cpp,
// built under the logging library's file name into logtest/capture/ beside
// the test program) hands every record to this program, where the tests read
// them. Bind before Initialize: the module keeps a bound library, and its
// last Terminate lets it go.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/log_wrapper.h"
#include "platform/library.h"
#include "platform/text.h"
#include "platform/types.h"
#include "support/kvet_sink.h"

namespace testsupport {

class RecordCapture {
public:
    RecordCapture() = default;
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;

    // Binds the module's logging to the capture library; true when bound.
    bool Bind() {
        const plat::wstring folder = Folder();
        CLogWrapper::Instance().InitializeFromFolder(folder, PLAT_W("PORT"));
        if (!library_) library_ = plat::LibraryLoad((folder + plat::LogLibraryFileName()).c_str());
        setHandler_ = reinterpret_cast<SetHandler>(plat::LibrarySymbol(library_, "KvetCapture_SetHandler"));
        if (setHandler_) setHandler_(&RecordCapture::OnEvent, nullptr);
        return Bound();
    }
    void Unbind() {
        if (setHandler_) setHandler_(nullptr, nullptr);
        CLogWrapper::Instance().Terminate();
        if (library_) plat::LibraryFree(library_);
        library_ = nullptr;
        setHandler_ = nullptr;
    }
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
    using SetHandler = void (*)(KvetSinkHandler, void*);

    // logtest/capture/ in this program's folder, with the separator at its end.
    static plat::wstring Folder() {
        std::vector<plat::wchar> path(32768);
        const size_t n = plat::ModuleFileName(plat::ModuleSelf(), path.data(), path.size());
        plat::wstring folder(path.data(), n);
        folder = folder.substr(0, folder.rfind(plat::PathSeparator()) + 1);
        folder += PLAT_W("logtest");
        folder += plat::PathSeparator();
        folder += PLAT_W("capture");
        folder += plat::PathSeparator();
        return folder;
    }
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Stored() {
        static std::vector<std::string> records;
        return records;
    }
    static void OnEvent(void*, int kind, const plat::wchar*, const plat::wchar* record, uint32_t, const void*) {
        if (kind != kKvetLog && kind != kKvetLogData) return;
        std::lock_guard<std::mutex> lock(Lock());
        Stored().push_back(plat::WideToUtf8(record));
    }

    plat::LibraryHandle library_ = nullptr;
    SetHandler setHandler_ = nullptr;
};

// Bound while it exists, starting with no records.
class ScopedRecordCapture : public RecordCapture {
public:
    ScopedRecordCapture() {
        Clear();
        Bind();
    }
    ~ScopedRecordCapture() { Unbind(); }
};

// Bound for the whole run of a test program.
class RecordCaptureEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ready_ = capture_.Bind(); }
    void TearDown() override { capture_.Unbind(); }
    bool Ready() const { return ready_; }

private:
    RecordCapture capture_;
    bool ready_ = false;
};

}  // namespace testsupport
