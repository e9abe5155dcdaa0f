// Comparing exact str objects by their characters, without a generic
// comparison call. A str is always stored in the narrowest kind that holds
// its characters, so whole texts of different kinds are different texts.
#pragma once

#include "../../common/ref.hpp"

#include <cstddef>
#include <cstring>

namespace quorvantide::vm {

// Whether the characters of `a` from `start` on begin with all of `b`.
inline bool same_characters(PyObject* a, Py_ssize_t start, PyObject* b) noexcept {
    const int kind = PyUnicode_KIND(a);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(b);
    if (PyUnicode_KIND(b) == kind)
        return std::memcmp(static_cast<const char*>(PyUnicode_DATA(a)) + start * kind, PyUnicode_DATA(b),
                           static_cast<std::size_t>(length) * kind) == 0;
    // `a` joins texts of different kinds, or `b` holds a character `a` cannot.
    if (PyUnicode_KIND(b) > kind) return false;
    const void* a_data = PyUnicode_DATA(a);
    const void* b_data = PyUnicode_DATA(b);
    const int b_kind = PyUnicode_KIND(b);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (PyUnicode_READ(kind, a_data, start + i) != PyUnicode_READ(b_kind, b_data, i)) return false;
    return true;
}

// The hash of an exact str: the one kept in it once computed, read in place
// of a call; computing it runs no code.
inline std::size_t text_hash(PyObject* text) noexcept {
    const Py_hash_t kept = reinterpret_cast<PyASCIIObject*>(text)->hash;
    return static_cast<std::size_t>(kept != -1 ? kept : PyObject_Hash(text));
}

// a == b for two exact str objects.
inline bool same_text(PyObject* a, PyObject* b) noexcept {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
                      same_characters(a, 0, b));
}

// joined == first + "." + second, for exact str objects.
inline bool is_dotted(PyObject* joined, PyObject* first, PyObject* second) noexcept {
    const Py_ssize_t first_length = PyUnicode_GET_LENGTH(first);
    return PyUnicode_GET_LENGTH(joined) == first_length + 1 + PyUnicode_GET_LENGTH(second) &&
           PyUnicode_READ_CHAR(joined, first_length) == '.' && same_characters(joined, 0, first) &&
           same_characters(joined, first_length + 1, second);
}

}  // namespace quorvantide::vm
