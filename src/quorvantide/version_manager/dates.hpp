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

// Whether `date` and `datetime` are the standard classes.
bool standard_classes(PyObject* date, PyObject* datetime) noexcept;

// datetime.now() when `datetime` is the standard class, without looking
// `now` up again; null with no exception set when it is not.
Ref now(PyObject* datetime) noexcept;

// datetime(value.year, value.month, value.day) when `datetime` is the
// standard class and `value` an instance of exactly the standard date; null
// with no exception set otherwise.
Ref midnight(PyObject* datetime, PyObject* value) noexcept;

// For sorting: a key that orders instances of exactly the standard datetime
// as their own `<` does, provided they share one tzinfo object (their
// comparison then looks at the fields alone). False when `value` is not such
// an instance; `tzinfo` receives its tzinfo (borrowed).
bool ordering_key(PyObject* value, std::uint64_t& key, PyObject*& tzinfo) noexcept;

// `later > earlier` for two such instances sharing one tzinfo object: 1 or
// 0. -1, with no exception set, for anything else.
int later(PyObject* later, PyObject* earlier) noexcept;

}  // namespace quorvantide::vm::dates
