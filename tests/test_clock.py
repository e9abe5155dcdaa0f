"""The clock that test libraries freeze is the one `current` reads, from the
next read on: time-machine replaces the C function behind `datetime.now`,
freezegun rebinds the module attributes that hold `datetime`."""

from datetime import date, datetime

import freezegun
import pytest
import time_machine

from quorvantide.version_manager import VersionManager

STARTS = {"v1": date(2020, 1, 1), "v2": datetime(2030, 6, 1, 12, 0), "v3": date(2090, 1, 1)}


@pytest.fixture
def spread_manager(pkg):
    """A manager of `pkg` whose starts lie decades apart: v1 in 2020, v2 at
    noon in mid-2030, v3 in 2090."""
    return VersionManager(pkg, STARTS)


def in_force(manager):
    return manager.current.__name__.rpartition(".")[2]


def travel_with_time_machine(moment, tick):
    return time_machine.travel(moment, tick=tick)


def travel_with_freezegun(moment, tick):
    return freezegun.freeze_time(moment, tick=tick)


TRAVELS = [
    pytest.param(travel_with_time_machine, False, id="time-machine"),
    pytest.param(travel_with_time_machine, True, id="time-machine ticking"),
    pytest.param(travel_with_freezegun, False, id="freezegun"),
    pytest.param(travel_with_freezegun, True, id="freezegun ticking"),
]


@pytest.mark.parametrize("travel, tick", TRAVELS)
@pytest.mark.parametrize(
    "moment, expected",
    [
        pytest.param(datetime(2091, 1, 1), "v3", id="after the last start"),
        pytest.param(datetime(2030, 6, 1, 13, 0), "v2", id="after a start with a time of day"),
        pytest.param(datetime(2030, 6, 1, 11, 0), "v1", id="earlier that day"),
    ],
)
def test_a_frozen_clock_decides_the_version_in_force(spread_manager, travel, tick, moment, expected):
    today = in_force(spread_manager)
    with travel(moment, tick):
        assert in_force(spread_manager) == expected
        assert spread_manager() is spread_manager.current
    assert in_force(spread_manager) == today


@pytest.mark.parametrize(
    "travel",
    [pytest.param(travel_with_time_machine, id="time-machine"), pytest.param(travel_with_freezegun, id="freezegun")],
)
def test_a_version_is_not_in_force_at_the_moment_it_starts(spread_manager, travel):
    with travel(datetime(2090, 1, 1), False):
        assert in_force(spread_manager) == "v2"


def test_time_machine_moves_take_effect_on_the_next_read(spread_manager):
    with time_machine.travel(datetime(2025, 1, 1), tick=False) as traveller:
        assert in_force(spread_manager) == "v1"
        traveller.move_to(datetime(2030, 6, 1, 12, 0, 0, 1))
        assert in_force(spread_manager) == "v2"
        traveller.shift(-1e-6)
        assert in_force(spread_manager) == "v1"


def test_freezegun_moves_take_effect_on_the_next_read(spread_manager):
    with freezegun.freeze_time(datetime(2025, 1, 1)) as frozen:
        assert in_force(spread_manager) == "v1"
        frozen.move_to(datetime(2095, 1, 1))
        assert in_force(spread_manager) == "v3"


def test_before_the_first_start_nothing_is_in_force(spread_manager, pkg):
    with time_machine.travel(datetime(2019, 12, 31), tick=False):
        with pytest.raises(ModuleNotFoundError, match=f'^Module "{pkg}" current version not found$'):
            spread_manager.current
        assert spread_manager.last.__name__ == f"{pkg}.v3"
