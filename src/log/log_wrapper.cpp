// Binding to the logging library and the record operations.
//
// The four entry points are published together as one immutable table
// behind an atomic pointer, so a thread that logs sees either no binding or
// a complete one, also while another thread binds late. Every hand-over to
// the library counts itself in flight; the release takes the table away
// first (no new calls start), then waits for the calls in flight to end
// before the library is stopped and unloaded.
#include "log/log_wrapper.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "marvane/marvane.h"

namespace {

using InitializeFn = uint32_t (*)();
using TerminateFn = void (*)();
using LogFn = void (*)(const plat::wchar* component, const plat::wchar* record);
using LogDataFn = void (*)(const plat::wchar* component, uint32_t length, const void* data, const plat::wchar* record);

// Longest path of the module's own file that is accepted (the longest path
// Windows knows). A path that does not fit is not used at all: a cut path
// names another folder.
constexpr size_t kMaxModulePath = 32768;

}  // namespace

struct CLogWrapper::Binding {
    plat::LibraryHandle library;
    InitializeFn initializeFn;
    TerminateFn terminateFn;
    LogFn logFn;
    LogDataFn logDataFn;
    plat::wstring component;
};

struct CLogWrapper::State {
    std::mutex setup;                              // serialises binding and release
    std::atomic<const Binding*> binding{nullptr};  // null while nothing is loaded
    std::atomic<uint32_t> inFlight{0};             // hand-overs to the library in progress
    plat::wstring component;                       // guarded by setup
};

