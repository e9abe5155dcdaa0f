// Ordering a table on its starts' fields, without a comparison call per
// pair: noting the runs its starts come in, and sorting their packed fields.
#pragma once

#include "../../common/ref.hpp"
#include "dates.hpp"

#include <cstdint>

namespace quorvantide::vm {

// Starts noted one by one, in table order: whether each can be ordered on
// its fields (see StartOrder), and whether they come latest first or
// strictly oldest first, the two orders people write tables in.
class StartRun {
public:
    // Notes the next start, as the table keeps it or, with
    // `dates_at_midnight`, as given to a table that turns dates (not datetimes) into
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

// A start's packed fields and the position of its entry in the table as
// given.
struct KeyedStart {
    std::uint64_t key;
    Py_ssize_t index;
};

// Sorts by key, largest first, equal keys in their order: a stable sort.
void sort_keys_latest_first(KeyedStart* keyed, Py_ssize_t count) noexcept;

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
    // it, or as given to a table that turns dates (not datetimes) into their midnight.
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
        if (!run_.latest_first() && !run_.strictly_oldest_first()) sort_keys_latest_first(keyed_, count_);
    }

    // Once ordered: the table position of the entry that comes `place`-th.
    Py_ssize_t source(Py_ssize_t place) const noexcept {
        if (run_.latest_first()) return place;
        if (run_.strictly_oldest_first()) return count_ - 1 - place;  // no equal starts, whose order that would swap
        return keyed_[place].index;
    }

    // Puts a table whose entries were all noted in order; false (no
    // exception set, the table unchanged) without the memory to do so.
    bool arrange(PyObject* table) noexcept;

private:
    using Keyed = KeyedStart;

    Keyed* keyed_ = nullptr;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t count_ = 0;
    StartRun run_;
    bool usable_ = false;
};

}  // namespace quorvantide::vm
