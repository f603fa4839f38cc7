// Binding to the logging library and the record builders.
//
// Records are comma-separated UTF-16 text handed to the library's Kvet_Log
// (or Kvet_LogData when bytes are attached). Every record operation works on
// the module's single binding; with no library loaded it builds nothing that
// reaches anyone and returns without effect.
#pragma once

#include <cstdint>
#include <string>

#include "log/log_args.h"
#include "log/log_message.h"
#include "platform/library.h"
#include "platform/types.h"

class CLogWrapper {
public:
    CLogWrapper();
    virtual ~CLogWrapper();

    // MV_OK when the library is ready (or was already), MV_S_NO_LOG_LIBRARY
    // when it or one of its four functions is missing, else the status of
    // Kvet_Initialize.
    // The library is looked for only in the folder of the module's own file.
    virtual uint32_t Initialize(plat::ModuleHandle module, const plat::wchar* component);
    // Stops and unloads the library; nothing when nothing is loaded. Waits
    // for records that are being handed to the library at this moment.
    virtual void Terminate();
    bool IsLoaded() const;

    // Initialize with the folder given directly (it ends with the path
    // separator). Initialize uses it; tests use it to bind test libraries.
    uint32_t InitializeFromFolder(const plat::wstring& folder, const plat::wchar* component);
    // Release at module unload: as Terminate, but when records are still in
    // flight after a short wait, the library is left loaded instead of
    // waiting for ever; on Windows it follows the system's unload notice
    // (plat::ModuleUnloadNotice).
    void TerminateAtUnload();

    // Hands one finished record to Kvet_Log with the component name.
    void Emit(const plat::wchar* record);
    void EmitData(const plat::wchar* record, uint32_t length, const void* data);

    // The module's single binding.
    static CLogWrapper& Instance();

    // Record operations; the first parameter is the identifier of the
    // object that logs (all ones for module-level code).
    static void ThreadLog(uint64_t id, const plat::wchar* name, uint32_t isEnd);
    static void WriteLog(uint64_t id, uint32_t written, uint32_t requested, const void* data);
    static void ReadLog(uint64_t id, uint32_t length, const void* data);
    static void ReadVeskLog(uint64_t id, uint32_t length, const void* data);
    static void APILog(uint64_t id, const plat::wchar* api, uint32_t result, uint32_t error, const plat::wchar* caller,
                       LogArgList args = {});

    template <class... A>
    static void PowerLog(uint64_t id, const plat::wchar* format, const A&... args) {
        MessageRecord(PLAT_W("Power"), id, nullptr, false, format, {LogFmtArg(args)...},
                      PLAT_W("CLogWrapper::PowerLog"));
    }
    template <class... A>
    static void ErrorLog(uint64_t id, const plat::wchar* function, const plat::wchar* format, const A&... args) {
        MessageRecord(PLAT_W("Error"), id, function, true, format, {LogFmtArg(args)...},
                      PLAT_W("CLogWrapper::ErrorLog"));
    }
    template <class... A>
    static void InfoLog(uint64_t id, const plat::wchar* function, const plat::wchar* format, const A&... args) {
        MessageRecord(PLAT_W("Info"), id, function, true, format, {LogFmtArg(args)...}, PLAT_W("CLogWrapper::InfoLog"));
    }

    // Field formatters.
    static plat::wstring MakeStr(const plat::wchar* text, bool quoted);
    static plat::wstring MakeNum(const uint32_t* value);
    static plat::wstring MakeNum64(const uint64_t* value);
    static plat::wstring MakeBin(const void* pointer);
    static plat::wstring MakeId(const uint64_t* value);
    static plat::wstring MakeMessage(const plat::wchar* format, LogFmtArgList args);
    static plat::wstring MakeArgs(LogArgList list, bool addresses);
    static plat::wstring MakeArgs(const LogArg* args, size_t count, bool addresses);

    // Appends one field with the separator rule: "," before it unless the
    // record is still empty.
    static void AppendField(plat::wstring& record, const plat::wstring& field);

private:
    static void MessageRecord(const plat::wchar* kind, uint64_t id, const plat::wchar* function, bool hasFunction,
                              const plat::wchar* format, LogFmtArgList args, const plat::wchar* failureText);
    void Release(bool bounded, bool freeLibrary);
    struct Binding;
    struct State;
    explicit CLogWrapper(State* external);
    State* state_;
    bool ownsState_;
};
