// import_module(name=...), as get_module makes it: through whatever the
// module-level name `import_module` is bound to at the moment of the call.
//
// While that is CPython's own importlib.import_module, and nothing it
// reaches on the way to sys.modules has changed, a module that is imported
// and initialised already is taken from sys.modules directly: the standard
// function would return just that object and run nothing else that anyone
// could observe.
#pragma once

#include "function.hpp"

namespace quorvantide::vm::imports {

// What import_module(name=name) returns; null with an exception set.
Ref import(const FunctionObject& function, PyObject* name) noexcept;

// Its caches, the import-path cache and the module cache, are members of
// Caches (caches.hpp).

}  // namespace quorvantide::vm::imports
