"""Ctrl-C during a send: the send is cancelled in the module, the script
gets KeyboardInterrupt and leaves the port closed, and the printer holds
exactly what the send reported."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from conftest import SOURCE

HERE = Path(__file__).resolve().parent


def test_ctrl_c_cancels_the_send_and_the_printer_has_what_was_reported(printers):
    # 40 KB/s into a 64 KiB buffer: a 4 MB job would take over a minute.
    printer = printers("rova", "--capacity", "65536", "--drain-rate", "40000")
    size = 4000000
    env = dict(os.environ, PYTHONPATH=str(SOURCE / "bindings" / "python" / "src"))
    child = subprocess.Popen([sys.executable, str(HERE / "sender.py"), printer.address, str(size)],
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "sending\n"
        time.sleep(0.7)
        child.send_signal(signal.SIGINT)
        started = time.monotonic()
        out, _ = child.communicate(timeout=30)
        stopped = time.monotonic() - started
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, out
    report = json.loads(out.strip().splitlines()[-1])
    assert report["interrupted"], report
    assert 0 < report["sent"] < size
    assert stopped < 10, f"the script took {stopped:.1f} s to stop after Ctrl-C"
    job = printer.finished_job()
    assert job.bytes == report["sent"], (job, report)
