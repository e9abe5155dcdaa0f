"""Runs the examples of README.md and of every page in docs/ and compares
their output with what the page shows, so that a page cannot go stale.

Two kinds of fenced block are run; any other (```python, ```sh, ```toml,
```text) is shown only:

- ```pycon: a Python session, doctest style (`>>> ` and `... ` prompts, the
  expected output below). The sessions of one page run in order, in one
  namespace, from the project root with examples/ on sys.path, as a reader
  who pasted them into one interpreter would see them.
- ```console: a shell session. Each line starting with `$ ` is a command (a
  line ending in a backslash goes on with the next), run by bash from the
  project root with this environment's bin directory first on PATH, as after
  `source .venv/bin/activate`; the lines up to the next command are what it
  writes to stdout and stderr, compared exactly (trailing blank lines aside).
"""

import logging
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from sybil import Example, Region, Sybil
from sybil.evaluators.doctest import DocTestEvaluator
from sybil.parsers.abstract.doctest import DocTestStringParser
from sybil.parsers.markdown import CodeBlockParser

ROOT = Path(__file__).resolve().parent
EXAMPLES = ROOT / "examples"
PROMPT = "$ "
COMMAND_TIMEOUT = 120


class SessionParser:
    """```pycon blocks, each made into the doctest examples it holds."""

    def __init__(self) -> None:
        self.blocks = CodeBlockParser(language="pycon")
        self.doctests = DocTestStringParser(DocTestEvaluator())

    def __call__(self, document):
        for block in self.blocks(document):
            source = block.parsed
            for region in self.doctests(source, document.path):
                region.adjust(block, source)
                yield region


def console_commands(source: str) -> list[tuple[str, str]]:
    """The (command, expected output) pairs of a console block."""
    pairs: list[tuple[str, list[str]]] = []
    in_command = False
    for line in source.splitlines():
        if in_command:
            pairs[-1] = (pairs[-1][0] + "\n" + line, [])
        elif line.startswith(PROMPT):
            pairs.append((line[len(PROMPT) :], []))
            in_command = True
        elif pairs:
            pairs[-1][1].append(line)
        else:
            raise ValueError(f"a console block must start with a command ({PROMPT!r}), not {line!r}")
        in_command = in_command and line.endswith("\\")
    return [(command, "\n".join(output).rstrip("\n")) for command, output in pairs]


def shell_environment() -> dict[str, str]:
    bin_directory = Path(sys.executable).parent
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(
        PATH=f"{bin_directory}{os.pathsep}{env.get('PATH', '')}",
        VIRTUAL_ENV=str(bin_directory.parent),
        # As a terminal shows it: what Python writes to stdout and stderr in
        # the order it writes it, without colour, at the usual width.
        PYTHONUNBUFFERED="1",
        PYTHON_COLORS="0",
        COLUMNS="80",
    )
    return env


def run_console(example: Example) -> str | None:
    failures = []
    for command, expected in console_commands(example.parsed):
        result = subprocess.run(
            ["bash", "-c", command],
            cwd=ROOT,
            env=shell_environment(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=COMMAND_TIMEOUT,
        )
        actual = result.stdout.rstrip("\n")
        if actual != expected:
            failures.append(
                f"$ {command}\n(exit status {result.returncode})\n"
                f"expected:\n{textwrap.indent(expected, '    ')}\n"
                f"got:\n{textwrap.indent(actual, '    ')}"
            )
    return "\n\n".join(failures) or None


class ConsoleParser:
    """```console blocks, each one example of its commands in turn."""

    def __init__(self) -> None:
        self.blocks = CodeBlockParser(language="console")

    def __call__(self, document):
        for block in self.blocks(document):
            console_commands(block.parsed)  # refuses a block that is not a session
            yield Region(block.start, block.end, block.parsed, run_console)


def set_up(namespace: dict[str, object]) -> None:
    # What a page's sessions change of the process is put back afterwards, so
    # that neither the test suite nor the next page sees it.
    namespace["__saved__"] = (
        os.getcwd(),
        list(sys.path),
        set(sys.modules),
        logging.root.level,
        list(logging.root.handlers),
    )
    os.chdir(ROOT)
    sys.path.insert(0, str(EXAMPLES))


def tear_down(namespace: dict[str, object]) -> None:
    cwd, path, modules, level, handlers = namespace["__saved__"]
    os.chdir(cwd)
    sys.path[:] = path
    for name in set(sys.modules) - modules:
        if str(EXAMPLES) in str(getattr(sys.modules[name], "__file__", "")):
            del sys.modules[name]
    logging.root.setLevel(level)
    logging.root.handlers[:] = handlers


# Every page of docs/, present and to come, with no list to keep (pytest's
# testpaths name README.md and docs/).
DOC_EXAMPLES = Sybil(
    parsers=[SessionParser(), ConsoleParser()],
    patterns=["README.md", "docs/*.md"],
    setup=set_up,
    teardown=tear_down,
)
pytest_collect_file = DOC_EXAMPLES.pytest()
