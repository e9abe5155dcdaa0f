/*
 * Lets the version manager's slot reads and writes, property getters and get_module skip attribute
 * lookup on the class set-up built. capture records what that class's namespace held, the offsets
 * of its two slots and of property.fget, property.fset and staticmethod.__func__, and made records
 * each function set-up produced. Every shortcut first asks untouched, which accepts only that
 * exact class, either while its version tag matches the one last checked or after a recheck finds
 * every relied-on name still bound to the captured object. When a shortcut cannot be taken,
 * get_slot and set_slot use the attribute protocol themselves, and the others return null or
 * false.
 */
#include "shortcuts.hpp"

#include "members.hpp"
#include "state.hpp"

#include <initializer_list>
#include <tuple>
#include <utility>

namespace quorvantide::vm::shortcuts {

namespace {

// Everything the shortcuts compare against. cls stays null unless capture passed every check, so
// untouched then refuses every type.
struct Captured {
    Ref cls;
    unsigned int version_tag = 0;  // the class's tag when it was last found untouched

    // What the class namespace held after set-up.
    Ref module_property, versions_property, current_property, get_module_member;
    Ref module_slot, versions_slot;
    // The functions set-up made for the members the shortcuts stand in for.
    Ref module_getter, module_setter, versions_getter, versions_setter, current_getter, get_module;

    // Byte offsets found from member descriptors, -1 until found. Index 0 holds the module slot's
    // offset and index 1 the versions slot's, as capture sets them and held_in indexes them by
    // Slot.
    Py_ssize_t slot_offset[2] = {-1, -1};
    Py_ssize_t fget_offset = -1, fset_offset = -1, staticmethod_function_offset = -1;
};

constinit Immortal<Captured> storage;
Captured& captured = storage.value;

// A reference to the PyObject* field `offset` bytes into `object`, with no check: the offset must
// come from member_offset for a type this object is an instance of.
PyObject*& field_at(PyObject* object, Py_ssize_t offset) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset);
}

// The offset of an object-holding member (a slot, property.fget, ...)
// described by `descriptor`, or -1.
Py_ssize_t member_offset(PyObject* descriptor) noexcept {
    // Only a member descriptor describes a field by offset; a getset descriptor or a missing name
    // gives -1.
    if (!descriptor || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) return -1;
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
    // _Py_T_OBJECT: how property and staticmethod declare their fields.
    if (member->type != Py_T_OBJECT_EX && member->type != _Py_T_OBJECT) return -1;
    return member->offset;
}

// Looks only in the type's own dict; PyType_GetDict gives a new reference, released when `dict`
// goes.
Py_ssize_t member_offset(PyTypeObject* type, const char* name) noexcept {
    Ref dict = Ref::steal(PyType_GetDict(type));
    return dict ? member_offset(PyDict_GetItemString(dict.get(), name)) : -1;
}

Ref item(PyObject* dict, const char* key) noexcept { return Ref::borrow(PyDict_GetItemString(dict, key)); }

// Runs when the tag is zero or differs. It refuses a metaclass or a custom getattr or setattr,
// then requires each of the six names in tp_dict to be the identical captured object; a lookup
// error is cleared and counts as a change.
[[gnu::cold]] bool recheck(PyTypeObject* type) noexcept {
    if (Py_TYPE(type) != &PyType_Type || type->tp_getattro != PyObject_GenericGetAttr ||
        type->tp_setattro != PyObject_GenericSetAttr)
        return false;
    const Names& names = state.names;
    const std::initializer_list<std::pair<const Ref*, const Ref*>> expected = {
        {&names.module, &captured.module_property},     {&names.versions, &captured.versions_property},
        {&names.current, &captured.current_property},   {&names.get_module, &captured.get_module_member},
        {&names.slot_module, &captured.module_slot},    {&names.slot_versions, &captured.versions_slot},
    };
    for (const auto& [name, original] : expected) {
        PyObject* found = PyDict_GetItemWithError(type->tp_dict, name->get());
        if (found != original->get()) {
            PyErr_Clear();
            return false;
        }
    }
    // Stores the tag the check passed under, so later calls take the fast test. If no tag can be
    // assigned, 0 keeps every later call rechecking.
    captured.version_tag = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
    return true;
}

