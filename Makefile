# Set-up and checks. Every target builds its own virtual environment with
# Python 3.13: pyenv's 3.13 (selected by .python-version) or the system's.
PYTHON ?= $(shell command -v python3.13 2>/dev/null)
VENV ?= .venv
PY := $(VENV)/bin/python
# Warnings are errors in every build made here.
BUILD_FLAGS := --config-settings=cmake.define.QUORVANTIDE_WERROR=ON

.PHONY: install demo test typecheck package-check bench clean check-python

check-python:
	@test -n "$(PYTHON)" || { echo "Python 3.13 not found: install it (pyenv install 3.13, or the system python3.13)"; exit 1; }
	@$(PYTHON) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' || { echo "$(PYTHON) is not Python 3.13"; exit 1; }

$(PY): | check-python
	$(PYTHON) -m venv $(VENV)

# The package is installed afresh each time, so the tests always run the
# code as it stands.
install: $(PY)
	$(PY) -m pip install --quiet $(BUILD_FLAGS) ".[test]"

demo: install
	$(PY) examples/demo.py

test: install
	$(PY) -m pytest

# mypy --strict on the example and on tests/typing/usage.py, then stubtest:
# the stubs against the modules they describe. Both read the installed
# package, as a user's tools do.
typecheck: $(PY)
	$(PY) -m pip install --quiet $(BUILD_FLAGS) ".[typecheck]"
	$(PY) -m mypy
	$(PY) -m mypy.stubtest --allowlist tests/typing/stubtest-allowlist.txt quorvantide.version_manager logger

# Builds the wheel and the sdist, builds a wheel again from the sdist alone,
# checks what each holds, installs into a new virtual environment and runs the
# demo from it.
package-check: $(PY)
	$(PY) -m pip install --quiet $(BUILD_FLAGS) ".[package]"
	$(PY) tools/check_package.py --python $(PYTHON) --out dist/package-check

# Timings against a plain-Python baseline; not part of test. QUICK=1 takes one
# value of each for a smoke test and leaves the committed results alone.
bench: $(PY)
	$(PY) -m pip install --quiet $(BUILD_FLAGS) ".[bench]"
	$(PY) benchmarks/run.py $(if $(QUICK),--quick)

clean:
	rm -rf $(VENV) build dist .mypy_cache