namespace {

// Holds the binding for one hand-over; empty when nothing is loaded.
template <class B>
class CallScope {
public:
    CallScope(std::atomic<const B*>& binding, std::atomic<uint32_t>& inFlight) : inFlight_(inFlight) {
        // Counting first and reading second pairs with the release, which
        // clears the pointer first and reads the count second: either this
        // call sees null, or the release sees this call counted.
        inFlight_.fetch_add(1, std::memory_order_seq_cst);
        binding_ = binding.load(std::memory_order_seq_cst);
    }
    ~CallScope() { inFlight_.fetch_sub(1, std::memory_order_seq_cst); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    const B* Get() const { return binding_; }

private:
    std::atomic<uint32_t>& inFlight_;
    const B* binding_ = nullptr;
};

}  // namespace

CLogWrapper::CLogWrapper() : state_(new State), ownsState_(true) {}

CLogWrapper::CLogWrapper(State* external) : state_(external), ownsState_(false) {}

CLogWrapper::~CLogWrapper() {
    Release(false, true);
    if (ownsState_) delete state_;
}

CLogWrapper& CLogWrapper::Instance() {
    // Built in static storage and never destroyed: records written by other
    // static destructors at unload still find a valid (by then unbound)
    // object, and nothing is left on the heap when the module is unloaded.
    // The library itself is released at unload by the releaser below.
    alignas(State) static unsigned char stateStorage[sizeof(State)];
    alignas(CLogWrapper) static unsigned char storage[sizeof(CLogWrapper)];
    static CLogWrapper* const instance = new (storage) CLogWrapper(new (stateStorage) State);
    return *instance;
}

namespace {

// Creates the module's binding at load and releases the library at unload.
struct InstanceReleaser {
    InstanceReleaser() { CLogWrapper::Instance(); }
    ~InstanceReleaser() { CLogWrapper::Instance().TerminateAtUnload(); }
} g_instanceReleaser;

}  // namespace

bool CLogWrapper::IsLoaded() const { return state_->binding.load(std::memory_order_acquire) != nullptr; }

uint32_t CLogWrapper::Initialize(plat::ModuleHandle module, const plat::wchar* component) {
    if (IsLoaded()) return 0;
    std::vector<plat::wchar> path(kMaxModulePath);
    const size_t length = plat::ModuleFileName(module, path.data(), path.size());
    plat::wstring folder;
    if (length != 0 && length < path.size()) {
        const plat::wstring file(path.data(), length);
        const size_t cut = file.rfind(plat::PathSeparator());
        if (cut != plat::wstring::npos) folder = file.substr(0, cut + 1);
    }
    // With no usable folder nothing is loaded: there is no search-path fallback.
    return InitializeFromFolder(folder, component);
}

uint32_t CLogWrapper::InitializeFromFolder(const plat::wstring& folder, const plat::wchar* component) {
    std::lock_guard<std::mutex> lock(state_->setup);
    if (state_->binding.load(std::memory_order_acquire) != nullptr) return 0;
    if (component != nullptr) state_->component = component;
    if (folder.empty() || folder.back() != plat::PathSeparator()) return MV_S_NO_LOG_LIBRARY;

    const plat::wstring file = folder + plat::LogLibraryFileName();
    plat::LibraryHandle library = plat::LibraryLoad(file.c_str());
    if (library == nullptr) return MV_S_NO_LOG_LIBRARY;

    auto* binding = new Binding{library,
                                reinterpret_cast<InitializeFn>(plat::LibrarySymbol(library, "Kvet_Initialize")),
                                reinterpret_cast<TerminateFn>(plat::LibrarySymbol(library, "Kvet_Terminate")),
                                reinterpret_cast<LogFn>(plat::LibrarySymbol(library, "Kvet_Log")),
                                reinterpret_cast<LogDataFn>(plat::LibrarySymbol(library, "Kvet_LogData")),
                                state_->component};
    if (binding->initializeFn == nullptr || binding->terminateFn == nullptr || binding->logFn == nullptr ||
        binding->logDataFn == nullptr) {
        if (binding->terminateFn != nullptr) {
            try {
                binding->terminateFn();
            } catch (...) {
            }
        }
        plat::LibraryFree(library);
        delete binding;
        return MV_S_NO_LOG_LIBRARY;
    }
    uint32_t status;
    try {
        status = binding->initializeFn();
    } catch (...) {
        status = MV_S_NO_LOG_LIBRARY;
    }
    if (status != 0) {
        plat::LibraryFree(library);
        delete binding;
        return status;
    }
    state_->binding.store(binding, std::memory_order_release);
    return 0;
}

void CLogWrapper::Terminate() { Release(false, true); }

void CLogWrapper::TerminateAtUnload() {
    switch (plat::ModuleUnloadNotice()) {
    case plat::UnloadNotice::ProcessExit:
        // The other threads were stopped wherever they were, and the
        // library has had its own exit notice (it writes out what it
        // holds then): nothing of it is called any more.
        return;
    case plat::UnloadNotice::LoaderLock:
        // A host unloads the module without its last Terminate. The
        // library is stopped (Kvet_Terminate writes out on this thread
        // and does not wait for a thread of its own, which could not end
        // under the loader lock) but not freed: freeing a library inside
        // an unload notice is not allowed. It stays loaded; a later load
        // of the module binds the same copy again.
        Release(true, false);
        break;
    case plat::UnloadNotice::None: Release(true, true); break;
    }
    std::lock_guard<std::mutex> lock(state_->setup);
    plat::wstring().swap(state_->component);
}

void CLogWrapper::Release(bool bounded, bool freeLibrary) {
    std::lock_guard<std::mutex> lock(state_->setup);
    const Binding* binding = state_->binding.exchange(nullptr, std::memory_order_seq_cst);
    if (binding == nullptr) return;
    // No new hand-over starts now; wait for those already on their way.
    const auto start = std::chrono::steady_clock::now();
    for (unsigned spins = 0; state_->inFlight.load(std::memory_order_seq_cst) != 0; ++spins) {
        if (bounded && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
            // Calls that never end belong to threads the system has stopped;
            // the library stays loaded rather than being pulled from under them.
            return;
        }
        if (spins < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    try {
        binding->terminateFn();
    } catch (...) {
    }
    if (freeLibrary) plat::LibraryFree(binding->library);
    delete binding;
}

void CLogWrapper::Emit(const plat::wchar* record) {
    if (record == nullptr) return;
    CallScope<Binding> call(state_->binding, state_->inFlight);
    const Binding* binding = call.Get();
    if (binding == nullptr) return;
    try {
        binding->logFn(binding->component.c_str(), record);
    } catch (...) {
    }
}

void CLogWrapper::EmitData(const plat::wchar* record, uint32_t length, const void* data) {
    if (record == nullptr) return;
    CallScope<Binding> call(state_->binding, state_->inFlight);
    const Binding* binding = call.Get();
    if (binding == nullptr) return;
    try {
        binding->logDataFn(binding->component.c_str(), length, data, record);
    } catch (...) {
    }
}

namespace {

// Starts a record with its kind, the identifier and the empty third field.
plat::wstring RecordHead(const plat::wchar* kind, uint64_t id) {
    plat::wstring record;
    CLogWrapper::AppendField(record, CLogWrapper::MakeStr(kind, false));
    CLogWrapper::AppendField(record, CLogWrapper::MakeId(&id));
    CLogWrapper::AppendField(record, plat::wstring());
    return record;
}

// Hands a finished record over; a record that could not be built is
// replaced by the failure text of its operation.
void Hand(CLogWrapper& log, const plat::wstring* record, const plat::wchar* failureText, bool withData, uint32_t length,
          const void* data) {
    const plat::wchar* text = record != nullptr ? record->c_str() : failureText;
    if (withData) {
        log.EmitData(text, length, data);
    } else {
        log.Emit(text);
    }
}

}  // namespace

void CLogWrapper::ThreadLog(uint64_t id, const plat::wchar* name, uint32_t isEnd) {
    CLogWrapper& log = Instance();
    if (!log.IsLoaded()) return;
    plat::wstring record;
    bool built = false;
    try {
        record = RecordHead(PLAT_W("Thread"), id);
        AppendField(record, MakeStr(name, false));
        AppendField(record, isEnd == 0 ? PLAT_W("Start") : PLAT_W("End"));
        built = true;
    } catch (...) {
    }
    Hand(log, built ? &record : nullptr, PLAT_W("CLogWrapper::ThreadLog"), false, 0, nullptr);
}

namespace {

void DataRecord(const plat::wchar* kind, uint64_t id, uint32_t length, const uint32_t* requested, const void* data,
                const plat::wchar* failureText) {
    CLogWrapper& log = CLogWrapper::Instance();
    if (!log.IsLoaded()) return;
    plat::wstring record;
    bool built = false;
    try {
        record = RecordHead(kind, id);
        CLogWrapper::AppendField(record, CLogWrapper::MakeNum(&length));
        if (requested != nullptr) CLogWrapper::AppendField(record, CLogWrapper::MakeNum(requested));
        built = true;
    } catch (...) {
    }
    Hand(log, built ? &record : nullptr, failureText, data != nullptr, length, data);
}

}  // namespace

void CLogWrapper::WriteLog(uint64_t id, uint32_t written, uint32_t requested, const void* data) {
    DataRecord(PLAT_W("Write"), id, written, &requested, data, PLAT_W("CLogWrapper::WriteLog"));
}

void CLogWrapper::ReadLog(uint64_t id, uint32_t length, const void* data) {
    DataRecord(PLAT_W("Read"), id, length, nullptr, data, PLAT_W("CLogWrapper::ReadLog"));
}

void CLogWrapper::ReadVeskLog(uint64_t id, uint32_t length, const void* data) {
    DataRecord(PLAT_W("ReadV"), id, length, nullptr, data, PLAT_W("CLogWrapper::ReadVeskLog"));
}

void CLogWrapper::MessageRecord(const plat::wchar* kind, uint64_t id, const plat::wchar* function, bool hasFunction,
                                const plat::wchar* format, LogFmtArgList args, const plat::wchar* failureText) {
    CLogWrapper& log = Instance();
    if (!log.IsLoaded()) return;
    plat::wstring record;
    bool built = false;
    try {
        record = RecordHead(kind, id);
        if (hasFunction) AppendField(record, MakeStr(function, false));
        if (format != nullptr) AppendField(record, MakeMessage(format, args));
        built = true;
    } catch (...) {
    }
    Hand(log, built ? &record : nullptr, failureText, false, 0, nullptr);
}

void CLogWrapper::APILog(uint64_t id, const plat::wchar* api, uint32_t result, uint32_t error,
                         const plat::wchar* caller, LogArgList args) {
    CLogWrapper& log = Instance();
    if (!log.IsLoaded()) return;
    plat::wstring record;
    try {
        record = RecordHead(PLAT_W("API"), id);
        AppendField(record, MakeStr(api, false));
        AppendField(record, MakeNum(&result));
        AppendField(record, MakeNum(&error));
        AppendField(record, MakeStr(caller, false));
    } catch (...) {
        log.Emit(PLAT_W("CLogWrapper::APILog"));
        return;
    }
    // The record up to the caller goes out even when the arguments fail.
    const size_t head = record.size();
    try {
        if (args.size() != 0 && IsLogArgCode(args.begin()->code)) AppendField(record, MakeArgs(args, false));
    } catch (...) {
        record.resize(head);
    }
    log.Emit(record.c_str());
}
