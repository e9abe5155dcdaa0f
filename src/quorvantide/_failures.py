"""Exceptions as the command line reports them: on one line, with the file
and line where they were raised, or as data."""

from __future__ import annotations

import os
import traceback
from pathlib import Path

# Frames of the import system and of this package say nothing about where a
# package went wrong: the report names the innermost frame outside them.
_OWN = str(Path(__file__).resolve().parent) + os.sep
_IMPORTLIB = str(Path(traceback.__file__).resolve().parent / "importlib") + os.sep
# The call logger that wraps the constructor: a table it refuses is the
# caller's to mend.
_LOGGER = str(Path(__file__).resolve().parent.parent / "logger") + os.sep


def _shown(path: str) -> str:
    """A path as the user typed it: relative to the working directory when
    it lies below it."""
    try:
        relative = os.path.relpath(path)
    except ValueError:
        return path
    return path if relative.startswith(os.pardir) else relative


shown = _shown


def location(error: BaseException) -> tuple[str | None, int | None]:
    """The file and line where `error` was raised, or (None, None)."""
    if isinstance(error, SyntaxError) and error.filename:
        return _shown(error.filename), error.lineno
    for frame in reversed(traceback.extract_tb(error.__traceback__)):
        path = frame.filename
        if path.startswith("<frozen "):
            continue
        resolved = str(Path(path).resolve())
        if resolved.startswith((_OWN, _IMPORTLIB, _LOGGER)):
            continue
        return _shown(path), frame.lineno
    # A failed import that get_module translated: where its cause arose.
    if error.__cause__ is not None and error.__cause__ is not error:
        return location(error.__cause__)
    return None, None


def message(error: BaseException) -> str:
    """The exception's message and its notes, on one line."""
    try:
        text = str(error)
    except Exception:
        text = ""
    for note in getattr(error, "__notes__", None) or ():
        text += f" ({note})"
    return " ".join(text.split())


def describe(error: BaseException) -> str:
    """An exception on one line: its type, its message and its notes."""
    text = message(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def describe_where(error: BaseException) -> str:
    """describe(error), followed by where it was raised when that is known."""
    path, line = location(error)
    if path is None:
        return describe(error)
    if isinstance(error, SyntaxError) and error.filename and error.msg:
        # Its text ends in "(file, line N)": the place is said once, below.
        return f"{type(error).__name__}: {error.msg} (at {path}:{line})"
    return f"{describe(error)} (at {path}:{line})"


def as_data(error: BaseException | None) -> dict[str, object] | None:
    """The exception as JSON data: type, message, file and line."""
    if error is None:
        return None
    path, line = location(error)
    return {"type": type(error).__name__, "message": message(error), "file": path, "line": line}
