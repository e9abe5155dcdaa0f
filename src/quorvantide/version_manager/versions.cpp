// The version table: reading it, and replacing it from a mapping or a list
// of (name, start) pairs, sorted from the latest start to the earliest.
#include "binding.hpp"
#include "dates.hpp"
#include "iteration.hpp"
#include "members.hpp"
#include "shortcuts.hpp"
#include "state.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace quorvantide::vm {

namespace {

using shortcuts::Slot;

// A start given as a plain date means midnight of that day. Only the exact
// type counts: datetime is a subclass of date and must keep its time.
Ref convert2datetime(PyObject* value) noexcept {
    Ref date = load_global(state.names.date.get());
    if (!date) return {};
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != date.get()) return Ref::borrow(value);
    Ref datetime = load_global(state.names.datetime.get());
    if (!datetime) return {};
    if (Ref converted = dates::midnight(datetime.get(), value)) return converted;
    Ref year = Ref::steal(PyObject_GetAttr(value, state.names.year.get()));
    if (!year) return {};
    Ref month = Ref::steal(PyObject_GetAttr(value, state.names.month.get()));
    if (!month) return {};
    Ref day = Ref::steal(PyObject_GetAttr(value, state.names.day.get()));
    if (!day) return {};
    PyObject* args[] = {year.get(), month.get(), day.get()};
    return Ref::steal(PyObject_Vectorcall(datetime.get(), args, 3, nullptr));
}

struct Keyed {
    std::uint64_t key;
    Py_ssize_t index;
};

// Puts `keyed` latest first, equal starts in table order: the order a
// stable sort with reverse=True gives. Tables written oldest first or newest
// first are common and take one pass.
void order_latest_first(Keyed* keyed, Py_ssize_t size) noexcept {
    bool latest_first = true, strictly_oldest_first = true;
    for (Py_ssize_t i = 1; i < size; ++i) {
        latest_first = latest_first && keyed[i].key <= keyed[i - 1].key;
        strictly_oldest_first = strictly_oldest_first && keyed[i].key > keyed[i - 1].key;
    }
    if (latest_first) return;
    if (strictly_oldest_first) {  // no equal starts, whose order reversing would swap
        std::reverse(keyed, keyed + size);
        return;
    }
    std::sort(keyed, keyed + size, [](const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key > b.key : a.index < b.index;
    });
}

// When every start is a standard datetime and all share one tzinfo object,
// comparing two of them looks at their fields alone and runs no Python code:
// ordering packed fields then gives exactly the order `sorted` gives, without
// a call per comparison. Reorders `table` (a list no one else has seen) in
// place and returns it; null with no exception set when that does not hold.
Ref sort_by_fields(PyObject* table) noexcept {
    const Py_ssize_t size = PyList_GET_SIZE(table);
    std::unique_ptr<Keyed[], decltype(&PyMem_Free)> keyed(PyMem_New(Keyed, size), PyMem_Free);
    std::unique_ptr<PyObject*[], decltype(&PyMem_Free)> arranged(PyMem_New(PyObject*, size), PyMem_Free);
    if (!keyed || !arranged) {
        PyErr_NoMemory();
        return {};
    }
    PyObject* shared_tzinfo = nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* start = PyTuple_GET_ITEM(PyList_GET_ITEM(table, i), 1);
        PyObject* tzinfo = nullptr;
        if (!dates::ordering_key(start, keyed[i].key, tzinfo) || (i > 0 && tzinfo != shared_tzinfo)) return {};
        shared_tzinfo = tzinfo;
        keyed[i].index = i;
    }
    order_latest_first(keyed.get(), size);
    PyObject** entries = PySequence_Fast_ITEMS(table);
    for (Py_ssize_t i = 0; i < size; ++i) arranged[i] = entries[keyed[i].index];
    std::copy(arranged.get(), arranged.get() + size, entries);
    return Ref::borrow(table);
}

// Latest first; entries whose starts compare equal keep their order. The
// table is the setter's own new list, so what `sorted` would return may as
// well be made from it in place.
Ref sort_latest_first(PyObject* table) noexcept {
    if (Ref sorted = sort_by_fields(table); sorted || PyErr_Occurred()) return sorted;
    PyObject* args[] = {table, state.sort_key.get(), Py_True};
    return Ref::steal(PyObject_Vectorcall(state.sorted.get(), args, 1, state.kw_sort.get()));
}

bool store_table(PyObject* self, PyObject* table) noexcept {
    return shortcuts::store_slot(self, Slot::Versions, table) ||
           PyObject_SetAttr(self, state.names.slot_versions.get(), table) == 0;
}

// (name, converted start), for a start known to be converted by standard classes.
Ref plain_entry(PyObject* datetime, PyObject* name, PyObject* start) noexcept {
    Ref converted = dates::midnight(datetime, start);
    if (!converted) {
        if (PyErr_Occurred()) return {};
        converted = Ref::borrow(start);
    }
    Ref entry = Ref::steal(PyTuple_New(2));
    if (!entry) return {};
    // A tuple that holds no object the collector tracks can take part in no
    // cycle; the collector untracks such tuples itself when it meets them,
    // and doing it now spares every collection until then a visit to each.
    const bool atomic = !PyObject_IS_GC(name) && !PyObject_IS_GC(converted.get());
    PyTuple_SET_ITEM(entry.get(), 0, Py_NewRef(name));
    PyTuple_SET_ITEM(entry.get(), 1, converted.release());
    if (atomic) PyObject_GC_UnTrack(entry.get());
    return entry;
}

