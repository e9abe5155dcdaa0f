"""Call logging for functions and methods.

``logging(prefix=name)`` returns a decorator. Each call of a decorated
callable is logged at DEBUG level through the standard library logger called
``name``: first the call with its arguments, then its result or the exception
it raised. Apart from that the call passes through unchanged: the same
arguments reach the callable, and its result or exception reaches the caller.

While DEBUG is off for that logger (the default), a call costs one level check
on top of the call itself.
"""

from __future__ import annotations

import functools
import logging as _logging
from typing import Any, Callable, TypeVar

from logger._calls import LoggedCall

__all__ = ["logging"]

_Decorated = TypeVar("_Decorated")


class _Arguments:
    """Formats a call's arguments only if a handler actually emits the record."""

    __slots__ = ("args", "kwargs")

    def __init__(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        self.args = args
        self.kwargs = kwargs

    def __str__(self) -> str:
        parts = [repr(value) for value in self.args]
        parts.extend(f"{key}={value!r}" for key, value in self.kwargs.items())
        return ", ".join(parts)


def _wrap(func: Callable[..., Any], log: _logging.Logger) -> LoggedCall:
    name = getattr(func, "__qualname__", None) or repr(func)

    def logged(*args: Any, **kwargs: Any) -> Any:
        log.debug("call %s(%s)", name, _Arguments(args, kwargs))
        try:
            result = func(*args, **kwargs)
        except BaseException as error:
            log.debug("%s raised %r", name, error)
            raise
        log.debug("%s returned %r", name, result)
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
