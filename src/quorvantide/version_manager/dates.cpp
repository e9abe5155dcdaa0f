#include "dates.hpp"

#include "calls.hpp"
#include "state.hpp"
#include "taken.hpp"

#include <datetime.h>

namespace quorvantide::vm::dates {

namespace {

struct Standard {
    PyTypeObject* datetime = nullptr;  // borrowed from the datetime C API, which lives as long as the interpreter
    PyTypeObject* date = nullptr;
    // datetime.now, bound to the standard class. The class is immutable, so
    // this is what looking `now` up on it gives at any time; calling it runs
    // whatever C function its method definition holds at that moment, which
    // is where time-machine puts the one that returns its frozen time.
    Ref now;
};

constinit Immortal<Standard> storage;
Standard& standard = storage.value;

}  // namespace

void forget() noexcept { replace(standard, Standard{}); }

void capture() noexcept {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) {
        PyErr_Clear();
        return;
    }
    standard.datetime = PyDateTimeAPI->DateTimeType;
    standard.date = PyDateTimeAPI->DateType;
    if (PyType_HasFeature(standard.datetime, Py_TPFLAGS_IMMUTABLETYPE))
        standard.now =
            Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(standard.datetime), state.names.now.get()));
    if (PyErr_Occurred()) PyErr_Clear();
}

PyTypeObject* standard_datetime() noexcept { return shortcuts_off() ? nullptr : standard.datetime; }

bool is_datetime(PyObject* value) noexcept { return standard.datetime && PyObject_TypeCheck(value, standard.datetime); }

bool standard_classes(PyObject* date, PyObject* datetime) noexcept {
    return !shortcuts_off() && standard.date && date == reinterpret_cast<PyObject*>(standard.date) &&
           datetime == reinterpret_cast<PyObject*>(standard.datetime);
}

int now(PyObject* datetime, PyObject** now) noexcept {
    if (shortcuts_off() || datetime != reinterpret_cast<PyObject*>(standard.datetime) || !standard.now) return 0;
    took(FastPath::Clock);
    *now = call_out(standard.now.get()).release();
    return *now ? 1 : -1;
}

int midnight(PyObject* datetime, PyObject* value, PyObject** converted) noexcept {
    if (shortcuts_off() || datetime != reinterpret_cast<PyObject*>(standard.datetime) ||
        !Py_IS_TYPE(value, standard.date))
        return 0;
    took(FastPath::DatesAtMidnight);
    *converted =
        PyDateTimeAPI->DateTime_FromDateAndTime(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                                PyDateTime_GET_DAY(value), 0, 0, 0, 0, Py_None, standard.datetime);
    return *converted ? 1 : -1;
}

namespace {

// Field by field, as the comparison reads them; each field fits its bits
// (year < 2^14, microsecond < 2^20), so the packed number orders the same.
std::uint64_t pack(PyObject* date) noexcept {
    std::uint64_t key = static_cast<std::uint64_t>(PyDateTime_GET_YEAR(date));
    key = key << 4 | static_cast<std::uint64_t>(PyDateTime_GET_MONTH(date));
    return key << 5 | static_cast<std::uint64_t>(PyDateTime_GET_DAY(date));
}

}  // namespace

bool ordering_key(PyObject* value, std::uint64_t& key, PyObject*& tzinfo) noexcept {
    if (shortcuts_off() || !standard.datetime || !Py_IS_TYPE(value, standard.datetime)) return false;
    key = pack(value);
    key = key << 5 | static_cast<std::uint64_t>(PyDateTime_DATE_GET_HOUR(value));
    key = key << 6 | static_cast<std::uint64_t>(PyDateTime_DATE_GET_MINUTE(value));
    key = key << 6 | static_cast<std::uint64_t>(PyDateTime_DATE_GET_SECOND(value));
    key = key << 20 | static_cast<std::uint64_t>(PyDateTime_DATE_GET_MICROSECOND(value));
    tzinfo = PyDateTime_DATE_GET_TZINFO(value);
    return true;
}

bool start_key(PyObject* value, std::uint64_t& key, PyObject*& tzinfo) noexcept {
    if (shortcuts_off() || !standard.date || !Py_IS_TYPE(value, standard.date)) return ordering_key(value, key, tzinfo);
    key = pack(value) << (5 + 6 + 6 + 20);
    tzinfo = Py_None;
    return true;
}

}  // namespace quorvantide::vm::dates
