// Comparing exact str objects by their characters, without a generic
// comparison call. A str is always stored in the narrowest kind that holds
// its characters, so texts of different kinds are different texts.
#pragma once

#include "../../common/ref.hpp"

#include <cstring>

namespace quorvantide::vm {

inline bool same_characters(PyObject* a, Py_ssize_t start, PyObject* b) noexcept {
    const int kind = PyUnicode_KIND(a);
    return PyUnicode_KIND(b) == kind &&
           std::memcmp(static_cast<const char*>(PyUnicode_DATA(a)) + start * kind, PyUnicode_DATA(b),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(b)) * kind) == 0;
}

// a == b for two exact str objects.
inline bool same_text(PyObject* a, PyObject* b) noexcept {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && same_characters(a, 0, b));
}

// joined == first + "." + second, for exact str objects.
inline bool is_dotted(PyObject* joined, PyObject* first, PyObject* second) noexcept {
    const Py_ssize_t first_length = PyUnicode_GET_LENGTH(first);
    return PyUnicode_GET_LENGTH(joined) == first_length + 1 + PyUnicode_GET_LENGTH(second) &&
           PyUnicode_READ_CHAR(joined, first_length) == '.' && same_characters(joined, 0, first) &&
           same_characters(joined, first_length + 1, second);
}

}  // namespace quorvantide::vm
