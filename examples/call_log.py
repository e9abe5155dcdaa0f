"""The call log of quorvantide.version_manager, as logging shows it.

    PYTHONPATH=examples python examples/call_log.py

The clock is set to 1 July 2025, 12:00, so that the log reads the same on
any day.
"""

import logging
from datetime import datetime

import quorvantide.version_manager as version_manager
from quorvantide import VersionManager


class Noon1July2025:
    """Stands in for the module's `datetime`: now() is a fixed moment."""

    def now(self) -> datetime:
        return datetime(2025, 7, 1, 12, 0)

    def __call__(self, year: int, month: int, day: int) -> datetime:
        return datetime(year, month, day)


logging.basicConfig(level=logging.DEBUG)  # every call, on stderr
version_manager.datetime = Noon1July2025()

# Imported once the clock is set; importing makes the manager: the first call logged.
import postage  # noqa: E402

postage.versions.current
VersionManager.get_module("postage")
