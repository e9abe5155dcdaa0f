// The version table: reading it, and replacing it from a mapping or a list
// of (name, start) pairs, sorted from the latest start to the earliest.
//
// The setter builds the table the first of these ways that applies (the
// cases named are in tests/table_cases.py; the ordering is in ordering.cpp):
// - table_as_written: an exact input (see exact_input) whose starts come
//   latest first or strictly oldest first, entries put in place as read:
//   ORDERS "newest first", "oldest first", "all equal", "newest first with
//   ties";
// - table_ordered_on_fields: any other exact input, ordered first when its
//   starts can be ordered on their fields ("mixed", "oldest first but the
//   last", "dates and datetimes", "field limits"), else left in table order
//   ("different zones", "oldest first ending in a subclass");
// - table_step_by_step: any input, as Python code builds it: CONTENTS
//   "dict subclass items", "generator of pairs", "pair as iterator",
//   "other mappings give their keys", and every FAILING case;
// - then order_latest_first for a table not yet in order: on the starts'
//   fields, else through `sorted` ("text beside a date", "aware beside
//   naive").
#include "as_built.hpp"
#include "binding.hpp"
#include "calls.hpp"
#include "dates.hpp"
#include "iteration.hpp"
#include "members.hpp"
#include "ordering.hpp"
#include "state.hpp"
#include "taken.hpp"
#include "watchers.hpp"

#include <cstdint>
#include <memory>

namespace quorvantide::vm {

namespace {

using as_built::Slot;

// A start given as a date (not a datetime) means midnight of that day. Only the exact
// type counts: datetime is a subclass of date and must keep its time.
Ref convert2datetime(const FunctionObject& function, PyObject* value) noexcept {
    Ref date = load_global(function, Global::date);
    if (!date) return {};
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != date.get()) return Ref::borrow(value);
    Ref datetime = load_global(function, Global::datetime);
    if (!datetime) return {};
    PyObject* converted = nullptr;
    if (const int known = dates::midnight(datetime.get(), value, &converted); known != 0) return Ref::steal(converted);
    // Three attribute reads and a call, as the twin makes them: convert2datetime in tests/baseline.py.
    Ref year = Ref::steal(PyObject_GetAttr(value, state.names.year.get()));
    if (!year) return {};
    Ref month = Ref::steal(PyObject_GetAttr(value, state.names.month.get()));
    if (!month) return {};
    Ref day = Ref::steal(PyObject_GetAttr(value, state.names.day.get()));
    if (!day) return {};
    PyObject* args[] = {year.get(), month.get(), day.get()};
    return call_out(datetime.get(), args, 3, nullptr);
}

// Whether a table may be ordered without calling `sorted`: only the
// built-in one is known to give what StartOrder gives, and to do nothing
// else anyone could see.
inline bool ordering_shortcut() noexcept { return !shortcuts_off() && state.sorted_builtin; }

// Latest first; entries whose starts compare equal keep their order. The
// table is the setter's own new list, so what `sorted` would return may as
// well be made from it in place when the starts allow.
Ref order_latest_first(PyObject* table) noexcept {
    if (ordering_shortcut()) {
        StartOrder order;
        order.expect(PyList_GET_SIZE(table));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(table); ++i)
            order.add(PyTuple_GET_ITEM(PyList_GET_ITEM(table, i), 1), false);
        if (order.usable() && order.arrange(table)) {
            took(FastPath::OrderingShortcut);
            return Ref::borrow(table);
        }
    }
    PyObject* args[] = {table, state.sort_key.get(), Py_True};
    return call_out(state.sorted.get(), args, 1, state.kw_sort.get());
}

// (name, converted start), for a start known to be converted by the
// standard classes.
Ref converted_entry(PyObject* datetime, PyObject* name, PyObject* start) noexcept {
    PyObject* made = nullptr;
    const int known = dates::midnight(datetime, start, &made);
    if (known < 0) return {};
    Ref converted = known ? Ref::steal(made) : Ref::borrow(start);
    Ref entry = Ref::steal(PyTuple_New(2));
    if (!entry) return {};
    // A tuple that holds no object the collector tracks can take part in no
    // cycle; the collector untracks such tuples itself when it meets them,
    // and doing it now spares every collection until then a visit to each.
    const bool atomic = !PyType_IS_GC(Py_TYPE(name)) && !PyType_IS_GC(Py_TYPE(converted.get()));
    PyTuple_SET_ITEM(entry.get(), 0, Py_NewRef(name));
    PyTuple_SET_ITEM(entry.get(), 1, converted.release());
    if (!shortcuts_off() && atomic) {
        took(FastPath::Untracking);
        PyObject_GC_UnTrack(entry.get());
    }
    return entry;
}

