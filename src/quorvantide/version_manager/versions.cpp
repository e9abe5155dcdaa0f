// The version table: reading it, and replacing it from a mapping or a list
// of (name, start) pairs, sorted from the latest start to the earliest.
#include "binding.hpp"
#include "iteration.hpp"
#include "members.hpp"
#include "state.hpp"

namespace quorvantide::vm {

namespace {

// A start given as a plain date means midnight of that day. Only the exact
// type counts: datetime is a subclass of date and must keep its time.
Ref convert2datetime(PyObject* value) noexcept {
    Ref date = load_global(state.names.date.get());
    if (!date) return {};
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != date.get()) return Ref::borrow(value);
    Ref datetime = load_global(state.names.datetime.get());
    if (!datetime) return {};
    Ref year = Ref::steal(PyObject_GetAttr(value, state.names.year.get()));
    if (!year) return {};
    Ref month = Ref::steal(PyObject_GetAttr(value, state.names.month.get()));
    if (!month) return {};
    Ref day = Ref::steal(PyObject_GetAttr(value, state.names.day.get()));
    if (!day) return {};
    PyObject* args[] = {year.get(), month.get(), day.get()};
    return Ref::steal(PyObject_Vectorcall(datetime.get(), args, 3, nullptr));
}

// Latest first; entries whose starts compare equal keep their order.
Ref sort_latest_first(PyObject* table) noexcept {
    PyObject* args[] = {table, state.sort_key.get(), Py_True};
    return Ref::steal(PyObject_Vectorcall(state.sorted.get(), args, 1, state.kw_sort.get()));
}

PyObject* start_of(PyObject*, PyObject* item) noexcept { return PySequence_GetItem(item, 1); }

PyMethodDef sort_key_def = {"<lambda>", start_of, METH_O, nullptr};

PyObject* get_versions(PyObject* const* args) noexcept {
    Ref versions = Ref::steal(PyObject_GetAttr(args[0], state.names.slot_versions.get()));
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
        if (!empty || PyObject_SetAttr(self, state.names.slot_versions.get(), empty.get()) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (PyDict_Check(versions.get())) {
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
    if (!sorted || PyObject_SetAttr(self, state.names.slot_versions.get(), sorted.get()) < 0) return nullptr;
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
