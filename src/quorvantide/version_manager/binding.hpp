// Binding call arguments to parameters, and the type tests on arguments and
// results that the members share.
#pragma once

#include "function.hpp"

namespace quorvantide::vm {

// Binds a vectorcall's arguments to `function`'s parameters: every parameter
// by position or by keyword, missing optional ones taking their default.
// Writes borrowed references into values[0 .. number of parameters).
// False with TypeError set on a binding error.
bool bind_arguments(const FunctionObject* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** values) noexcept;

// Argument test of a parameter annotated "str": only an exact str passes, or
// None where the parameter's default is None.
[[gnu::cold]] void raise_argument_type(const char* parameter, PyObject* value) noexcept;

inline bool check_str_argument(PyObject* value, const char* parameter, bool none_allowed) noexcept {
    if (PyUnicode_CheckExact(value) || (none_allowed && value == Py_None)) [[likely]]
        return true;
    raise_argument_type(parameter, value);
    return false;
}

// Result test of a getter annotated with `expected`: an object of exactly that
// type, or None, passes.
[[gnu::cold]] void raise_result_type(const char* expected, PyObject* result) noexcept;

inline bool check_result(PyObject* result, PyTypeObject* expected, const char* expected_name) noexcept {
    if (Py_IS_TYPE(result, expected) || result == Py_None) [[likely]]
        return true;
    raise_result_type(expected_name, result);
    return false;
}

}  // namespace quorvantide::vm
