#include "watchers.hpp"

#include "../../common/classes.hpp"
#include "../../common/lookups.hpp"
#include "../../common/ring.hpp"
#include "process_state.hpp"

namespace quorvantide::vm::watchers {

namespace {

int dict_watcher = -1;
int type_watcher = -1;

// The dicts asked about lately, and whether each holds only exact str keys.
struct KeyRecord {
    PyObject* dict = nullptr;  // compared only; forgotten before it goes
    bool exact = false;
};
using KeyRecords = Ring<KeyRecord, 16>;
constinit KeyRecords key_records;

// A key is about to be added, or the dict to be refilled, emptied or freed.
void keys_changing(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept {
    for (KeyRecord& record : key_records) {
        if (record.dict != dict) continue;
        if (event == PyDict_EVENT_ADDED) {
            record.exact = record.exact && PyUnicode_CheckExact(key);
        } else if (event == PyDict_EVENT_CLONED || event == PyDict_EVENT_CLEARED || event == PyDict_EVENT_DEALLOCATED) {
            record = KeyRecord{};  // scanned again when next asked about
        }
    }
}

int dict_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    keys_changing(event, dict, key);
    process_state::dict_changed(dict);
    return 0;
}

int type_changed(PyTypeObject* type) noexcept {
    process_state::class_changed(type);
    return 0;
}

}  // namespace

void start() noexcept {
    stop();
    dict_watcher = PyDict_AddWatcher(dict_changed);
    type_watcher = PyType_AddWatcher(type_changed);
    if (PyErr_Occurred()) PyErr_Clear();
}

void stop() noexcept {
    if (dict_watcher >= 0 && PyDict_ClearWatcher(dict_watcher) < 0) PyErr_Clear();
    if (type_watcher >= 0 && PyType_ClearWatcher(type_watcher) < 0) PyErr_Clear();
    dict_watcher = type_watcher = -1;
    key_records = KeyRecords{};
}

bool watch_dict(PyObject* dict) noexcept {
    if (dict_watcher < 0 || !PyDict_Check(dict)) return false;
    if (PyDict_Watch(dict_watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}

bool exact_keys(PyObject* dict) noexcept {
    for (const KeyRecord& record : key_records)
        if (record.dict == dict) return record.exact;
    if (!watch_dict(dict)) return false;
    return key_records.put(KeyRecord{dict, keys_exactly(dict, &PyUnicode_Type)}).exact;
}

bool watch_type(PyTypeObject* type) noexcept { return watch_class(type_watcher, type); }

}  // namespace quorvantide::vm::watchers
