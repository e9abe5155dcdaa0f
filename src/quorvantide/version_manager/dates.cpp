#include "dates.hpp"

#include <datetime.h>

namespace quorvantide::vm::dates {

namespace {

struct Standard {
    PyTypeObject* datetime = nullptr;  // borrowed from the datetime C API, which lives as long as the interpreter
    PyTypeObject* date = nullptr;
    PyCFunctionFastWithKeywords now = nullptr;
};

Standard standard;

PyCFunctionFastWithKeywords now_function(PyTypeObject* type) noexcept {
    Ref dict = Ref::steal(PyType_GetDict(type));
    if (!dict) return nullptr;
    PyObject* method = PyDict_GetItemString(dict.get(), "now");
    if (!method || !Py_IS_TYPE(method, &PyClassMethodDescr_Type)) return nullptr;
    PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(method)->d_method;
    if (def->ml_flags != (METH_FASTCALL | METH_KEYWORDS | METH_CLASS)) return nullptr;
    return reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth));
}

}  // namespace

void capture() noexcept {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) {
        PyErr_Clear();
        return;
    }
    standard.datetime = PyDateTimeAPI->DateTimeType;
    standard.date = PyDateTimeAPI->DateType;
    // The class is immutable, so the method found now is the one
    // `datetime.now` finds for as long as the process runs.
    if (PyType_HasFeature(standard.datetime, Py_TPFLAGS_IMMUTABLETYPE)) standard.now = now_function(standard.datetime);
    if (PyErr_Occurred()) PyErr_Clear();
}

void clear() noexcept { standard = Standard{}; }

bool standard_classes(PyObject* date, PyObject* datetime) noexcept {
    return standard.date && date == reinterpret_cast<PyObject*>(standard.date) &&
           datetime == reinterpret_cast<PyObject*>(standard.datetime);
}

Ref now(PyObject* datetime) noexcept {
    if (datetime != reinterpret_cast<PyObject*>(standard.datetime) || !standard.now) return {};
    PyObject* no_args[] = {nullptr};
    return Ref::steal(standard.now(datetime, no_args, 0, nullptr));
}

Ref midnight(PyObject* datetime, PyObject* value) noexcept {
    if (datetime != reinterpret_cast<PyObject*>(standard.datetime) || !Py_IS_TYPE(value, standard.date)) return {};
    return Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTime(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                                              PyDateTime_GET_DAY(value), 0, 0, 0, 0, Py_None,
                                                              standard.datetime));
}

bool ordering_key(PyObject* value, std::uint64_t& key, PyObject*& tzinfo) noexcept {
    if (!standard.datetime || !Py_IS_TYPE(value, standard.datetime)) return false;
    // Field by field, as the comparison reads them; each field fits its bits
    // (year < 2^14, microsecond < 2^20), so the packed number orders the same.
    key = static_cast<std::uint64_t>(PyDateTime_GET_YEAR(value));
    key = key << 4 | static_cast<std::uint64_t>(PyDateTime_GET_MONTH(value));
    key = key << 5 | static_cast<std::uint64_t>(PyDateTime_GET_DAY(value));
    key = key << 5 | static_cast<std::uint64_t>(PyDateTime_DATE_GET_HOUR(value));
    key = key << 6 | static_cast<std::uint64_t>(PyDateTime_DATE_GET_MINUTE(value));
    key = key << 6 | static_cast<std::uint64_t>(PyDateTime_DATE_GET_SECOND(value));
    key = key << 20 | static_cast<std::uint64_t>(PyDateTime_DATE_GET_MICROSECOND(value));
    tzinfo = PyDateTime_DATE_GET_TZINFO(value);
    return true;
}

int later(PyObject* later, PyObject* earlier) noexcept {
    std::uint64_t later_key = 0, earlier_key = 0;
    PyObject *later_tzinfo = nullptr, *earlier_tzinfo = nullptr;
    if (!ordering_key(later, later_key, later_tzinfo) || !ordering_key(earlier, earlier_key, earlier_tzinfo) ||
        later_tzinfo != earlier_tzinfo)
        return -1;
    return later_key > earlier_key;
}

}  // namespace quorvantide::vm::dates
