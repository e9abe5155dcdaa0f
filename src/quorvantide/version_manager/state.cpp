#include "state.hpp"

#include "watchers.hpp"

#include <initializer_list>

namespace quorvantide::vm {

constinit Immortal<State> state_storage;

namespace {

struct NameText {
    Ref Names::*member;
    const char* text;
};

constexpr NameText kNames[] = {
    {&Names::logging, "logging"},
    {&Names::datetime, "datetime"},
    {&Names::date, "date"},
    {&Names::import_module, "import_module"},
    {&Names::ModuleType, "ModuleType"},
    {&Names::VersionManager, "VersionManager"},
    {&Names::dunder_name, "__name__"},
    {&Names::dunder_file, "__file__"},
    {&Names::dunder_spec, "__spec__"},
    {&Names::modules, "modules"},
    {&Names::prefix, "prefix"},
    {&Names::setter, "setter"},
    {&Names::items, "items"},
    {&Names::add_note, "add_note"},
    {&Names::replace, "replace"},
    {&Names::get_module, "get_module"},
    {&Names::now, "now"},
    {&Names::module, "module"},
    {&Names::version, "version"},
    {&Names::versions, "versions"},
    {&Names::current, "current"},
    {&Names::name, "name"},
    {&Names::slot_module, "_VersionManager__module"},
    {&Names::slot_versions, "_VersionManager__versions"},
    {&Names::marker, "#"},
    {&Names::year, "year"},
    {&Names::month, "month"},
    {&Names::day, "day"},
    {&Names::key, "key"},
    {&Names::reverse, "reverse"},
    {&Names::co_argcount, "co_argcount"},
    {&Names::co_nlocals, "co_nlocals"},
    {&Names::co_varnames, "co_varnames"},
    {&Names::co_qualname, "co_qualname"},
    {&Names::co_flags, "co_flags"},
};

Ref keyword_tuple(std::initializer_list<const Ref*> names) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return {};
    Py_ssize_t index = 0;
    for (const Ref* name : names) PyTuple_SET_ITEM(tuple.get(), index++, Py_NewRef(name->get()));
    return tuple;
}

}  // namespace

bool init_names() noexcept {
    Names& names = state.names;
    for (const NameText& entry : kNames) {
        Ref interned = Ref::steal(PyUnicode_InternFromString(entry.text));
        if (!interned) return false;
        names.*entry.member = std::move(interned);
    }
    state.kw_prefix = keyword_tuple({&names.prefix});
    state.kw_name = keyword_tuple({&names.name});
    state.kw_get_module = keyword_tuple({&names.module, &names.version, &names.current});
    state.kw_sort = keyword_tuple({&names.key, &names.reverse});
    return state.kw_prefix && state.kw_name && state.kw_get_module && state.kw_sort;
}

namespace {

// What the hot paths look up on every call, remembered (borrowed: the
// namespace holds each value) until the dict watcher reports a change to
// the namespace, which it does before the change is made.
struct Remembered {
    static constexpr int kNames = 5;
    bool watching = false;
    PyObject* names[kNames] = {};   // the interned names remembered
    PyObject* values[kNames] = {};  // null: look it up again
    bool sys_watched = false;
    PyObject* sys_modules = nullptr;
};
constinit Remembered remembered;

int remembered_slot(PyObject* name) noexcept {
    for (int i = 0; i < Remembered::kNames; ++i)
        if (remembered.names[i] == name) return i;
    return -1;
}

}  // namespace

void namespace_changed(PyObject* dict) noexcept {
    if (dict == state.globals.get()) {
        for (PyObject*& value : remembered.values) value = nullptr;
    } else if (dict == state.sys_namespace.get()) {
        remembered.sys_modules = nullptr;
    }
}

Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept {
    // Only the namespace of the module as set up is watched; members kept
    // from a failed set-up look their own namespace up every time.
    const int slot = remembered.watching && globals == state.globals.get() ? remembered_slot(name) : -1;
    if (slot >= 0 && remembered.values[slot]) return Ref::borrow(remembered.values[slot]);
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(globals, name, &found) != 0) {
        if (slot >= 0) remembered.values[slot] = found;
        return Ref::steal(found);
    }
    if (PyDict_GetItemRef(builtins, name, &found) != 0) return Ref::steal(found);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

bool sys_modules(PyObject** modules) noexcept {
    if (remembered.sys_modules) {
        *modules = Py_NewRef(remembered.sys_modules);
        return true;
    }
    if (!state.sys_namespace) return false;
    if (PyDict_GetItemRef(state.sys_namespace.get(), state.names.modules.get(), modules) <= 0) {
        PyErr_Clear();
        return false;
    }
    if (remembered.sys_watched) remembered.sys_modules = *modules;
    return true;
}

void remember_namespaces() noexcept {
    forget_namespaces();
    if (!watchers::watch_dict(state.globals.get())) return;
    const Names& names = state.names;
    const Ref* remembered_names[Remembered::kNames] = {&names.datetime, &names.date, &names.import_module,
                                                        &names.ModuleType, &names.VersionManager};
    for (int i = 0; i < Remembered::kNames; ++i) remembered.names[i] = remembered_names[i]->get();
    remembered.watching = true;
    remembered.sys_watched = state.sys_namespace && watchers::watch_dict(state.sys_namespace.get());
}

void forget_namespaces() noexcept { remembered = Remembered{}; }

void State::clear() noexcept {
    forget_namespaces();
    module.reset();
    globals.reset();
    function_type.reset();  // made for that module object, which it refers to
}

int State::traverse(visitproc visit, void* arg) const noexcept {
    for (const Ref* ref : {&globals, &builtins, &sys_namespace, &property, &staticmethod, &sorted, &function_type,
                           &sort_key}) {
        if (int err = ref->visit(visit, arg)) return err;
    }
    return 0;
}

}  // namespace quorvantide::vm
