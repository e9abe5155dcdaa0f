#include "watchers.hpp"

#include "../../common/classes.hpp"
#include "imports.hpp"
#include "standard.hpp"
#include "state.hpp"

namespace quorvantide::vm::watchers {

namespace {

int dict_watcher = -1;
int type_watcher = -1;

int dict_changed(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
    namespace_changed(dict);
    imports::namespace_changed(dict);
    return 0;
}

int type_changed(PyTypeObject* type) noexcept {
    standard::class_changed(type);
    imports::class_changed(type);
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
}

bool watch_dict(PyObject* dict) noexcept {
    if (dict_watcher < 0 || !PyDict_Check(dict)) return false;
    if (PyDict_Watch(dict_watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}

bool watch_type(PyTypeObject* type) noexcept { return watch_class(type_watcher, type); }

}  // namespace quorvantide::vm::watchers
