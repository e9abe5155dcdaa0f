// The version table: reading it, and replacing it from a mapping or a list
// of (name, start) pairs, sorted from the latest start to the earliest.
#include "binding.hpp"
#include "calls.hpp"
#include "dates.hpp"
#include "iteration.hpp"
#include "members.hpp"
#include "standard.hpp"
#include "state.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace quorvantide::vm {

namespace {

using standard::Slot;

// A start given as a plain date means midnight of that day. Only the exact
// type counts: datetime is a subclass of date and must keep its time.
Ref convert2datetime(const FunctionObject& function, PyObject* value) noexcept {
    Ref date = load_global(function, Global::date);
    if (!date) return {};
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != date.get()) return Ref::borrow(value);
    Ref datetime = load_global(function, Global::datetime);
    if (!datetime) return {};
    PyObject* converted = nullptr;
    if (const int known = dates::midnight(datetime.get(), value, &converted); known != 0) return Ref::steal(converted);
    Ref year = Ref::steal(PyObject_GetAttr(value, state.names.year.get()));
    if (!year) return {};
    Ref month = Ref::steal(PyObject_GetAttr(value, state.names.month.get()));
    if (!month) return {};
    Ref day = Ref::steal(PyObject_GetAttr(value, state.names.day.get()));
    if (!day) return {};
    PyObject* args[] = {year.get(), month.get(), day.get()};
    return call_out(datetime.get(), args, 3, nullptr);
}

// The order of the table's starts, learnt while its entries are made, for
// ordering the table without a comparison call per pair. Usable when every
// start is a standard datetime and all share one tzinfo object: comparing
// two of them then looks at their fields alone and runs no Python code, so
// ordering their packed fields gives exactly the order `sorted` gives.
class StartOrder {
public:
    // Notes the start of the next entry, entries being noted in table order.
    void add(PyObject* start) noexcept {
        if (!usable_) return;
        std::uint64_t key = 0;
        PyObject* tzinfo = nullptr;
        usable_ = dates::ordering_key(start, key, tzinfo) && (count_ == 0 || tzinfo == tzinfo_);
        if (count_ > 0) {
            latest_first_ = latest_first_ && key <= last_key_;
            strictly_oldest_first_ = strictly_oldest_first_ && key > last_key_;
        }
        tzinfo_ = tzinfo;
        last_key_ = key;
        ++count_;
    }

    // Notes the starts of a table built without noting them.
    void add_all(PyObject* table) noexcept {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(table) && usable_; ++i)
            add(PyTuple_GET_ITEM(PyList_GET_ITEM(table, i), 1));
    }

    bool usable() const noexcept { return usable_; }

    // Puts the table (a list no one else has seen, whose entries were noted)
    // latest first, equal starts in table order: the order a stable sort with
    // reverse=True gives. Tables written newest first or oldest first, the
    // common cases, need no keys kept.
    bool arrange(PyObject* table) noexcept {
        PyObject** entries = PySequence_Fast_ITEMS(table);
        const Py_ssize_t size = PyList_GET_SIZE(table);
        if (latest_first_) return true;
        if (strictly_oldest_first_) {  // no equal starts, whose order reversing would swap
            std::reverse(entries, entries + size);
            return true;
        }
        struct Keyed {
            std::uint64_t key;
            Py_ssize_t index;
        };
        std::unique_ptr<Keyed[], decltype(&PyMem_Free)> keyed(PyMem_New(Keyed, size), PyMem_Free);
        std::unique_ptr<PyObject*[], decltype(&PyMem_Free)> arranged(PyMem_New(PyObject*, size), PyMem_Free);
        if (!keyed || !arranged) {
            PyErr_NoMemory();
            return false;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* tzinfo = nullptr;
            dates::ordering_key(PyTuple_GET_ITEM(entries[i], 1), keyed[i].key, tzinfo);
            keyed[i].index = i;
        }
        std::sort(keyed.get(), keyed.get() + size, [](const Keyed& a, const Keyed& b) {
            return a.key != b.key ? a.key > b.key : a.index < b.index;
        });
        for (Py_ssize_t i = 0; i < size; ++i) arranged[i] = entries[keyed[i].index];
        std::copy(arranged.get(), arranged.get() + size, entries);
        return true;
    }

private:
    Py_ssize_t count_ = 0;
    std::uint64_t last_key_ = 0;
    PyObject* tzinfo_ = nullptr;
    bool usable_ = true;
    bool latest_first_ = true;
    bool strictly_oldest_first_ = true;
};

// Latest first; entries whose starts compare equal keep their order. The
// table is the setter's own new list, so what `sorted` would return may as
// well be made from it in place when the starts allow.
Ref sort_latest_first(PyObject* table, StartOrder& order) noexcept {
    if (order.usable()) return order.arrange(table) ? Ref::borrow(table) : Ref();
    PyObject* args[] = {table, state.sort_key.get(), Py_True};
    return call_out(state.sorted.get(), args, 1, state.kw_sort.get());
}

