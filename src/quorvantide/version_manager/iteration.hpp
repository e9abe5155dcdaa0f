// Walking a version table and unpacking its entries, as a Python `for` loop
// and `name, start = entry` do.
#pragma once

#include "../../common/ref.hpp"
#include "../../common/switches.hpp"
#include "taken.hpp"

#include <utility>

namespace quorvantide::vm {

// Calls body(item) for each item of `iterable`: an exact list or tuple by
// index (a fast path; a list's length is read again at each step, as its
// iterator does, since the body may change it), from item `from` on (the
// items before it already judged, by index too: nonzero only for an exact
// list or tuple), anything else through the iterator protocol. body returns
// 1 to go on, 0 to stop, -1 on error. Returns -1 on error, 0 when body
// stopped the walk, 1 when every item was seen.
template <class Body>
int for_each_item(PyObject* iterable, Py_ssize_t from, Body&& body) noexcept {
    if (!shortcuts_off() && (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable))) {
        took(FastPath::TableIteration);
        for (Py_ssize_t i = from; i < Py_SIZE(iterable); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(iterable, i));
            if (int result = body(item.get()); result <= 0) return result;
        }
        return 1;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) return -1;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (int result = body(item.get()); result <= 0) return result;
    }
    return PyErr_Occurred() ? -1 : 1;
}

template <class Body>
int for_each_item(PyObject* iterable, Body&& body) noexcept {
    return for_each_item(iterable, 0, std::forward<Body>(body));
}

// The two values unpacked from an item. Those of an exact tuple are
// borrowed, as a tuple cannot change and whoever unpacks it holds it; those
// of anything else are held here.
struct Pair {
    PyObject* first = nullptr;
    PyObject* second = nullptr;
    Ref held_first, held_second;
};

// Unpacks `item` into exactly two values. An exact tuple or list is judged
// by its length alone; anything else is iterated, with a third draw to make
// sure it ends. False with ValueError (or the iterator's own error) set.
bool unpack_pair(PyObject* item, Pair& pair) noexcept;

}  // namespace quorvantide::vm
