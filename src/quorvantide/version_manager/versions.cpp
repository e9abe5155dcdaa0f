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
#include <bit>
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

// Starts noted one by one, in table order: whether each can be ordered on
// its fields (see StartOrder), and whether they come latest first or
// strictly oldest first, the two orders people write tables in.
class StartRun {
public:
    // Notes the next start, as the table keeps it or, with
    // `dates_at_midnight`, as given to a table that turns plain dates into
    // their midnight; its key in `key`. False when it cannot be ordered on
    // its fields alongside the starts before it.
    bool add(PyObject* start, bool dates_at_midnight, std::uint64_t& key) noexcept {
        PyObject* tzinfo = nullptr;
        if (!(dates_at_midnight ? dates::start_key(start, key, tzinfo) : dates::ordering_key(start, key, tzinfo)) ||
            (noted_ && tzinfo != tzinfo_))
            return false;
        if (noted_) {
            latest_first_ = latest_first_ && key <= previous_;
            strictly_oldest_first_ = strictly_oldest_first_ && key > previous_;
        }
        noted_ = true;
        tzinfo_ = tzinfo;
        previous_ = key;
        return true;
    }

    bool latest_first() const noexcept { return latest_first_; }
    bool strictly_oldest_first() const noexcept { return strictly_oldest_first_; }

private:
    bool noted_ = false;
    bool latest_first_ = true;
    bool strictly_oldest_first_ = true;
    std::uint64_t previous_ = 0;
    PyObject* tzinfo_ = nullptr;  // shared by every start noted
};

// The order of a table's starts, for ordering the table without a
// comparison call per pair. Usable when every start is a standard datetime
// (or a standard date, counted as its midnight) and all share one tzinfo
// object: comparing two of them then looks at their fields alone and runs
// no Python code, so ordering their packed fields gives exactly the order
// `sorted` gives.
class StartOrder {
public:
    StartOrder() = default;
    StartOrder(const StartOrder&) = delete;
    StartOrder& operator=(const StartOrder&) = delete;
    ~StartOrder() { PyMem_Free(keyed_); }

    // Room for the starts of a table of `size`. Without it (no memory to
    // spare) the order is simply not learnt.
    void expect(Py_ssize_t size) noexcept {
        keyed_ = PyMem_New(Keyed, size);
        capacity_ = keyed_ ? size : 0;
        usable_ = keyed_ != nullptr;
    }

    // Notes the start of the next entry, in table order: as the table keeps
    // it, or as given to a table that turns plain dates into their midnight.
    void add(PyObject* start, bool dates_at_midnight) noexcept {
        if (!usable_) return;
        std::uint64_t key = 0;
        usable_ = count_ < capacity_ && run_.add(start, dates_at_midnight, key);
        if (!usable_) return;
        keyed_[count_] = {key, count_};
        ++count_;
    }

    bool usable_so_far() const noexcept { return usable_; }
    bool usable() const noexcept { return usable_ && count_ == capacity_; }

    // Orders the noted starts latest first, equal starts in table order: the
    // order a stable sort with reverse=True gives. Tables written newest
    // first or oldest first, the common cases, need nothing sorted.
    void order() noexcept {
        if (!run_.latest_first() && !run_.strictly_oldest_first()) sort_latest_first(keyed_, count_);
    }

    // Once ordered: the table position of the entry that comes `place`-th.
    Py_ssize_t source(Py_ssize_t place) const noexcept {
        if (run_.latest_first()) return place;
        if (run_.strictly_oldest_first()) return count_ - 1 - place;  // no equal starts, whose order that would swap
        return keyed_[place].index;
    }

    // Puts a table whose entries were all noted in order; false (no
    // exception set, the table unchanged) without the memory to do so.
    bool arrange(PyObject* table) noexcept {
        order();
        if (run_.latest_first()) return true;
        PyObject** entries = PySequence_Fast_ITEMS(table);
        if (run_.strictly_oldest_first()) {
            std::reverse(entries, entries + count_);
            return true;
        }
        std::unique_ptr<PyObject*[], decltype(&PyMem_Free)> given(PyMem_New(PyObject*, count_), PyMem_Free);
        if (!given) return false;
        std::copy(entries, entries + count_, given.get());
        for (Py_ssize_t place = 0; place < count_; ++place) entries[place] = given[source(place)];
        return true;
    }

private:
    struct Keyed {
        std::uint64_t key;
        Py_ssize_t index;  // the entry's position in the table as given
    };

