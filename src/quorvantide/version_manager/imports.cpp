#include "imports.hpp"

#include "../../common/classes.hpp"
#include "../../common/hash_table.hpp"
#include "../../common/internals.hpp"
#include "../../common/lookups.hpp"
#include "caches.hpp"
#include "calls.hpp"
#include "state.hpp"
#include "text.hpp"
#include "watchers.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace quorvantide::vm::imports {

namespace {

// For a module that is imported already, CPython's own import_module goes
// this way, and nowhere else:
//
//   import_module(name)                           importlib
//     _bootstrap._gcd_import(name, None, 0)       importlib._bootstrap
//       _sanity_check(name, None, 0)              isinstance(name, str), ...
//       _find_and_load(name, _gcd_import)
//         module = sys.modules.get(name, _NEEDS_LOADING)
//         getattr(getattr(module, "__spec__", None), "_initializing", False)
//         return module
//
// Each function on it is recognised by what it is, whatever happened to be
// bound when the module was set up: an ordinary Python function running in the
// namespace of the module that defines it, whose code has the function's
// name and comes from that module's file.
constexpr const char* kBootstrapFunctions[] = {"_gcd_import", "_sanity_check", "_find_and_load"};
constexpr int kFunctions = ImportPathCache::kFunctions;
constexpr int kGlobalEvents = ImportPathCache::kGlobalEvents;

ImportPathCache& path = caches.import_path;

Ref attribute(PyObject* object, const char* name) noexcept {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(object, name, &found) < 0) PyErr_Clear();
    return Ref::steal(found);
}

bool text_is(const Ref& value, const char* text) noexcept {
    return value && PyUnicode_Check(value.get()) && PyUnicode_EqualToUTF8(value.get(), text);
}

// Whether `function` is the function `name` that the module with namespace
// `globals` defines, compiled from `filename`.
bool defined_in(PyObject* function, PyObject* globals, const char* name, const char* filename) noexcept {
    if (!function || !PyFunction_Check(function) || PyFunction_GET_GLOBALS(function) != globals) return false;
    PyObject* code = PyFunction_GET_CODE(function);
    return text_is(attribute(code, "co_name"), name) && text_is(attribute(code, "co_filename"), filename);
}

// Whether builtins[name] is the built-in function of that name.
bool builtin_function(PyObject* builtins, const char* name) noexcept {
    Ref value = item(builtins, name);
    return value && vm::builtin_function(builtins, value.get(), name);
}