bool is_exact_pair(PyObject* item) noexcept {
    return (PyTuple_CheckExact(item) || PyList_CheckExact(item)) && Py_SIZE(item) == 2;
}

enum class Written {
    Filled,      // `built` holds the table, latest first
    OutOfOrder,  // a start came out of order, or cannot be ordered on its fields: `built` is empty again
    Failed,      // an exception is set
};

// The table of an exact input written oldest first or latest first, as
// people write them: each entry is made as it is read and put in its place
// (an oldest-first table is filled from its end), with no second pass over
// the input and no memory beside the table, which is what a long table costs.
// `built` is a new list of the input's size; `datetime` the standard class.
// Flattened: its loop runs once per entry of the longest tables, and left
// to itself the compiler calls the start's key out of line.
[[gnu::flatten]] Written table_as_written(PyObject* datetime, PyObject* versions, PyObject* built) noexcept {
    const bool dict = PyDict_CheckExact(versions);
    const Py_ssize_t size = PyList_GET_SIZE(built);
    PyObject** entries = PySequence_Fast_ITEMS(built);
    Py_ssize_t position = 0;
    StartRun run;
    Py_ssize_t made = 0;
    for (; made < size; ++made) {
        PyObject* name = nullptr;
        PyObject* start = nullptr;
        if (dict) {
            PyDict_Next(versions, &position, &name, &start);
        } else {
            PyObject* pair = PySequence_Fast_GET_ITEM(versions, made);
            name = PySequence_Fast_GET_ITEM(pair, 0);
            start = PySequence_Fast_GET_ITEM(pair, 1);
        }
        std::uint64_t key = 0;
        if (!run.add(start, true, key) || (!run.latest_first() && !run.strictly_oldest_first())) break;
        // Oldest first, known from the second entry on: the table is filled
        // from its end, the first entry moved there.
        if (made == 1 && !run.latest_first()) std::swap(entries[0], entries[size - 1]);
        Ref entry = converted_entry(datetime, name, start);
        if (!entry) return Written::Failed;  // the list drops the entries made so far
        entries[run.latest_first() ? made : size - 1 - made] = entry.release();
    }
    if (made == size) return Written::Filled;
    for (Py_ssize_t i = 0; i < size; ++i) Py_CLEAR(entries[i]);
    return Written::OutOfOrder;
}

// Whether building the table step by step would run no Python code and
// could not fail but for memory: an exact dict, or an exact list or tuple of
// exact two-item tuples or lists, while `date` and `datetime` are the
// standard classes. Iterating the dict itself then gives what its items()
// snapshot would. The standard `datetime` when it is; null (no exception
// set) when not.
Ref exact_input(const FunctionObject& function, PyObject* versions) noexcept {
    const bool dict = PyDict_CheckExact(versions);
    if (shortcuts_off() || (!dict && !PyList_CheckExact(versions) && !PyTuple_CheckExact(versions))) return {};
    // The names are looked up here once for the whole table, and again by
    // the step-by-step build if this one is not taken: only in namespaces
    // where a lookup runs no key's __eq__, so that nobody sees one the
    // ordinary build would not make.
    if (!function.globals || !function.builtins || !watchers::exact_keys(function.globals.get()) ||
        !watchers::exact_keys(function.builtins.get()))
        return {};
    Ref date = load_global(function, Global::date);
    Ref datetime = date ? load_global(function, Global::datetime) : Ref();
    if (!datetime) {
        PyErr_Clear();  // raised by the step-by-step build, if an entry needs the name at all
        return {};
    }
    if (!dates::standard_classes(date.get(), datetime.get())) return {};
    if (!dict) {
        for (Py_ssize_t i = 0; i < Py_SIZE(versions); ++i)
            if (!is_exact_pair(PySequence_Fast_GET_ITEM(versions, i))) return {};
    }
    return datetime;
}

enum class Outcome {
    Ordered,       // the table is latest first
    InTableOrder,  // the table is in the input's order, to be ordered
    NotExact,      // the input is not exact: no table was built
    Failed,        // an exception is set
};

