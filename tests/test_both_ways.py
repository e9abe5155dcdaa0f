"""With the shortcuts on and with QUORVANTIDE_NO_SHORTCUTS=1, the same
scenarios give the same results, raise the same exceptions with the same
messages, make the same calls to whatever a program bound in place of
import_module, the bootstrap and get_module, look up the same attributes of
modules whose class was replaced, and give a sys.monitoring tool the same
events. The Python twin tests/baseline.py gives the same results
too, where it models the behaviour (its own messages aside), so that a fault
both modes share shows up as well.

Each mode runs in a worker process of its own (both_ways_worker.py), since
the switch is read when the module is set up."""

import json
import os
import selectors
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import examples
from members import PROPERTIES, READ_ONLY
from table_cases import CASES

WORKER = Path(__file__).with_name("both_ways_worker.py")

PACKAGE = {
    "__init__.py": "def current():\n    import sys\n    return sys.modules[__name__ + '.v2']\n",
    "v1.py": "",
    "v2.py": "",
    "v3.py": "",
}


class Worker:
    def __init__(self, directory, switch, mode="extension", prelude=()):
        env = dict(os.environ)
        env.pop("QUORVANTIDE_NO_SHORTCUTS", None)
        if switch:
            env["QUORVANTIDE_NO_SHORTCUTS"] = "1"
        self.process = subprocess.Popen(
            [sys.executable, str(WORKER), str(directory), mode, *prelude],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)

    def run(self, scenario):
        self.process.stdin.write(json.dumps(scenario) + "\n")
        self.process.stdin.flush()
        if not self.selector.select(timeout=120):
            raise AssertionError(f"no answer to {scenario}")
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError(f"the worker ended (exit {self.process.wait()}) on {scenario}")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    directory = tmp_path_factory.mktemp("both_ways")
    package = directory / "qvt_both_ways"
    package.mkdir()
    for file, text in PACKAGE.items():
        (package / file).write_text(text)
    return directory


@pytest.fixture(scope="module")
def workers(directory):
    """The extension with the shortcuts on, with them off, and the Python twin."""
    trio = Worker(directory, switch=False), Worker(directory, switch=True), Worker(directory, False, "baseline")
    yield trio
    for worker in trio:
        worker.close()


# --- scenarios ------------------------------------------------------------------

fields = st.tuples(st.integers(2000, 2099), st.integers(1, 12), st.integers(1, 28))
times = st.tuples(st.integers(0, 23), st.sampled_from([0, 30]), st.just(0), st.sampled_from([0, 1, 999999]))
moments = st.builds(lambda day, time: [*day, *time], fields, times)
midnights = fields.map(lambda day: [*day, 0, 0, 0, 0])

starts = st.one_of(
    fields.map(lambda f: ["date", list(f)]),
    moments.map(lambda m: ["datetime", m]),
    midnights.map(lambda m: ["datetime", m]),
    st.sampled_from(
        [
            ["aware", [2030, 1, 1, 5]],
            ["day", [2031, 1, 1]],
            ["moment", [2032, 1, 1, 12]],
            ["text", "2033"],
            ["none", None],
            ["start", 1],
            ["start", 2],
        ]
    ),
)
names = st.sampled_from(["v1", "v2", "v3", "#", None, "missing", "", ["sub", "v1"], ["int", 5]])
entries = st.lists(st.tuples(names, starts), max_size=5)
forms = st.sampled_from(["dict", "pairs", "list", "tuple", "lists", "iterator", "short"])
tables = st.one_of(st.none(), st.tuples(forms, entries))
modules = st.sampled_from(["qvt_both_ways", "qvt_no_such_package", "", ["sub", "qvt_both_ways"], ["int", 1]])
arguments = st.sampled_from([None, "v1", "v3", "#", "current", "missing", ["sub", "v1"], ["int", 1]])
ops = st.one_of(
    # Reading each property of a manager, and calling it.
    st.sampled_from([*([name] for name in PROPERTIES), ["call"], ["unfickle"]]),
    st.tuples(st.just("new"), modules, tables).map(list),
    st.tuples(st.just("set versions"), tables).map(list),
    st.tuples(st.just("set module"), modules).map(list),
    st.builds(
        lambda module, version, current, keywords: ["get_module", *split(module, version, current, keywords)],
        modules,
        arguments,
        arguments,
        st.booleans(),
    ),
)
changes = (
    st.sets(
        st.sampled_from(
            [
                "import wrapper",
                "bootstrap wrapper",
                "stand-in get_module",
                "recorded get_module",
                "subclass current",
                "ModuleType object",
                "date unbound",
                "v2 None",
                "v3 stand-in",
                "# module",
                "# None",
                "# not callable",
                "# raises",
                "# manager",
                "# partial",
                "fickle modules v1",
                "fickle modules v2",
                "fickle vm datetime",
                "fickle vm import_module",
                "fickle vm ModuleType",
                "class sys",
                "class bootstrap",
                "class package",
                "class v1",
            ]
        )
        | st.builds(
            "monitor {} {}".format,
            st.sampled_from(["PY_START", "PY_RETURN", "CALL", "LINE", "INSTRUCTION", "JUMP", "BRANCH", "RAISE"]),
            st.sampled_from(["global", "import_module", "_gcd_import", "_find_and_load"]),
        ),
        max_size=3,
    )
    # One tool at a time: the worker's tool takes the debugger's identifier.
    .filter(lambda chosen: sum(change.startswith("monitor") for change in chosen) <= 1)
    .map(sorted)
)
clocks = st.tuples(st.sampled_from(["fixed", "time-machine", "real"]), moments).map(list)


