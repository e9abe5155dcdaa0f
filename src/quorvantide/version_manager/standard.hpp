// Whether the class still stands as set-up built it.
//
// The members' fast paths skip attribute lookups on an instance of
// VersionManager, on the class, and on the properties and the static method
// it holds. They may do so only while those lookups would find what set-up
// put there. This file is the one place that decides it:
//
// - the class is unchanged since it was last checked: a type watcher hears
//   of every change made through the interpreter (setting, deleting or
//   hooking an attribute, new bases), and the class is checked again after;
// - a property still holds the function set-up made for it: read on every
//   call, since re-running property.__init__ changes it without touching the
//   class;
// - the static method still holds what the class's `get_module` gives: read
//   on every call, for the same reason.
//
// Everything is read through the interpreter's own descriptors (the slots'
// and property's member descriptors, staticmethod's __get__), so each read
// is the one that attribute access would make.
#pragma once

#include "function.hpp"

namespace quorvantide::vm::standard {

// Set-up reports each member function as it makes it, before any decorator
// sees it: these very objects are the ones a fast path may run directly.
void made(const FunctionSpec& spec, PyObject* function) noexcept;

// Once the class exists: records what its namespace holds and watches it.
// Never fails; whatever cannot be recorded leaves its fast path off.
void capture(PyObject* cls) noexcept;
void clear() noexcept;

// The type watcher's report that `type` is about to change.
void class_changed(PyTypeObject* type) noexcept;

// The instance slots.
enum class Slot { Module, Versions };

// self._VersionManager__<slot>, read or assigned as attribute access does
// it. Null / false with an exception set on failure.
Ref read_slot(PyObject* self, Slot slot) noexcept;
bool write_slot(PyObject* self, Slot slot, PyObject* value) noexcept;

// The properties whose functions a fast path may run directly.
enum class Property { Module, Versions, Current };

// The getter (or setter) set-up made for `property`, when `self.<name>` (or
// assigning it) would run it; null, with no exception set, otherwise.
FunctionObject* own_getter(PyObject* self, Property property) noexcept;
FunctionObject* own_setter(PyObject* self, Slot slot) noexcept;

// What `cls.get_module` gives, when finding it runs no Python code: 1 with
// a new reference in *out, 0 when the attribute must be looked up, -1 with
// an exception set.
int class_get_module(PyObject* cls, PyObject** out) noexcept;

// The function set-up made for get_module, before staticmethod and the
// logging decorator; null when the fast paths are off.
FunctionObject* original_get_module() noexcept;

}  // namespace quorvantide::vm::standard
