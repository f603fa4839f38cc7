"""A user's script for the interrupt test: opens the printer given on the
command line, sends a job far larger than the printer takes quickly, and
reports what the send had delivered when Ctrl-C stopped it."""
import json
import sys
import time

import marvane

address, size = sys.argv[1], int(sys.argv[2])
with marvane.open_port(address, status_interval=0.2, request_timeout=0.3) as port:
    port.lock()
    print("sending", flush=True)
    start = time.monotonic()
    try:
        port.send(bytes(size), timeout=None)
        print(json.dumps({"interrupted": False}), flush=True)
    except KeyboardInterrupt:
        print(json.dumps({"interrupted": True, "sent": port.last_sent, "unsent": port.unsent_bytes,
                          "seconds": time.monotonic() - start}), flush=True)
