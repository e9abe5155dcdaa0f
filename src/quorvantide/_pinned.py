"""quorvantide.pinned(when): every VersionManager answers as of `when` in the
current thread or asyncio task, while the rest of the program keeps the real
clock."""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable
from contextvars import ContextVar, Token
from datetime import date, datetime, time
from types import TracebackType
from typing import Any, TypeVar, cast

from quorvantide import _pinning

F = TypeVar("F", bound=Callable[..., Any])

# The pins entered and not yet left in this context, innermost last, each
# with the token that undoes it. Kept per context rather than per pinned
# object, so that one object can be entered by several threads or tasks at
# once (a module-level pin shared by request handlers, say).
_entered: ContextVar[tuple[tuple[pinned, Token[object]], ...]] = ContextVar("quorvantide.entered", default=())


class pinned:
    """Pins the moment that `current` and calling a manager answer for.

    Inside ``with pinned(when):`` (or a function decorated with
    ``@pinned(when)``), every VersionManager hands out the version in force at
    `when` in the current thread or asyncio task, as if its clock read
    `when`; a plain date means midnight. Pins nest: the innermost wins.
    """

    __slots__ = ("_when",)

    def __init__(self, when: datetime | date) -> None:
        if isinstance(when, datetime):
            moment = when
        elif isinstance(when, date):
            moment = datetime.combine(when, time())
        else:
            raise TypeError(f"pinned() needs a datetime or a date, not {type(when).__name__}")
        self._when = moment

    @property
    def when(self) -> datetime:
        """The moment pinned: a plain date as midnight."""
        return self._when

    def __repr__(self) -> str:
        return f"quorvantide.pinned({self._when!r})"

    def __enter__(self) -> datetime:
        token = _pinning.enter(self._when)
        _entered.set((*_entered.get(), (self, token)))
        return self._when

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        entered = _entered.get()
        # The innermost entry of this object; entries after it would be
        # pins entered inside this block and never left.
        index = max((i for i, (pin, _) in enumerate(entered) if pin is self), default=None)
        if index is None:
            raise RuntimeError(f"{self!r} is left in a context that did not enter it")
        _entered.set(entered[:index])
        _pinning.leave(entered[index][1])

    def __call__(self, function: F) -> F:
        """As a decorator: each call runs inside a pin of its own, so that
        calls in several threads or tasks at once do not share one."""
        when = self._when
        if inspect.isgeneratorfunction(function) or inspect.isasyncgenfunction(function):
            # A generator runs in its caller's context between its steps:
            # a pin held across a yield would pin the caller too.
            raise TypeError(
                f"pinned() cannot decorate the generator function {function.__qualname__}: "
                "pin the code between its yields with `with pinned(...)`"
            )
        if inspect.iscoroutinefunction(function):

            @functools.wraps(function)
            async def pinned_coroutine(*args: Any, **kwargs: Any) -> Any:
                with pinned(when):
                    return await function(*args, **kwargs)

            return cast(F, pinned_coroutine)

        @functools.wraps(function)
        def pinned_function(*args: Any, **kwargs: Any) -> Any:
            with pinned(when):
                return function(*args, **kwargs)

        return cast(F, pinned_function)
