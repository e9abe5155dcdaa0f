// Every cache of the module, in one object: one clear empties them all, one
// traverse shows the garbage collector what they hold, and each report of
// the dict and type watchers reaches every one of them. A new cache is a
// member of Caches, with its invalidation beside it, or it is neither
// emptied nor told of changes.
//
// Each cache is found in constant time whatever the number of entries, and
// holds nothing alive that the interpreter has let go of: what it keeps
// borrowed is dropped when the dict holding it reports the change.
#pragma once

#include "../../common/hash_table.hpp"
#include "../../common/ref.hpp"
#include "state.hpp"
#include "taken.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvantide::vm {

// The exactness cache (watchers.cpp: exact_keys): per dict, by identity, how
// many of its keys are not exact str. A dict is in it from the first
// question about it until it is freed. Invalidation: keys_changing, on
// every key added or deleted.
struct KeyCount {
    PyObject* dict = nullptr;  // compared only
    Py_ssize_t odd_keys = 0;
    // A key was deleted while some were odd, maybe one of them: the event
    // names the key given to the deletion, which may be an equal key of
    // another type than the one the dict held. Counted again when next
    // asked about.
    bool uncertain = false;
};
using ExactnessCache = HashTable<KeyCount>;

// The globals cache (state.cpp: load_global): what the module's namespace
// binds to each of the names members look up on every call (borrowed: the
// namespace holds each value), cached from a lookup while the namespace's
// keys are all exact str. Invalidation: GlobalsCache::changed drops the
// name whose key changes (all of them when the whole namespace does).
struct GlobalsCache {
    PyObject* globals = nullptr;  // the namespace watched; null while nothing is cached
    PyObject* values[kGlobals] = {};

    void changed(PyObject* dict, PyObject* key) noexcept;
};

// The sys.modules cache (state.cpp: sys_modules): what `modules` in sys's
// namespace refers to (borrowed: the namespace holds it), cached from a
// lookup while the namespace's keys are all exact str. Invalidation:
// SysModulesCache::changed, at the key "modules" alone (reassigning
// sys.stdout drops nothing).
struct SysModulesCache {
    bool watched = false;
    PyObject* modules = nullptr;

    void changed(PyObject* dict, PyObject* key) noexcept;
};

// The import-path cache (imports.cpp: recognised, observed): whether the
// object bound to `import_module` is CPython's own, and the way it takes
// unchanged. Invalidation: ImportPathCache::changed, on any change to the
// namespaces on the way and to ModuleSpec.
struct ImportPathCache {
    static constexpr int kFunctions = 3;  // _gcd_import, _sanity_check, _find_and_load
    // The events a tool can set for all code: every event but C_RETURN and
    // C_RAISE, which come with CALL.
    static constexpr int kGlobalEvents = PY_MONITORING_EVENT_RERAISE + 1;

    // The object last looked at as import_module, its code then, and whether
    // it is CPython's own with the whole way unchanged. This holds until a
    // watcher reports a change to a namespace on the way; codes are compared
    // at every call, since assigning __code__ is reported to no one.
    bool checked = false;
    bool standard = false;
    Ref candidate, candidate_code;
    Ref functions[kFunctions], codes[kFunctions];
    Ref needs_loading;  // the marker _find_and_load uses for "not in sys.modules"
    // importlib._bootstrap and sys, whose attributes the way reads
    // (_bootstrap._gcd_import, sys.modules). Assigning a module's __class__
    // is reported to no one: their classes are compared at every call.
    Ref bootstrap, sys;
    // importlib's namespace, _bootstrap's and the builtins. Compared only;
    // the functions above keep the first two alive, the state the third.
    PyObject* namespaces[3] = {};

    // ModuleSpec, and whether reading `_initializing` from an instance runs
    // no Python code: no attribute hooks, nothing of that name in the class
    // or its bases. This holds until the type watcher reports a change.
    Ref spec_class;
    bool spec_checked = false;
    bool spec_unhooked = false;

    // Whether a sys.monitoring tool (a profiler, a tracer, coverage, a
    // debugger) has any event set for all code: it would see the way run.
    // Recomputed whenever the interpreter's count of changes to the global
    // events moves; the count starts at one the interpreter never gives, so
    // that the first call reads the events.
    std::uint64_t monitoring_version = ~std::uint64_t{0};
    PyMonitoringState global_events[kGlobalEvents]{};
    bool globally_observed = false;

    void changed(PyObject* dict) noexcept;
    void class_changed(PyTypeObject* type) noexcept;
    int traverse(visitproc visit, void* arg) const noexcept;
};