// The table of an exact input in any order, in `built` (an empty list of
// the input's size). When its starts can be ordered on their fields it is
// ordered first and its entries made in their final order, which keeps the
// table's objects in the order they are read; otherwise (or without the
// ordering shortcut) the entries are made in table order, for `sorted`.
Outcome table_ordered_on_fields(PyObject* datetime, PyObject* versions, PyObject* built, bool may_order) noexcept {
    const bool dict = PyDict_CheckExact(versions);
    const Py_ssize_t size = PyList_GET_SIZE(built);
    struct Source {
        PyObject* name;
        PyObject* start;
    };
    std::unique_ptr<Source[], decltype(&PyMem_Free)> sources(PyMem_New(Source, size), PyMem_Free);
    if (!sources) {
        PyErr_NoMemory();
        return Outcome::Failed;
    }
    // Each object is fetched from memory some way ahead of its turn: in a
    // long table given in an order other than the one its objects were made
    // in, waiting for each in turn would take longer than all the rest.
    constexpr Py_ssize_t kAhead = 16;
    PyObject** pairs = dict ? nullptr : PySequence_Fast_ITEMS(versions);
    Py_ssize_t position = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (dict) {
            PyDict_Next(versions, &position, &sources[i].name, &sources[i].start);
        } else {
            if (i + kAhead < size) __builtin_prefetch(pairs[i + kAhead]);
            sources[i] = {PySequence_Fast_GET_ITEM(pairs[i], 0), PySequence_Fast_GET_ITEM(pairs[i], 1)};
        }
    }
    StartOrder order;
    if (may_order) order.expect(size);
    for (Py_ssize_t i = 0; i < size && order.usable_so_far(); ++i) {
        if (i + kAhead < size) __builtin_prefetch(sources[i + kAhead].start);
        order.add(sources[i].start, true);
    }
    const bool ordered = order.usable();
    if (ordered) {
        took(FastPath::OrderingShortcut);
        order.order();
    }
    auto source_at = [&](Py_ssize_t place) -> const Source& { return sources[ordered ? order.source(place) : place]; };
    for (Py_ssize_t place = 0; place < size; ++place) {
        // In order, sources are read at random: the source itself is fetched
        // twice as far ahead as the objects it names.
        if (place + 2 * kAhead < size) __builtin_prefetch(&source_at(place + 2 * kAhead));
        if (place + kAhead < size) {
            const Source& ahead = source_at(place + kAhead);
            __builtin_prefetch(ahead.name, 1);
            __builtin_prefetch(ahead.start, 1);
        }
        const Source& source = source_at(place);
        Ref entry = converted_entry(datetime, source.name, source.start);
        if (!entry) return Outcome::Failed;
        PyList_SET_ITEM(built, place, entry.release());
    }
    return ordered ? Outcome::Ordered : Outcome::InTableOrder;
}

// The table of an exact input, in `built` (made here), or NotExact.
Outcome exact_table(const FunctionObject& function, PyObject* versions, Ref& built) noexcept {
    Ref datetime = exact_input(function, versions);
    if (!datetime) return Outcome::NotExact;
    took(FastPath::ExactInputTable);
    const Py_ssize_t size = PyDict_CheckExact(versions) ? PyDict_GET_SIZE(versions) : Py_SIZE(versions);
    built = Ref::steal(PyList_New(size));
    if (!built) return Outcome::Failed;
    const bool may_order = ordering_shortcut();
    if (may_order) {
        switch (table_as_written(datetime.get(), versions, built.get())) {
            case Written::Filled:
                took(FastPath::OrderingShortcut);
                return Outcome::Ordered;
            case Written::Failed:
                return Outcome::Failed;
            case Written::OutOfOrder:
                break;
        }
    }
    return table_ordered_on_fields(datetime.get(), versions, built.get(), may_order);
}

// The unsorted table built step by step, as for any input: items() of a
// dict, iteration, unpacking and conversion, each as Python code does it.
Ref table_step_by_step(const FunctionObject& function, PyObject* input) noexcept {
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
    Ref versions = as_built::read_slot(args[0], Slot::Versions);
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
        if (!empty || !as_built::write_slot(self, Slot::Versions, empty.get())) return nullptr;
        Py_RETURN_NONE;
    }
    Ref table;
    Outcome outcome = exact_table(function, versions, table);
    if (outcome == Outcome::NotExact) {
        table = table_step_by_step(function, versions);
        outcome = table ? Outcome::InTableOrder : Outcome::Failed;
    }
    if (outcome == Outcome::Failed) return nullptr;
    if (outcome == Outcome::InTableOrder) {
        table = order_latest_first(table.get());
        if (!table) return nullptr;
    }
    if (!as_built::write_slot(self, Slot::Versions, table.get())) return nullptr;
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