// (name, converted start), for a start known to be converted by standard
// classes. The start is noted as the entry is made, while it is at hand.
Ref plain_entry(PyObject* datetime, PyObject* name, PyObject* start, StartOrder& order) noexcept {
    PyObject* made = nullptr;
    const int known = dates::midnight(datetime, start, &made);
    if (known < 0) return {};
    Ref converted = known ? Ref::steal(made) : Ref::borrow(start);
    order.add(converted.get());
    Ref entry = Ref::steal(PyTuple_New(2));
    if (!entry) return {};
    // A tuple that holds no object the collector tracks can take part in no
    // cycle; the collector untracks such tuples itself when it meets them,
    // and doing it now spares every collection until then a visit to each.
    const bool atomic = !PyType_IS_GC(Py_TYPE(name)) && !PyType_IS_GC(Py_TYPE(converted.get()));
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
// snapshot would. 1 with the new table in *table, 0 when the input is not
// like that (build it the general way), -1 with an exception set.
int plain_table(const FunctionObject& function, PyObject* versions, StartOrder& order, PyObject** table) noexcept {
    const bool dict = PyDict_CheckExact(versions);
    if (!state.shortcuts || (!dict && !PyList_CheckExact(versions) && !PyTuple_CheckExact(versions))) return 0;
    Ref date = load_global(function, Global::date);
    Ref datetime = date ? load_global(function, Global::datetime) : Ref();
    if (!datetime) {
        PyErr_Clear();  // raised by the general loop, if an entry needs the name at all
        return 0;
    }
    if (!dates::standard_classes(date.get(), datetime.get())) return 0;
    if (!dict) {
        for (Py_ssize_t i = 0; i < Py_SIZE(versions); ++i)
            if (!is_plain_pair(PySequence_Fast_GET_ITEM(versions, i))) return 0;
    }

    const Py_ssize_t size = dict ? PyDict_GET_SIZE(versions) : Py_SIZE(versions);
    Ref built = Ref::steal(PyList_New(size));
    if (!built) return -1;
    Py_ssize_t position = 0;
    PyObject *name, *start;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (dict) {
            PyDict_Next(versions, &position, &name, &start);
        } else {
            PyObject* pair = PySequence_Fast_GET_ITEM(versions, i);
            name = PySequence_Fast_GET_ITEM(pair, 0);
            start = PySequence_Fast_GET_ITEM(pair, 1);
        }
        Ref entry = plain_entry(datetime.get(), name, start, order);
        if (!entry) return -1;
        PyList_SET_ITEM(built.get(), i, entry.release());
    }
    *table = built.release();
    return 1;
}

// The unsorted table built step by step, as for any input: items() of a
// dict, iteration, unpacking and conversion, each as Python code does it.
Ref general_table(const FunctionObject& function, PyObject* input) noexcept {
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
        Pair pair;  // name, start
        if (!unpack_pair(item, pair)) return -1;
        Ref converted = convert2datetime(function, pair.second);
        if (!converted) return -1;
        Ref entry = Ref::steal(PyTuple_Pack(2, pair.first, converted.get()));
        if (!entry || PyList_Append(table.get(), entry.get()) < 0) return -1;
        return 1;
    });
    return walked < 0 ? Ref() : table;
}

PyObject* start_of(PyObject*, PyObject* item) noexcept { return PySequence_GetItem(item, 1); }

PyMethodDef sort_key_def = {"<lambda>", start_of, METH_O, nullptr};

PyObject* get_versions(FunctionObject&, PyObject* const* args) noexcept {
    Ref versions = standard::read_slot(args[0], Slot::Versions);
    if (!versions || !check_result(versions.get(), &PyList_Type, "list")) return nullptr;
    return versions.release();
}

// The table is built aside and stored only at the end, so a failure at any
// step leaves the previous table in place.
PyObject* set_versions(FunctionObject& function, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    PyObject* versions = args[1];
    if (versions == Py_None) {
        Ref empty = Ref::steal(PyList_New(0));
        if (!empty || !standard::write_slot(self, Slot::Versions, empty.get())) return nullptr;
        Py_RETURN_NONE;
    }
    StartOrder order;
    PyObject* built = nullptr;
    const int plain = plain_table(function, versions, order, &built);
    if (plain < 0) return nullptr;
    Ref table = Ref::steal(built);
    if (!plain) {
        table = general_table(function, versions);
        if (!table) return nullptr;
        order.add_all(table.get());
    }
    Ref sorted = sort_latest_first(table.get(), order);
    if (!sorted || !standard::write_slot(self, Slot::Versions, sorted.get())) return nullptr;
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