    static bool later(const Keyed& a, const Keyed& b) noexcept { return a.key > b.key; }

    // Sorts by key, largest first, equal keys in their order: a stable sort.
    // Starts are spread over a range of time, so the keys are first dealt
    // into buckets by their highest bits (a stable pass), leaving a few keys
    // in each bucket to sort; that takes a few passes over the table where a
    // comparison sort takes one per level of its merge.
    static void sort_latest_first(Keyed* keyed, Py_ssize_t count) noexcept {
        constexpr Py_ssize_t kSmall = 64;
        if (count <= kSmall) return insertion_sort(keyed, count);
        std::uint64_t lowest = keyed[0].key, highest = keyed[0].key;
        for (Py_ssize_t i = 1; i < count; ++i) {
            lowest = std::min(lowest, keyed[i].key);
            highest = std::max(highest, keyed[i].key);
        }
        // About two keys a bucket, in a power of two of buckets, and no more
        // buckets than fit a fast cache.
        int bucket_bits = 1;
        while (bucket_bits < 16 && (Py_ssize_t{1} << (bucket_bits + 1)) < count) ++bucket_bits;
        const int range_bits = 64 - std::countl_zero(highest - lowest);
        const int shift = std::max(0, range_bits - bucket_bits);
        const Py_ssize_t buckets = Py_ssize_t{1} << bucket_bits;
        std::unique_ptr<Keyed[], decltype(&PyMem_Free)> dealt(PyMem_New(Keyed, count), PyMem_Free);
        std::unique_ptr<Py_ssize_t[], decltype(&PyMem_Free)> starts(PyMem_New(Py_ssize_t, buckets + 1), PyMem_Free);
        if (!dealt || !starts) return std::stable_sort(keyed, keyed + count, later);
        auto bucket_of = [&](const Keyed& item) { return static_cast<Py_ssize_t>((highest - item.key) >> shift); };
        std::fill(starts.get(), starts.get() + buckets + 1, 0);
        for (Py_ssize_t i = 0; i < count; ++i) ++starts[bucket_of(keyed[i]) + 1];
        for (Py_ssize_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
        for (Py_ssize_t i = 0; i < count; ++i) dealt[starts[bucket_of(keyed[i])]++] = keyed[i];
        // starts[b] is now the end of bucket b, the start of bucket b + 1.
        Py_ssize_t begin = 0;
        for (Py_ssize_t b = 0; b < buckets; ++b) {
            const Py_ssize_t end = starts[b];
            if (end - begin <= kSmall)
                insertion_sort(dealt.get() + begin, end - begin);
            else
                std::stable_sort(dealt.get() + begin, dealt.get() + end, later);
            begin = end;
        }
        std::copy(dealt.get(), dealt.get() + count, keyed);
    }

    static void insertion_sort(Keyed* keyed, Py_ssize_t count) noexcept {
        for (Py_ssize_t i = 1; i < count; ++i) {
            const Keyed item = keyed[i];
            Py_ssize_t j = i;
            for (; j > 0 && later(item, keyed[j - 1]); --j) keyed[j] = keyed[j - 1];
            keyed[j] = item;
        }
    }

    Keyed* keyed_ = nullptr;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t count_ = 0;
    StartRun run_;
    bool usable_ = false;
};

// Whether a table may be ordered without calling `sorted`: only the
// built-in one is known to give what StartOrder gives, and to do nothing
// else anyone could see.
inline bool ordering_shortcut() noexcept { return !shortcuts_off() && state.sorted_builtin; }

// Latest first; entries whose starts compare equal keep their order. The
// table is the setter's own new list, so what `sorted` would return may as
// well be made from it in place when the starts allow.
Ref sort_latest_first(PyObject* table) noexcept {
    if (ordering_shortcut()) {
        StartOrder order;
        order.expect(PyList_GET_SIZE(table));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(table); ++i)
            order.add(PyTuple_GET_ITEM(PyList_GET_ITEM(table, i), 1), false);
        if (order.usable() && order.arrange(table)) return Ref::borrow(table);
    }
    PyObject* args[] = {table, state.sort_key.get(), Py_True};
    return call_out(state.sorted.get(), args, 1, state.kw_sort.get());
}

