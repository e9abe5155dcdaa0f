// How many times each fast path was taken, so that a test fails when one
// silently stops being taken (tests/test_fast_paths_taken.py).
//
// Only the test builds count (QUORVANTIDE_COUNT_FAST_PATHS, set by make asan
// and make valgrind): in the release build add() is empty and nothing is
// published, so the shipped hot paths carry no increment (about 20
// instructions per current, measured with benchmarks/icount.py).
//
// Every entry of the inventory in fast_paths.hpp has a FastPath here, and
// the code adds one to its count where the fast path is taken: one
// increment, no call and no branch of its own. An extension hands its
// counts to the tests through a capsule stored in the interpreter's dict,
// as version_manager hands its pins to _pinning (pins.hpp): no namespace
// that Python code sees changes.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <iterator>

namespace quorvantide::taken {

// One per entry of fast_paths.hpp, in its order. End counts them.
enum class FastPath : int {
    ArgumentBinding,
    TableIteration,
    CallsOut,
    RecursionBudget,
    Untracking,
    Clock,
    UnpinnedReads,
    DatesAtMidnight,
    ComparingStarts,
    VersionsToCome,
    OrderingShortcut,
    ExactInputTable,
    ExactnessCache,
    GlobalsCache,
    SysModulesCache,
    ImportShortcut,
    ModuleCache,
    DottedNameCache,
    ClassAsBuilt,
    LevelCheck,
    End,
};
inline constexpr int kFastPaths = static_cast<int>(FastPath::End);

// Each entry's title in fast_paths.hpp, which the tests match against the
// inventory: an entry added there without a FastPath here fails them.
inline constexpr const char* kNames[] = {
    "Argument binding",
    "Table iteration",
    "Calls out straight into vectorcall",
    "The recursion budget in place",
    "Untracking table entries",
    "The clock",
    "Unpinned reads",
    "Dates at midnight",
    "Comparing starts with now",
    "Passing over versions to come",
    "The ordering shortcut",
    "The exact-input table",
    "The exactness cache",
    "The globals cache",
    "The sys.modules cache",
    "The import shortcut",
    "The module cache",
    "The dotted-name cache",
    "The class as set-up built it",
    "The level check",
};
static_assert(std::size(kNames) == kFastPaths, "kNames: one title per FastPath, in its order");

// An extension's counts. Each extension counts only the fast paths it has:
// the others stay at zero.
struct Counts {
    std::uint64_t taken[kFastPaths] = {};

    [[gnu::always_inline]] void add([[maybe_unused]] FastPath path) noexcept {
#if QUORVANTIDE_COUNT_FAST_PATHS
        ++taken[static_cast<int>(path)];
#endif
    }
};

// What the capsule points to. Read by tests/fast_paths_taken.py with ctypes:
// the layout of the two agree.
struct Published {
    std::uint32_t entries;  // kFastPaths
    const char* const* names;
    const std::uint64_t* taken;
};

constexpr Published published_for(const Counts& counts) noexcept { return {kFastPaths, kNames, counts.taken}; }

// Stores a capsule named `key`, pointing to `published`, in the interpreter's
// dict under `key`: false with an exception set.
inline bool publish([[maybe_unused]] const char* key, [[maybe_unused]] const Published* published) noexcept {
#if !QUORVANTIDE_COUNT_FAST_PATHS
    return true;
#else
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!dict) {
        PyErr_Format(PyExc_RuntimeError, "the interpreter has no dict to publish %s in", key);
        return false;
    }
    Ref capsule = Ref::steal(PyCapsule_New(const_cast<Published*>(published), key, nullptr));
    return capsule && PyDict_SetItemString(dict, key, capsule.get()) == 0;
#endif
}

// Removes the capsule stored under `key` if it points to `published` (the
// counts are about to go), leaving one that a newer module stored. Never
// fails, and keeps an exception already set (a failed set-up is undone with
// its exception set).
inline void withdraw(const char* key, const Published* published) noexcept {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!dict) return;
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    PyObject* found = nullptr;
    const int present = PyDict_GetItemStringRef(dict, key, &found);
    Ref capsule = Ref::steal(found);
    if (present > 0 && PyCapsule_IsValid(capsule.get(), key) && PyCapsule_GetPointer(capsule.get(), key) == published)
        PyDict_DelItemString(dict, key);
    PyErr_Clear();
    PyErr_SetRaisedException(raised.release());
}

}  // namespace quorvantide::taken
