// The private details of the standard library that fast paths rely on, and
// why each pays for itself. Nothing else in either extension reads a
// private attribute or an interpreter-internal field.
//
// Each detail is read exactly as the standard library's own code reads it,
// and only while the callers have made sure that the read runs no Python
// code. tests/test_internals.py fails loudly when the standard library
// stops using a detail the way described here.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace quorvantide::internals {

namespace detail {

// An attribute name interned once for the life of the process.
inline PyObject* interned(PyObject*& slot, const char* text) noexcept {
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot;
}

}  // namespace detail

// ModuleSpec._initializing.
//
// importlib._bootstrap sets it on a module's spec while the module's code
// runs, and both _find_and_load and the interpreter's own `import`
// statement read getattr(getattr(module, "__spec__", None),
// "_initializing", False) to decide whether to wait for the module's import
// lock. Reading it the same way lets get_module hand out a module that is
// imported already straight from sys.modules, where importlib.import_module
// would return it after three Python calls (see benchmarks/README.md, "What
// the fast paths save").
//
// The spec must be an instance of a class whose attribute lookup runs no
// Python code for this name (kSpecInitializing), and whose instances have a
// namespace of their own. Returns 1 when the module
// is being initialised, or when the value is not a bool (its truth is the
// import's to test), 0 when it is not, -1 with an exception set.
inline constexpr const char kSpecInitializing[] = "_initializing";

inline int spec_initializing(PyObject* spec) noexcept {
    static PyObject* name = nullptr;
    if (!detail::interned(name, kSpecInitializing)) return -1;
    // With nothing of that name on the class, the attribute is whatever the
    // instance's own namespace holds.
    Ref attributes = Ref::steal(PyObject_GenericGetDict(spec, nullptr));
    if (!attributes) return -1;
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(attributes.get(), name, &value) < 0) return -1;
    Ref held = Ref::steal(value);
    return value && value != Py_False;
}

// PyCodeObject._co_monitoring: the local sys.monitoring events of a code
// object.
//
// sys.monitoring.set_local_events(tool, code, events) records the events in
// the code object's monitoring data, and get_local_events reads them back
// from there; the interpreter's own count of changes (what
// PyMonitoring_EnterScope reads) moves only with the global events. The
// import shortcut must not be taken while any tool has a local event on the
// code it skips (a debugger's breakpoint, a line tracer), and asking
// get_local_events for each of six tools and four functions would cost
// several times what the shortcut saves; reading the field costs a load and
// a compare per function (see src/common/fast_paths.hpp).
//
// True when any tool has any local event set on `code` (a code object).
inline bool local_events(PyObject* code) noexcept {
    const _PyCoMonitoringData* data = reinterpret_cast<PyCodeObject*>(code)->_co_monitoring;
    if (!data) return false;
    for (const std::uint8_t tools : data->local_monitors.tools)
        if (tools) return true;
    return false;
}

// Logger.disabled and Logger._cache.
//
// Logger.isEnabledFor(level) returns False while the logger's `disabled`
// is true, and otherwise `_cache[level]` when the cache holds it; changes
// of level (setLevel, logging.disable) empty every logger's cache. Reading
// both from the logger's own attributes answers the level check of a
// decorated call without calling isEnabledFor, which is a Python call: see
// src/logger/calls.cpp for what that saves.
//
// The logger must be an instance of an unchanged logging.Logger, so that
// these are ordinary instance attributes and isEnabledFor is the standard one.

// Reads `disabled` and `_cache` from the logger's own namespace: true with
// both (null if absent) borrowed from the namespace, which `namespace_`
// then holds. Both are only good for comparing by identity unless taken
// up: a lookup may run a key's __eq__, and that may change the namespace.
// False (no exception set) when they cannot be read that way: the namespace
// holds isEnabledFor, which would be called instead, or a lookup failed.
inline bool logger_attributes(PyObject* logger, Ref& namespace_, PyObject*& disabled, PyObject*& cache) noexcept {
    static PyObject* disabled_name = nullptr;
    static PyObject* cache_name = nullptr;
    static PyObject* method_name = nullptr;
    if (!detail::interned(disabled_name, "disabled") || !detail::interned(cache_name, "_cache") ||
        !detail::interned(method_name, "isEnabledFor")) {
        PyErr_Clear();
        return false;
    }
    namespace_ = Ref::steal(PyObject_GenericGetDict(logger, nullptr));
    if (!namespace_) {
        PyErr_Clear();
        return false;
    }
    // The values are held by the namespace; each is let go at once.
    auto borrowed = [&](PyObject* name, PyObject*& value) {
        const int found = PyDict_GetItemRef(namespace_.get(), name, &value);
        Py_XDECREF(value);
        return found;
    };
    PyObject* method = nullptr;
    if (borrowed(method_name, method) != 0 || borrowed(disabled_name, disabled) < 0 ||
        borrowed(cache_name, cache) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// _cache[level] as isEnabledFor would return it: 1 or 0; -1 (no exception
// set) when the cache does not hold a bool for it.
inline int logger_cached(PyObject* cache, PyObject* level) noexcept {
    PyObject* known = nullptr;
    if (!PyDict_CheckExact(cache) || PyDict_GetItemRef(cache, level, &known) <= 0) {
        PyErr_Clear();
        return -1;
    }
    Ref held = Ref::steal(known);
    return known == Py_True ? 1 : known == Py_False ? 0 : -1;
}

// PyThreadState.c_recursion_remaining: the C recursion budget of a thread.
//
// Py_EnterRecursiveCall takes one level from it and Py_LeaveRecursiveCall
// gives one back, each after finding the thread state, which in a shared
// libpython is a thread-local read through __tls_get_addr. A member call
// counts two levels (version_manager/calls.hpp), which makes four such
// calls; finding the thread state once and moving the count by two in place
// does what they do while the count stays clear of the limit, as their own
// test (`remaining-- < 0`) cannot fire then: about 90 instructions fewer per
// member call, measured with benchmarks/icount.py. Near the limit the
// caller makes the calls themselves, which raise RecursionError as before.
// Trashcan macros of the public headers read and move the same field.
// tests/test_recursion.py overflows the C stack if the count stops being
// the one the interpreter checks.
//
// The thread state whose budget gave up `levels`; null, with nothing taken,
// when the budget is too close to the limit to take them unchecked.
inline PyThreadState* take_recursion_levels(int levels) noexcept {
    PyThreadState* thread = PyThreadState_GetUnchecked();
    if (thread->c_recursion_remaining <= levels) return nullptr;
    thread->c_recursion_remaining -= levels;
    return thread;
}

inline void give_back_recursion_levels(PyThreadState* thread, int levels) noexcept {
    thread->c_recursion_remaining += levels;
}

}  // namespace quorvantide::internals
