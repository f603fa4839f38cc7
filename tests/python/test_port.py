"""The package against simulated printers: jobs at the printer byte for
byte, events, errors as exceptions, raw UDP requests."""
import hashlib
import random
import threading
import time

import pytest

import marvane
from marvane import LockState, Status


def job_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def wait_for_event(port, wanted, timeout=10):
    """Events until one satisfies wanted(event); all of them, in order."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        event = port.get_event(timeout=max(0.0, deadline - time.monotonic()))
        if event is None:
            break
        seen.append(event)
        if wanted(event):
            return seen
    raise AssertionError(f"no such event within {timeout} s; saw {seen}")


@pytest.mark.parametrize("family", ["rova", "zaz"])
def test_a_job_of_many_sends_arrives_byte_for_byte(printers, fast, family):
    printer = printers(family, "--capacity", "65536", "--drain-rate", "4000000")
    head, tail = job_bytes(150000, 1), job_bytes(250001, 2)
    calls = []
    with marvane.open_port(printer.address, family=family, **fast) as port:
        assert port.lock_state == LockState.NONE
        assert port.send(head) == len(head)  # takes the printer first
        assert port.lock_state == LockState.OURS
        assert port.send(bytearray(tail), progress=lambda sent, total: calls.append((sent, total))) == len(tail)
        assert port.unsent_bytes == 0
        port.unlock()
    job = printer.finished_job()
    assert (job.bytes, job.sha256) == (len(head) + len(tail), hashlib.sha256(head + tail).hexdigest())
    # One call a piece of 64 KiB, rising, the last one the whole job.
    assert len(calls) == 4
    assert [c[1] for c in calls] == [len(tail)] * 4
    assert [c[0] for c in calls] == sorted(c[0] for c in calls) and calls[-1][0] == len(tail)


def test_events_report_status_lock_and_data_as_they_happen(printers, fast):
    printer = printers("rova")
    with marvane.open_port(printer.address, **fast) as port:
        # The first status comes inside open.
        assert port.get_event(timeout=0) == marvane.StatusEvent(Status.ONLINE)
        port.lock()
        printer.command("send hello from the printer")
        data = b""
        for event in port.events(timeout=5):
            if isinstance(event, marvane.DataEvent):
                data += event.data
                if data.endswith(b"\n"):
                    break
        # A Rova printer's status block may come first (the module hands
        # its status words over as data); the printer's text comes whole.
        assert data.endswith(b"hello from the printer\n")

        printer.command("busy on")
        wait_for_event(port, lambda e: e == marvane.StatusEvent(Status.BUSY))
        assert port.status == Status.BUSY
        printer.command("busy off")
        wait_for_event(port, lambda e: e == marvane.StatusEvent(Status.ONLINE))

        # Another computer takes the printer: this port hears it lost its lock.
        printer.command("lock 10.77.0.250")
        printer.command("rst")
        seen = wait_for_event(port, lambda e: e == marvane.LockEvent(LockState.OTHER))
        assert marvane.LockEvent(LockState.LOST) in seen
        assert port.lock_state == LockState.OTHER
        # A send does not quietly take the printer back in the middle of a job.
        with pytest.raises(marvane.Error) as caught:
            port.send(b"the rest of the job")
        assert caught.value.code == marvane.Result.NOT_LOCKED
    # A closed port ends its events once the last queued one is taken.
    started = time.monotonic()
    rest = list(port.events(timeout=5))
    assert time.monotonic() - started < 1, rest


def test_raw_request_carries_a_datagram_and_its_answer(printers, fast):
    printer = printers("rova", "--udp-echo", "7007")
    with marvane.open_port(printer.address, **fast) as port:
        port.lock()
        assert port.raw_request(7007, b"\x01ping\x00", timeout=1.0) == b"\x01ping\x00"
        assert port.raw_request(7007, b"no answer wanted", reply=False) is None


def _expect(code, call):
    with pytest.raises(marvane.Error) as caught:
        call()
    assert caught.value.code == code, str(caught.value)
    assert caught.value.name == marvane.Result(code).text
    return caught.value


def test_failures_raise_errors_with_code_and_name(printers, fast):
    R = marvane.Result
    rova = printers("rova")
    zaz = printers("zaz")
    held = printers("rova")
    held.command("lock 10.77.0.250")

    _expect(R.INVALID_ARGUMENT, lambda: marvane.open_port("10.77.0", **fast))
    with marvane.open_port(rova.address, **fast) as port:
        _expect(R.NOT_OPEN, lambda: marvane.open_port(rova.address, **fast))  # one port per address
        error = _expect(R.NOT_LOCKED, lambda: port.raw_request(7, b"x"))
        assert error.operation == "ExtendFunction"
        port.lock()
        _expect(R.READ_ONLY, lambda: port.set_property(4, 0))
        _expect(R.INVALID_ARGUMENT, lambda: port.set_property(3, 2))
        _expect(R.NOT_SUPPORTED, lambda: port.get_property(99))
        _expect(R.TIMEOUT, lambda: port.raw_request(7009, b"nobody listens", timeout=0.2))
        port.busy_write = True
        assert port.busy_write is True
    _expect(R.NOT_OPEN, lambda: port.lock())  # a closed port
    with marvane.open_port(zaz.address, family="zaz", **fast) as port:
        port.lock()
        _expect(R.NOT_SUPPORTED, lambda: port.busy_write)
    with marvane.open_port(held.address, **fast) as port:
        _expect(R.LOCKED_BY_OTHER, lambda: port.lock())
        _expect(R.LOCKED_BY_OTHER, lambda: port.send(b"not for a printer someone else holds"))
    assert held.jobs() == []


def test_a_printer_that_goes_offline_fails_the_send_and_says_how_much_it_got(printers, fast):
    printer = printers("rova", "--capacity", "16384", "--drain-rate", "200000")
    data = job_bytes(3000000, 3)
    settings = dict(fast, request_timeout=0.1, busy_failures=1, offline_failures=1)
    with marvane.open_port(printer.address, **settings) as port:
        port.lock()
        sent = []
        def go_offline(done, total):
            if done >= 65536 and not sent:
                sent.append(done)
                printer.command("offline udp")
        error = _expect(marvane.Result.OFFLINE, lambda: port.send(data, timeout=10.0, progress=go_offline))
        assert 65536 <= error.sent < len(data)
        assert port.last_sent == error.sent


@pytest.mark.parametrize("family", ["rova", "zaz"])
def test_a_printer_restarting_mid_job_fails_the_send_and_holds_no_piece_from_its_middle(printers, fast, family):
    printer = printers(family, "--capacity", "262144", "--drain-rate", "2000000")
    data = job_bytes(1500000, 5)
    with marvane.open_port(printer.address, family=family, **fast) as port:
        port.lock()
        first = port.get_property(6)
        restarted = []
        def restart(done, total):
            if done >= 300000 and not restarted:
                restarted.append(done)
                printer.command("reboot 400")
        # The Send under way when the printer went down fails (offline), or
        # the next one finds the connection replaced: never a success.
        with pytest.raises(marvane.Error) as caught:
            port.send(data, timeout=10.0, progress=restart)
        assert caught.value.code in (marvane.Result.CONNECTION_CHANGED, marvane.Result.OFFLINE), str(caught.value)
        assert caught.value.sent < len(data)
        # The port takes the printer again on its own; the next job goes out.
        deadline = time.monotonic() + 10
        while (port.get_property(6) in (0, first) or port.status != Status.ONLINE) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert port.send(data[:100000]) == 100000
    for job in printer.jobs():
        start = hashlib.sha256(data[:job.bytes]).hexdigest()
        assert job.sha256 == start, f"{job} is not the start of a job"


def test_close_from_another_thread_cancels_a_send_and_the_printer_has_what_it_reported(printers, fast):
    printer = printers("rova", "--capacity", "65536", "--drain-rate", "100000")
    outcome = {}
    port = marvane.open_port(printer.address, **fast)
    port.lock()

    def send():
        try:
            port.send(job_bytes(3000000, 4), timeout=None)
        except marvane.Error as error:
            outcome["error"] = error

    sender = threading.Thread(target=send)
    sender.start()
    time.sleep(0.5)
    started = time.monotonic()
    port.close()
    closed = time.monotonic() - started
    sender.join(10)
    assert not sender.is_alive()
    assert outcome["error"].code == marvane.Result.CANCELLED
    assert closed < 5
    assert printer.finished_job().bytes == outcome["error"].sent > 0


def test_cancel_from_another_thread_stops_the_send_before_it_returns(printers, fast):
    printer = printers("zaz", "--capacity", "65536", "--drain-rate", "100000")
    outcome = {}
    with marvane.open_port(printer.address, family="zaz", **fast) as port:
        port.lock()
        sender = threading.Thread(target=lambda: outcome.update(
            error=pytest.raises(marvane.Error, port.send, job_bytes(3000000, 5), timeout=None).value))
        sender.start()
        time.sleep(0.4)
        port.cancel()
        sender.join(10)
        assert not sender.is_alive()
        assert outcome["error"].code == marvane.Result.CANCELLED
        assert port.send(b"after the cancel") == 16
    assert printer.finished_job().bytes == outcome["error"].sent + 16
