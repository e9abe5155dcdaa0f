// The standard datetime classes, and what may be done with them directly.
//
// While the module-level names `datetime` and `date` still refer to the
// standard classes (immutable types whose methods run no Python code), the
// clock can be read, a date widened to midnight, and naive datetimes ordered
// without going through Python-level calls: the results are the same.
#pragma once

#include "../../common/ref.hpp"

#include <cstdint>

namespace quorvantide::vm::dates {

// Finds the standard classes and their `now`. Never fails: what cannot be
// found leaves its shortcut off.
void capture() noexcept;
// Forgets what capture found.
void forget() noexcept;

// Whether `value` is an instance of the standard datetime or of a subclass
// of it. False when the standard class was not found.
bool is_datetime(PyObject* value) noexcept;

// Whether `date` and `datetime` are the standard classes.
bool standard_classes(PyObject* date, PyObject* datetime) noexcept;

// datetime.now() without looking `now` up again, when `datetime` is the
// standard class: 1 with a new reference in *now, 0 when `datetime` is
// something else (look `now` up), -1 with an exception set.
int now(PyObject* datetime, PyObject** now) noexcept;

// datetime(value.year, value.month, value.day) through the C API, when
// `datetime` is the standard class and `value` an instance of exactly the
// standard date: 1 with a new reference in *converted, 0 otherwise (convert
// the ordinary way), -1 with an exception set.
int midnight(PyObject* datetime, PyObject* value, PyObject** converted) noexcept;

// For sorting: a key that orders instances of exactly the standard datetime
// as their own `<` does, provided they share one tzinfo object (their
// comparison then looks at the fields alone). False when `value` is not such
// an instance; `tzinfo` receives its tzinfo (borrowed).
bool ordering_key(PyObject* value, std::uint64_t& key, PyObject*& tzinfo) noexcept;

// The same for a start before it is converted: an instance of exactly the
// standard date has the key of its midnight, naive (Py_None as tzinfo).
bool start_key(PyObject* value, std::uint64_t& key, PyObject*& tzinfo) noexcept;

}  // namespace quorvantide::vm::dates
