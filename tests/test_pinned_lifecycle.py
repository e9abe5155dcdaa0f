"""Where a pin holds and where it ends: signals and failed allocations at any
point of entering and leaving, forked children and process pools,
generators finalised anywhere, awaitables, and the threads that see a pin."""

import asyncio
import concurrent.futures
import contextvars
import functools
import gc
import multiprocessing
import os
import threading
from datetime import date, datetime

import pytest

import quorvantide
from conftest import run_interpreter, run_python
from quorvantide import _pinning
from quorvantide.version_manager import VersionManager

ANCIENT, MODERN, DISTANT = datetime(2000, 1, 1), datetime(2010, 1, 1), datetime(2999, 1, 1)
EARLY = date(2005, 1, 1)


@pytest.fixture
def today(pkg):
    """A manager of pkg whose v2 is in force on the real clock, v1 in 2005."""
    return VersionManager(pkg, {"v1": ANCIENT, "v2": MODERN, "v3": DISTANT})


def in_force(manager):
    return manager.current.__name__.rpartition(".")[2]


# --- Signals and failed allocations -----------------------------------------

# Enter/exit cycles, nested two deep, under a timer whose handler raises at
# whatever instruction of a cycle it lands on. The handler disarms itself
# when it raises, so that the bookkeeping between cycles runs undisturbed;
# after each cycle, however it ended, this context must read as unpinned.
STORM = """
import signal, sys, time
from datetime import date
import quorvantide
from quorvantide import _pinning

class Interrupted(Exception):
    pass

armed = False

def handler(signum, frame):
    global armed
    if armed:
        armed = False
        raise Interrupted

outer, inner = quorvantide.pinned(date(2005, 1, 1)), quorvantide.pinned(date(2006, 1, 1))
seconds = float(sys.argv[1]) if len(sys.argv) > 1 else {seconds}
cycles = interrupted = stuck = 0
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.00003)
# At least `seconds`, and on until 1,000 signals have landed in a cycle
# (which takes longer under a memory checker), for two minutes at most.
start = time.monotonic()
while (elapsed := time.monotonic() - start) < seconds or (interrupted < 1_000 and elapsed < 120):
    try:
        armed = True
        with outer:
            with inner:
                pass
        armed = False
    except Interrupted:
        interrupted += 1
    cycles += 1
    if _pinning.moment() is not None:
        stuck += 1
signal.setitimer(signal.ITIMER_REAL, 0)
print(cycles, interrupted, stuck, _pinning.moment())
"""


def test_a_signal_storm_over_entering_and_leaving_never_leaves_a_pin():
    out = run_python(STORM.format(seconds=3.0), timeout=300).stdout.split()
    cycles, interrupted, stuck, moment = int(out[0]), int(out[1]), int(out[2]), out[3]
    # Enough signals landed to hit every step of a cycle many times over (in
    # the slower builds of the memory checks, every cycle may be interrupted).
    assert interrupted >= 1_000 and cycles >= interrupted
    assert (stuck, moment) == (0, "None")


# One allocation made to fail, the n-th of a cycle, for n = 0, 1, 2...: each
# in a child forked for it once the cycle has run, since CPython itself may
# not survive some failed allocations (its heap then is the child's alone).
# A fork costs far less than a fresh interpreter, above all under valgrind.
# Each child's line: n, its exit code, what the cycle raised ("-" for
# nothing) and what is pinned after it. The children stop once five cycles
# in a row have run without a failure: the cycle has run out of allocations.
INJECTING = """
import os
import sys
import _testcapi

def injected(n):
    raised = "-"
    _testcapi.set_nomemory(n, n + 1)
    try:
        cycle()
    except MemoryError:
        raised = "MemoryError"
    finally:
        _testcapi.remove_mem_hooks()
    return f"{raised} {after()}"

cycle()  # made once, so that the n-th allocation is one of the cycle's
passed = 0
for n in range(200):
    sys.stdout.flush()
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(reader)
        os.write(writer, injected(n).encode())
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as pipe:
        line = pipe.read().decode()
    status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    print(n, status, line or "-", flush=True)
    passed = passed + 1 if (status, line.split()[:1]) == (0, ["-"]) else 0
    if passed == 5:
        break
"""