// The module cache (imports.cpp: imported): modules found in sys.modules,
// with their specs, by the text of the name asked for (get_module asks with
// the same name objects again and again, whose hashes are kept in them).
//
// An entry is made only from lookups in sys's namespace, sys.modules and
// the module's namespace while each holds exact str keys alone: a key of a
// str subclass may stop comparing equal unannounced. While an entry holds,
// the module and its spec are held by those dicts, so it keeps both
// borrowed; it holds its name, its key.
//
// Invalidation: ModuleCache::changed drops only what depends on the key
// changing: every entry when sys.modules is rebound, the entry of a name
// added to, replaced in or removed from sys.modules, the entries of a
// module whose __spec__ is rebound (a counter written in a version module's
// namespace drops nothing). A module that leaves sys.modules leaves the
// cache with it.
struct ModuleEntry {
    Ref name;
    PyObject* module = nullptr;
    PyObject* spec = nullptr;
    PyObject* namespace_ = nullptr;  // the module's, where __spec__ was found
};

// Which names' entries came from each module namespace, by its identity.
struct NamespaceEntry {
    PyObject* namespace_ = nullptr;
    PyObject* name = nullptr;  // held by its ModuleEntry
};

struct ModuleCache {
    HashTable<ModuleEntry> entries;
    HashTable<NamespaceEntry> by_namespace;
    // The sys.modules dict the entries were found in.
    PyObject* modules = nullptr;
    // Counts the entries dropped, so that an entry made from lookups during
    // which any was dropped is not made.
    std::uint64_t drops = 0;

    // The entry of the exact str `name`; null if none.
    [[gnu::always_inline]] ModuleEntry* find(PyObject* name) const noexcept {
        return entries.find(text_hash(name),
                            [name](const ModuleEntry& entry) { return same_text(entry.name.get(), name); });
    }
    void add(PyObject* modules_dict, ModuleEntry entry) noexcept;
    void changed(PyObject* dict, PyObject* key) noexcept;
    void drop(PyObject* name) noexcept;
    void drop_module(PyObject* namespace_) noexcept;
    void drop_all() noexcept;
};

// The dotted-name cache (get_module.cpp): module + "." + version, by the
// texts of the two. The same module and version texts come back on every
// access to a manager; handing out the equal name built before spares an
// allocation and, as that name keeps its hash, a hash computation, and the
// module cache finds the name it knows. A name is cached once its import
// has succeeded, so the cache holds one entry per version module imported
// through get_module, however many texts are asked for in vain. Holding
// three str objects, it keeps no module alive, and needs no invalidation:
// str objects do not change.
struct DottedNameEntry {
    Ref module, version, name;
};
struct DottedNameCache {
    HashTable<DottedNameEntry> entries;

    static std::size_t hash(PyObject* module, PyObject* version) noexcept {
        return text_hash(module) * 1000003u ^ text_hash(version);
    }
    // The entry cached for these exact str texts; null if none.
    [[gnu::always_inline]] const DottedNameEntry* find(PyObject* module, PyObject* version) const noexcept {
        return entries.find(hash(module, version), [module, version](const DottedNameEntry& entry) {
            return same_text(entry.module.get(), module) && same_text(entry.version.get(), version);
        });
    }
    // Not cached for want of memory: the name is built again next time.
    void add(PyObject* module, PyObject* version, PyObject* name) noexcept;
};

struct Caches {
    ExactnessCache exactness;
    GlobalsCache globals;
    SysModulesCache sys_modules;
    ImportPathCache import_path;
    ModuleCache modules;
    DottedNameCache dotted_names;

    // Empties every cache; what they held is let go of once all are empty.
    void clear() noexcept;
    int traverse(visitproc visit, void* arg) const noexcept;
    // The watchers' reports, before `dict` changes at `key` (null: the
    // whole dict) or `type` changes.
    void dict_changed(PyObject* dict, PyObject* key) noexcept;
    void class_changed(PyTypeObject* type) noexcept;
};

extern constinit Immortal<Caches> caches_storage;
inline Caches& caches = caches_storage.value;

// load_global for one of the names of the globals cache, from the cache
// when `globals` is the module's own watched namespace.
inline Ref load_global(PyObject* globals, PyObject* builtins, Global name) noexcept {
    if (!shortcuts_off() && globals == caches.globals.globals) [[likely]] {
        if (PyObject* value = caches.globals.values[static_cast<int>(name)]) {
            took(FastPath::GlobalsCache);
            return Ref::borrow(value);
        }
    }
    return load_global(globals, builtins, global_name(name));
}

}  // namespace quorvantide::vm
