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

// When every start is a standard datetime and all share one tzinfo object,
// comparing two of them looks at their fields alone and runs no Python code:
// sorting packed fields then gives exactly the order `sorted` gives, without
// a call per comparison. Null with no exception set when that does not hold.
Ref sort_by_fields(PyObject* table) noexcept {
    struct Keyed {
        std::uint64_t key;
        Py_ssize_t index;
    };
    const Py_ssize_t size = PyList_GET_SIZE(table);
    std::unique_ptr<Keyed[], decltype(&PyMem_Free)> keyed(PyMem_New(Keyed, size), PyMem_Free);
    if (!keyed) {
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
    // Latest first, and equal starts in table order, as a stable sort with
    // reverse=True leaves them.
    std::sort(keyed.get(), keyed.get() + size, [](const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key > b.key : a.index < b.index;
    });
    Ref sorted = Ref::steal(PyList_New(size));
    if (!sorted) return {};
    for (Py_ssize_t i = 0; i < size; ++i)
        PyList_SET_ITEM(sorted.get(), i, Py_NewRef(PyList_GET_ITEM(table, keyed[i].index)));
    return sorted;
}

// Latest first; entries whose starts compare equal keep their order.
Ref sort_latest_first(PyObject* table) noexcept {
    if (Ref sorted = sort_by_fields(table); sorted || PyErr_Occurred()) return sorted;
    PyObject* args[] = {table, state.sort_key.get(), Py_True};
    return Ref::steal(PyObject_Vectorcall(state.sorted.get(), args, 1, state.kw_sort.get()));
}

bool store_table(PyObject* self, PyObject* table) noexcept {
    return shortcuts::store_slot(self, Slot::Versions, table) ||
           PyObject_SetAttr(self, state.names.slot_versions.get(), table) == 0;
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
    Ref versions = Ref::borrow(args[1]);
    if (versions == Py_None) {
        Ref empty = Ref::steal(PyList_New(0));
        if (!empty || !store_table(self, empty.get())) return nullptr;
        Py_RETURN_NONE;
    }
    if (PyDict_CheckExact(versions.get())) {
        // What list(versions.items()) gives: the items method of a plain dict cannot be replaced.
        versions = Ref::steal(PyDict_Items(versions.get()));
        if (!versions) return nullptr;
    } else if (PyDict_Check(versions.get())) {
        Ref items = Ref::steal(PyObject_CallMethodNoArgs(versions.get(), state.names.items.get()));
        if (!items) return nullptr;
        versions = Ref::steal(PySequence_List(items.get()));
        if (!versions) return nullptr;
    }
    Ref table = Ref::steal(PyList_New(0));
    if (!table) return nullptr;
    const int walked = for_each_item(versions.get(), [&](PyObject* item) {
        Ref name, start;
        if (!unpack_pair(item, name, start)) return -1;
        Ref converted = convert2datetime(start.get());
        if (!converted) return -1;
        Ref entry = Ref::steal(PyTuple_Pack(2, name.get(), converted.get()));
        if (!entry || PyList_Append(table.get(), entry.get()) < 0) return -1;
        return 1;
    });
    if (walked < 0) return nullptr;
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
