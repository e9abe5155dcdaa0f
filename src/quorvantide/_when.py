"""The moments a pin accepts, read the one way that quorvantide.pinned and
@pytest.mark.pinned share."""

from __future__ import annotations

from datetime import date, datetime, time


def moment(when: object, by: str) -> datetime:
    """`when` as the datetime it pins: a datetime as it is, a date as its
    midnight, a str read as ISO 8601. `by` names the caller in the errors:
    TypeError for any other type, ValueError for a str that is not ISO 8601."""
    if isinstance(when, str):
        try:
            return datetime.fromisoformat(when)
        except ValueError:
            raise ValueError(f"{by}: not an ISO 8601 date or datetime: {when!r}") from None
    if isinstance(when, datetime):
        return when
    if isinstance(when, date):
        return datetime.combine(when, time())
    raise TypeError(f"{by} takes a date, a datetime or an ISO 8601 string, not {type(when).__name__}")
