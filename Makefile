# Set-up and checks. Every target builds its own virtual environment with
# Python 3.13: pyenv's 3.13 (selected by .python-version) or the system's.
PYTHON ?= $(shell command -v python3.13 2>/dev/null)
VENV ?= .venv
PY := $(VENV)/bin/python
# Warnings are errors in every build made here.
BUILD_FLAGS := --config-settings=cmake.define.QUORVANTIDE_WERROR=ON

.PHONY: install demo test test-no-shortcuts typecheck package-check bench asan leaks valgrind clean check-python

check-python:
	@test -n "$(PYTHON)" || { echo "Python 3.13 not found: install it (pyenv install 3.13, or the system python3.13)"; exit 1; }
	@$(PYTHON) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' || { echo "$(PYTHON) is not Python 3.13"; exit 1; }

$(PY): | check-python
	@echo "==> Making the virtual environment $(VENV) with $(PYTHON)"
	$(PYTHON) -m venv $(VENV)

# The package is installed afresh each time, so the tests always run the
# code as it stands.
install: $(PY)
	@echo "==> Building the extensions and installing them with the test tools (pytest, hypothesis, freezegun,"
	@echo "    time-machine) into $(VENV);"
	@echo "    pip compiles the C++ quietly, which takes half a minute or so"
	$(PY) -m pip install --quiet $(BUILD_FLAGS) ".[test]"

demo: install
	@echo "==> Running examples/demo.py"
	$(PY) examples/demo.py

test: install
	@echo "==> Running the tests"
	$(PY) -m pytest

# The same suite with every shortcut turned off: each result must be the
# same without them.
test-no-shortcuts: install
	@echo "==> Running the tests with every shortcut off (QUORVANTIDE_NO_SHORTCUTS=1)"
	QUORVANTIDE_NO_SHORTCUTS=1 $(PY) -m pytest

# mypy --strict on the example and on tests/typing/usage.py, then stubtest:
# the stubs against the modules they describe. Both read the installed
# package, as a user's tools do.
typecheck: $(PY)
	@echo "==> Building the extensions and installing them with mypy into $(VENV) (half a minute or so)"
	$(PY) -m pip install --quiet $(BUILD_FLAGS) ".[typecheck]"
	@echo "==> mypy --strict, then stubtest"
	$(PY) -m mypy
	$(PY) -m mypy.stubtest --allowlist tests/typing/stubtest-allowlist.txt quorvantide.version_manager logger

# Builds the wheel and the sdist, builds a wheel again from the sdist alone,
# checks what each holds, installs into a new virtual environment and runs the
# demo from it.
package-check: $(PY)
	@echo "==> Building the extensions and installing them with build into $(VENV) (half a minute or so)"
	$(PY) -m pip install --quiet $(BUILD_FLAGS) ".[package]"
	@echo "==> Building the wheel, the sdist and a wheel from the sdist, then installing it (several minutes)"
	$(PY) tools/check_package.py --python $(PYTHON) --out dist/package-check

# Timings against a plain-Python baseline; not part of test. QUICK=1 takes one
# value of each for a smoke test and leaves the committed results alone.
bench: $(PY)
	@echo "==> Building the extensions and installing them with pyperf and matplotlib into $(VENV)"
	$(PY) -m pip install --quiet $(BUILD_FLAGS) ".[bench]"
	@echo "==> Running the benchmarks $(if $(QUICK),(quick: one value of each),(about 4 minutes))"
	$(PY) benchmarks/run.py $(if $(QUICK),--quick)

# --- memory checks -----------------------------------------------------------
# Each builds the extension its own way into its own virtual environment.

SAN_VENV := .venv-asan
SAN_PY := $(SAN_VENV)/bin/python
VALGRIND_VENV := .venv-valgrind
VALGRIND_PY := $(VALGRIND_VENV)/bin/python
# Debug information stays in the installed extension, so reports name its
# functions and lines.
UNSTRIPPED := --config-settings=install.strip=false

$(SAN_PY) $(VALGRIND_PY): | check-python
	@echo "==> Making the virtual environment $(patsubst %/bin/python,%,$@) with $(PYTHON)"
	$(PYTHON) -m venv $(patsubst %/bin/python,%,$@)

# The whole test suite with the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (-fno-sanitize-recover=all: the first finding
# ends the run), the stock interpreter loading their runtimes first.
# PYTHONMALLOC=malloc gives every Python object to ASan's allocator, so a
# reference released once too often shows up as a use after free, and one
# kept once too often as a leak at exit (for objects the cycle collector does
# not track: its lists keep the others reachable, and make leaks finds
# those). The interpreter is built without
# frame pointers: only the slow unwinder sees its frames, which the leak
# suppressions match. Subprocesses started by the tests inherit all of this.
# pytest captures sys.stdout and sys.stderr only, so that a sanitizer report
# written to the process's stderr just before it aborts is not lost.
SAN_RUNTIMES = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)
SAN_ENV = LD_PRELOAD="$(SAN_RUNTIMES)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

asan: $(SAN_PY)
	@echo "==> Building the extensions with AddressSanitizer and UndefinedBehaviorSanitizer and installing them"
	@echo "    with the test tools into $(SAN_VENV) (a minute or so)"
	CXX=$(CXX) $(SAN_PY) -m pip install --quiet $(BUILD_FLAGS) $(UNSTRIPPED) \
		--config-settings=cmake.define.QUORVANTIDE_SANITIZE=ON ".[test]"
	@echo "==> Running the tests under the sanitizers"
	$(SAN_ENV) $(SAN_PY) -m pytest -p no:cacheprovider --capture=sys

# Every operation, on its success paths and on each error it raises, repeated
# thousands of times on the release build: fails when memory or the
# reference count of an object handed to it grows.
leaks: install
	@echo "==> Hunting for leaks: every operation, thousands of times"
	$(PY) -m pytest -p no:cacheprovider tools/leaks

# The test suite under valgrind's memcheck (subprocesses included), on a
# release build that keeps its debug information, its reports reaching the
# terminal as under asan. Leaks are left to the two targets above, which can
# tell the interpreter's own apart.
VALGRIND_FLAGS := --tool=memcheck --error-exitcode=99 --trace-children=yes --num-callers=40 -q \
	--leak-check=no --suppressions=tools/valgrind.supp

valgrind: $(VALGRIND_PY)
	@command -v valgrind >/dev/null || { \
		test "$$(id -u)" = 0 || { echo "valgrind not found: install it (apt-get install valgrind)"; exit 1; }; \
		echo "==> Installing valgrind with apt-get"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind; }
	@echo "==> Building the extensions with debug information and installing them with the test tools"
	@echo "    into $(VALGRIND_VENV) (a minute or so)"
	$(VALGRIND_PY) -m pip install --quiet $(BUILD_FLAGS) $(UNSTRIPPED) \
		--config-settings=cmake.build-type=RelWithDebInfo ".[test]"
	@echo "==> Running the tests under valgrind (slow: many minutes)"
	PYTHONMALLOC=malloc valgrind $(VALGRIND_FLAGS) $(VALGRIND_PY) -m pytest -p no:cacheprovider --capture=sys

clean:
	rm -rf $(VENV) $(SAN_VENV) $(VALGRIND_VENV) build dist .mypy_cache
