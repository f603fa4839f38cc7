"""Simulated printers for the Python package's tests: printer-sim processes
on addresses of the test namespace, driven through their control sockets.

CTest gives PRINTER_SIM (the simulator) and MARVANE_MODULE (the module
under test); the tests import the package from the source tree. By hand:
scripts/netns-run.sh --addresses 40 -- /usr/bin/python3 -m pytest tests/python"""
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
sys.path.insert(0, str(SOURCE / "bindings" / "python" / "src"))
# Run by hand (inside scripts/netns-run.sh): the default preset's build.
os.environ.setdefault("MARVANE_MODULE", str(SOURCE / "build" / "default" / "bin" / "libMarvane31.so"))
os.environ.setdefault("PRINTER_SIM", str(SOURCE / "build" / "default" / "bin" / "printer-sim"))

_JOB = re.compile(r"^(\S+) job (\d+) from (\S+) (\d+) bytes sha256 ([0-9a-f]{64})( \(running\))?$")


class Job:
    def __init__(self, match):
        self.id = int(match.group(2))
        self.bytes = int(match.group(4))
        self.sha256 = match.group(5)
        self.finished = match.group(6) is None

    def __repr__(self):
        return f"<job {self.id} {self.bytes} bytes {'finished' if self.finished else 'running'}>"


class Printer:
    """One printer-sim process with one printer on `address`."""

    def __init__(self, simulator, family, address, control, args, log):
        self.address = address
        self.control = control
        self.log = log
        self.process = subprocess.Popen(
            [simulator, "--family", family, "--address", address, "--control", str(control), "--quiet", *args],
            stdin=subprocess.DEVNULL, stdout=open(log, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while "control socket on" not in Path(log).read_text():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"printer-sim did not start: {Path(log).read_text()}")
            time.sleep(0.02)

    def command(self, line):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(line.encode(), ("127.0.0.1", self.control))
            answer = s.recv(65536).decode()
        assert not answer.startswith("error"), f"printer-sim '{line}': {answer}"
        return answer

    def jobs(self):
        answer = self.command("jobs")
        return [Job(m) for m in (_JOB.match(line) for line in answer.splitlines()) if m]

    def finished_job(self, count=1, timeout=20):
        """The count-th job, once the printer has closed it."""
        deadline = time.monotonic() + timeout
        while True:
            jobs = self.jobs()
            if len(jobs) >= count and jobs[count - 1].finished:
                return jobs[count - 1]
            if time.monotonic() > deadline:
                raise AssertionError(f"no finished job {count} within {timeout} s: {jobs}")
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def printers(tmp_path):
    """start(family, *args) starts a printer on an address of its own."""
    if not os.environ.get("PRINTER_SIM_NETNS"):
        pytest.skip("needs the test network namespace (scripts/netns-run.sh)")
    started = []

    def start(family="rova", *args):
        number = _next_address()
        printer = Printer(os.environ["PRINTER_SIM"], family, f"10.77.0.{number}", 47100 + number, args,
                          str(tmp_path / f"printer-{number}.log"))
        started.append(printer)
        return printer

    yield start
    for printer in started:
        printer.stop()


_used = [9]


def _next_address():
    # Every printer gets a fresh address (10.77.0.10 and up), so that no
    # test meets what an earlier one left on a printer or in the module.
    _used[0] += 1
    return _used[0]


@pytest.fixture
def fast():
    """Short timings, so that changes and silent printers show quickly."""
    return dict(status_interval=0.2, request_timeout=0.3, offline_status_interval=0.3)
