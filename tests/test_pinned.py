"""quorvantide.pinned(when): managers answer as of `when` in one thread or
asyncio task, whatever the clock says, and nothing else moves."""

import asyncio
import contextvars
import copy
import gc
import pickle
import threading
from datetime import date, datetime, timedelta, timezone

import freezegun
import pytest
import time_machine

import quorvantide
import quorvantide.version_manager as vm
from conftest import FEB, JAN, MAR, run_python, version_module
from quorvantide import _pinning
from quorvantide.version_manager import VersionManager

# A table whose middle version is in force today, so that an unpinned read
# has a known answer without a frozen clock.
ANCIENT, MODERN, DISTANT = datetime(2000, 1, 1), datetime(2010, 1, 1), datetime(2999, 1, 1)


@pytest.fixture
def table(pkg):
    return VersionManager(pkg, {"v1": JAN, "v2": FEB, "v3": MAR})


@pytest.fixture
def today(pkg):
    """A manager of pkg whose v2 is in force on the real clock."""
    return VersionManager(pkg, {"v1": ANCIENT, "v2": MODERN, "v3": DISTANT})


def in_force(manager):
    return manager.current.__name__.rpartition(".")[2]


@pytest.mark.parametrize(
    "when, expected",
    [
        pytest.param(datetime(2024, 2, 1), "v1", id="at a start"),
        pytest.param(datetime(2024, 2, 1, 0, 0, 0, 1), "v2", id="just after it"),
        pytest.param(date(2024, 2, 1), "v1", id="a date is midnight"),
        pytest.param(date(2024, 2, 2), "v2", id="the next day"),
        pytest.param(datetime(2030, 1, 1), "v3", id="the newest"),
    ],
)
def test_current_and_calling_answer_as_of_the_pin(table, pkg, when, expected):
    with quorvantide.pinned(when) as moment:
        assert moment == (when if isinstance(when, datetime) else datetime.combine(when, datetime.min.time()))
        assert table.current is table() is version_module(pkg, expected)
        assert _pinning.moment() == moment
    assert _pinning.moment() is None


def test_before_the_first_start_nothing_is_in_force(table, pkg):
    with quorvantide.pinned(date(2024, 1, 1)), pytest.raises(ModuleNotFoundError, match="current version not found"):
        table.current
    assert table.last is version_module(pkg, "v3")


