// The standard datetime classes, and what may be done with them directly.
//
// While the module-level names `datetime` and `date` still refer to the
// standard classes (immutable types whose methods run no Python code), the
// clock can be read, a date widened to midnight, and naive datetimes ordered
// without going through Python-level calls: the results are the same.
#pragma once

#include "../../common/ref.hpp"

#include <datetime.h>

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>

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

// The standard datetime class while the shortcuts may be taken; null when
// they may not, or when it was not found.
PyTypeObject* standard_datetime() noexcept;

// The fields of a standard datetime in the order its comparison reads them
// (year, month, day, hour, minute, second, microsecond), as two numbers
// that order as the datetimes do when they share one tzinfo object (their
// comparison then looks at the fields alone). The ten data bytes hold the
// fields most significant first, as the header's accessors read them, so
// the numbers are the bytes themselves: `current` compares now with each
// start it walks in a few instructions.
struct Fields {
    std::uint64_t high;  // year to second, and the top byte of the microsecond
    std::uint16_t low;   // the two other bytes of the microsecond
    friend auto operator<=>(const Fields&, const Fields&) = default;
};

inline Fields fields(PyObject* datetime) noexcept {
    const unsigned char* data = reinterpret_cast<PyDateTime_DateTime*>(datetime)->data;
    Fields read;
    std::memcpy(&read.high, data, sizeof read.high);
    std::memcpy(&read.low, data + sizeof read.high, sizeof read.low);
    if constexpr (std::endian::native == std::endian::little) {
        read.high = __builtin_bswap64(read.high);
        read.low = __builtin_bswap16(read.low);
    }
    return read;
}

// Its tzinfo, Py_None when it has none (borrowed).
inline PyObject* tzinfo(PyObject* datetime) noexcept { return PyDateTime_DATE_GET_TZINFO(datetime); }

}  // namespace quorvantide::vm::dates
