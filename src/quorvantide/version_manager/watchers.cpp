/*
 * Implements the module's dict and type watchers and the exactness cache that the dict watcher
 * keeps current. `dict_changed` first updates the dict's cached count of keys that are not exact
 * str, then passes the event on to `process_state`. `type_changed` only passes the class on.
 * `exact_keys` answers from the cache when it can, rescanning when a deletion or clone left the
 * count uncertain; otherwise it starts watching the dict and scans it once. `start` must run
 * before `watch_dict` or `exact_keys` can succeed.
 */
#include "watchers.hpp"

#include "../../common/classes.hpp"
#include "caches.hpp"
#include "process_state.hpp"
#include "taken.hpp"
#include "text.hpp"

namespace quorvantide::vm::watchers {

namespace {

// -1 means no watcher is registered, which makes `watch_dict` return false.
int dict_watcher = -1;
int type_watcher = -1;

ExactnessCache& exactness_cache = caches.exactness;

// Entries are bucketed by identity hash and matched by pointer equality.
KeyCount* cached_count(PyObject* dict) noexcept {
    return exactness_cache.find(identity_hash(dict), [dict](const KeyCount& count) { return count.dict == dict; });
}

Py_ssize_t count_odd_keys(PyObject* dict) noexcept {
    Py_ssize_t odd = 0, position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!PyUnicode_CheckExact(key)) ++odd;
    return odd;
}

// The exactness cache's invalidation (caches.hpp): `key` is about to be added to `dict`
// or deleted from it, or the whole dict to be refilled, emptied or freed.
void keys_changing(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept {
    KeyCount* count = cached_count(dict);
    if (!count) return;
    switch (event) {
        case PyDict_EVENT_ADDED:
            if (!PyUnicode_CheckExact(key)) ++count->odd_keys;
            break;
        case PyDict_EVENT_DELETED:
            // The count is not decremented here; it is marked uncertain so `exact_keys` rescans.
            // When there are no odd keys, a deletion cannot create one.
            if (count->odd_keys > 0) count->uncertain = true;
            break;
        case PyDict_EVENT_CLEARED:
            *count = KeyCount{dict, 0, false};
            break;
        case PyDict_EVENT_CLONED:
            // The dict's contents are replaced, so the count can no longer be trusted.
            count->uncertain = true;
            break;
        case PyDict_EVENT_DEALLOCATED:
            // The entry is removed so that a later dict at the same address is not answered from
            // it.
            exactness_cache.remove(count);
            break;
        case PyDict_EVENT_MODIFIED:  // the dict keeps the key it held
            break;
    }
}

int dict_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    keys_changing(event, dict, key);
    process_state::dict_changed(event, dict, key);
    return 0;
}

int type_changed(PyTypeObject* type) noexcept {
    process_state::class_changed(type);
    return 0;
}

}  // namespace

void start() noexcept {
    // Clears any earlier registration so that calling `start` again does not hold two pairs of
    // watchers.
    stop();
    dict_watcher = PyDict_AddWatcher(dict_changed);
    type_watcher = PyType_AddWatcher(type_changed);
    if (PyErr_Occurred()) PyErr_Clear();
}

void stop() noexcept {
    if (dict_watcher >= 0 && PyDict_ClearWatcher(dict_watcher) < 0) PyErr_Clear();
    if (type_watcher >= 0 && PyType_ClearWatcher(type_watcher) < 0) PyErr_Clear();
    dict_watcher = type_watcher = -1;
}

bool watch_dict(PyObject* dict) noexcept {
    if (dict_watcher < 0 || !PyDict_Check(dict)) return false;
    if (PyDict_Watch(dict_watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}

bool exact_keys(PyObject* dict) noexcept {
    if (KeyCount* count = cached_count(dict)) [[likely]] {
        if (count->uncertain) [[unlikely]]
            *count = KeyCount{dict, count_odd_keys(dict), false};
        else
            took(FastPath::ExactnessCache);
        return count->odd_keys == 0;
    }
    // A dict that cannot be watched is never cached, because no change to it would reach the
    // cache.
    if (!watch_dict(dict)) return false;
    // For example, {'a': 1, 2: 3} gives odd = 1 and false. Deleting 2 then marks the count
    // uncertain, and the next call rescans to 0 and returns true.
    const Py_ssize_t odd = count_odd_keys(dict);
    // Not cached for want of memory: each question scans again.
    exactness_cache.add(identity_hash(dict), KeyCount{dict, odd, false});
    return odd == 0;
}

std::size_t exact_keys_cached() noexcept { return exactness_cache.size(); }

bool may_concern(PyObject* key, PyObject* name) noexcept {
    // A null key, or a key that is not an exact str, might compare equal to `name` only by running
    // code, so it is treated as concerning.
    return !key || !PyUnicode_CheckExact(key) || same_text(key, name);
}

bool watch_type(PyTypeObject* type) noexcept { return watch_class(type_watcher, type); }

}  // namespace quorvantide::vm::watchers
