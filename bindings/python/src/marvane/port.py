"""A printer port: open, lock, send, events, close."""
from __future__ import annotations

import atexit
import ctypes
import enum
import queue
import struct
import threading
from types import TracebackType
from typing import Callable, Iterator, Optional, Type, Union

from . import _native
from .errors import Error, Result, check
from .events import (ChannelErrorEvent, DataEvent, Event, LockEvent, LockState, OtherEvent, Status, StatusEvent,
                     as_lock_state, as_status)

BytesLike = Union[bytes, bytearray, memoryview]
ProgressCallback = Callable[[int, int], object]

_PROP_LOCK_STATE = 0
_PROP_BUSY_WRITE = 1
_PROP_RECEIVE_OFF = 2
_PROP_STATUS_OFF = 3
_PROP_PRINTER_STATUS = 4
_PROP_UNSENT_BYTES = 5

# Bytes per Send call when send() reports progress (as portctl does).
DEFAULT_CHUNK = 65536
# Without progress a job goes in as few Send calls as the 32-bit size allows.
_LARGEST_SEND = 1 << 30
_REPLY_CAPACITY = 65536  # above the largest UDP datagram
# The port's connection serial, the one a job is held to, and the switch
# that defers the completion wait to the job's last Send.
_PROP_CONNECTION = 6
_PROP_JOB_CONNECTION = 7
_PROP_DEFER_FINISH = 8


class Family(enum.IntEnum):
    """The printer family, which selects the module's device model."""

    ZAZ = 0
    ROVA = 1


def _family(value: Union[str, int, Family]) -> int:
    if isinstance(value, str):
        try:
            return int(Family[value.strip().upper()])
        except KeyError:
            raise ValueError(f"family must be 'rova' or 'zaz', not {value!r}") from None
    return int(value)


def _ms(seconds: Optional[float], name: str, none: int, largest: int) -> int:
    """Seconds as the module's 32-bit milliseconds; None gives `none`."""
    if seconds is None:
        return none
    if seconds < 0:
        raise ValueError(f"{name} must not be negative")
    return min(int(round(seconds * 1000)), largest)


def _count(value: int, name: str) -> int:
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(f"{name} must be 0 .. 4294967295")
    return int(value)


_CLOSED = object()  # ends events() once the port is closed
_DONE = object()  # ends the wait for a send's worker

# Open ports are held here until closed: the module keeps calling a port's
# receiver, which must not be collected while the port lives.
_open_ports: "set[Port]" = set()
_open_ports_lock = threading.Lock()


@atexit.register
def _close_open_ports() -> None:
    # The module's threads must not call into an interpreter that is ending.
    with _open_ports_lock:
        ports = list(_open_ports)
    for port in ports:
        port.close()


