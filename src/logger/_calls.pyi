from collections.abc import Callable
from types import MethodType
from typing import Any, Protocol, Self, final, overload

class _DebugCheck(Protocol):
    # All a LoggedCall asks of its logger; logging.Logger is the usual one.
    def isEnabledFor(self, level: int, /) -> object: ...

@final
class LoggedCall:
    """Stands in for `wrapped`: each call goes to `wrapped` itself while
    logger.isEnabledFor(level) is false, and to `logged` (which logs the call
    and then makes it) while it is true. Binds as a method like a function."""

    def __new__(
        cls, wrapped: Callable[..., Any], logger: _DebugCheck, logged: Callable[..., Any], level: int, /
    ) -> Self: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
    # Binds like a function: looked up on an instance it gives a bound method.
    @overload
    def __get__(self, instance: None, owner: type | None = None, /) -> Self: ...
    @overload
    def __get__(self, instance: object, owner: type | None = None, /) -> MethodType: ...
    @property
    def __func__(self) -> Callable[..., Any]:
        """The decorated callable."""
