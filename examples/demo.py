"""A walk through VersionManager with the example package `postage`.

Run from the project root: `make demo`. With --debug, the call log of the
shipped logger appears among the output, each line marked "log:".
"""

from __future__ import annotations

import argparse
import logging
import sys
from datetime import datetime
from types import ModuleType
from typing import Any

import postage
import quorvantide.version_manager as version_manager
from quorvantide.version_manager import VersionManager


def label(module: ModuleType) -> str:
    tariff = module.__name__.rpartition(".")[2]
    return f"{tariff}: letter {module.price('letter'):.2f}, parcel of 2 kg {module.price('parcel', 2):.2f}"


class FixedClock:
    """Stands in for the module's `datetime` so that now() is a chosen moment."""

    def __init__(self, moment: datetime) -> None:
        self.moment = moment

    def now(self) -> datetime:
        return self.moment

    def __call__(self, *args: Any) -> datetime:
        return datetime(*args)


def main() -> None:
    parser = argparse.ArgumentParser(description="A walk through VersionManager with the package postage.")
    parser.add_argument("--debug", action="store_true", help="show the call log of quorvantide.version_manager")
    if parser.parse_args().debug:
        # On stdout, so that each log line stands next to the output it explains.
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="      log: %(message)s")

    manager = postage.versions

    print("Version table (latest start first; plain dates mean midnight):")
    for name, start in manager.versions:
        print(f"  {name}  from {start:%Y-%m-%d %H:%M}")

    print()
    print(f"In force now ({datetime.now():%Y-%m-%d %H:%M}): {label(manager.current)}")
    print(f"Calling the manager gives the same:  {label(manager())}")
    print(f"Newest, started or not:             {label(manager.last)}")
    print(f"The package's own current function: {label(VersionManager.get_module('postage'))}")
    print(f"A version by name:                  {label(VersionManager.get_module('postage', 'v1'))}")

    print()
    print("In force at chosen moments (a version applies strictly after its start):")
    moments = [
        datetime(2024, 1, 1, 0, 0),
        datetime(2024, 1, 1, 0, 0, 1),
        datetime(2025, 7, 1, 6, 0),
        datetime(2025, 7, 1, 6, 1),
        datetime(2035, 1, 1, 0, 0, 1),
    ]
    real_datetime = version_manager.datetime
    try:
        for moment in moments:
            version_manager.datetime = FixedClock(moment)
            try:
                shown = label(manager.current)
            except ModuleNotFoundError as error:
                shown = f"{type(error).__name__}: {error}"
            print(f"  {moment:%Y-%m-%d %H:%M:%S}  ->  {shown}")
    finally:
        version_manager.datetime = real_datetime

    print()
    print("A manager with no versions:")
    empty = VersionManager("postage")
    for what in ("current", "last"):
        try:
            getattr(empty, what)
        except ModuleNotFoundError as error:
            print(f"  .{what}  ->  {type(error).__name__}: {error}")
    try:
        VersionManager.get_module("postage", "v9")
    except ModuleNotFoundError as error:
        print(f"  get_module('postage', 'v9')  ->  {type(error).__name__}: {error}")


if __name__ == "__main__":
    main()