class Port:
    """An open port on one printer. Make it with open_port(); use it as a
    context manager, or call close(). Every method raises marvane.Error
    when the module answers with anything but success."""

    def __init__(self, address: str, family: Union[str, int, Family] = "rova", *,
                 status_interval: float = 1.0, request_timeout: float = 1.0,
                 board_busy_failures: int = 2, board_offline_failures: int = 3,
                 busy_failures: int = 2, offline_failures: int = 3,
                 offline_status_interval: float = 2.0, probe_timeout: float = 0.5, probe_count: int = 1,
                 identifier: int = 1) -> None:
        self.address = address
        self.family = _family(family)
        self.last_sent = 0
        self._events: "queue.SimpleQueue[object]" = queue.SimpleQueue()
        self._state = threading.Condition()
        self._calls = 0
        self._closed = True
        self._cancel_requested = False
        self._taken = False  # lock() called, and no unlock() since
        self._worker: Optional[threading.Thread] = None  # the running send's

        ethernet = _native.EthernetOpenParams()
        address_text = _native.utf16z(address)
        ethernet.address = ctypes.cast(address_text, ctypes.POINTER(ctypes.c_uint16))
        never = 0xFFFFFFFF
        ethernet.statusInterval = _ms(status_interval, "status_interval", never, never)
        ethernet.requestTimeout = _ms(request_timeout, "request_timeout", never, never)
        ethernet.boardBusyFailures = _count(board_busy_failures, "board_busy_failures")
        ethernet.boardOfflineFailures = _count(board_offline_failures, "board_offline_failures")
        ethernet.busyFailures = _count(busy_failures, "busy_failures")
        ethernet.offlineFailures = _count(offline_failures, "offline_failures")
        ethernet.offlineStatusInterval = _ms(offline_status_interval, "offline_status_interval", never, never)
        ethernet.probeTimeout = _ms(probe_timeout, "probe_timeout", never, never)
        ethernet.probeCount = _count(probe_count, "probe_count")
        record = _native.PortOpenParams(_native.OPEN_VERSION, _native.PORT_ETHERNET, self.family, 0,
                                        ctypes.pointer(ethernet))

        self._module = _native.module()
        check(self._module.Initialize(None), "Initialize")
        self._receiver = _native.Receiver(self._on_event)
        pointer = ctypes.c_void_p()
        r = self._module.CreateControl(self._receiver.pointer, ctypes.byref(pointer))
        if r != 0 or not pointer.value:
            self._module.Terminate()
            raise Error(r or Result.FAILED, "CreateControl")
        self._table = _native.PortTable(pointer)
        r = self._table.call("Open", ctypes.byref(record), identifier)
        if r != 0:
            self._module.DeleteControl(pointer)
            self._module.Terminate()
            raise Error(r, "Open")
        self._closed = False
        with _open_ports_lock:
            _open_ports.add(self)

    # ---- events, from the module's threads -------------------------------
    def _on_event(self, code: int, category: int, info: int, size: int, data: int) -> None:
        # Runs on a module thread: copy what the pointers show and queue it.
        # SimpleQueue.put never waits, so the module is never held up here.
        event: Event
        if code == _native.EVENT_STATUS and info:
            event = StatusEvent(as_status(ctypes.c_uint32.from_address(info).value))
        elif code == _native.EVENT_LOCK_STATE and info:
            event = LockEvent(as_lock_state(ctypes.c_uint32.from_address(info).value))
        elif code == _native.EVENT_DATA:
            event = DataEvent(ctypes.string_at(data, size) if data and size else b"")
        elif code == _native.EVENT_CHANNEL_ERROR and info:
            event = ChannelErrorEvent((ctypes.c_uint32 * 2).from_address(info)[1])
        else:
            event = OtherEvent(code, category, size)
        self._events.put(event)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The port's events in the order they came: StatusEvent, LockEvent,
        DataEvent, ChannelErrorEvent. Ends when no event arrives for
        `timeout` seconds (None: waits until the port is closed), and after
        the last event once the port is closed."""
        while True:
            event = self.get_event(timeout)
            if event is None:
                return
            yield event

    def get_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event, or None when none arrives within `timeout` seconds
        or the port is closed and every event was taken."""
        try:
            event = self._events.get(timeout=timeout)
        except queue.Empty:
            return None
        if event is _CLOSED:
            self._events.put(_CLOSED)
            return None
        return event  # type: ignore[return-value]

    # ---- calls -------------------------------------------------------------
    def _enter(self, operation: str) -> _native.PortTable:
        with self._state:
            if self._closed:
                raise Error(Result.NOT_OPEN, operation)
            self._calls += 1
            return self._table

    def _leave(self) -> None:
        with self._state:
            self._calls -= 1
            self._state.notify_all()

    def _call(self, operation: str, *args) -> int:  # type: ignore[no-untyped-def]
        table = self._enter(operation)
        try:
            return table.call(operation, *args)
        finally:
            self._leave()

    def lock(self) -> None:
        """Takes the printer (a TCP connection to port 9100 that the printer
        confirms). A printer that is offline still counts as locked and is
        taken once it answers; someone else holding it raises locked-by-other."""
        check(self._call("Lock"), "Lock")
        self._taken = True

    def unlock(self) -> None:
        """Lets the printer go."""
        self._taken = False
        check(self._call("Unlock"), "Unlock")

    def reset(self) -> None:
        """Resets the printer's interface (drops the connection and the
        printer's buffer)."""
        check(self._call("ResetDevice"), "ResetDevice")

    def cancel(self) -> None:
        """Cancels a send under way in another thread (it raises cancelled)
        and returns once that send has stopped."""
        self._cancel_requested = True
        table = self._enter("CancelOperation")
        try:
            r = table.call("CancelOperation")
            worker = self._worker
            if r == 0 and worker is not None:
                self._stop_send(table, worker)
        finally:
            self._leave()
        check(r, "CancelOperation")

    def send(self, data: BytesLike, *, timeout: Optional[float] = 5.0,
             progress: Optional[ProgressCallback] = None, chunk_size: Optional[int] = None) -> int:
        """Sends print data and returns when the printer has taken all of it;
        returns the byte count. A port that has not taken the printer
        (no lock() since it was opened or unlocked) takes it first; one
        that lost its lock meanwhile raises not-locked.

        timeout     seconds that each wait for progress may last (None: no
                    limit); a send of any size completes while the printer
                    keeps taking data
        progress    called as progress(sent, total) on this thread after
                    each piece; the job then goes in pieces of chunk_size
                    bytes (default 65536), one Send call each
        On failure marvane.Error says why and .sent how much the printer
        got. Ctrl-C cancels the send in the module and raises
        KeyboardInterrupt once it has stopped; last_sent holds the count."""
        if not isinstance(data, bytes):
            data = bytes(data)
        total = len(data)
        if chunk_size is None:
            chunk_size = DEFAULT_CHUNK if progress is not None else _LARGEST_SEND
        if not 0 < chunk_size <= _LARGEST_SEND:
            raise ValueError(f"chunk_size must be 1 .. {_LARGEST_SEND}")
        limit = _ms(timeout, "timeout", _native.SEND_NO_TIMEOUT, _native.SEND_NO_TIMEOUT - 1)
        if not self._taken:
            self.lock()
        # Cleared before the call counts, so that a close() or cancel() from
        # another thread from here on is seen.
        self._cancel_requested = False
        table = self._enter("Send")
        self.last_sent = 0
        base = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value or 0
        done: "queue.SimpleQueue[object]" = queue.SimpleQueue()
        outcome = {"sent": 0, "result": 0}

        # The Send calls run on a worker thread: a ctypes call cannot be
        # interrupted, and this thread must stay free to see a Ctrl-C.
        # A job of several Sends is held to the connection that carries its
        # first byte (property 7 names it): after a restart of the printer
        # the rest is refused instead of printing as a job of its own. The
        # completion wait is deferred to one empty Send at the end
        # (property 8), so the printer is kept fed between the pieces.
        pieces = total > chunk_size

        def hold(connection: int, defer: int) -> bool:
            return (table.call("SetProperty", 0, _PROP_JOB_CONNECTION, ctypes.c_uint64(connection)) == 0
                    and table.call("SetProperty", 0, _PROP_DEFER_FINISH, ctypes.c_uint64(defer)) == 0)

        def current_connection() -> int:
            value = ctypes.c_uint64(0)
            if table.call("GetProperty", 0, _PROP_CONNECTION, ctypes.byref(value)) != 0:
                return 0
            return value.value

        def work() -> None:
            sent = 0
            result = 0
            held = False
            fresh = 0
            try:
                if pieces:
                    held = hold(current_connection(), 1)
                while True:
                    if self._cancel_requested:
                        result = Result.CANCELLED
                        break
                    size = min(chunk_size, total - sent)
                    piece = ctypes.c_uint32(0)
                    result = table.call("Send", 0, limit, base + sent, size, ctypes.byref(piece))
                    if (held and result == Result.CONNECTION_CHANGED and sent == 0 and piece.value == 0
                            and fresh < 3):
                        # Re-taken before the job's first byte: start it on the new connection.
                        fresh += 1
                        held = hold(current_connection(), 1)
                        continue
                    sent += piece.value
                    outcome["sent"] = sent
                    if result != 0 or sent >= total:
                        break
                    done.put(sent)
                if held and result == 0:
                    # The last Send waits until the printer has taken everything.
                    table.call("SetProperty", 0, _PROP_DEFER_FINISH, ctypes.c_uint64(0))
                    piece = ctypes.c_uint32(0)
                    result = table.call("Send", 0, limit, base, 0, ctypes.byref(piece))
            finally:
                if held:
                    hold(0, 0)
                outcome["sent"] = sent
                outcome["result"] = result
                done.put(_DONE)

        worker = threading.Thread(target=work, name="marvane-send", daemon=True)
        self._worker = worker
        try:
            worker.start()
            while True:
                item = done.get()
                if item is _DONE:
                    break
                if progress is not None:
                    progress(item, total)  # type: ignore[arg-type]
        except BaseException:
            self._stop_send(table, worker)
            self.last_sent = outcome["sent"]
            self._worker = None
            self._leave()
            raise
        self.last_sent = outcome["sent"]
        self._worker = None
        self._leave()
        check(outcome["result"], "Send", outcome["sent"])
        if progress is not None:
            progress(outcome["sent"], total)
        return outcome["sent"]

    def _stop_send(self, table: _native.PortTable, worker: threading.Thread) -> None:
        # A Send clears the cancel mark when it starts, so a cancel that came
        # just before it would be lost: repeat it until the worker has ended.
        self._cancel_requested = True
        while worker.is_alive():
            try:
                table.call("CancelOperation")
                worker.join(0.05)
            except KeyboardInterrupt:
                continue

    def raw_request(self, udp_port: int, datagram: bytes, timeout: Optional[float] = None, *,
                    reply: bool = True) -> Optional[bytes]:
        """Sends one UDP datagram to the printer's udp_port and returns the
        answer (needs the lock). timeout in seconds (None: the port's
        request_timeout); reply=False sends without waiting for an answer."""
        if not 0 < udp_port <= 0xFFFF:
            raise ValueError("udp_port must be 1 .. 65535")
        ms = _ms(timeout, "timeout", _native.REQUEST_DEFAULT_TIMEOUT, 0xFFFFFFFE)
        request = struct.pack("<HI", udp_port, ms) + bytes(datagram)
        buffer = (ctypes.c_uint8 * _REPLY_CAPACITY)() if reply else None
        length = ctypes.c_uint32(0)
        r = self._call("ExtendFunction", 0, _native.RAW_UDP_FUNCTION, request, len(request),
                       buffer, _REPLY_CAPACITY if reply else 0, ctypes.byref(length) if reply else None)
        check(r, "ExtendFunction")
        if buffer is None:
            return None
        return bytes(buffer[:length.value])

    # ---- properties --------------------------------------------------------
    def get_property(self, property_id: int) -> int:
        value = ctypes.c_uint64(0)
        check(self._call("GetProperty", 0, property_id, ctypes.byref(value)), "GetProperty")
        return value.value

    def set_property(self, property_id: int, value: int) -> None:
        """Writes a property (needs the lock)."""
        check(self._call("SetProperty", 0, property_id, value), "SetProperty")

    @property
    def status(self) -> Union[Status, int]:
        """The printer's status, freshly polled (waits up to 0.5 s)."""
        return as_status(self.get_property(_PROP_PRINTER_STATUS))

    @property
    def lock_state(self) -> Union[LockState, int]:
        return as_lock_state(self.get_property(_PROP_LOCK_STATE))

    @property
    def unsent_bytes(self) -> int:
        """What the last Send call did not deliver."""
        return self.get_property(_PROP_UNSENT_BYTES)

    @property
    def busy_write(self) -> bool:
        """Rova only: keep writing while the printer is busy."""
        return bool(self.get_property(_PROP_BUSY_WRITE))

    @busy_write.setter
    def busy_write(self, on: bool) -> None:
        self.set_property(_PROP_BUSY_WRITE, int(bool(on)))

    @property
    def receive_off(self) -> bool:
        """True stops receiving data from the printer."""
        return bool(self.get_property(_PROP_RECEIVE_OFF))

    @receive_off.setter
    def receive_off(self, on: bool) -> None:
        self.set_property(_PROP_RECEIVE_OFF, int(bool(on)))

    @property
    def status_off(self) -> bool:
        """True suspends the status polls."""
        return bool(self.get_property(_PROP_STATUS_OFF))

    @status_off.setter
    def status_off(self, on: bool) -> None:
        self.set_property(_PROP_STATUS_OFF, int(bool(on)))

    @property
    def capability(self) -> int:
        value = ctypes.c_uint64(0)
        check(self._call("GetCapability", 0, 0, ctypes.byref(value)), "GetCapability")
        return value.value

    @property
    def closed(self) -> bool:
        return self._closed

    # ---- closing -------------------------------------------------------------
    def close(self) -> None:
        """Cancels a send, unlocks, closes and gives the port back. Waits
        for calls of other threads to end first. Closing twice does nothing."""
        with self._state:
            if self._closed:
                return
            self._closed = True
            self._cancel_requested = True
            # Repeated: a Send that starts after one cancel clears its mark.
            while self._calls:
                self._table.call("CancelOperation")
                self._state.wait(0.05)
        self._module.DeleteControl(self._table.port)
        self._module.Terminate()
        with _open_ports_lock:
            _open_ports.discard(self)
        self._events.put(_CLOSED)

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        family = Family(self.family).name.lower() if self.family in (0, 1) else str(self.family)
        return f"<marvane.Port {self.address} {family}{' closed' if self._closed else ''}>"