INJECT = """
import sys
from datetime import date
import quorvantide
from quorvantide import _pinning

pin = quorvantide.pinned(date(2005, 1, 1))

def cycle():
    try:
        with pin:
            if sys.argv[1] == "raises":
                raise LookupError
    except LookupError:
        pass

def after():
    return repr(_pinning.moment())
"""

STAND_IN = """
import contextvars

var = contextvars.ContextVar("stand-in", default=None)

class StandIn:
    def __enter__(self):
        self.token = var.set(1)
    def __exit__(self, *exc_info):
        var.reset(self.token)

pin = StandIn()

def cycle():
    with pin:
        pass

def after():
    return "survived"
"""


def run_injected(script, block, tmp_path):
    """{n: (exit code, what the cycle raised, what is pinned after it)}."""
    path = tmp_path / "inject.py"
    path.write_text(script + INJECTING)
    done = run_interpreter([str(path), block], timeout=600)
    outcomes = {}
    for line in done.stdout.splitlines():
        n, status, raised, after = line.split(maxsplit=3)
        outcomes[int(n)] = (int(status), raised, after)
    return outcomes


@pytest.mark.parametrize("block", ["ends", "raises"], ids=["a block that ends", "a block that raises"])
def test_a_failed_allocation_anywhere_in_entering_or_leaving_leaves_no_pin(tmp_path, block):
    pytest.importorskip("_testcapi")
    outcomes = run_injected(INJECT, block, tmp_path)
    assert [status for status, _, _ in list(outcomes.values())[-5:]] == [0] * 5, (
        "a cycle never completed without a failed allocation"
    )
    for n, (status, raised, after) in outcomes.items():
        if status == 0:
            assert after == "None", f"allocation {n}: pinned at {after}"
    assert "MemoryError" in {raised for _, raised, _ in outcomes.values()}
    crashes = [n for n, (status, _, _) in outcomes.items() if status != 0]
    if crashes:
        # Ours, unless a pure-Python stand-in crashes as well at some
        # allocation of its cycle.
        stand_in = run_injected(STAND_IN, block, tmp_path)
        assert any(status != 0 for status, _, _ in stand_in.values()), (
            f"crashes after failed allocations {crashes}, and none with plain Python"
        )


# --- Forks and process pools ------------------------------------------------


def read_in_force(pkg):
    manager = VersionManager(pkg, {"v1": ANCIENT, "v2": MODERN, "v3": DISTANT})
    return in_force(manager), _pinning.moment()


@pytest.mark.parametrize(
    "make_pool",
    [
        pytest.param(
            lambda: concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork")),
            id="ProcessPoolExecutor",
        ),
        pytest.param(lambda: multiprocessing.get_context("fork").Pool(2), id="multiprocessing.Pool"),
    ],
)
def test_a_pool_forked_inside_a_pin_answers_in_real_time(pkg, today, make_pool):
    with quorvantide.pinned(EARLY):
        pool = make_pool()
        # The workers start now, inside the pin.
        if isinstance(pool, concurrent.futures.Executor):
            warm = pool.submit(read_in_force, pkg).result(timeout=60)
        else:
            warm = pool.apply(read_in_force, (pkg,))
        assert in_force(today) == "v1"
    try:
        if isinstance(pool, concurrent.futures.Executor):
            answers = [pool.submit(read_in_force, pkg).result(timeout=60) for _ in range(4)]
        else:
            answers = [pool.apply_async(read_in_force, (pkg,)).get(timeout=60) for _ in range(4)]
    finally:
        pool.shutdown() if isinstance(pool, concurrent.futures.Executor) else pool.terminate()
    assert warm == ("v2", None)
    assert answers == [("v2", None)] * 4


