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
#include "members.hpp"

#include <iterator>

namespace quorvantide::vm::as_built {

// Set-up reports each member function as it makes it, before any decorator
// sees it: these very objects are the ones a fast path may run directly.
void made(const FunctionSpec& spec, PyObject* function) noexcept;

// Once the class exists: records what its namespace holds and watches it.
// Never fails; whatever cannot be recorded leaves its fast path off.
void capture(PyObject* cls) noexcept;
void clear() noexcept;

// The type watcher's report that `type` is about to change.
void class_changed(PyTypeObject* type) noexcept;

// The properties whose functions a fast path may run directly, and the
// instance slots the settable ones read and write.
enum class Property { Module, Versions, Current };
enum class Slot { Module, Versions };

// One row per property, in the order of Property. Everything indexed by a
// property or a slot is sized and filled from this table.
struct PropertyRow {
    Property property;
    Ref Names::* name;  // the property's name in the class namespace
    const FunctionSpec* getter;
    // A settable property: its setter, and the slot behind it as __slots__
    // declares it and after name mangling. Read-only: none of these.
    bool settable;
    const FunctionSpec* setter;
    Slot slot;
    const char* slot_name;
    Ref Names::* mangled;
};

inline constexpr PropertyRow kProperties[] = {
    {Property::Module, &Names::module, &module_getter, true, &module_setter, Slot::Module, "__module",
     &Names::slot_module},
    {Property::Versions, &Names::versions, &versions_getter, true, &versions_setter, Slot::Versions, "__versions",
     &Names::slot_versions},
    {Property::Current, &Names::current, &current_getter, false, nullptr, {}, nullptr, nullptr},
};
inline constexpr int kPropertyCount = static_cast<int>(std::size(kProperties));

consteval int count_slots() {
    int count = 0;
    for (const PropertyRow& row : kProperties) count += row.settable;
    return count;
}
inline constexpr int kSlotCount = count_slots();

// The row of the property whose slot is `slot`.
constexpr const PropertyRow& row_of(Slot slot) noexcept {
    for (const PropertyRow& row : kProperties)
        if (row.settable && row.slot == slot) return row;
    return kProperties[0];  // unreachable: every slot has its row (checked below)
}

consteval bool rows_in_order() {
    for (int i = 0; i < kPropertyCount; ++i)
        if (kProperties[i].property != static_cast<Property>(i)) return false;
    return true;
}
consteval bool one_row_per_slot() {
    for (int i = 0; i < kSlotCount; ++i) {
        int rows = 0;
        for (const PropertyRow& row : kProperties) rows += row.settable && row.slot == static_cast<Slot>(i);
        if (rows != 1) return false;
    }
    return true;
}
static_assert(rows_in_order(), "kProperties: one row per Property, in its order");
static_assert(one_row_per_slot(), "kProperties: each Slot belongs to exactly one settable property");

// self._VersionManager__<slot>, read or assigned as attribute access does
// it. Null / false with an exception set on failure.
Ref read_slot(PyObject* self, Slot slot) noexcept;
bool write_slot(PyObject* self, Slot slot, PyObject* value) noexcept;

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

}  // namespace quorvantide::vm::as_built