def open_port(address: str, family: Union[str, int, Family] = "rova", *,
              status_interval: float = 1.0, request_timeout: float = 1.0,
              board_busy_failures: int = 2, board_offline_failures: int = 3,
              busy_failures: int = 2, offline_failures: int = 3,
              offline_status_interval: float = 2.0, probe_timeout: float = 0.5, probe_count: int = 1,
              identifier: int = 1) -> Port:
    """Opens a port on the printer at the dotted IPv4 address. family is
    "rova" or "zaz" (any other number than 0 selects the Rova model).

    status_interval          seconds between status polls while reachable
    offline_status_interval  the same while the printer is offline
    request_timeout          seconds one UDP request waits for its answer
    probe_timeout, probe_count
                             reconnection probes per poll while offline
    busy_failures, offline_failures
                             failed polls before the printer shows busy,
                             then offline (board_...: printers with an
                             "NV-K" board; for ZAZ their sum is the one
                             threshold)
    identifier               the port's number in the module's log"""
    return Port(address, family, status_interval=status_interval, request_timeout=request_timeout,
                board_busy_failures=board_busy_failures, board_offline_failures=board_offline_failures,
                busy_failures=busy_failures, offline_failures=offline_failures,
                offline_status_interval=offline_status_interval, probe_timeout=probe_timeout,
                probe_count=probe_count, identifier=identifier)
