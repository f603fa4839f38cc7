/* Public interface of the Marvane port-communication module.
 *
 * A host loads the module (Marvane31.dll on Windows, libMarvane31.so on
 * Linux), calls Initialize, obtains port objects with CreateControl, drives
 * them through the IPortControl table, and gives them back with
 * DeleteControl before its last Terminate.
 *
 * The header is usable from C and from C++. In C++ the interfaces are
 * abstract classes; in C they are structs whose first member points to the
 * table of operations, with the object pointer passed first. Both views
 * describe the same binary table on every compiler (MSVC, mingw-w64, g++).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

/* UTF-16 text: wchar_t where it is 16 bits wide (Windows), char16_t elsewhere. */
#if WCHAR_MAX == 0xFFFF || WCHAR_MAX == 0x7FFF
typedef wchar_t MvChar;
#elif defined(__cplusplus)
typedef char16_t MvChar;
#else
typedef uint_least16_t MvChar;
#endif

/* clang-format off */
/* ---- Result codes ---------------------------------------------------- */
#define MV_OK                    0x00000000u
#define MV_E_FAILED              0x80000001u /* resource, platform call, wrong state, buffer too small */
#define MV_E_NOT_INITIALIZED     0x80000002u /* module not initialised (exports only) */
#define MV_E_INVALID_ARG         0x80000003u /* missing or invalid argument */
#define MV_E_NOT_OPEN            0x80000004u /* port not open / already open / address in use / error reply */
#define MV_E_NOT_LOCKED          0x80000005u /* the port does not hold the printer */
#define MV_E_TIMEOUT             0x80000006u
#define MV_E_CANCELLED           0x80000007u
#define MV_E_NOT_SUPPORTED       0x80000008u
#define MV_E_BUFFER_TOO_SMALL    0x80000009u /* reply length still returned */
#define MV_E_CONNECTION_CHANGED  0x8000000Au /* Send: not the connection property 7 names; nothing written on it */
#define MV_S_OFFLINE             0x40000001u /* printer offline or not answering, or its socket failed */
#define MV_S_LOCKED_BY_OTHER     0x40000004u /* locked by someone else, or lock not confirmed */
#define MV_S_READ_ONLY           0x20000002u /* the host may not write this property */
#define MV_S_NO_LOG_LIBRARY      0x20000005u /* internal: logging library not available */

/* ---- Event codes (IPortEventReceiver::OnEvent) -------------------------- */
#define MV_EVENT_DATA            0x10000000u /* category 0; size bytes at data */
#define MV_EVENT_STATUS          0x40000000u /* category 1; info -> uint32_t status */
#define MV_EVENT_CHANNEL_ERROR   0x40000002u /* category 2; info -> uint32_t[2] {0, socket error} */
#define MV_EVENT_LOCK_STATE      0x40000003u /* category 1; info -> uint32_t lock state */

/* Printer status (property 4, status event). */
#define MV_STATUS_ONLINE  0u
#define MV_STATUS_BUSY    1u
#define MV_STATUS_OFFLINE 2u

/* Lock state (property 0, lock-state event). */
#define MV_LOCK_NONE      0u
#define MV_LOCK_OURS      1u
#define MV_LOCK_OTHER     2u
#define MV_LOCK_LOST      3u /* event only: this port lost its lock */

/* Property ids. */
#define MV_PROP_LOCK_STATE      0u
#define MV_PROP_BUSY_WRITE      1u
#define MV_PROP_RECEIVE_OFF     2u
#define MV_PROP_STATUS_OFF      3u
#define MV_PROP_PRINTER_STATUS  4u
#define MV_PROP_UNSENT_BYTES    5u
#define MV_PROP_CONNECTION      6u /* read-only: changes whenever the port makes or drops its connection */
#define MV_PROP_JOB_CONNECTION  7u /* host: the connection (property 6) a Send must go out on; 0 = any */
#define MV_PROP_DEFER_FINISH    8u /* host switch: 1 = Sends do not wait for the printer to finish */

