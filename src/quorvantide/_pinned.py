"""quorvantide.pinned(when): every VersionManager answers as of `when` in the
current thread or asyncio task, while the rest of the program keeps the real
clock."""

from __future__ import annotations

import functools
import inspect
from collections.abc import Awaitable, Callable
from datetime import date, datetime
from typing import Any, TypeVar, cast

from quorvantide import _pinning
from quorvantide._when import moment

F = TypeVar("F", bound=Callable[..., Any])
T = TypeVar("T")


class pinned(_pinning.Pin):
    """Pins the moment that `current` and calling a manager answer for.

    Inside ``with pinned(when):`` (or a function decorated with
    ``@pinned(when)``), every VersionManager hands out the version in force at
    `when` in the current thread or asyncio task, as if its clock read
    `when`. `when` is a datetime, a date (midnight) or an ISO 8601 string.
    Pins nest: the innermost wins.
    """

    # Entering and leaving are the base's, in C: the pin changes in one step
    # that no signal handler or failed allocation can split.
    __slots__ = ()

    def __init__(self, when: datetime | date | str) -> None:
        super().__init__(moment(when, "pinned()"))

    def __repr__(self) -> str:
        return f"quorvantide.pinned({self.when!r})"

    def __reduce__(self) -> tuple[type[pinned], tuple[datetime]]:
        # A copy is a pin of the same moment, with no entry of its own.
        return type(self), (self.when,)

    def __call__(self, function: F) -> F:
        """As a decorator: each call runs inside a pin of its own, so that
        calls in several threads or tasks at once do not share one."""
        when = self.when
        if inspect.isgeneratorfunction(function) or inspect.isasyncgenfunction(function):
            # A generator runs in its caller's context between its steps:
            # a pin held across a yield would pin the caller too.
            name = getattr(function, "__qualname__", None) or repr(function)
            raise TypeError(
                f"pinned() cannot decorate the generator function {name}: "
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
                result = function(*args, **kwargs)
            # A plain function that hands back a coroutine (an async def
            # behind another decorator) has only made it: its body runs
            # when awaited, and is pinned then too. A future or task runs
            # in a context of its own and is handed back as it is.
            if inspect.isawaitable(result) and not _is_future(result):
                return _awaited_inside(when, result)
            return result

        return cast(F, pinned_function)


def _is_future(value: object) -> bool:
    # asyncio.isfuture's own test, without importing asyncio.
    return getattr(type(value), "_asyncio_future_blocking", None) is not None


async def _awaited_inside(when: datetime, awaitable: Awaitable[T]) -> T:
    with pinned(when):
        return await awaitable
