"""Postage rates that change on fixed dates.

Each tariff lives in its own submodule (v1, v2, v3). The manager below hands
out the one in force now; `current()` is the package's own current function,
which `VersionManager.get_module(__name__)` calls.
"""

from datetime import date, datetime
from types import ModuleType

from quorvantide.version_manager import VersionManager

versions = VersionManager(
    __name__,
    {
        "v1": date(2024, 1, 1),
        "v2": datetime(2025, 7, 1, 6, 0),
        "v3": date(2035, 1, 1),
    },
)


def current() -> ModuleType:
    """The tariff in force now."""
    return versions.current