// Whether `import_module` is CPython's own and the way it takes is as above.
// Records the bootstrap functions it finds, even when the answer is no: a
// change to their code is a reason to look again.
bool recognise(PyObject* import_module) noexcept {
    if (!PyFunction_Check(import_module)) return false;
    PyObject* importlib = PyFunction_GET_GLOBALS(import_module);
    PyObject* builtins = state.builtins.get();
    if (!watchers::watch_dict(importlib) || !watchers::watch_dict(builtins)) return false;
    path.namespaces[0] = importlib;
    path.namespaces[2] = builtins;
    Ref file = item(importlib, "__file__");
    if (!text_is(item(importlib, "__name__"), "importlib") || !file || !PyUnicode_Check(file.get())) return false;
    const char* filename = PyUnicode_AsUTF8(file.get());
    if (!filename) {
        PyErr_Clear();
        return false;
    }
    if (!defined_in(import_module, importlib, "import_module", filename)) return false;

    Ref bootstrap = item(importlib, "_bootstrap");
    if (!bootstrap || !PyModule_CheckExact(bootstrap.get())) return false;
    path.bootstrap = bootstrap;
    PyObject* bootstrap_namespace = PyModule_GetDict(bootstrap.get());
    if (!watchers::watch_dict(bootstrap_namespace)) return false;
    path.namespaces[1] = bootstrap_namespace;
    if (!text_is(item(bootstrap_namespace, "__name__"), "importlib._bootstrap")) return false;
    bool all_found = true;
    for (int i = 0; i < kFunctions; ++i) {
        Ref function = item(bootstrap_namespace, kBootstrapFunctions[i]);
        if (!function || !PyFunction_Check(function.get())) return false;
        path.codes[i] = Ref::borrow(PyFunction_GET_CODE(function.get()));
        all_found =
            all_found &&
            defined_in(function.get(), bootstrap_namespace, kBootstrapFunctions[i], "<frozen importlib._bootstrap>") &&
            attribute(function.get(), "__builtins__") == builtins;
        path.functions[i] = std::move(function);
    }
    if (!all_found) return false;

    Ref sys = item(bootstrap_namespace, "sys");
    if (!sys || !PyModule_Check(sys.get()) || PyModule_GetDict(sys.get()) != state.sys_namespace.get()) return false;
    path.sys = sys;
    path.needs_loading = item(bootstrap_namespace, "_NEEDS_LOADING");
    path.spec_class = item(bootstrap_namespace, "ModuleSpec");
    if (!path.needs_loading || !path.spec_class || !PyType_Check(path.spec_class.get())) return false;
    // What _sanity_check and _find_and_load look up in the builtins.
    Ref str = item(builtins, "str");
    if (str != reinterpret_cast<PyObject*>(&PyUnicode_Type) || !builtin_function(builtins, "isinstance") ||
        !builtin_function(builtins, "getattr"))
        return false;
    return true;
}

// Starts afresh (a finalizer run by letting go may import).
void reset() noexcept { replace(path, ImportPathCache{}); }

[[gnu::cold]] void check(PyObject* import_module) noexcept {
    reset();
    path.candidate = Ref::borrow(import_module);
    if (PyFunction_Check(import_module)) path.candidate_code = Ref::borrow(PyFunction_GET_CODE(import_module));
    path.checked = true;  // a change reported while looking clears it again
    const bool standard = recognise(import_module);
    path.standard = standard && path.checked;
}

inline bool codes_unchanged() noexcept {
    for (int i = 0; i < kFunctions; ++i) {
        if (path.functions[i] && PyFunction_GET_CODE(path.functions[i].get()) != path.codes[i].get()) return false;
    }
    return true;
}

// Whether calling `import_module` is calling CPython's own, unchanged.
inline bool recognised(PyObject* import_module) noexcept {
    const bool same =
        path.checked && import_module == path.candidate.get() &&
        (!PyFunction_Check(import_module) || PyFunction_GET_CODE(import_module) == path.candidate_code.get()) &&
        codes_unchanged();
    if (!same) check(import_module);
    // A subclass of ModuleType may hook the attribute lookups on the way.
    return path.standard && Py_IS_TYPE(path.bootstrap.get(), &PyModule_Type) &&
           Py_IS_TYPE(path.sys.get(), &PyModule_Type);
}

[[gnu::cold]] void check_spec_class() noexcept {
    path.spec_checked = true;
    path.spec_unhooked = false;
    auto* type = reinterpret_cast<PyTypeObject*>(path.spec_class.get());
    if (!watchers::watch_type(type)) return;
    if (type->tp_getattro != PyObject_GenericGetAttr || bound_in_class(type, internals::kSpecInitializing)) return;
    path.spec_unhooked = path.spec_checked;
}

inline bool unhooked_spec(PyObject* spec) noexcept {
    if (reinterpret_cast<PyObject*>(Py_TYPE(spec)) != path.spec_class.get()) return false;
    if (!path.spec_checked) check_spec_class();
    return path.spec_unhooked;
}

[[gnu::cold]] bool any_global_event() noexcept {
    for (const PyMonitoringState& event : path.global_events)
        if (event.active) return true;
    return false;
}

