from collections.abc import Callable
from typing import Any, TypeVar

__all__ = ["logging"]

# What the decorator accepts: anything callable (functions and staticmethods
# included) or a classmethod; any other object makes it raise TypeError. It
# returns the same kind of object, so a decorated member keeps its type.
_Decorated = TypeVar("_Decorated", bound=Callable[..., Any] | classmethod[Any, ..., Any])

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
