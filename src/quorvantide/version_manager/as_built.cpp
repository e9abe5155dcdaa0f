#include "as_built.hpp"

#include "../../common/lookups.hpp"

#include "members.hpp"
#include "state.hpp"
#include "taken.hpp"
#include "watchers.hpp"

#include <utility>

namespace quorvantide::vm::as_built {

namespace {

// A data descriptor and its __get__ and __set__, called as attribute access
// calls them once it has found the descriptor.
struct Descriptor {
    Ref object;

    bool take(Ref descriptor) noexcept {
        object = std::move(descriptor);
        return object && Py_TYPE(object.get())->tp_descr_get && Py_TYPE(object.get())->tp_descr_set;
    }
    PyObject* get(PyObject* instance, PyObject* owner) const noexcept {
        return Py_TYPE(object.get())->tp_descr_get(object.get(), instance, owner);
    }
    int set(PyObject* instance, PyObject* value) const noexcept {
        return Py_TYPE(object.get())->tp_descr_set(object.get(), instance, value);
    }
};

struct Recorded {
    // The functions set-up made, by property (no setter for a read-only one).
    Ref getter[kPropertyCount], setter[kPropertyCount], get_module;

    // property.fget and property.fset: the type is immutable, so these
    // descriptors hold for the life of the process.
    Descriptor fget, fset;

    // What the class namespace held after set-up.
    Ref cls;
    Ref property[kPropertyCount];
    Ref get_module_member;
    Descriptor slot[kSlotCount];

    // Whether the class was found unchanged when last checked. A change
    // reported by the type watcher clears `checked`.
    bool checked = false;
    bool unchanged = false;
};

constinit Immortal<Recorded> storage;
Recorded& recorded = storage.value;

FunctionObject* as_function(const Ref& function) noexcept { return reinterpret_cast<FunctionObject*>(function.get()); }

PyObject* name_of(int property) noexcept { return (state.names.*kProperties[property].name).get(); }

PyObject* name_of(Slot slot) noexcept { return (state.names.*row_of(slot).mangled).get(); }

int index_of(Slot slot) noexcept { return static_cast<int>(row_of(slot).property); }

// Every name the fast paths skip looking up is still bound to what set-up
// put there, and nothing hooks attribute access on instances.
[[gnu::cold]] void check() noexcept {
    recorded.checked = true;
    recorded.unchanged = false;
    auto* type = reinterpret_cast<PyTypeObject*>(recorded.cls.get());
    // A change is reported only to a class with a version tag; watching
    // gives it one again after each report.
    if (!watchers::watch_type(type)) return;
    if (Py_TYPE(type) != &PyType_Type || type->tp_getattro != PyObject_GenericGetAttr ||
        type->tp_setattro != PyObject_GenericSetAttr)
        return;
    Ref dict = Ref::steal(PyType_GetDict(type));
    if (!dict) {
        PyErr_Clear();
        return;
    }
    for (int i = 0; i < kPropertyCount; ++i)
        if (item(dict.get(), name_of(i)) != recorded.property[i].get()) return;
    for (int i = 0; i < kSlotCount; ++i)
        if (item(dict.get(), name_of(static_cast<Slot>(i))) != recorded.slot[i].object.get()) return;
    if (item(dict.get(), state.names.get_module.get()) != recorded.get_module_member.get()) return;
    recorded.unchanged = recorded.checked;  // false if a change was reported meanwhile
}

// Whether `type` is the class as set-up built it.
inline bool unchanged(PyTypeObject* type) noexcept {
    if (shortcuts_off()) return false;
    if (reinterpret_cast<PyObject*>(type) != recorded.cls.get()) return false;
    if (!recorded.checked) [[unlikely]]
        check();
    return recorded.unchanged;
}

// Whether `property` holds `function` in the field `field` describes.
inline bool holds(const Ref& property, const Descriptor& field, const Ref& function) noexcept {
    PyObject* value = field.get(property.get(), reinterpret_cast<PyObject*>(&PyProperty_Type));
    if (!value) {
        PyErr_Clear();
        return false;
    }
    const bool same = value == function.get();
    Py_DECREF(value);
    return same;
}

}  // namespace

void made(const FunctionSpec& spec, PyObject* function) noexcept {
    for (int i = 0; i < kPropertyCount; ++i) {
        if (&spec == kProperties[i].getter) recorded.getter[i] = Ref::borrow(function);
        if (&spec == kProperties[i].setter) recorded.setter[i] = Ref::borrow(function);
    }
    if (&spec == &get_module_function) recorded.get_module = Ref::borrow(function);
}

void capture(PyObject* cls) noexcept {
    clear();
    if (!PyType_Check(cls)) return;
    auto* property_type = reinterpret_cast<PyObject*>(&PyProperty_Type);
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!recorded.fget.take(Ref::steal(PyObject_GetAttrString(property_type, "fget"))) ||
        !recorded.fset.take(Ref::steal(PyObject_GetAttrString(property_type, "fset"))) || !dict) {
        PyErr_Clear();
        return clear();
    }
    for (int i = 0; i < kPropertyCount; ++i) {
        recorded.property[i] = item(dict.get(), name_of(i));
        if (!recorded.property[i] || !Py_IS_TYPE(recorded.property[i].get(), &PyProperty_Type)) return clear();
    }
    for (int i = 0; i < kSlotCount; ++i)
        if (!recorded.slot[i].take(item(dict.get(), name_of(static_cast<Slot>(i))))) return clear();
    recorded.get_module_member = item(dict.get(), state.names.get_module.get());
    if (!recorded.get_module_member) return clear();
    recorded.cls = Ref::borrow(cls);
}