// The class of `self` is the one set-up built, with every name these
// shortcuts rely on still bound to what set-up put there.
inline bool untouched(PyTypeObject* type) noexcept {
    if (type != reinterpret_cast<PyTypeObject*>(captured.cls.get())) return false;
    // CPython drops a class's tag when its namespace changes, so a matching nonzero tag means
    // nothing was rebound since the last recheck.
    if (type->tp_version_tag != 0 && type->tp_version_tag == captured.version_tag) [[likely]]
        return true;
    return recheck(type);
}

// What the slot of an instance of the untouched class holds, borrowed; null
// when it is empty (reading it as an attribute then raises AttributeError).
inline PyObject* held_in(PyObject* self, Slot slot) noexcept {
    // Valid only after untouched has passed: the offset is then that of the captured class's slot.
    return field_at(self, captured.slot_offset[static_cast<int>(slot)]);
}

inline PyObject* slot_name(Slot slot) noexcept {
    return (slot == Slot::Module ? state.names.slot_module : state.names.slot_versions).get();
}

inline PyObject* property_of(Slot slot) noexcept {
    return (slot == Slot::Module ? captured.module_property : captured.versions_property).get();
}

}  // namespace

void capture(PyObject* cls) noexcept {
    // Starts from a cleared capture, so any early return leaves cls null.
    clear();
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!dict) {
        PyErr_Clear();
        return;
    }
    captured.module_property = item(dict.get(), "module");
    captured.versions_property = item(dict.get(), "versions");
    captured.current_property = item(dict.get(), "current");
    captured.get_module_member = item(dict.get(), "get_module");
    captured.module_slot = item(dict.get(), "_VersionManager__module");
    captured.versions_slot = item(dict.get(), "_VersionManager__versions");
    captured.slot_offset[0] = member_offset(captured.module_slot.get());
    captured.slot_offset[1] = member_offset(captured.versions_slot.get());
    captured.fget_offset = member_offset(&PyProperty_Type, "fget");
    captured.fset_offset = member_offset(&PyProperty_Type, "fset");
    captured.staticmethod_function_offset = member_offset(&PyStaticMethod_Type, "__func__");
    // A field not found as an object member would make the direct reads impossible, so the capture
    // is dropped.
    for (Py_ssize_t offset : {captured.slot_offset[0], captured.slot_offset[1], captured.fget_offset,
                              captured.fset_offset, captured.staticmethod_function_offset}) {
        if (offset < 0) return clear();
    }
    for (const Ref* property : {&captured.module_property, &captured.versions_property, &captured.current_property})
        if (!*property || !Py_IS_TYPE(property->get(), &PyProperty_Type)) return clear();

    // Each property must hold the function set-up made for it.
    const std::initializer_list<std::tuple<const Ref*, Py_ssize_t, const Ref*>> held = {
        {&captured.module_property, captured.fget_offset, &captured.module_getter},
        {&captured.module_property, captured.fset_offset, &captured.module_setter},
        {&captured.versions_property, captured.fget_offset, &captured.versions_getter},
        {&captured.versions_property, captured.fset_offset, &captured.versions_setter},
        {&captured.current_property, captured.fget_offset, &captured.current_getter},
    };
    // A property edited after set-up, or a function not yet made, drops the capture.
    for (const auto& [property, offset, function] : held)
        if (!*function || field_at(property->get(), offset) != function->get()) return clear();

    // Set last because cls is what untouched tests: the shortcuts come on only once every check
    // above has passed.
    captured.cls = Ref::borrow(cls);
}

// What set-up made stays recorded: a failed set-up makes the functions anew.
void clear() noexcept {
    // A new Captured starts with -1 offsets, a zero tag and null refs. Only the six made functions
    // carry over, because made records them just once.
    Captured fresh;
    for (Ref Captured::*function : {&Captured::module_getter, &Captured::module_setter, &Captured::versions_getter,
                                    &Captured::versions_setter, &Captured::current_getter, &Captured::get_module})
        fresh.*function = std::move(captured.*function);
    captured = std::move(fresh);
}

