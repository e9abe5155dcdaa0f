// Calls into and out of the module, and the recursion limit.
//
// A cycle can pass through C callables alone (members of this module,
// functools.partial, a bound __call__, operator.attrgetter, a decorator's
// C wrapper), and no Python frame then counts its depth. Each call of a
// member therefore counts against the interpreter's C recursion limit when
// it starts, as CPython's own C functions count theirs: every cycle that
// comes back into the module passes through a member's start, so every
// cycle ends in RecursionError instead of overflowing the C stack. Calls
// out of a member (the clock, import_module, a package's current function,
// get_module through the class) happen inside a counted call; what they
// call counts its own depth.
#pragma once

#include "../../common/internals.hpp"
#include "../../common/ref.hpp"
#include "../../common/switches.hpp"
#include "taken.hpp"

namespace quorvantide::vm {

// Levels of the interpreter's C recursion limit that the start of one
// member call counts. The limit (10,000 levels in a release interpreter)
// allows some 800 bytes of C stack a level; a cycle from one member call
// to the next uses up to about 500 bytes in a release build, and several
// times that with AddressSanitizer (as CPython lowers its own limit in such
// a build). Two levels a call keep the deepest cycle within about a third
// of an 8 MiB stack.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kLevelsPerCall = 8;
#else
inline constexpr int kLevelsPerCall = 2;
#endif

// One member call's levels, entered when made and left when it goes:
// false entered() with RecursionError set when the limit is reached. Taken
// straight from the thread's budget while it is clear of the limit (see
// internals.hpp), through Py_EnterRecursiveCall near it.
class CallLevels {
public:
    CallLevels() noexcept {
        if (!shortcuts_off()) {
            thread_ = internals::take_recursion_levels(kLevelsPerCall);
            if (thread_) {
                took(FastPath::RecursionBudget);
                entered_ = true;
                return;
            }
        }
        for (int level = 0; level < kLevelsPerCall; ++level) {
            if (Py_EnterRecursiveCall(" while calling a Python object")) {
                while (level-- > 0) Py_LeaveRecursiveCall();
                return;
            }
        }
        entered_ = true;
    }
    ~CallLevels() {
        if (!entered_) return;
        if (thread_) {
            internals::give_back_recursion_levels(thread_, kLevelsPerCall);
            return;
        }
        for (int level = 0; level < kLevelsPerCall; ++level) Py_LeaveRecursiveCall();
    }
    CallLevels(const CallLevels&) = delete;
    CallLevels& operator=(const CallLevels&) = delete;

    bool entered() const noexcept { return entered_; }

private:
    PyThreadState* thread_ = nullptr;
    bool entered_ = false;
};

// Straight into the callable's own vectorcall when it has one, as
// PyObject_Vectorcall would go (a fast path: it skips the interpreter's
// check of the result).
inline Ref call_out(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (!shortcuts_off()) {
        if (vectorcallfunc call = PyVectorcall_Function(callable)) {
            took(FastPath::CallsOut);
            return Ref::steal(call(callable, args, nargsf, kwnames));
        }
    }
    return Ref::steal(PyObject_Vectorcall(callable, args, nargsf, kwnames));
}

// callable(). The argument array is empty but not null: C functions made by
// Argument Clinic (datetime.now among them) take their fast path only then.
inline Ref call_out(PyObject* callable) noexcept {
    PyObject* slot[1] = {nullptr};
    return call_out(callable, slot + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace quorvantide::vm