// Whether a tool would see the way run: any event set for all code, or any
// local event on the code of a function on it (sys.monitoring's
// set_local_events, which is how debuggers place breakpoints).
inline bool observed() noexcept {
    static constexpr auto kEvents = [] {
        std::array<std::uint8_t, kGlobalEvents> events{};
        for (int i = 0; i < kGlobalEvents; ++i) events[i] = static_cast<std::uint8_t>(i);
        return events;
    }();
    const std::uint64_t seen = path.monitoring_version;
    if (PyMonitoring_EnterScope(path.global_events, &path.monitoring_version, kEvents.data(), kGlobalEvents) < 0) {
        PyErr_Clear();
        return true;
    }
    PyMonitoring_ExitScope();
    if (path.monitoring_version != seen) [[unlikely]]
        path.globally_observed = any_global_event();
    if (path.globally_observed || internals::local_events(path.candidate_code.get())) return true;
    for (const Ref& code : path.codes)
        if (internals::local_events(code.get())) return true;
    return false;
}

ModuleCache& module_cache = caches.modules;

// Looks `name` up in sys.modules, and the module's __spec__, as
// _find_and_load would before asking whether the module is being
// initialised: 1 with both in `module` and `spec`, 0 when the import must be
// made, -1 with an exception set. Only in dicts whose keys are all exact
// str, where a lookup runs no code and nobody can tell it was made: the
// import made after a 0 makes the same lookups again. Then the result may
// be cached: `modules` receives sys.modules, `namespace_` the module's.
int look_up(PyObject* name, Ref& module, Ref& spec, Ref& modules, PyObject*& namespace_) noexcept {
    // Rebinding sys.modules, changing it and changing the module's
    // namespace must all be reported for an entry to hold.
    if (!state.sys_namespace || !watchers::exact_keys(state.sys_namespace.get())) return 0;
    PyObject* found_modules = nullptr;
    if (!sys_modules(&found_modules)) return 0;
    modules = Ref::steal(found_modules);
    if (!PyDict_CheckExact(found_modules) || !watchers::exact_keys(found_modules)) return 0;
    PyObject* found = nullptr;
    if (const int present = PyDict_GetItemRef(found_modules, name, &found); present <= 0) return present;
    module = Ref::steal(found);
    // An exact module whose __spec__ sits in its namespace: finding it then
    // runs no Python code, as no module __getattr__ is consulted.
    if (module == path.needs_loading.get() || !PyModule_CheckExact(found)) return 0;
    namespace_ = PyModule_GetDict(found);
    if (!watchers::exact_keys(namespace_)) return 0;
    PyObject* found_spec = nullptr;
    if (const int present = PyDict_GetItemRef(namespace_, state.names.dunder_spec.get(), &found_spec); present <= 0)
        return present;
    spec = Ref::steal(found_spec);
    return 1;
}

}  // namespace

int imported(PyObject* import_module, PyObject* name, PyObject** module) noexcept {
    if (shortcuts_off() || !recognised(import_module) || observed()) return 0;
    // import_module resolves a leading dot against a package, and
    // _sanity_check refuses an empty name: neither is an ordinary lookup.
    if (PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_READ_CHAR(name, 0) == '.') return 0;
    // On a miss, the module and its spec are held for this call: whatever
    // ran during the lookups may have dropped every other reference.
    Ref held_module, held_spec;
    // The module cache: part of this shortcut, behind its gate above.
    if (const ModuleEntry* entry = module_cache.find(name)) [[likely]] {
        took(FastPath::ModuleCache);
        // Held from here on: the checks below may run code that lets go of
        // the dicts' references.
        held_module = Ref::borrow(entry->module);
        held_spec = Ref::borrow(entry->spec);
    } else {
        const std::uint64_t drops = module_cache.drops;
        Ref modules;
        PyObject* namespace_ = nullptr;
        if (const int present = look_up(name, held_module, held_spec, modules, namespace_); present <= 0)
            return present;
        if (drops == module_cache.drops)
            module_cache.add(modules.get(),
                             ModuleEntry{Ref::borrow(name), held_module.get(), held_spec.get(), namespace_});
    }
    // A module's class can be assigned without touching any dict.
    if (!PyModule_CheckExact(held_module.get())) return 0;
    if (PyObject* spec = held_spec.get(); spec != Py_None) {
        if (!unhooked_spec(spec)) return 0;
        // Still being imported, or undecided: the import waits for the
        // module, or decides.
        if (const int initializing = internals::spec_initializing(spec); initializing != 0)
            return initializing > 0 ? 0 : -1;
    }
    took(FastPath::ImportShortcut);
    *module = held_module.release();
    return 1;
}

}  // namespace quorvantide::vm::imports