def split(module, version, current, keywords):
    if keywords:
        return [[], {"module": module, "version": version, "current": current}]
    return [[module, version, current], {}]


scenarios = st.fixed_dictionaries(
    {
        "clock": clocks,
        "changes": changes,
        "ops": st.lists(ops, min_size=1, max_size=8).map(lambda o: [["new", "qvt_both_ways", None], *o]),
    }
)


def modelled(outcome):
    """What the Python twin must agree on: results with the type of
    each exception (its messages are Python's own where Python raises), and
    what the stand-ins and tools saw unless a recursion limit, reached at a
    depth that depends on the implementation, cut the scenario short."""
    results = [result[:2] if result[0] == "raised" else result for result in outcome["results"]]
    if ["raised", "RecursionError"] in results:
        return results
    return [results, outcome["calls"], outcome["events"]]


@settings(max_examples=examples(300), deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(scenario=scenarios)
def test_the_same_with_and_without_shortcuts(workers, scenario):
    with_shortcuts, without, baseline = (worker.run(scenario) for worker in workers)
    assert with_shortcuts == without
    assert modelled(with_shortcuts) == modelled(baseline)


@pytest.mark.parametrize(
    "scenario, expected",
    [
        pytest.param(
            {
                "clock": ["fixed", [2050, 1, 1, 0, 0, 0, 0]],
                "changes": ["import wrapper", "bootstrap wrapper"],
                "ops": [
                    [
                        "new",
                        "qvt_both_ways",
                        ["dict", [["v1", ["date", [2000, 1, 1]]], ["v3", ["date", [2040, 1, 1]]]]],
                    ],
                    *([name] for name in READ_ONLY),
                    ["get_module", ["qvt_both_ways"], {}],
                ],
            },
            # Both wrappers see the imports of the versions and the package.
            lambda result: {call[0] for call in result["calls"]} == {"import_module", "_find_and_load"},
            id="wrappers see every import",
        ),
        pytest.param(
            {
                "clock": ["time-machine", [2041, 1, 1, 0, 0, 0, 0]],
                "changes": ["# partial"],
                "ops": [
                    ["new", "qvt_both_ways", ["list", [["#", ["date", [2000, 1, 1]]], ["v3", ["date", [2040, 1, 1]]]]]],
                    ["call"],
                    ["set versions", ["list", [["#", ["date", [2000, 1, 1]]]]]],
                    ["call"],
                ],
            },
            # time-machine's clock picks v3; the "#" entry alone then calls
            # the package's current(), which reads the manager again.
            lambda result: (
                result["results"][1] == ["module", "qvt_both_ways.v3"]
                and result["results"][3][:2] == ["raised", "RecursionError"]
            ),
            id="frozen clock and a cycle",
        ),
    ],
)
def test_chosen_scenarios_run_and_agree(workers, scenario, expected):
    with_shortcuts, without = (worker.run(scenario) for worker in workers[:2])
    assert with_shortcuts == without
    assert expected(with_shortcuts), with_shortcuts


@pytest.mark.parametrize("case", list(CASES))
def test_every_table_case_the_same_both_ways(workers, case):
    scenario = {
        "clock": ["fixed", [2024, 1, 3, 12, 0, 0, 0]],
        "changes": ["# module"],
        "ops": [["table case", case], *([name] for name in PROPERTIES), ["call"]],
    }
    with_shortcuts, without = (worker.run(scenario) for worker in workers[:2])
    assert with_shortcuts == without


# --- built-ins replaced before the first import, in fresh processes ------------

PRELUDE_SCENARIOS = st.fixed_dictionaries(
    {
        "clock": clocks,
        "changes": st.just([]),
        "ops": st.lists(ops, min_size=1, max_size=6).map(lambda o: [["new", "qvt_both_ways", None], *o]),
    }
)


@pytest.mark.parametrize("name", ["sorted", "getattr", "isinstance", "str", "import_module"])
def test_builtins_replaced_before_the_first_import(directory, name):
    pair = Worker(directory, False, prelude=[name]), Worker(directory, True, prelude=[name])
    try:

        @settings(max_examples=examples(25), deadline=None, suppress_health_check=[HealthCheck.too_slow])
        @given(scenario=PRELUDE_SCENARIOS)
        def the_same(scenario):
            with_shortcuts, without = (worker.run(scenario) for worker in pair)
            assert with_shortcuts == without

        the_same()
        table = {
            "clock": ["fixed", [2050, 1, 1, 0, 0, 0, 0]],
            "changes": [],
            "ops": [
                ["new", "qvt_both_ways", ["dict", [["v1", ["date", [2000, 1, 1]]], ["v3", ["date", [2040, 1, 1]]]]]],
                ["current"],
            ],
        }
        with_shortcuts, without = (worker.run(table) for worker in pair)
        assert with_shortcuts == without
        assert with_shortcuts["prelude"] > 0
    finally:
        for worker in pair:
            worker.close()
