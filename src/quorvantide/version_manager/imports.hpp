// import_module(name=...), as get_module makes it: through whatever the
// module-level name `import_module` is bound to at the moment of the call.
//
// While that is CPython's own importlib.import_module, and nothing it
// reaches on the way to sys.modules has changed, a module that is imported
// and initialised already is taken from sys.modules directly: the standard
// function would return just that object and run nothing else that anyone
// could observe.
#pragma once

#include "calls.hpp"
#include "function.hpp"
#include "state.hpp"

namespace quorvantide::vm::imports {

// The module import_module(name=name) would return at once, straight from
// sys.modules: 1 with a new reference in *module, 0 when the import must be
// made, -1 with an exception set (reading sys.modules failed, as it would
// have failed inside the import).
int imported(PyObject* import_module, PyObject* name, PyObject** module) noexcept;

// What import_module(name=name) returns; null with an exception set. Inline
// where get_module calls it.
inline Ref import(const FunctionObject& function, PyObject* name) noexcept {
    Ref import_module = load_global(function, Global::import_module);
    if (!import_module) return {};
    PyObject* module = nullptr;
    if (const int found = imported(import_module.get(), name, &module); found != 0) return Ref::steal(module);
    PyObject* args[] = {nullptr, name};
    return call_out(import_module.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.kw_name.get());
}

// Its caches, the import-path cache and the module cache, are members of
// Caches (caches.hpp).

}  // namespace quorvantide::vm::imports
