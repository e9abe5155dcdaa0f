// Questions about a class that the fast paths ask before they trust it.
#pragma once

#include "ref.hpp"

namespace quorvantide {

// Whether `name` is bound in the namespace of `type` or of any class along
// its method resolution order; true also when that cannot be told.
inline bool bound_in_class(PyTypeObject* type, const char* name) noexcept {
    Ref mro = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__mro__"));
    if (!mro || !PyTuple_Check(mro.get())) {
        PyErr_Clear();
        return true;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        Ref dict = PyType_Check(base) ? Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base))) : Ref();
        PyObject* found = nullptr;
        const int result = dict ? PyDict_GetItemStringRef(dict.get(), name, &found) : -1;
        Py_XDECREF(found);
        if (result != 0) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// Watches `type` with the type watcher `watcher` and makes sure it has a
// version tag, as a change is reported only to a class that has one: false
// (no exception set) when either cannot be done.
inline bool watch_class(int watcher, PyTypeObject* type) noexcept {
    if (watcher < 0) return false;
    if (PyType_Watch(watcher, reinterpret_cast<PyObject*>(type)) < 0) {
        PyErr_Clear();
        return false;
    }
    return PyUnstable_Type_AssignVersionTag(type) != 0;
}

}  // namespace quorvantide