namespace quorvantide::vm {

// The import-path cache's invalidation: any change to a namespace on the
// way, and to ModuleSpec.
void ImportPathCache::changed(PyObject* dict) noexcept {
    for (PyObject* watched : namespaces)
        if (dict == watched) checked = false;
}

void ImportPathCache::class_changed(PyTypeObject* type) noexcept {
    if (reinterpret_cast<PyObject*>(type) == spec_class.get()) spec_checked = false;
}

int ImportPathCache::traverse(visitproc visit, void* arg) const noexcept {
    for (const Ref* ref : {&candidate, &candidate_code, &needs_loading, &bootstrap, &sys, &spec_class})
        if (int err = ref->visit(visit, arg)) return err;
    for (int i = 0; i < kFunctions; ++i) {
        if (int err = functions[i].visit(visit, arg)) return err;
        if (int err = codes[i].visit(visit, arg)) return err;
    }
    return 0;
}

void ModuleCache::add(PyObject* modules_dict, ModuleEntry entry) noexcept {
    if (modules != modules_dict) drop_all();
    PyObject* name = entry.name.get();
    PyObject* namespace_ = entry.namespace_;
    if (!entries.add(text_hash(name), std::move(entry))) return;
    if (!by_namespace.add(identity_hash(namespace_), NamespaceEntry{namespace_, name})) {
        drop(name);
        return;
    }
    modules = modules_dict;
}

void ModuleCache::drop(PyObject* name) noexcept {
    ModuleEntry* found = find(name);
    if (!found) return;
    ++drops;
    PyObject* namespace_ = found->namespace_;
    PyObject* entry_name = found->name.get();
    if (NamespaceEntry* index = by_namespace.find(identity_hash(namespace_), [&](const NamespaceEntry& each) {
            return each.namespace_ == namespace_ && each.name == entry_name;
        }))
        by_namespace.remove(index);
    entries.remove(found);
}

void ModuleCache::drop_module(PyObject* namespace_) noexcept {
    const std::size_t hash = identity_hash(namespace_);
    const auto of_module = [namespace_](const NamespaceEntry& each) { return each.namespace_ == namespace_; };
    while (NamespaceEntry* index = by_namespace.find(hash, of_module)) {
        PyObject* name = index->name;
        by_namespace.remove(index);
        if (ModuleEntry* found = find(name)) {
            ++drops;
            entries.remove(found);
        }
    }
}

void ModuleCache::drop_all() noexcept {
    ++drops;
    modules = nullptr;
    replace(by_namespace, HashTable<NamespaceEntry>{});
    replace(entries, HashTable<ModuleEntry>{});
}

// The module cache's invalidation (caches.hpp).
void ModuleCache::changed(PyObject* dict, PyObject* key) noexcept {
    if (dict == state.sys_namespace.get() && watchers::may_concern(key, state.names.modules.get())) {
        drop_all();
        return;
    }
    if (dict == modules) {
        if (key && PyUnicode_CheckExact(key))
            drop(key);
        else
            drop_all();
    }
    if (watchers::may_concern(key, state.names.dunder_spec.get())) drop_module(dict);
}

}  // namespace quorvantide::vm
