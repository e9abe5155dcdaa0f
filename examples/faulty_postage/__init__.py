"""The postage tariffs with the faults that `python -m quorvantide --check`
finds before their day comes (docs/command-line.md shows it)."""

from datetime import date, datetime

from quorvantide.version_manager import VersionManager

print("loading the postage tariffs")

versions = VersionManager(
    __name__,
    [
        ("v3", date(2035, 1, 1)),
        ("v2", datetime(2025, 7, 1, 6, 0)),
        # A draft left in the table with the start of v2, which comes first:
        # it can never be in force.
        ("v2_draft", datetime(2025, 7, 1, 6, 0)),
        ("v1", date(2024, 1, 1)),
    ],
)
