// Shortcuts past the interpreter's generic machinery on the hot paths.
//
// Each applies only while its outcome cannot differ from the generic path:
// the instance's class is still exactly as set-up built it (checked through
// the class's version tag, which the interpreter resets on any change to the
// class), and its properties still hold the original functions. Otherwise
// the caller takes the generic path, and every observable step happens as
// usual.
#pragma once

#include "../../common/ref.hpp"
#include "function.hpp"

namespace quorvantide::vm::shortcuts {

// Set-up reports each member function as it makes it, before any decorator
// sees it: these very objects are the ones the shortcuts may run directly.
void made(const FunctionSpec& spec, PyObject* function) noexcept;

// Records what set-up built, once the class exists. Never fails:
// whatever cannot be recorded simply leaves its shortcut off.
void capture(PyObject* cls) noexcept;
void clear() noexcept;

enum class Slot { Module, Versions };

// self.module / self.versions through the original getter, when that runs
// no Python code and succeeds (the result test included).
bool read_property(PyObject* self, Slot slot, PyObject*& value) noexcept;

// self._VersionManager__<slot>, read or assigned as Python code does it:
// straight through the slot when that runs no Python code, as an ordinary
// attribute otherwise. Null / false with an exception set on failure.
Ref get_slot(PyObject* self, Slot slot) noexcept;
bool set_slot(PyObject* self, Slot slot, PyObject* value) noexcept;

// The setter set-up made, when `self.module = value` (or versions) would
// run it; null otherwise.
FunctionObject* own_setter(PyObject* self, Slot slot) noexcept;
// The getter set-up made, when `self.current` would run it; null otherwise.
FunctionObject* own_current(PyObject* self) noexcept;

// What `cls.get_module` evaluates to, borrowed, when finding it runs no
// Python code; null otherwise.
PyObject* get_module_of(PyObject* cls) noexcept;
// The function set-up made for get_module, before staticmethod and the
// logging decorator; null if set-up has not made it.
FunctionObject* original_get_module() noexcept;

}  // namespace quorvantide::vm::shortcuts