// Matches `spec` by address; a spec not in the list records nothing.
void made(const FunctionSpec& spec, PyObject* function) noexcept {
    const std::initializer_list<std::pair<const FunctionSpec*, Ref Captured::*>> kinds = {
        {&module_getter, &Captured::module_getter},     {&module_setter, &Captured::module_setter},
        {&versions_getter, &Captured::versions_getter}, {&versions_setter, &Captured::versions_setter},
        {&current_getter, &Captured::current_getter},   {&get_module_function, &Captured::get_module},
    };
    for (const auto& [kind, member] : kinds)
        if (kind == &spec) captured.*member = Ref::borrow(function);
}

Ref get_slot(PyObject* self, Slot slot) noexcept {
    // An empty slot falls through to GetAttr, so the AttributeError comes from the interpreter.
    PyObject* held = untouched(Py_TYPE(self)) ? held_in(self, slot) : nullptr;
    if (held) return Ref::borrow(held);
    return Ref::steal(PyObject_GetAttr(self, slot_name(slot)));
}

bool set_slot(PyObject* self, Slot slot, PyObject* value) noexcept {
    if (untouched(Py_TYPE(self))) {
        // Takes a new reference to value and releases the old one, which may run code; nothing is
        // read after it.
        Py_XSETREF(field_at(self, captured.slot_offset[static_cast<int>(slot)]), Py_NewRef(value));
        return true;
    }
    return PyObject_SetAttr(self, slot_name(slot), value) == 0;
}

bool read_property(PyObject* self, Slot slot, PyObject*& value) noexcept {
    if (!untouched(Py_TYPE(self))) return false;
    const Ref& getter = slot == Slot::Module ? captured.module_getter : captured.versions_getter;
    // On an untouched class the property's fget can still be replaced without rebinding the name,
    // so it is checked on every read.
    if (field_at(property_of(slot), captured.fget_offset) != getter.get()) return false;
    PyObject* held = held_in(self, slot);
    if (!held) return false;
    // For example, a module slot holding an int fails this test, and the caller then runs the
    // getter, whose own check raises.
    PyTypeObject* expected = slot == Slot::Module ? &PyUnicode_Type : &PyList_Type;
    if (held != Py_None && !Py_IS_TYPE(held, expected)) return false;  // the getter's result test raises
    value = Py_NewRef(held);
    return true;
}

FunctionObject* own_setter(PyObject* self, Slot slot) noexcept {
    const Ref& setter = slot == Slot::Module ? captured.module_setter : captured.versions_setter;
    // As in read_property, the fset field is checked on each call because editing the property
    // leaves the class's tag unchanged.
    if (!untouched(Py_TYPE(self)) || field_at(property_of(slot), captured.fset_offset) != setter.get()) return nullptr;
    return reinterpret_cast<FunctionObject*>(setter.get());
}

FunctionObject* own_current(PyObject* self) noexcept {
    if (!untouched(Py_TYPE(self)) ||
        field_at(captured.current_property.get(), captured.fget_offset) != captured.current_getter.get())
        return nullptr;
    return reinterpret_cast<FunctionObject*>(captured.current_getter.get());
}

PyObject* get_module_of(PyObject* cls) noexcept {
    // Gives the staticmethod's function, borrowed. A non-class, another class, or a member that is
    // no longer a staticmethod gives null.
    if (!PyType_Check(cls) || !untouched(reinterpret_cast<PyTypeObject*>(cls))) return nullptr;
    PyObject* member = captured.get_module_member.get();
    if (!Py_IS_TYPE(member, &PyStaticMethod_Type)) return nullptr;
    return field_at(member, captured.staticmethod_function_offset);
}

FunctionObject* original_get_module() noexcept {
    // Null while state.shortcuts is off, so resolve then always calls get_module through the
    // class.
    return state.shortcuts ? reinterpret_cast<FunctionObject*>(captured.get_module.get()) : nullptr;
}

}  // namespace quorvantide::vm::shortcuts
