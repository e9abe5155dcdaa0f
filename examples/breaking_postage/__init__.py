"""The postage tariffs with a v3 that breaks its callers: it renames a
function, adds a required parameter and drops a method that v2 offers.
`python -m quorvantide breaking_postage --check` finds it before 2035
(docs/command-line.md shows it)."""

from datetime import date, datetime

from quorvantide.version_manager import VersionManager

versions = VersionManager(
    __name__,
    {
        "v1": date(2024, 1, 1),
        "v2": datetime(2025, 7, 1, 6, 0),
        "v3": date(2035, 1, 1),
    },
)
