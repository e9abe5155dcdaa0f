"""Call logging for functions and methods.

``logging(prefix=name)`` returns a decorator. Each call of a decorated
callable is logged at DEBUG level through the standard library logger called
``name``, in two lines: the call with its arguments, then the value it
returned or the exception it raised. Apart from that the call passes through
unchanged: the same arguments reach the callable, and its result or exception
reaches the caller.

Both lines of a call start with its number, unique in the process, and are
indented by two spaces for each logged call it runs inside of on the same
thread, so that nested calls read as a trace::

    #7 call VersionManager.get_module('postage')
      #8 call VersionManager.get_module(module='postage', version='v2', current='#' (the marker of .current and .last))
      #8 VersionManager.get_module returned <module 'postage.v2'>
    #7 VersionManager.get_module returned <module 'postage.v2'>

Values are shown short: a module by its name, a ``VersionManager`` by the
module it serves, long strings and containers cut; an exception by its type
and message. They are formatted when a handler emits the record, so a logger
whose handlers drop DEBUG records formats nothing.

While DEBUG is off for that logger (the default), a call costs one level check
on top of the call itself.
"""

from __future__ import annotations

import contextvars
import functools
import itertools
import logging as _logging
import reprlib
from types import ModuleType

from logger._calls import LoggedCall
from quorvantide._marker import MARKER as _MARKER

# Every program that uses quorvantide imports this module, and nothing of
# `typing` is needed while it runs: the annotations stay text (the
# __future__ import above), read only by type checkers, which take
# TYPE_CHECKING as true.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any, TypeVar

    # As the stub declares it (see __init__.pyi).
    _Decorated = TypeVar("_Decorated", bound=Callable[..., Any] | classmethod[Any, ..., Any])

__all__ = ["logging"]

# Numbers the logged calls of the whole process, in the order they start.
_call_numbers = itertools.count(1)
# How many logged calls are running around the current one. A context
# variable, so that each thread (and each asyncio task) has its own.
_depth: contextvars.ContextVar[int] = contextvars.ContextVar("logger call depth", default=0)

# Arguments whose value does not say what it means, by the function's module
# and qualified name, the keyword and the value: what to show after it.
# `current` and `last` pass the marker as the name of the package's own
# function, so that only table entries named so (or None) call that
# function; in a log line it would read as a stray "#". This logger is the
# one quorvantide ships and imports, so it knows this one call of
# quorvantide's (a `logger` put in its place need not), and takes the marker
# from quorvantide rather than spelling it again.
_MEANINGS = {
    ("quorvantide.version_manager", "VersionManager.get_module", "current", _MARKER): (
        "the marker of .current and .last"
    ),
}


def _is_version_manager(value: object) -> bool:
    # Found by name: the logger is imported while that class is being built.
    return any(
        cls.__module__ == "quorvantide.version_manager" and cls.__qualname__ == "VersionManager"
        for cls in type(value).__mro__
    )


class _ShortRepr(reprlib.Repr):
    """Reprs that fit on a log line: modules by their name alone (not their
    file), managers by the module they serve, long values cut."""

    def __init__(self) -> None:
        super().__init__(maxlevel=3, maxdict=6, maxlist=6, maxtuple=6, maxset=6, maxstring=80, maxother=80)

    def repr1(self, x: Any, level: int) -> str:
        if isinstance(x, ModuleType):
            return f"<module {getattr(x, '__name__', '?')!r}>"
        if _is_version_manager(x):
            try:
                # The slot itself: the property may be a subclass's own, and
                # the slot is still empty while __init__ is being called.
                module = getattr(x, "_VersionManager__module", None)
            except Exception:
                module = None
            name = type(x).__qualname__
            return f"<{name} {self.repr1(module, level - 1)}>" if module is not None else f"<{name}>"
        return super().repr1(x, level)

    def repr_dict(self, x: dict[Any, Any], level: int) -> str:
        # In the dict's own order, not sorted as reprlib would: the order of
        # a version table decides between equal starts.
        if not x:
            return "{}"
        if level <= 0:
            return "{" + self.fillvalue + "}"
        items = [
            f"{self.repr1(key, level - 1)}: {self.repr1(value, level - 1)}"
            for key, value in itertools.islice(x.items(), self.maxdict)
        ]
        if len(x) > self.maxdict:
            items.append(self.fillvalue)
        return "{" + ", ".join(items) + "}"


