// What the module keeps for the life of the process.
//
// The module can live in one interpreter per process and is set up once, so
// its state is process-wide rather than per module object. Set-up fills it;
// a failed set-up empties it again (all but the interpreter's identifier).
#pragma once

#include "../../common/ref.hpp"

#include <cstdint>

namespace quorvantide::vm {

// Interned strings: attribute names, keyword names, dict keys and constants.
struct Names {
    Ref logging, datetime, date, import_module, ModuleType, VersionManager;
    Ref dunder_name, dunder_file, dunder_spec, initializing, modules, frozen_importlib;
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

    Ref function_type;  // the type of every member function
    Ref sort_key;       // item -> item[1], for sorting the version table

    // Keyword-name tuples for the calls this module makes.
    Ref kw_prefix;      // logging(prefix=...)
    Ref kw_name;        // import_module(name=...)
    Ref kw_get_module;  // get_module(module=..., version=..., current=...)
    Ref kw_sort;        // sorted(..., key=..., reverse=...)

    Names names;

    // Drops everything a failed set-up may have built. The interpreter's
    // identifier stays: the module still belongs to that interpreter.
    void clear() noexcept;
    int traverse(visitproc visit, void* arg) const noexcept;
};

extern constinit Immortal<State> state_storage;
inline State& state = state_storage.value;

// Creates the interned names and keyword tuples; false with an exception set.
bool init_names() noexcept;

// Looks a module-level name up as Python code of this module would: the
// module namespace first, then builtins. NameError when it is in neither.
Ref load_global(PyObject* name) noexcept;

// The object `sys.modules` refers to now (borrowed), or null with no
// exception set if there is none.
PyObject* sys_modules() noexcept;

// Once set-up has succeeded: remember what the module-level names and
// sys.modules refer to, and forget it whenever either namespace changes.
// Without a free dict watcher nothing is remembered and every lookup is made.
void watch_namespaces() noexcept;
void unwatch_namespaces() noexcept;

}  // namespace quorvantide::vm
