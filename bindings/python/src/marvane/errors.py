"""Result codes of the module and the exception that carries them."""
from __future__ import annotations

import enum
from typing import Optional


class Result(enum.IntEnum):
    """Every result a module call can give (0 is success)."""

    OK = 0x00000000
    FAILED = 0x80000001
    NOT_INITIALIZED = 0x80000002
    INVALID_ARGUMENT = 0x80000003
    NOT_OPEN = 0x80000004
    NOT_LOCKED = 0x80000005
    TIMEOUT = 0x80000006
    CANCELLED = 0x80000007
    NOT_SUPPORTED = 0x80000008
    BUFFER_TOO_SMALL = 0x80000009
    CONNECTION_CHANGED = 0x8000000A
    OFFLINE = 0x40000001
    LOCKED_BY_OTHER = 0x40000004
    READ_ONLY = 0x20000002
    NO_LOG_LIBRARY = 0x20000005

    @property
    def text(self) -> str:
        """The short name portctl prints, such as "not-locked"."""
        return self.name.lower().replace("_", "-")


_MEANINGS = {
    Result.OK: "success",
    Result.FAILED: "the call failed (resource, system call or wrong state)",
    Result.NOT_INITIALIZED: "the module is not initialised",
    Result.INVALID_ARGUMENT: "missing or invalid argument",
    Result.NOT_OPEN: "the port is not open, or another port uses the address, or the printer refused",
    Result.NOT_LOCKED: "the port does not hold the printer",
    Result.TIMEOUT: "no answer in time",
    Result.CANCELLED: "cancelled",
    Result.NOT_SUPPORTED: "not supported",
    Result.BUFFER_TOO_SMALL: "the reply does not fit the buffer",
    Result.CONNECTION_CHANGED: "the printer's connection is not the one the job started on; nothing was written",
    Result.OFFLINE: "the printer is offline or does not answer",
    Result.LOCKED_BY_OTHER: "the printer is locked by someone else, or did not confirm the lock",
    Result.READ_ONLY: "the property cannot be written",
    Result.NO_LOG_LIBRARY: "the logging library is not available",
}


def result_name(code: int) -> str:
    try:
        return Result(code).text
    except ValueError:
        return "unknown"


class Error(Exception):
    """A module call answered with a result other than success.

    code      the 32-bit result (compare with Result members)
    name      its short name, such as "not-locked" ("unknown" for a code
              this package does not know)
    operation the call that gave it, such as "Send"
    sent      for send(): the bytes the printer received before the failure
    """

    def __init__(self, code: int, operation: str, sent: Optional[int] = None) -> None:
        self.code = code
        self.name = result_name(code)
        self.operation = operation
        self.sent = sent
        try:
            meaning = _MEANINGS[Result(code)]
        except ValueError:
            meaning = "a result this package does not know"
        text = f"{operation}: {self.name} (0x{code:08X}): {meaning}"
        if sent is not None:
            text += f"; {sent} bytes sent"
        super().__init__(text)


def check(code: int, operation: str, sent: Optional[int] = None) -> None:
    if code != 0:
        raise Error(code, operation, sent)
