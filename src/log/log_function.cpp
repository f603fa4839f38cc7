// Entry and exit records of traced host-facing calls.
#include "log/log_function.h"

#include "log/log_wrapper.h"

CLogFunction::CLogFunction(CLogWrapper* log, uint64_t id, const plat::wchar* function, const uint32_t* result,
                           LogArgList args) {
    Begin(log, id, function, result, args);
}

CLogFunction::~CLogFunction() {
    if (active_) Output(false);
}

void CLogFunction::Start(CLogWrapper* log, uint64_t id, const plat::wchar* function, const uint32_t* result,
                         LogArgList args) {
    if (active_ || log == nullptr || function == nullptr || result == nullptr) return;
    Begin(log, id, function, result, args);
}

void CLogFunction::Begin(CLogWrapper* log, uint64_t id, const plat::wchar* function, const uint32_t* result,
                         LogArgList args) {
    log_ = log;
    id_ = id;
    result_ = result;
    try {
        // A missing name prints as NULL, as in every other record.
        function_ = function != nullptr ? function : PLAT_W("NULL");
        for (const LogArg& arg : args) {
            if (!IsLogArgCode(arg.code)) break;
            args_.push_back(arg);
        }
    } catch (...) {
        // A trace without its name or arguments still writes what it has.
    }
    Output(true);
    active_ = true;
}

void CLogFunction::Output(bool entering) {
    if (log_ == nullptr || result_ == nullptr) return;
    plat::wstring record;
    try {
        CLogWrapper::AppendField(record, entering ? PLAT_W("->") : PLAT_W("<-"));
        CLogWrapper::AppendField(record, CLogWrapper::MakeId(&id_));
        CLogWrapper::AppendField(record, entering ? plat::wstring() : CLogWrapper::MakeNum(result_));
        CLogWrapper::AppendField(record, CLogWrapper::MakeStr(function_.c_str(), false));
    } catch (...) {
        log_->Emit(PLAT_W("CLogFunction::Output"));
        return;
    }
    const size_t head = record.size();
    try {
        // Output parameters show their addresses on entry and after a
        // failure, and the values they received after a success.
        if (!args_.empty()) {
            CLogWrapper::AppendField(record,
                                     CLogWrapper::MakeArgs(args_.data(), args_.size(), entering || *result_ != 0));
        }
    } catch (...) {
        record.resize(head);
    }
    log_->Emit(record.c_str());
}