_short = _ShortRepr()


def _describe_error(error: BaseException) -> str:
    try:
        message = str(error)
    except Exception:
        message = ""
    name = type(error).__qualname__
    return f"{name}: {message}" if message else name


# The objects below are formatted only if a handler actually emits the record.


class _Arguments:
    __slots__ = ("args", "kwargs", "meanings")

    def __init__(self, args: tuple[Any, ...], kwargs: dict[str, Any], meanings: dict[tuple[str, str], str]) -> None:
        self.args = args
        self.kwargs = kwargs
        self.meanings = meanings

    def __str__(self) -> str:
        parts = [_short.repr(value) for value in self.args]
        for key, value in self.kwargs.items():
            meaning = self.meanings.get((key, value)) if type(value) is str else None
            parts.append(f"{key}={_short.repr(value)}" + (f" ({meaning})" if meaning else ""))
        return ", ".join(parts)


class _Value:
    __slots__ = ("value",)

    def __init__(self, value: Any) -> None:
        self.value = value

    def __str__(self) -> str:
        return _short.repr(self.value)


class _Error:
    __slots__ = ("error",)

    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __str__(self) -> str:
        return _describe_error(self.error)


def _wrap(func: Callable[..., Any], log: _logging.Logger) -> LoggedCall:
    name = getattr(func, "__qualname__", None) or repr(func)
    module = getattr(func, "__module__", None)
    meanings = {
        (keyword, value): meaning
        for (in_module, qualname, keyword, value), meaning in _MEANINGS.items()
        if (in_module, qualname) == (module, name)
    }

    # Called in place of `func` only while DEBUG is on (see LoggedCall).
    def logged(*args: Any, **kwargs: Any) -> Any:
        depth = _depth.get()
        mark = "  " * depth + f"#{next(_call_numbers)}"
        log.debug("%s call %s(%s)", mark, name, _Arguments(args, kwargs, meanings))
        inside = _depth.set(depth + 1)
        try:
            result = func(*args, **kwargs)
        except BaseException as error:
            log.debug("%s %s raised %s", mark, name, _Error(error))
            raise
        finally:
            _depth.reset(inside)
        log.debug("%s %s returned %s", mark, name, _Value(result))
        return result

    wrapper = LoggedCall(func, log, logged, _logging.DEBUG)
    functools.update_wrapper(wrapper, func)
    return wrapper


def logging(*, prefix: str) -> Callable[[_Decorated], _Decorated]:
    """Return a decorator that logs calls through the logger named ``prefix``.

    The decorator takes a function (or any callable), a ``staticmethod`` or a
    ``classmethod``, and gives back the same kind of object. The result keeps
    the wrapped callable's name, qualified name, docstring and annotations,
    refers to it as ``__wrapped__``, and binds as a method like a function.

    While DEBUG is on for that logger, each call is logged in two lines, the
    call and its outcome, both with the call's number and indented by how
    deeply it is nested in other logged calls.
    """
    log = _logging.getLogger(prefix)

    def decorator(func: _Decorated) -> _Decorated:
        if isinstance(func, staticmethod):
            return staticmethod(_wrap(func.__func__, log))  # type: ignore[return-value]
        if isinstance(func, classmethod):
            return classmethod(_wrap(func.__func__, log))  # type: ignore[return-value]
        if not callable(func):
            raise TypeError(f"cannot log calls of a {type(func).__name__} object: it is not callable")
        return _wrap(func, log)  # type: ignore[return-value]

    return decorator
