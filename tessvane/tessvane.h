/* Tessvane: a logging library for the port-communication module.
 *
 * Four functions with C linkage. Text is UTF-16: wchar_t on Windows,
 * char16_t elsewhere. Settings come from the environment, read by
 * Kvet_Initialize:
 *   TESSVANE_LOG            path of the log file (default: the library's own
 *                           file name with ".log", on Linux in the user's
 *                           state folder, $XDG_STATE_HOME/tessvane or
 *                           ~/.local/state/tessvane, none without a home;
 *                           on Windows next to the library)
 *   TESSVANE_LOG_MAX_BYTES  size at which the file is rotated (default 16 MiB)
 *   TESSVANE_LOG_DATA       "1" writes the bytes of Kvet_LogData in hex;
 *                           otherwise only their count is written
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#if !defined(__cplusplus) && !defined(_WIN32)
#include <uchar.h>
#endif

#if defined(_WIN32)
typedef wchar_t wchar16;
#define TESSVANE_API __declspec(dllexport)
#else
typedef char16_t wchar16;
#define TESSVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the log file; 0 when ready, non-zero when it cannot be opened.
 * Calls nest: each successful call needs one Kvet_Terminate. */
TESSVANE_API uint32_t Kvet_Initialize(void);
/* Writes what is buffered and, on the last matching call, closes the file. */
TESSVANE_API void Kvet_Terminate(void);
/* One record; safe from any number of threads at once. */
TESSVANE_API void Kvet_Log(const wchar16* component, const wchar16* record);
/* One record with attached bytes. */
TESSVANE_API void Kvet_LogData(const wchar16* component, uint32_t length, const void* data, const wchar16* record);

#ifdef __cplusplus
}
#endif
