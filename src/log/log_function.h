// Trace scope of a host-facing call: an entry record "->" at construction
// and an exit record "<-" with the result at destruction.
#pragma once

#include <cstdint>
#include <vector>

#include "log/log_args.h"
#include "platform/types.h"

class CLogWrapper;

class CLogFunction {
public:
    CLogFunction() = default;
    CLogFunction(CLogWrapper* log, uint64_t id, const plat::wchar* function, const uint32_t* result,
                 LogArgList args = {});
    virtual ~CLogFunction();
    CLogFunction(const CLogFunction&) = delete;
    CLogFunction& operator=(const CLogFunction&) = delete;

    // On a default-constructed object: starts it when log, function and
    // result are all given; otherwise the object stays inactive.
    void Start(CLogWrapper* log, uint64_t id, const plat::wchar* function, const uint32_t* result,
               LogArgList args = {});
    // Writes one record (entry when entering is true, else exit).
    virtual void Output(bool entering);
    // Writes the exit record now; destruction then writes nothing more.
    void FinishEarly() {
        Output(false);
        active_ = false;
    }
    bool Active() const { return active_; }

private:
    void Begin(CLogWrapper* log, uint64_t id, const plat::wchar* function, const uint32_t* result, LogArgList args);

    CLogWrapper* log_ = nullptr;
    uint64_t id_ = 0;
    plat::wstring function_;
    std::vector<LogArg> args_;  // already cut at the first code that ends the list
    const uint32_t* result_ = nullptr;
    bool active_ = false;
};

constexpr uint64_t kModuleLogId = ~static_cast<uint64_t>(0);