// What set-up made stays recorded: a failed set-up makes the functions anew.
void clear() noexcept {
    Recorded fresh;
    for (int i = 0; i < kPropertyCount; ++i) {
        fresh.getter[i] = std::move(recorded.getter[i]);
        fresh.setter[i] = std::move(recorded.setter[i]);
    }
    fresh.get_module = std::move(recorded.get_module);
    replace(recorded, std::move(fresh));
}

void class_changed(PyTypeObject* type) noexcept {
    if (reinterpret_cast<PyObject*>(type) == recorded.cls.get()) recorded.checked = false;
}

Ref read_slot(PyObject* self, Slot slot) noexcept {
    if (unchanged(Py_TYPE(self))) {
        took(FastPath::ClassAsBuilt);
        return Ref::steal(recorded.slot[static_cast<int>(slot)].get(self, recorded.cls.get()));
    }
    return Ref::steal(PyObject_GetAttr(self, name_of(slot)));
}

bool write_slot(PyObject* self, Slot slot, PyObject* value) noexcept {
    if (unchanged(Py_TYPE(self))) {
        took(FastPath::ClassAsBuilt);
        return recorded.slot[static_cast<int>(slot)].set(self, value) == 0;
    }
    return PyObject_SetAttr(self, name_of(slot), value) == 0;
}

FunctionObject* own_getter(PyObject* self, Property property) noexcept {
    const int i = static_cast<int>(property);
    if (!unchanged(Py_TYPE(self)) || !holds(recorded.property[i], recorded.fget, recorded.getter[i])) return nullptr;
    took(FastPath::ClassAsBuilt);
    return as_function(recorded.getter[i]);
}

FunctionObject* own_setter(PyObject* self, Slot slot) noexcept {
    const int i = index_of(slot);
    if (!unchanged(Py_TYPE(self)) || !holds(recorded.property[i], recorded.fset, recorded.setter[i])) return nullptr;
    took(FastPath::ClassAsBuilt);
    return as_function(recorded.setter[i]);
}

int class_get_module(PyObject* cls, PyObject** out) noexcept {
    if (shortcuts_off() || !PyType_Check(cls) || !unchanged(reinterpret_cast<PyTypeObject*>(cls))) return 0;
    // As looking the attribute up on the class ends: the static method's
    // __get__ with no instance gives what it holds now.
    PyObject* member = recorded.get_module_member.get();
    if (!Py_IS_TYPE(member, &PyStaticMethod_Type)) return 0;
    took(FastPath::ClassAsBuilt);
    *out = PyStaticMethod_Type.tp_descr_get(member, nullptr, cls);
    return *out ? 1 : -1;
}

FunctionObject* original_get_module() noexcept { return shortcuts_off() ? nullptr : as_function(recorded.get_module); }

}  // namespace quorvantide::vm::as_built
