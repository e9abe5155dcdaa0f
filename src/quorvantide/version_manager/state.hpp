// What the module keeps for the life of the process.
//
// The module can live in one interpreter per process and is set up once, so
// its state is process-wide rather than per module object. Set-up fills it;
// a failed set-up lets go of the module object again.
#pragma once

#include "../../common/ref.hpp"
#include "../../common/switches.hpp"
#include "taken.hpp"

#include <cstdint>
#include <iterator>

namespace quorvantide::vm {

// Interned strings: attribute names, keyword names, dict keys and constants.
struct Names {
    Ref logging, datetime, date, import_module, ModuleType, VersionManager;
    Ref dunder_name, dunder_file, dunder_spec, modules;
    Ref prefix, setter, items, add_note, replace;
    Ref get_module, now, module, version, versions, current, name;
    Ref slot_module, slot_versions;  // the instance slots after name mangling
    Ref marker;                      // "#": the current-function name used by current and last
    Ref year, month, day;
    Ref key, reverse;
    Ref co_argcount, co_nlocals, co_varnames, co_qualname, co_flags;
};

struct State {
    std::int64_t interpreter_id = -1;

    Ref module;         // the module object of the process, once set-up has begun
    Ref globals;        // its namespace
    Ref builtins;       // the builtins module's namespace, the fallback of global lookups
    Ref sys_namespace;  // where `sys.modules` is looked up

    // Fetched once from builtins at set-up.
    Ref property, staticmethod, sorted;
    // Whether `sorted` is the built-in function: only then may a table be
    // ordered without calling it (the ordering shortcut).
    bool sorted_builtin = false;

    Ref function_type;  // the type of every member function
    Ref sort_key;       // item -> item[1], for sorting the version table

    // Keyword-name tuples for the calls this module makes.
    Ref kw_prefix;      // logging(prefix=...)
    Ref kw_name;        // import_module(name=...)
    Ref kw_get_module;  // get_module(module=..., version=..., current=...)
    Ref kw_sort;        // sorted(..., key=..., reverse=...)

    Names names;

    // Lets go of the module object after a failed set-up, and of what refers
    // to it. The interpreter's identifier stays (the module still belongs to
    // that interpreter), and so do the names and built-ins, which members
    // made before the failure may still use; the next set-up replaces them.
    void clear() noexcept;
    int traverse(visitproc visit, void* arg) const noexcept;
};

extern constinit Immortal<State> state_storage;
inline State& state = state_storage.value;

// Whether `value` is the built-in function `name` of the builtins module
// whose namespace is `builtins`. Never fails.
bool builtin_function(PyObject* builtins, PyObject* value, const char* name) noexcept;

// Creates the interned names and keyword tuples; false with an exception set.
bool init_names() noexcept;

// Looks `name` up as Python code running in `globals` would: there first,
// then in `builtins`. NameError when it is in neither.
Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept;

// The same, in the namespace of the module being set up.
inline Ref load_global(PyObject* name) noexcept { return load_global(state.globals.get(), state.builtins.get(), name); }

// The module-level names the members look up on every call, and the
// interned name of each, in the order of Global.
enum class Global : int { datetime, date, import_module, ModuleType, VersionManager };

struct GlobalRow {
    Global global;
    Ref Names::* name;
};
inline constexpr GlobalRow kGlobalNames[] = {
    {Global::datetime, &Names::datetime},
    {Global::date, &Names::date},
    {Global::import_module, &Names::import_module},
    {Global::ModuleType, &Names::ModuleType},
    {Global::VersionManager, &Names::VersionManager},
};
inline constexpr int kGlobals = static_cast<int>(std::size(kGlobalNames));

consteval bool globals_in_order() {
    for (int i = 0; i < kGlobals; ++i)
        if (kGlobalNames[i].global != static_cast<Global>(i)) return false;
    return true;
}
static_assert(globals_in_order(), "kGlobalNames: one row per Global, in its order");

PyObject* global_name(Global name) noexcept;

// What `sys.modules` refers to now: true with a new reference in *modules,
// false (no exception set) if it is not bound.
bool sys_modules(PyObject** modules) noexcept;

// Once set-up has succeeded: cache what the module-level names and
// sys.modules refer to (the globals cache and the sys.modules cache,
// caches.hpp). Without a dict watcher nothing is cached and every lookup is
// made.
void start_namespace_caches() noexcept;

}  // namespace quorvantide::vm
