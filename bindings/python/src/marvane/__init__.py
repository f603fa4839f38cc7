"""Drive networked printers of the Rova and ZAZ families from Python,
through the Marvane port module (libMarvane31.so / Marvane31.dll).

    import marvane
    with marvane.open_port("10.77.0.2", family="rova") as port:
        port.lock()
        port.send(open("job.prn", "rb").read())
        print(port.status, port.lock_state)
"""
from ._native import LoadError, MODULE_FILE
from ._native import module as _module
from .errors import Error, Result
from .events import (ChannelErrorEvent, DataEvent, Event, LockEvent, LockState, OtherEvent, Status,
                     StatusEvent)
from .port import Family, Port, open_port

__version__ = "3.12.0"

__all__ = [
    "ChannelErrorEvent", "DataEvent", "Error", "Event", "Family", "LoadError", "LockEvent", "LockState",
    "MODULE_FILE", "OtherEvent", "Port", "Result", "Status", "StatusEvent", "module_path", "module_version",
    "open_port",
]


def module_path() -> str:
    """The path the module was loaded from (loads it if needed)."""
    return _module().path


def module_version() -> str:
    """The module's version text, such as "3.12.0.0"."""
    return _module().version()
