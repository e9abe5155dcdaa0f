/*
 * Unpacks one item into exactly two values as `a, b = item` does, with ValueError worded as Python
 * words it when the count differs.
 */
#include "iteration.hpp"

#include <utility>

namespace quorvantide::vm {

namespace {

constexpr Py_ssize_t kPair = 2;

bool raise_too_many() noexcept {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", kPair);
    return false;
}

bool raise_need_more(Py_ssize_t found) noexcept {
    // %.1s prints at most one character of its string: found 1 gives "need more than 1 value to
    // unpack", found 0 gives "values".
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
    return false;
}

}  // namespace

bool unpack_pair(PyObject* item, Pair& pair) noexcept {
    if (!shortcuts_off() && (PyTuple_CheckExact(item) || PyList_CheckExact(item))) {
        took(FastPath::TableIteration);
        const Py_ssize_t size = Py_SIZE(item);
        if (size != kPair) return size > kPair ? raise_too_many() : raise_need_more(size);
        pair.first = PySequence_Fast_GET_ITEM(item, 0);
        pair.second = PySequence_Fast_GET_ITEM(item, 1);
        // Values of an exact tuple stay borrowed, as the caller holds the tuple and it cannot
        // change.
        if (PyList_CheckExact(item)) {  // code run while the values are used may change the list
            pair.held_first = Ref::borrow(pair.first);
            pair.held_second = Ref::borrow(pair.second);
        }
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) return false;
    Ref values[kPair];
    for (Py_ssize_t i = 0; i < kPair; ++i) {
        values[i] = Ref::steal(PyIter_Next(iterator.get()));
        // Here i counts the values drawn before the iterator ran out, so 0 or 1.
        if (!values[i]) return PyErr_Occurred() ? false : raise_need_more(i);
    }
    // Without this third draw a three-item iterable would unpack silently.
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) return raise_too_many();
    if (PyErr_Occurred()) return false;
    pair.first = values[0].get();
    pair.second = values[1].get();
    pair.held_first = std::move(values[0]);
    pair.held_second = std::move(values[1]);
    return true;
}

}  // namespace quorvantide::vm