bool is_plain_pair(PyObject* item) noexcept {
    return (PyTuple_CheckExact(item) || PyList_CheckExact(item)) && Py_SIZE(item) == 2;
}

// The unsorted table built in one pass, when no step of the general loop
// could run Python code or fail: a plain dict, or a plain list or tuple of
// plain two-item tuples or lists, while `date` and `datetime` are the
// standard classes. Iterating the dict itself then gives what its items()
// snapshot would. Null with no exception set when the input is not like that.
Ref plain_table(PyObject* versions) noexcept {
    const bool dict = PyDict_CheckExact(versions);
    if (!dict && !PyList_CheckExact(versions) && !PyTuple_CheckExact(versions)) return {};
    Ref date = load_global(state.names.date.get());
    Ref datetime = date ? load_global(state.names.datetime.get()) : Ref();
    if (!datetime) {
        PyErr_Clear();  // raised by the general loop, if an entry needs the name at all
        return {};
    }
    if (!dates::standard_classes(date.get(), datetime.get())) return {};

    if (dict) {
        Ref table = Ref::steal(PyList_New(PyDict_GET_SIZE(versions)));
        if (!table) return {};
        Py_ssize_t position = 0, index = 0;
        PyObject *name, *start;
        while (PyDict_Next(versions, &position, &name, &start)) {
            Ref entry = plain_entry(datetime.get(), name, start);
            if (!entry) return {};
            PyList_SET_ITEM(table.get(), index++, entry.release());
        }
        return table;
    }
    const Py_ssize_t size = Py_SIZE(versions);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!is_plain_pair(PySequence_Fast_GET_ITEM(versions, i))) return {};
    Ref table = Ref::steal(PyList_New(size));
    if (!table) return {};
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(versions, i);
        Ref entry =
            plain_entry(datetime.get(), PySequence_Fast_GET_ITEM(pair, 0), PySequence_Fast_GET_ITEM(pair, 1));
        if (!entry) return {};
        PyList_SET_ITEM(table.get(), i, entry.release());
    }
    return table;
}

// The unsorted table built step by step, as for any input: items() of a
// dict, iteration, unpacking and conversion, each as Python code does it.
Ref general_table(PyObject* input) noexcept {
    Ref versions = Ref::borrow(input);
    if (PyDict_Check(versions.get())) {
        Ref items = Ref::steal(PyObject_CallMethodNoArgs(versions.get(), state.names.items.get()));
        if (!items) return {};
        versions = Ref::steal(PySequence_List(items.get()));
        if (!versions) return {};
    }
    Ref table = Ref::steal(PyList_New(0));
    if (!table) return {};
    const int walked = for_each_item(versions.get(), [&](PyObject* item) {
        Ref name, start;
        if (!unpack_pair(item, name, start)) return -1;
        Ref converted = convert2datetime(start.get());
        if (!converted) return -1;
        Ref entry = Ref::steal(PyTuple_Pack(2, name.get(), converted.get()));
        if (!entry || PyList_Append(table.get(), entry.get()) < 0) return -1;
        return 1;
    });
    return walked < 0 ? Ref() : table;
}

PyObject* start_of(PyObject*, PyObject* item) noexcept { return PySequence_GetItem(item, 1); }

PyMethodDef sort_key_def = {"<lambda>", start_of, METH_O, nullptr};

PyObject* get_versions(PyObject* const* args) noexcept {
    PyObject* held = nullptr;
    Ref versions = shortcuts::read_slot(args[0], Slot::Versions, held)
                       ? Ref::steal(held)
                       : Ref::steal(PyObject_GetAttr(args[0], state.names.slot_versions.get()));
    if (!versions || !check_result(versions.get(), &PyList_Type, "list")) return nullptr;
    return versions.release();
}

// The table is built aside and stored only at the end, so a failure at any
// step leaves the previous table in place.
PyObject* set_versions(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    PyObject* versions = args[1];
    if (versions == Py_None) {
        Ref empty = Ref::steal(PyList_New(0));
        if (!empty || !store_table(self, empty.get())) return nullptr;
        Py_RETURN_NONE;
    }
    Ref table = plain_table(versions);
    if (!table && !PyErr_Occurred()) table = general_table(versions);
    if (!table) return nullptr;
    Ref sorted = sort_latest_first(table.get());
    if (!sorted || !store_table(self, sorted.get())) return nullptr;
    Py_RETURN_NONE;
}

constexpr Param kSetterParams[] = {
    {"self", nullptr, false},
    {"versions", kVersionsAnnotation, false},
};

}  // namespace

Ref make_sort_key() noexcept { return Ref::steal(PyCFunction_New(&sort_key_def, nullptr)); }

const FunctionSpec versions_getter = {
    "versions", "VersionManager.versions", nullptr, kSelfOnly, {}, "list[tuple[str, datetime]]", get_versions,
};
const FunctionSpec versions_setter = {
    "versions", "VersionManager.versions", nullptr, kSetterParams, {}, nullptr, set_versions,
};

}  // namespace quorvantide::vm
