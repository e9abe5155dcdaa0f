"""How many times each fast path was taken, as the extensions count them.

Each extension stores a capsule in the interpreter's dict, which no Python
code sees; it points to the count of each fast path of the inventory
(src/common/fast_paths.hpp) and the inventory's names for them. They are
read here with ctypes, so the namespaces users see stay as they are.
"""

import ctypes
import importlib
import os

import pytest

# The extensions, by the capsule each publishes its counts under.
EXTENSIONS = {
    "quorvantide.version_manager": "quorvantide.version_manager.fast_paths",
    "logger._calls": "logger._calls.fast_paths",
}

# Only the test builds count (make asan and make valgrind build with
# QUORVANTIDE_COUNT_FAST_PATHS and set this, so that counts missing there
# fail rather than skip); the release build publishes none.
COUNTS_EXPECTED = os.environ.get("QUORVANTIDE_EXPECT_COUNTS", "") not in ("", "0")

# As the extensions read QUORVANTIDE_NO_SHORTCUTS when they are loaded.
SHORTCUTS_ON = os.environ.get("QUORVANTIDE_NO_SHORTCUTS", "") in ("", "0")


class _Published(ctypes.Structure):
    # taken::Published in src/common/taken.hpp.
    _fields_ = [
        ("entries", ctypes.c_uint32),
        ("names", ctypes.POINTER(ctypes.c_char_p)),
        ("taken", ctypes.POINTER(ctypes.c_uint64)),
    ]


# A library object of its own, so that the argument and result types set
# here change no other user of ctypes.pythonapi.
_api = ctypes.PyDLL(None)
_api.PyInterpreterState_Get.argtypes = []
_api.PyInterpreterState_Get.restype = ctypes.c_void_p
_api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
_api.PyInterpreterState_GetDict.restype = ctypes.c_void_p  # borrowed: see interpreter_dict
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p


def interpreter_dict() -> dict:
    """The dict the interpreter keeps for extensions."""
    address = _api.PyInterpreterState_GetDict(_api.PyInterpreterState_Get())
    # A py_object result would be taken as a new reference; casting the
    # address adds one of its own.
    return ctypes.cast(address, ctypes.py_object).value


def counts(extension: str) -> dict[str, int]:
    """The times each fast path was taken by `extension`, by its name in the
    inventory (zero for those the extension does not have)."""
    key = EXTENSIONS[extension]
    importlib.import_module(extension)  # publishes the capsule
    capsule = interpreter_dict().get(key)
    if capsule is None:
        if COUNTS_EXPECTED:
            raise AssertionError(f"{extension} published no counts under {key!r} in a build that counts")
        pytest.skip("the fast paths are counted in the test builds only (make asan, make valgrind)")
    published = _Published.from_address(_api.PyCapsule_GetPointer(capsule, key.encode()))
    return {published.names[i].decode(): published.taken[i] for i in range(published.entries)}
