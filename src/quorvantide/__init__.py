"""Keep dated versions of a package side by side and hand out the one in force.

    from quorvantide import VersionManager

The class lives in the extension module :mod:`quorvantide.version_manager`,
which ``import quorvantide`` alone does not load: ``VersionManager``,
``pinned`` and ``__version__`` are looked up on first use, so that importing
the package alone stays cheap.

``quorvantide.pinned(when)`` makes every manager answer as of `when` in the
current thread or asyncio task.
"""

__all__ = ["VersionManager", "__version__", "pinned"]


def __getattr__(name: str) -> object:
    if name == "VersionManager":
        from quorvantide.version_manager import VersionManager as value
    elif name == "pinned":
        from quorvantide._pinned import pinned as value
    elif name == "__version__":
        # From the installed distribution, so that it is the version pip and
        # the wheel's name show.
        from importlib.metadata import version

        value = version("quorvantide")
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    # Found once: later reads take the module's dict like any other name.
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
