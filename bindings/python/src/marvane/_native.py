"""The module's binary interface through ctypes: finding and loading the
library, the open record, the port's table of operations and the host's
event receiver."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Callable, List, Optional

if sys.platform == "win32":
    MODULE_FILE = "Marvane31.dll"
    _SEARCH_NAME = "Marvane31"
else:
    MODULE_FILE = "libMarvane31.so"
    _SEARCH_NAME = MODULE_FILE

# The folder inside the installed package where a bundled module lies.
LIBRARY_FOLDER = Path(__file__).resolve().parent / "lib"

OPEN_VERSION = 0x00010000
PORT_ETHERNET = 4
FAMILY_ZAZ = 0
FAMILY_ROVA = 1

EVENT_DATA = 0x10000000
EVENT_STATUS = 0x40000000
EVENT_CHANNEL_ERROR = 0x40000002
EVENT_LOCK_STATE = 0x40000003

SEND_DEFAULT_TIMEOUT = 0xFFFFFFFF  # the module's 5000 ms
SEND_NO_TIMEOUT = 0xFFFFFFFE
REQUEST_DEFAULT_TIMEOUT = 0xFFFFFFFF  # the port's requestTimeout
RAW_UDP_FUNCTION = 1


class LoadError(OSError):
    """The module could not be found or is not the port module."""


class EthernetOpenParams(ctypes.Structure):
    _fields_ = [
        ("address", ctypes.POINTER(ctypes.c_uint16)),
        ("statusInterval", ctypes.c_uint32),
        ("requestTimeout", ctypes.c_uint32),
        ("boardBusyFailures", ctypes.c_uint32),
        ("boardOfflineFailures", ctypes.c_uint32),
        ("busyFailures", ctypes.c_uint32),
        ("offlineFailures", ctypes.c_uint32),
        ("offlineStatusInterval", ctypes.c_uint32),
        ("probeTimeout", ctypes.c_uint32),
        ("probeCount", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


class PortOpenParams(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint32),
        ("portType", ctypes.c_uint32),
        ("deviceFamily", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("ethernet", ctypes.POINTER(EthernetOpenParams)),
    ]


if ctypes.sizeof(ctypes.c_void_p) == 8:
    assert ctypes.sizeof(PortOpenParams) == 24 and PortOpenParams.ethernet.offset == 16
    assert ctypes.sizeof(EthernetOpenParams) == 48 and EthernetOpenParams.probeCount.offset == 40


def utf16z(text: str) -> ctypes.Array:
    """UTF-16 text with its terminating zero, as the module reads it on
    every platform (wchar_t on Windows, char16_t elsewhere)."""
    encoded = text.encode("utf-16-le")
    units = [int.from_bytes(encoded[i:i + 2], "little") for i in range(0, len(encoded), 2)]
    return (ctypes.c_uint16 * (len(units) + 1))(*units, 0)


# The host's receiver: an object whose first member points to a table whose
# one slot is OnEvent(self, code, category, info, size, data).
OnEventType = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                               ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p)


class _ReceiverTable(ctypes.Structure):
    _fields_ = [("OnEvent", OnEventType)]


class _ReceiverObject(ctypes.Structure):
    _fields_ = [("vtbl", ctypes.POINTER(_ReceiverTable))]


class Receiver:
    """A receiver object the module can call; keeps the callback alive for
    as long as this object lives."""

    def __init__(self, handler: Callable[[int, int, int, int, int], None]) -> None:
        def on_event(_self, code, category, info, size, data):  # type: ignore[no-untyped-def]
            try:
                handler(code, category, info or 0, size, data or 0)
            except BaseException:  # never let an exception cross into the module
                pass
            return 0

        self._callback = OnEventType(on_event)
        self._table = _ReceiverTable(self._callback)
        self._object = _ReceiverObject(ctypes.pointer(self._table))

    @property
    def pointer(self) -> ctypes.c_void_p:
        return ctypes.c_void_p(ctypes.addressof(self._object))


_u32 = ctypes.c_uint32
_u64 = ctypes.c_uint64
_vp = ctypes.c_void_p
_p32 = ctypes.POINTER(ctypes.c_uint32)
_p64 = ctypes.POINTER(ctypes.c_uint64)

# IPortControl: slot 0 is the module's destructor (never called); the twelve
# operations follow, each taking the object pointer first.
_SLOTS = {
    "Open": (1, [_vp, ctypes.POINTER(PortOpenParams), _u64]),
    "Close": (2, [_vp]),
    "Lock": (3, [_vp]),
    "Unlock": (4, [_vp]),
    "Send": (5, [_vp, _u32, _u32, _vp, _u32, _p32]),
    "CancelOperation": (6, [_vp]),
    "ResetDevice": (7, [_vp]),
    "ExtendFunction": (8, [_vp, _u32, _u32, _vp, _u32, _vp, _u32, _p32]),
    "GetProperty": (9, [_vp, _u32, _u32, _p64]),
    "SetProperty": (10, [_vp, _u32, _u32, _u64]),
    "GetCapability": (11, [_vp, _u32, _u32, _p64]),
}


class PortTable:
    """The operations of one port, read from its table of function pointers.
    ctypes releases the interpreter lock for every call, so the module's
    threads can deliver events while a call waits for them."""

    def __init__(self, port: ctypes.c_void_p) -> None:
        self.port = port
        table = ctypes.cast(port, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)))[0]
        for name, (slot, args) in _SLOTS.items():
            function = ctypes.CFUNCTYPE(ctypes.c_uint32, *args)(table[slot])
            setattr(self, "_" + name, function)

    def call(self, name: str, *args) -> int:  # type: ignore[no-untyped-def]
        return int(getattr(self, "_" + name)(self.port, *args))


class Module:
    """The loaded module and its six exports. Initialize nests: every port
    takes one level and gives it back when it is deleted."""

    def __init__(self, path: str) -> None:
        try:
            self.library = ctypes.CDLL(path)
        except OSError as error:
            raise LoadError(f"cannot load the Marvane module '{path}': {error}") from None
        self.path = path
        try:
            self.Initialize = self.library.Initialize
            self.Terminate = self.library.Terminate
            self.CreateControl = self.library.CreateControl
            self.DeleteControl = self.library.DeleteControl
            self.IsPortAlive = self.library.IsPortAlive
            self.TAVO_GetVersion = self.library.TAVO_GetVersion
        except AttributeError:
            raise LoadError(f"'{path}' is not the Marvane port module (an export is missing)") from None
        self.Initialize.argtypes = [_vp]
        self.Terminate.argtypes = []
        self.CreateControl.argtypes = [_vp, ctypes.POINTER(_vp)]
        self.DeleteControl.argtypes = [_vp]
        self.IsPortAlive.argtypes = [_u64]
        self.TAVO_GetVersion.argtypes = [ctypes.POINTER(ctypes.c_uint16), _u32]
        for f in (self.Initialize, self.Terminate, self.CreateControl, self.DeleteControl, self.IsPortAlive,
                  self.TAVO_GetVersion):
            f.restype = _u32

    def version(self) -> str:
        buffer = (ctypes.c_uint16 * 64)()
        if self.TAVO_GetVersion(buffer, 64) != 0:
            return ""
        units = []
        for unit in buffer:
            if unit == 0:
                break
            units.append(unit)
        return b"".join(u.to_bytes(2, "little") for u in units).decode("utf-16-le", "replace")


def candidate_paths() -> List[str]:
    """Where the module is looked for, in order: MARVANE_MODULE (a file, or
    the folder holding it), the installed package's library folder, then
    the system's library path."""
    given = os.environ.get("MARVANE_MODULE")
    if given:
        path = Path(given)
        return [str(path / MODULE_FILE) if path.is_dir() else str(path)]
    paths = []
    bundled = LIBRARY_FOLDER / MODULE_FILE
    if bundled.is_file():
        paths.append(str(bundled))
    if sys.platform == "win32":
        # A bare name would not search PATH on Windows; find_library does.
        found = ctypes.util.find_library(_SEARCH_NAME)
        if found:
            paths.append(found)
    else:
        paths.append(_SEARCH_NAME)  # the dynamic loader's own search
    return paths


_module: Optional[Module] = None
_module_lock = threading.Lock()


def module() -> Module:
    """The module, loaded on first use and kept for the life of the process."""
    global _module
    with _module_lock:
        if _module is not None:
            return _module
        tried = []
        for path in candidate_paths():
            try:
                _module = Module(path)
                return _module
            except LoadError as error:
                tried.append(str(error))
        hint = ("set MARVANE_MODULE to the module's path, install the module into the system's library "
                "path, or install a package that bundles it")
        raise LoadError("; ".join(tried) + ("; " if tried else "") + hint)
