// Lookups made by the checks that decide whether a fast path may be taken.
// Such a check never fails loudly: what cannot be found, for whatever
// reason, is simply not there, and the fast path is not taken.
#pragma once

#include "ref.hpp"

namespace quorvantide {

// dict[key], or null (no exception set).
inline Ref item(PyObject* dict, PyObject* key) noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict, key, &found) < 0) PyErr_Clear();
    return Ref::steal(found);
}

inline Ref item(PyObject* dict, const char* key) noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(dict, key, &found) < 0) PyErr_Clear();
    return Ref::steal(found);
}

// Whether every key of `dict` is exactly of `type` (str, int): a key of a
// subclass may have an __eq__ of its own, which an answer kept from the
// dict would never call again.
inline bool keys_exactly(PyObject* dict, PyTypeObject* type) noexcept {
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!Py_IS_TYPE(key, type)) return false;
    return true;
}

}  // namespace quorvantide
