"""Typed events of a port and the enums of its status and lock state."""
from __future__ import annotations

import enum
from dataclasses import dataclass, field
import time
from typing import Union


class Status(enum.IntEnum):
    """The printer's status (property 4 and the status event)."""

    ONLINE = 0
    BUSY = 1
    OFFLINE = 2

    def __str__(self) -> str:
        return self.name.lower()


class LockState(enum.IntEnum):
    """Who holds the printer (property 0 and the lock event); LOST only comes
    as an event: this port lost its lock."""

    NONE = 0
    OURS = 1
    OTHER = 2
    LOST = 3

    def __str__(self) -> str:
        return self.name.lower()


def _now() -> float:
    return time.monotonic()


@dataclass(frozen=True)
class StatusEvent:
    """The printer's status changed (also the first status, inside open)."""

    status: Union[Status, int]
    time: float = field(default_factory=_now, compare=False)


@dataclass(frozen=True)
class LockEvent:
    """The lock state changed: NONE, OTHER, or LOST when this port lost its lock."""

    state: Union[LockState, int]
    time: float = field(default_factory=_now, compare=False)


@dataclass(frozen=True)
class DataEvent:
    """Bytes the printer sent, in the order it sent them."""

    data: bytes
    time: float = field(default_factory=_now, compare=False)


@dataclass(frozen=True)
class ChannelErrorEvent:
    """A network channel of the port failed with this socket error
    (Winsock numbering on every platform, such as 10054 for a reset)."""

    socket_error: int
    time: float = field(default_factory=_now, compare=False)


@dataclass(frozen=True)
class OtherEvent:
    """An event code this package does not know, passed on as it came."""

    code: int
    category: int
    size: int
    time: float = field(default_factory=_now, compare=False)


Event = Union[StatusEvent, LockEvent, DataEvent, ChannelErrorEvent, OtherEvent]


def as_status(value: int) -> Union[Status, int]:
    try:
        return Status(value)
    except ValueError:
        return value


def as_lock_state(value: int) -> Union[LockState, int]:
    try:
        return LockState(value)
    except ValueError:
        return value