// (name, converted start), for a start known to be converted by standard
// classes.
Ref plain_entry(PyObject* datetime, PyObject* name, PyObject* start) noexcept {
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
    if (!shortcuts_off() && atomic) PyObject_GC_UnTrack(entry.get());
    return entry;
}

bool is_plain_pair(PyObject* item) noexcept {
    return (PyTuple_CheckExact(item) || PyList_CheckExact(item)) && Py_SIZE(item) == 2;
}

// The table of a plain input written oldest first or latest first, as
// people write them: each entry is made as it is read and put in its place
// (an oldest-first table is filled from its end), with no second pass over
// the input and no memory beside the table, which is what a long table costs.
// On the first start out of that order, or one that cannot be ordered on its
// fields, the entries made so far are dropped again: 0 (the caller orders the
// table first), 1 with `built` filled, -1 with an exception set. The caller
// has checked that `versions` is a plain dict, or a plain list or tuple of
// plain pairs, and that `datetime` is the standard class.
int table_as_written(PyObject* datetime, PyObject* versions, PyObject* built) noexcept {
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
        Ref entry = plain_entry(datetime, name, start);
        if (!entry) return -1;  // the list drops the entries made so far
        entries[run.latest_first() ? made : size - 1 - made] = entry.release();
    }
    if (made == size) return 1;
    for (Py_ssize_t i = 0; i < size; ++i) Py_CLEAR(entries[i]);
    return 0;
}

// The table built directly, when no step of the general loop could run
// Python code or fail: a plain dict, or a plain list or tuple of plain
// two-item tuples or lists, while `date` and `datetime` are the standard
// classes. Iterating the dict itself then gives what its items() snapshot
// would. A table in neither order whose starts can be ordered on their
// fields is ordered first and its entries made in their final order, which
// keeps the table's objects in the order they are read. 1 with the new table in *table (and
// *ordered telling whether it is ordered yet), 0 when the input is not like
// that (build it the general way), -1 with an exception set.
int plain_table(const FunctionObject& function, PyObject* versions, PyObject** table, bool& ordered) noexcept {
    const bool dict = PyDict_CheckExact(versions);
    if (shortcuts_off() || (!dict && !PyList_CheckExact(versions) && !PyTuple_CheckExact(versions))) return 0;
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
    // Without the ordering shortcut the entries are made in table order, for
    // `sorted` to order.
    const bool may_order = ordering_shortcut();
    if (const int made = may_order ? table_as_written(datetime.get(), versions, built.get()) : 0; made != 0) {
        if (made < 0) return -1;
        *table = built.release();
        ordered = true;
        return 1;
    }
    struct Source {
        PyObject* name;
        PyObject* start;
    };
    std::unique_ptr<Source[], decltype(&PyMem_Free)> sources(PyMem_New(Source, size), PyMem_Free);
    if (!sources) {
        PyErr_NoMemory();
        return -1;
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
    ordered = order.usable();
    if (ordered) order.order();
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
        Ref entry = plain_entry(datetime.get(), source.name, source.start);
        if (!entry) return -1;
        PyList_SET_ITEM(built.get(), place, entry.release());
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
    PyObject* built = nullptr;
    bool ordered = false;
    const int plain = plain_table(function, versions, &built, ordered);
    if (plain < 0) return nullptr;
    Ref table = plain ? Ref::steal(built) : general_table(function, versions);
    if (!table) return nullptr;
    if (!ordered) {
        table = sort_latest_first(table.get());
        if (!table) return nullptr;
    }
    if (!standard::write_slot(self, Slot::Versions, table.get())) return nullptr;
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