def test_a_child_forked_inside_a_pin_starts_unpinned_and_may_pin_again(pkg, today):
    reader, writer = os.pipe()
    with quorvantide.pinned(EARLY):
        child = os.fork()
        if child == 0:  # pragma: no cover - the child reports through the pipe
            try:
                seen = [in_force(today)]
                with quorvantide.pinned(date(3000, 1, 1)):
                    seen.append(in_force(today))
                seen.append(in_force(today))
                os.write(writer, " ".join(seen).encode())
            finally:
                os._exit(0)
        assert in_force(today) == "v1"
    os.close(writer)
    _, status = os.waitpid(child, 0)
    with os.fdopen(reader) as pipe:
        assert (pipe.read(), os.waitstatus_to_exitcode(status)) == ("v2 v3 v2", 0)


# --- Generators -------------------------------------------------------------


def pinned_steps(when):
    with quorvantide.pinned(when):
        yield 1
        yield 2


def test_a_pin_held_across_a_yield_pins_the_consumer_until_the_generator_ends(today):
    steps = pinned_steps(EARLY)
    next(steps)
    assert in_force(today) == "v1"
    steps.close()
    assert in_force(today) == "v2"
    for _ in pinned_steps(EARLY):
        break
    # The loop dropped the generator, which finalised it here.
    assert in_force(today) == "v2"


@pytest.mark.parametrize(
    "finalise",
    [
        pytest.param(lambda steps: steps.close(), id="closed"),
        pytest.param(lambda steps: steps.__del__(), id="finalised"),
    ],
)
def test_a_generator_finalised_in_another_thread_leaves_no_pin_behind(today, finalise):
    steps = pinned_steps(EARLY)
    next(steps)
    assert in_force(today) == "v1"
    seen = {}

    def elsewhere():
        with quorvantide.pinned(date(3000, 1, 1)):
            finalise(steps)
            seen["elsewhere, inside its own pin"] = in_force(today)
        seen["elsewhere, after"] = in_force(today)

    thread = threading.Thread(target=elsewhere)
    thread.start()
    thread.join(timeout=60)
    assert seen == {"elsewhere, inside its own pin": "v3", "elsewhere, after": "v2"}
    assert in_force(today) == "v2"


def test_a_shared_pin_left_by_a_generator_elsewhere_keeps_the_other_thread_pinned(today):
    shared = quorvantide.pinned(EARLY)

    def steps():
        with shared:
            yield

    suspended = steps()
    next(suspended)
    inside, closed, left = threading.Event(), threading.Event(), threading.Event()
    seen = {}

    def other():
        with shared:
            inside.set()
            closed.wait(timeout=60)
            seen["other, after the close"] = in_force(today)
        seen["other, after its block"] = in_force(today)
        left.set()

    thread = threading.Thread(target=other)
    thread.start()
    inside.wait(timeout=60)
    suspended.close()  # this thread's entry, not the other's
    closed.set()
    thread.join(timeout=60)
    assert seen == {"other, after the close": "v1", "other, after its block": "v2"}
    assert in_force(today) == "v2"


def test_an_async_generator_left_by_break_leaves_the_task_unpinned(today):
    async def pinned_ticks():
        with quorvantide.pinned(EARLY):
            for tick in range(3):
                yield tick
                await asyncio.sleep(0)

    errors = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: errors.append(context))
        during = None
        async for _ in pinned_ticks():
            during = in_force(today)
            break
        gc.collect()
        # asyncio finalises the generator in a task of its own.
        for _ in range(5):
            await asyncio.sleep(0)
        return during, in_force(today)

    assert asyncio.run(main()) == ("v1", "v2")
    assert errors == []


def test_an_async_generator_closed_by_the_loop_at_shutdown_raises_nothing(today):
    errors = []

    async def pinned_ticks():
        with quorvantide.pinned(EARLY):
            while True:
                yield in_force(today)

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: errors.append(context))
        ticks = pinned_ticks()
        first = await anext(ticks)
        main.ticks = ticks  # kept alive until the loop shuts down
        return first

    assert asyncio.run(main()) == "v1"
    assert errors == []
    assert in_force(today) == "v2"