/* ---- Open record ------------------------------------------------------ */
#define MV_OPEN_VERSION   0x00010000u
#define MV_PORT_ETHERNET  4u
#define MV_FAMILY_ZAZ     0u /* any other value selects the Rova family */
#define MV_FAMILY_ROVA    1u

typedef struct EthernetOpenParams {
    const MvChar* address;          /* dotted IPv4 address text */
    uint32_t statusInterval;        /* ms between status polls while not offline */
    uint32_t requestTimeout;        /* ms, default time-out of one UDP request */
    uint32_t boardBusyFailures;
    uint32_t boardOfflineFailures;
    uint32_t busyFailures;
    uint32_t offlineFailures;
    uint32_t offlineStatusInterval; /* ms between status polls while offline */
    uint32_t probeTimeout;          /* ms, one reconnection probe while offline */
    uint32_t probeCount;            /* probes per status poll while offline */
    uint32_t reserved;
} EthernetOpenParams;

typedef struct PortOpenParams {
    uint32_t version;     /* MV_OPEN_VERSION */
    uint32_t portType;    /* MV_PORT_ETHERNET */
    uint32_t deviceFamily;
    uint32_t reserved;
    EthernetOpenParams* ethernet;
} PortOpenParams;
/* clang-format on */

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#ifdef __cplusplus
#define MV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define MV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
MV_STATIC_ASSERT(sizeof(PortOpenParams) == 24, "PortOpenParams is 24 bytes");
MV_STATIC_ASSERT(offsetof(PortOpenParams, deviceFamily) == 8, "deviceFamily at 8");
MV_STATIC_ASSERT(offsetof(PortOpenParams, ethernet) == 16, "ethernet at 16");
MV_STATIC_ASSERT(sizeof(EthernetOpenParams) == 48, "EthernetOpenParams is 48 bytes");
MV_STATIC_ASSERT(offsetof(EthernetOpenParams, statusInterval) == 8, "statusInterval at 8");
MV_STATIC_ASSERT(offsetof(EthernetOpenParams, requestTimeout) == 12, "requestTimeout at 12");
MV_STATIC_ASSERT(offsetof(EthernetOpenParams, offlineStatusInterval) == 32, "offlineStatusInterval at 32");
MV_STATIC_ASSERT(offsetof(EthernetOpenParams, probeCount) == 40, "probeCount at 40");
#undef MV_STATIC_ASSERT
#endif

/* ---- Interfaces ------------------------------------------------------- */
/* Calling back from OnEvent. Events arrive on the port's status thread, the
 * TCP receive thread, the power thread, and on the host's own thread inside
 * Open (the first status event), Lock and Send. From inside an event of a
 * port, on any thread:
 *   - GetProperty, CancelOperation and GetCapability work (on the status
 *     thread property 4 answers from the stored status without a new poll);
 *   - SetProperty, ResetDevice and ExtendFunction work when the port is not
 *     busy in another host call at that moment, else they answer MV_E_FAILED;
 *   - Close, Lock, Unlock and Send of that port, and DeleteControl of any
 *     port, answer MV_E_FAILED at once: they would wait for the thread that
 *     delivers the event or free what the call that raised it still uses.
 * Another thread of the host may call Close or DeleteControl meanwhile. */
#ifdef __cplusplus

/* The host's event receiver. The module calls only slot 0 (OnEvent) and
 * never deletes the object. Pointers passed are valid during the call only. */
class IPortEventReceiver {
public:
    virtual uint64_t OnEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) = 0;

protected:
    ~IPortEventReceiver() = default;
};

/* A port. Slot 0 is the module's deleting destructor: hosts never call it and
 * never delete a port; they give it back with DeleteControl. It is declared
 * as one ordinary slot (not a C++ virtual destructor) so that the twelve
 * operations sit at slots 1..12 with every compiler. */
