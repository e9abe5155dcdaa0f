// Calls out of the module: to the clock, import_module, a package's current
// function, get_module through the class, or whatever a caller bound in
// their place.
//
// Each counts against the interpreter's recursion limit, as CPython's own C
// functions count theirs, so a cycle that passes only through C callables
// (members of this module, functools.partial, bound methods of C types)
// ends in RecursionError instead of overflowing the C stack.
#pragma once

#include "../../common/ref.hpp"

namespace quorvantide::vm {

// Levels of the interpreter's C recursion limit that one call counts. The
// limit (10,000 levels in a release interpreter) is set for the frames of a
// release build; with AddressSanitizer our frames are several times larger,
// so each call counts for more, as CPython itself lowers its limit in such a
// build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kLevelsPerCall = 4;
#else
inline constexpr int kLevelsPerCall = 1;
#endif

// Enters one call's levels; false with RecursionError set when the limit is
// reached. Each successful entry is followed by leave().
inline bool enter() noexcept {
    for (int level = 0; level < kLevelsPerCall; ++level) {
        if (Py_EnterRecursiveCall(" while calling a Python object")) {
            while (level-- > 0) Py_LeaveRecursiveCall();
            return false;
        }
    }
    return true;
}

inline void leave() noexcept {
    for (int level = 0; level < kLevelsPerCall; ++level) Py_LeaveRecursiveCall();
}

inline Ref call_out(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (!enter()) return {};
    Ref result = Ref::steal(PyObject_Vectorcall(callable, args, nargsf, kwnames));
    leave();
    return result;
}

inline Ref call_out(PyObject* callable) noexcept { return call_out(callable, nullptr, 0, nullptr); }

// object.name(), the attribute looked up as Python code does it.
inline Ref call_method(PyObject* object, PyObject* name) noexcept {
    if (!enter()) return {};
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(object, name));
    leave();
    return result;
}

}  // namespace quorvantide::vm
