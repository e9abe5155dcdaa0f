"""Keep dated versions of a package side by side and hand out the one in force.

The class lives in :mod:`quorvantide.version_manager`::

    from quorvantide.version_manager import VersionManager

``quorvantide.pinned(when)`` makes every manager answer as of `when` in the
current thread or asyncio task.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from quorvantide._pinned import pinned as pinned


def __getattr__(name: str) -> object:
    # Imported on first use, so that `import quorvantide` stays cheap.
    if name == "pinned":
        from quorvantide._pinned import pinned

        return pinned
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