def test_a_subclass_and_the_package_function_answer_as_of_the_pin(make_package):
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager

            class Tariffs(VersionManager):
                pass

            versions = Tariffs(__name__, {"v1": date(2024, 1, 1), "v2": date(2025, 1, 1)})

            def current():
                return versions.current
        """,
            "v1.py": "",
            "v2.py": "",
        }
    )
    with quorvantide.pinned(date(2024, 6, 1)):
        assert VersionManager.get_module(pkg).__name__ == f"{pkg}.v1"
    with quorvantide.pinned(date(2025, 6, 1)):
        assert VersionManager.get_module(pkg).__name__ == f"{pkg}.v2"


@pytest.mark.parametrize(
    "when, expected",
    [
        pytest.param("2024-02-01", datetime(2024, 2, 1), id="an ISO date"),
        pytest.param("2024-02-01T06:30", datetime(2024, 2, 1, 6, 30), id="an ISO datetime"),
        pytest.param(
            "2024-02-01T06:30+00:00", datetime(2024, 2, 1, 6, 30, tzinfo=timezone.utc), id="an aware ISO datetime"
        ),
        pytest.param(date(2024, 2, 1), datetime(2024, 2, 1), id="a date"),
    ],
)
def test_a_pin_takes_what_the_pytest_marker_takes(when, expected):
    pin = quorvantide.pinned(when)
    assert (pin.when, type(pin.when)) == (expected, datetime)
    with pin as moment:
        assert moment == _pinning.moment() == expected


@pytest.mark.parametrize(
    "when, error, message",
    [
        pytest.param(
            "1 Feb 2024", ValueError, r"pinned\(\): not an ISO 8601 date or datetime: '1 Feb 2024'", id="text"
        ),
        pytest.param(1706745600, TypeError, "int", id="a timestamp"),
        pytest.param(None, TypeError, "NoneType", id="None"),
        pytest.param(timedelta(days=1), TypeError, "timedelta", id="a timedelta"),
        pytest.param(date, TypeError, "type", id="the class date"),
    ],
)
def test_anything_else_is_refused_as_the_marker_refuses_it(when, error, message):
    if error is TypeError:
        message = rf"^pinned\(\) takes a date, a datetime or an ISO 8601 string, not {message}$"
    with pytest.raises(error, match=f"^{message}" if error is ValueError else message):
        quorvantide.pinned(when)


@pytest.mark.parametrize(
    "when, starts",
    [
        pytest.param(datetime(2024, 6, 1, tzinfo=timezone.utc), {"v1": JAN}, id="an aware pin, naive starts"),
        pytest.param(datetime(2024, 6, 1), {"v1": JAN.replace(tzinfo=timezone.utc)}, id="a naive pin, aware starts"),
    ],
)
def test_a_pin_that_cannot_meet_the_starts_names_itself_and_the_start(pkg, when, starts):
    manager = VersionManager(pkg, starts)
    with quorvantide.pinned(when), pytest.raises(TypeError) as raised:
        manager.current
    start = starts["v1"]
    assert str(raised.value) == (
        f"quorvantide.pinned({when!r}) cannot be compared with {start!r}, the start of version 'v1': "
        f"{raised.value.__cause__}"
    )
    assert isinstance(raised.value.__cause__, TypeError) and "compare" in str(raised.value.__cause__)


def test_outside_a_pin_the_clock_meets_the_starts_with_its_own_error(pkg, clock):
    clock(datetime(2024, 6, 1, tzinfo=timezone.utc))
    manager = VersionManager(pkg, {"v1": JAN})
    with pytest.raises(TypeError) as raised:
        manager.current
    assert str(raised.value) == "can't compare offset-naive and offset-aware datetimes"
    assert raised.value.__cause__ is None


@pytest.mark.parametrize(
    "duplicate",
    [
        pytest.param(copy.copy, id="copy"),
        pytest.param(copy.deepcopy, id="deepcopy"),
        pytest.param(lambda pin: pickle.loads(pickle.dumps(pin)), id="pickle"),
    ],
)
def test_a_copied_pin_pins_the_same_moment_on_its_own(today, duplicate):
    original = quorvantide.pinned(date(2005, 1, 1))
    with original:
        twin = duplicate(original)
        assert (type(twin), twin.when) == (quorvantide.pinned, original.when)
        with pytest.raises(RuntimeError, match="left in a context that did not enter it"):
            twin.__exit__(None, None, None)
        assert in_force(today) == "v1"
    with twin:
        assert in_force(today) == "v1"
    assert in_force(today) == "v2"


def test_pins_nest_and_each_exit_restores_the_one_outside(table, pkg):
    outer, inner = quorvantide.pinned(date(2024, 1, 15)), quorvantide.pinned(date(2024, 3, 15))
    with outer:
        with inner:
            assert in_force(table) == "v3"
            # The same pin entered again inside itself.
            with outer:
                assert in_force(table) == "v1"
            assert in_force(table) == "v3"
        assert in_force(table) == "v1"
        with pytest.raises(LookupError), inner:
            raise LookupError
        assert in_force(table) == "v1"
    assert _pinning.moment() is None


def test_the_rest_of_the_program_keeps_the_real_clock(table):
    before = datetime.now()
    with quorvantide.pinned(date(2024, 2, 15)):
        now = datetime.now()
        assert vm.datetime.now() >= before
    assert before <= now <= datetime.now()


def test_a_pin_decorates_functions_and_coroutine_functions(table):
    @quorvantide.pinned(date(2024, 1, 15))
    def in_january(manager):
        """Its own docstring."""
        return in_force(manager)

    @quorvantide.pinned(datetime(2024, 3, 15))
    async def in_march(manager):
        await asyncio.sleep(0)
        return in_force(manager)

    assert (in_january(table), asyncio.run(in_march(table))) == ("v1", "v3")
    assert in_january.__doc__ == "Its own docstring."
    assert _pinning.moment() is None


def test_a_generator_function_cannot_be_decorated():
    def steps():
        yield 1

    with pytest.raises(TypeError, match="cannot decorate the generator function .*steps"):
        quorvantide.pinned(date(2024, 1, 1))(steps)


def test_the_pin_ignores_frozen_clocks_and_they_work_outside_it(table):
    with time_machine.travel(datetime(2024, 1, 15), tick=False):
        with quorvantide.pinned(date(2024, 3, 15)):
            assert in_force(table) == "v3"
        assert in_force(table) == "v1"
    with freezegun.freeze_time(datetime(2024, 3, 15)):
        with quorvantide.pinned(date(2024, 1, 15)):
            assert in_force(table) == "v1"
            # freezegun's clock stays frozen for the program's own code.
            assert datetime.now() == datetime(2024, 3, 15)
        assert in_force(table) == "v3"


def test_a_rebound_clock_is_not_read_inside_a_pin(table, clock):
    fixed = clock(datetime(2024, 1, 15))

    def unread():
        raise AssertionError("the clock was read inside a pin")

    fixed.now = unread
    with quorvantide.pinned(date(2024, 3, 15)):
        assert in_force(table) == "v3"
    del fixed.now
    assert in_force(table) == "v1"


def pin_variable():
    (variable,) = [var for var in contextvars.copy_context() if var.name == "quorvantide.pin"]
    return variable


def test_anything_else_set_in_the_pin_variable_counts_as_no_pin(today):
    with quorvantide.pinned(datetime(1999, 1, 1)):
        # A program can reach the variable itself through copy_context().
        variable = pin_variable()
        inner = variable.set("not a pin")
        assert in_force(today) == "v2"
        variable.reset(inner)
        with pytest.raises(ModuleNotFoundError):
            today.current
    assert in_force(today) == "v2"


@pytest.mark.parametrize(
    "moment", [pytest.param("2024-01-01", id="a string"), pytest.param(date(2024, 1, 1), id="a date")]
)
def test_the_extension_takes_only_datetimes(moment):
    with pytest.raises(TypeError, match="a pin needs a datetime"):
        _pinning.Pin(moment)


@pytest.mark.parametrize("depth", [1, 10, 1_000], ids=lambda depth: f"depth {depth}")
@pytest.mark.parametrize("shared", [False, True], ids=["a pin per level", "one pin at every level"])
def test_deep_nesting_unwinds_level_by_level(today, depth, shared):
    one = quorvantide.pinned(date(2005, 1, 1))
    pins = [one if shared else quorvantide.pinned(date(2001 + level % 9, 1, 1)) for level in range(depth)]
    for pin in pins:
        pin.__enter__()
    assert in_force(today) == "v1"
    for pin in reversed(pins):
        assert _pinning.moment() == pin.when
        pin.__exit__(None, None, None)
    assert _pinning.moment() is None
    assert in_force(today) == "v2"


def test_two_threads_pinned_at_once_each_see_their_own_version(today, pkg):
    # Each thread reads between two barriers, so the reads of all three
    # threads overlap with the other two threads' pins.
    barrier = threading.Barrier(3)
    seen = {}

    def read(name, when):
        answers = []
        for _ in range(3):
            barrier.wait(timeout=30)
            if when is None:
                answers.append(in_force(today))
            else:
                with quorvantide.pinned(when):
                    barrier.wait(timeout=30)
                    answers.append(in_force(today))
                    barrier.wait(timeout=30)
                barrier.wait(timeout=30)
                continue
            barrier.wait(timeout=30)
            barrier.wait(timeout=30)
            barrier.wait(timeout=30)
        seen[name] = answers

    threads = [
        threading.Thread(target=read, args=("early", date(2005, 1, 1))),
        threading.Thread(target=read, args=("late", date(3000, 1, 1))),
        threading.Thread(target=read, args=("unpinned", None)),
    ]
    with quorvantide.pinned(date(1999, 1, 1)):  # a new thread does not inherit it
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
    assert seen == {"early": ["v1"] * 3, "late": ["v3"] * 3, "unpinned": ["v2"] * 3}


def test_one_pin_object_is_entered_and_left_by_two_threads_in_any_order(today):
    shared = quorvantide.pinned(date(2005, 1, 1))
    steps = threading.Barrier(2)
    seen = {}

    def first():
        with shared:
            steps.wait(timeout=30)  # both inside
            seen["first inside"] = in_force(today)
        steps.wait(timeout=30)  # first has left, second is still inside
        seen["first after"] = in_force(today)
        steps.wait(timeout=30)

    def second():
        with shared:
            steps.wait(timeout=30)
            steps.wait(timeout=30)
            seen["second inside"] = in_force(today)
        steps.wait(timeout=30)
        seen["second after"] = in_force(today)

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert seen == {"first inside": "v1", "second inside": "v1", "first after": "v2", "second after": "v2"}


def entries_alive():
    gc.collect()
    return [
        entry
        for entry in gc.get_objects()
        if type(entry).__module__ == "quorvantide.version_manager" and type(entry).__name__ == "pin"
    ]


def generator_closed_elsewhere(manager):
    def steps():
        with quorvantide.pinned(date(2005, 1, 1)):
            yield in_force(manager)

    suspended = steps()
    next(suspended)
    thread = threading.Thread(target=suspended.close)
    thread.start()
    thread.join(timeout=60)
    # The entry stays on this thread's stack, passed over, until its next pin.
    assert in_force(manager) == "v2"
    with quorvantide.pinned(date(3000, 1, 1)):
        assert in_force(manager) == "v3"


def nested_and_raised(manager):
    with quorvantide.pinned(date(2005, 1, 1)):
        with pytest.raises(LookupError), quorvantide.pinned(date(3000, 1, 1)):
            raise LookupError
        assert in_force(manager) == "v1"


def task_outliving_its_block(manager):
    async def later():
        await asyncio.sleep(0)
        return in_force(manager)

    async def main():
        with quorvantide.pinned(date(2005, 1, 1)):
            task = asyncio.create_task(later())
        return await task, in_force(manager)

    assert asyncio.run(main()) == ("v1", "v2")


@pytest.mark.parametrize(
    "scenario",
    [
        pytest.param(lambda manager: quorvantide.pinned(date(2005, 1, 1))(in_force)(manager), id="a decorated call"),
        pytest.param(nested_and_raised, id="nested blocks, one raising"),
        pytest.param(generator_closed_elsewhere, id="a generator closed in another thread"),
        pytest.param(task_outliving_its_block, id="a task made inside a block, done"),
    ],
)
def test_no_entry_outlives_its_blocks_so_unpinned_reads_skip_the_variable_again(today, scenario):
    # While an entry is alive, every read looks at the context variable:
    # entries that outlive their blocks would keep that up for good.
    with quorvantide.pinned(date(2005, 1, 1)):
        pass
    assert entries_alive() == []
    scenario(today)
    assert entries_alive() == []


def test_leaving_a_pin_that_was_not_entered_is_an_error():
    with pytest.raises(RuntimeError, match="left in a context that did not enter it"):
        quorvantide.pinned(date(2024, 1, 1)).__exit__(None, None, None)


def test_two_tasks_pinned_at_once_each_see_their_own_version(today):
    async def pinned_reads(when, ready, go):
        with quorvantide.pinned(when):
            ready.set()
            await go.wait()
            return [in_force(today) for _ in range(2) if not await asyncio.sleep(0)]

    async def main():
        ready = [asyncio.Event(), asyncio.Event()]
        go = asyncio.Event()
        tasks = [
            asyncio.create_task(pinned_reads(date(2005, 1, 1), ready[0], go)),
            asyncio.create_task(pinned_reads(date(3000, 1, 1), ready[1], go)),
        ]
        for event in ready:
            await event.wait()
        # Both pins are entered now; this task has none.
        unpinned = in_force(today)
        go.set()
        return [await task for task in tasks], unpinned

    assert asyncio.run(main()) == ([["v1", "v1"], ["v3", "v3"]], "v2")


def test_a_task_made_inside_a_pin_keeps_it_after_the_block(today):
    async def later(started, go):
        started.set()
        await go.wait()
        return in_force(today)

    async def main():
        started, go = asyncio.Event(), asyncio.Event()
        with quorvantide.pinned(date(2005, 1, 1)):
            kept = asyncio.create_task(later(started, go))
        outside = asyncio.create_task(later(asyncio.Event(), go))
        await started.wait()
        here = in_force(today)
        go.set()
        return await kept, await outside, here

    assert asyncio.run(main()) == ("v1", "v2", "v2")


def test_a_failed_set_up_leaves_no_pins_behind(tmp_path):
    # logger is broken for the first import of quorvantide.version_manager,
    # mended for the second; the pins of the first set-up must not survive.
    (tmp_path / "logger.py").write_text("import logging\n")
    out = run_python(
        """
        import sys
        import quorvantide
        try:
            import quorvantide._pinning
        except TypeError as error:
            print("first:", type(error).__name__)
        for name in ("logger", "quorvantide.version_manager", "quorvantide._pinning"):
            sys.modules.pop(name, None)
        sys.path.remove(%r)
        from datetime import date
        import quorvantide._pinning
        from quorvantide.version_manager import VersionManager
        with quorvantide.pinned(date(2024, 6, 1)):
            print("pinned:", quorvantide._pinning.moment())
        """
        % str(tmp_path),
        path=[tmp_path],
    ).stdout
    assert out.splitlines() == ["first: TypeError", "pinned: 2024-06-01 00:00:00"]


def test_import_quorvantide_stays_cheap_and_pinned_comes_on_first_use():
    out = run_python(
        """
        import sys
        import quorvantide
        print(sorted(name for name in sys.modules if name.startswith("quorvantide")))
        print(quorvantide.pinned.__module__, "quorvantide.version_manager" in sys.modules)
        try:
            quorvantide.pinning
        except AttributeError as error:
            print(error)
        """
    ).stdout
    assert out.splitlines() == [
        "['quorvantide']",
        "quorvantide._pinned True",
        "module 'quorvantide' has no attribute 'pinning'",
    ]