class IPortControl {
public:
    virtual void DestroySlot(unsigned int flags) = 0;
    virtual uint32_t Open(const PortOpenParams* settings, uint64_t identifier) = 0;
    virtual uint32_t Close() = 0;
    virtual uint32_t Lock() = 0;
    virtual uint32_t Unlock() = 0;
    virtual uint32_t Send(uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* sent) = 0;
    virtual uint32_t CancelOperation() = 0;
    virtual uint32_t ResetDevice() = 0;
    virtual uint32_t ExtendFunction(uint32_t category, uint32_t function, const uint8_t* request, uint32_t requestSize,
                                    uint8_t* reply, uint32_t replySize, uint32_t* replyLength) = 0;
    virtual uint32_t GetProperty(uint32_t category, uint32_t id, uint64_t* value) = 0;
    virtual uint32_t SetProperty(uint32_t category, uint32_t id, uint64_t value) = 0;
    virtual uint32_t GetCapability(uint32_t category, uint32_t capability, uint64_t* value) = 0;
    virtual uint32_t IsAlive(uint64_t target) = 0;

protected:
    ~IPortControl() = default;
};

#else /* C view of the same tables */

typedef struct IPortEventReceiver IPortEventReceiver;
typedef struct IPortEventReceiverVtbl {
    uint64_t (*OnEvent)(IPortEventReceiver* self, uint32_t code, uint32_t category, void* info, uint32_t size,
                        void* data);
} IPortEventReceiverVtbl;
struct IPortEventReceiver {
    const IPortEventReceiverVtbl* vtbl;
};

typedef struct IPortControl IPortControl;
typedef struct IPortControlVtbl {
    void (*DestroySlot)(IPortControl* self, unsigned int flags);
    uint32_t (*Open)(IPortControl* self, const PortOpenParams* settings, uint64_t identifier);
    uint32_t (*Close)(IPortControl* self);
    uint32_t (*Lock)(IPortControl* self);
    uint32_t (*Unlock)(IPortControl* self);
    uint32_t (*Send)(IPortControl* self, uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size,
                     uint32_t* sent);
    uint32_t (*CancelOperation)(IPortControl* self);
    uint32_t (*ResetDevice)(IPortControl* self);
    uint32_t (*ExtendFunction)(IPortControl* self, uint32_t category, uint32_t function, const uint8_t* request,
                               uint32_t requestSize, uint8_t* reply, uint32_t replySize, uint32_t* replyLength);
    uint32_t (*GetProperty)(IPortControl* self, uint32_t category, uint32_t id, uint64_t* value);
    uint32_t (*SetProperty)(IPortControl* self, uint32_t category, uint32_t id, uint64_t value);
    uint32_t (*GetCapability)(IPortControl* self, uint32_t category, uint32_t capability, uint64_t* value);
    uint32_t (*IsAlive)(IPortControl* self, uint64_t target);
} IPortControlVtbl;
struct IPortControl {
    const IPortControlVtbl* vtbl;
};

#endif

/* ---- Exports ---------------------------------------------------------- */
#ifdef __cplusplus
extern "C" {
#endif

uint32_t Initialize(void* reserved);
uint32_t Terminate(void);
uint32_t CreateControl(IPortEventReceiver* receiver, IPortControl** port);
uint32_t DeleteControl(IPortControl* port);
uint32_t IsPortAlive(uint64_t value);
uint32_t TAVO_GetVersion(MvChar* buffer, uint32_t capacity);

/* Function pointer types, for hosts that load the module at run time. */
typedef uint32_t (*PFN_Initialize)(void*);
typedef uint32_t (*PFN_Terminate)(void);
typedef uint32_t (*PFN_CreateControl)(IPortEventReceiver*, IPortControl**);
typedef uint32_t (*PFN_DeleteControl)(IPortControl*);
typedef uint32_t (*PFN_IsPortAlive)(uint64_t);
typedef uint32_t (*PFN_TAVO_GetVersion)(MvChar*, uint32_t);

#ifdef __cplusplus
}
#endif
