"""The collector in the project's conftest.py that runs the examples of
README.md and docs/: what it runs, how, and that a stale example fails; and
the README's set-up commands, which are shown only, against the Makefile and
CI."""

import importlib.util
import re
import sys
from pathlib import Path

import pytest
from sybil import Document

ROOT = Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("doc_examples", ROOT / "conftest.py")
doc_examples = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(doc_examples)


@pytest.mark.parametrize(
    "source, commands",
    [
        pytest.param("$ true\n", [("true", "")], id="no output"),
        pytest.param("$ echo a\na\n$ echo b\nb\n", [("echo a", "a"), ("echo b", "b")], id="two commands"),
        pytest.param("$ printf 'a\\n\\n'\na\n\n\n", [("printf 'a\\n\\n'", "a")], id="trailing blank lines"),
        pytest.param("$ echo a \\\n  b\na b\n", [("echo a \\\n  b", "a b")], id="continued line"),
        pytest.param("$ echo '$ x'\n$ x\n", [("echo '$ x'", ""), ("x", "")], id="a prompt in output is a command"),
    ],
)
def test_console_blocks_split_into_commands_and_their_output(source, commands):
    assert doc_examples.console_commands(source) == commands


def test_a_console_block_must_start_with_a_command():
    with pytest.raises(ValueError, match="must start with a command"):
        doc_examples.console_commands("output\n$ echo a\n")


def examples_of(tmp_path, text):
    page = tmp_path / "page.md"
    page.write_text(text)
    parsers = [doc_examples.SessionParser(), doc_examples.ConsoleParser()]
    document = Document.parse(str(page), *parsers)
    doc_examples.set_up(document.namespace)
    return document


def outcomes(document):
    """For each example in order: None when it passes, else its failure."""
    results = []
    try:
        for example in document.examples():
            try:
                example.evaluate()
            except Exception as failure:
                results.append(str(failure))
            else:
                results.append(None)
    finally:
        doc_examples.tear_down(document.namespace)
    return results


PAGE = """\
Shown only, never run:

```python
raise SystemExit("not run")
```

```pycon
>>> import postage
>>> postage.versions.versions[-1]
('v1', datetime.datetime(2024, 1, 1, 0, 0))
>>> 1 + 1
3
```

```pycon
>>> postage.__name__
'postage'
```

```console
$ PYTHONPATH=examples python -m quorvantide postage --at 2024-06-01 | tail -1
  v1  2024-01-01 00:00:00  in force: postage.v1
$ echo one; echo two >&2
one
three
```
"""


def test_a_page_runs_in_order_and_each_changed_output_fails(tmp_path):
    results = outcomes(examples_of(tmp_path, PAGE))
    assert len(results) == 5
    assert results[:2] == [None, None]
    assert "Expected:\n    3\nGot:\n    2" in results[2]
    # The second session sees the names the first one made.
    assert results[3] is None
    assert "$ echo one; echo two >&2" in results[4]
    assert "expected:\n    one\n    three\ngot:\n    one\n    two" in results[4]
    assert "tail -1" not in results[4]


def test_sessions_run_from_the_project_root_and_leave_nothing_behind(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path, modules = list(sys.path), set(sys.modules)
    page = f"""\
```pycon
>>> import os, postage
>>> os.getcwd() == {str(ROOT)!r}
True
```

```console
$ pwd
{ROOT}
$ command -v python
{Path(sys.executable).parent}/python
$ echo "${{PYTHONPATH:-unset}}"
unset
```
"""
    assert outcomes(examples_of(tmp_path, page)) == [None, None, None]
    assert Path.cwd() == tmp_path
    assert sys.path == path
    assert "postage" not in set(sys.modules) - modules


@pytest.mark.parametrize(
    "relative, collected",
    [
        ("README.md", True),
        ("docs/rules.md", True),
        ("docs/a-page-added-later.md", True),
        ("CHANGELOG.md", False),
        ("tests/test_package.py", False),
    ],
)
def test_every_page_of_docs_is_collected(relative, collected):
    assert doc_examples.DOC_EXAMPLES.should_parse(ROOT / relative) is collected


def test_the_readme_set_up_is_two_make_targets_and_ci_runs_the_test_one():
    readme = (ROOT / "README.md").read_text()
    set_up = readme.split("\n## Set-up\n", 1)[1].split("\n## ", 1)[0]
    first_block = re.search(r"^```sh\n(.*?)^```", set_up, re.M | re.S).group(1)
    commands = [line.split("#", 1)[0].strip() for line in first_block.splitlines()]
    assert commands == ["make demo", "make test"]
    phony = re.search(r"^\.PHONY:(.*)$", (ROOT / "Makefile").read_text(), re.M).group(1).split()
    assert {"demo", "test"} <= set(phony)
    ci = ROOT / ".ci" / "run"
    if not ci.exists():
        pytest.skip("CI's script is not part of the sdist")
    # .ci/run makes each target of its native chain in turn, the test one first.
    assert re.search(r"^NATIVE=\(test ", ci.read_text(), re.M)


def python_blocks(page):
    return re.findall(r"^```python\n(.*?)^```", page.read_text(), re.M | re.S)


@pytest.mark.parametrize(
    "page",
    [pytest.param("README.md", id="README"), pytest.param("docs/walkthrough.md", id="walkthrough")],
)
def test_the_example_test_file_is_shown_as_it_stands(page):
    # The pages show examples/test_postage.py, which the suite runs, without
    # its docstring; a change to either must reach the other.
    source = (ROOT / "examples" / "test_postage.py").read_text()
    code = source.split('"""', 2)[2].lstrip("\n")
    assert code in python_blocks(ROOT / page)