# --- Misuse -----------------------------------------------------------------


def test_leaving_out_of_order_is_reported_and_unpins_in_the_end(today):
    outer, inner = quorvantide.pinned(EARLY), quorvantide.pinned(date(3000, 1, 1))
    outer.__enter__()
    inner.__enter__()
    with pytest.raises(RuntimeError, match=r"is left before the pins entered inside it"):
        outer.__exit__(None, None, None)
    assert in_force(today) == "v3"  # the inner pin stays until left
    inner.__exit__(None, None, None)
    assert in_force(today) == "v2"
    with pytest.raises(RuntimeError, match="left in a context that did not enter it"):
        outer.__exit__(None, None, None)


def test_a_pin_entered_and_left_through_an_exit_stack(today):
    import contextlib

    pin = quorvantide.pinned(EARLY)
    with contextlib.ExitStack() as stack:
        stack.enter_context(pin)
        with pin:
            assert in_force(today) == "v1"
        assert in_force(today) == "v1"
    assert in_force(today) == "v2"


# --- Decorators and awaitables ----------------------------------------------


def test_a_decorated_plain_function_that_returns_a_coroutine_pins_its_awaiting(today):
    def traced(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            return function(*args, **kwargs)

        return wrapper

    @quorvantide.pinned(EARLY)
    @traced
    async def fetch():
        await asyncio.sleep(0)
        return in_force(today)

    async def main():
        pending = fetch()
        outside = in_force(today)
        return outside, await pending

    assert asyncio.run(main()) == ("v2", "v1")


def test_a_decorated_function_that_returns_a_task_hands_it_back_as_it_is(today):
    async def read():
        return in_force(today)

    async def main():
        @quorvantide.pinned(EARLY)
        def start():
            return asyncio.ensure_future(read())

        task = start()
        return isinstance(task, asyncio.Task), await task

    # The task copied the context inside the pin, as any task made there.
    assert asyncio.run(main()) == (True, "v1")


@pytest.mark.parametrize(
    "target",
    [
        pytest.param(functools.partial(pinned_steps, EARLY), id="partial of a generator function"),
        pytest.param(functools.partial(functools.partial(pinned_steps), EARLY), id="partial of a partial"),
    ],
)
def test_a_partial_of_a_generator_function_cannot_be_decorated(target):
    with pytest.raises(TypeError, match=r"^pinned\(\) cannot decorate the generator function functools.partial\("):
        quorvantide.pinned(EARLY)(target)


# --- Which threads see a pin ------------------------------------------------


def seen_by(runner, today):
    async def main():
        with quorvantide.pinned(EARLY):
            return await runner(lambda: in_force(today))

    return asyncio.run(main())


@pytest.mark.parametrize(
    "runner, expected",
    [
        pytest.param(lambda read: asyncio.to_thread(read), "v1", id="asyncio.to_thread"),
        pytest.param(lambda read: asyncio.get_running_loop().run_in_executor(None, read), "v2", id="run_in_executor"),
        pytest.param(
            lambda read: asyncio.wrap_future(concurrent.futures.ThreadPoolExecutor(1).submit(read)),
            "v2",
            id="a thread pool",
        ),
        pytest.param(
            lambda read: asyncio.to_thread(contextvars.copy_context().run, read), "v1", id="copy_context().run"
        ),
    ],
)
def test_which_threads_see_a_pin(today, runner, expected):
    assert seen_by(runner, today) == expected


def test_copy_context_run_in_a_plain_thread_sees_the_pin(today):
    seen = []
    with quorvantide.pinned(EARLY):
        context = contextvars.copy_context()
    thread = threading.Thread(target=lambda: seen.append(context.run(in_force, today)))
    thread.start()
    thread.join(timeout=60)
    assert seen == ["v1"]
