/*
 * Builds the VersionManager class once at set-up by filling a fresh dict with `__module__`,
 * `__qualname__`, `__slots__` and each entry of kMembers in table order, then calling type() on
 * it. make_member turns each FunctionSpec into the object stored under its name. Methods are
 * wrapped by the logging decorator, static methods by staticmethod and then that decorator, and
 * getters by property. A setter is added through the property already in the namespace, so the
 * table's order matters. Any step that fails returns an empty Ref with the exception left set.
 */
#include "layout.hpp"

#include "as_built.hpp"
#include "function.hpp"
#include "logger_note.hpp"
#include "members.hpp"
#include "state.hpp"

namespace quorvantide::vm {

namespace {

// Chooses how make_member wraps the function built from a member's spec.
enum class Kind {
    Method,        // wrapped by the logging decorator
    StaticMethod,  // staticmethod, then the logging decorator
    Getter,        // a new property
    Setter,        // added to the property already under the name
};

struct Member {
    const FunctionSpec& spec;
    Kind kind;
};

// In namespace order; a setter replaces the getter-only property before it.
const Member kMembers[] = {
    {init_function, Kind::Method},   {module_getter, Kind::Getter},   {module_setter, Kind::Setter},
    {versions_getter, Kind::Getter}, {versions_setter, Kind::Setter}, {get_module_function, Kind::StaticMethod},
    {current_getter, Kind::Getter},  {last_getter, Kind::Getter},     {call_function, Kind::Method},
};

// logging(prefix=__name__), both names read from the module namespace now.
Ref logging_decorator() noexcept {
    // Both names are looked up at each call, so every method gets its own decorator from
    // `logging(prefix=<module __name__>)`; a missing name returns empty with the lookup's error.
    Ref logging = load_global(state.names.logging.get());
    if (!logging) return {};
    Ref module_name = load_global(state.names.dunder_name.get());
    if (!module_name) return {};
    // args[0] is scratch space allowed by PY_VECTORCALL_ARGUMENTS_OFFSET; with zero positional
    // arguments, the single value is passed by the keyword named in kw_prefix.
    PyObject* args[] = {nullptr, module_name.get()};
    return with_logger_note(Ref::steal(
        PyObject_Vectorcall(logging.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.kw_prefix.get())));
}

Ref call_one(PyObject* callable, PyObject* arg) noexcept { return Ref::steal(PyObject_CallOneArg(callable, arg)); }

// The object the class namespace holds under the member's name.
Ref make_member(PyObject* namespace_, PyObject* name, const Member& member) noexcept {
    switch (member.kind) {
        case Kind::Method:
        case Kind::StaticMethod: {
            // The decorator is fetched before the function is made, so a faulty `logger` fails the
            // member before anything else is built.
            Ref decorator = logging_decorator();
            if (!decorator) return {};
            Ref function = make_function(member.spec);
            if (!function) return {};
            as_built::made(member.spec, function.get());
            // The result is decorator(staticmethod(f)), so the decorator receives the staticmethod
            // object, not the plain function.
            if (member.kind == Kind::StaticMethod) {
                function = call_one(state.staticmethod.get(), function.get());
                if (!function) return {};
            }
            return with_logger_note(call_one(decorator.get(), function.get()));
        }
        case Kind::Getter: {
            Ref function = make_function(member.spec);
            if (!function) return {};
            as_built::made(member.spec, function.get());
            return call_one(state.property.get(), function.get());
        }
        case Kind::Setter: {
            PyObject* getter_only = nullptr;
            // A result of 0 means the name is absent, so a KeyError naming it is raised; this
            // happens when the getter does not come earlier in kMembers.
            if (PyDict_GetItemRef(namespace_, name, &getter_only) <= 0) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
                return {};
            }
            Ref property = Ref::steal(getter_only);
            Ref setter = Ref::steal(PyObject_GetAttr(property.get(), state.names.setter.get()));
            if (!setter) return {};
            Ref function = make_function(member.spec);
            if (!function) return {};
            as_built::made(member.spec, function.get());
            // property.setter returns a new property carrying both functions, and build_class
            // stores it over the getter-only one.
            return call_one(setter.get(), function.get());
        }
    }
    return {};
}

bool set_text(PyObject* namespace_, const char* key, const char* text) noexcept {
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value && PyDict_SetItemString(namespace_, key, value.get()) == 0;
}

}  // namespace

Ref build_class() noexcept {
    Ref namespace_ = Ref::steal(PyDict_New());
    if (!namespace_) return {};
    if (!set_text(namespace_.get(), "__module__", "quorvantide.version_manager") ||
        !set_text(namespace_.get(), "__qualname__", "VersionManager"))
        return {};
    // Each slot name is read from as_built's row for that slot index, so the slots follow
    // as_built's numbering from 0 to kSlotCount - 1.
    Ref slots = Ref::steal(PyTuple_New(as_built::kSlotCount));
    if (!slots) return {};
    for (int i = 0; i < as_built::kSlotCount; ++i) {
        PyObject* slot = PyUnicode_FromString(as_built::row_of(static_cast<as_built::Slot>(i)).slot_name);
        if (!slot) return {};
        // The tuple takes over the reference to the new string.
        PyTuple_SET_ITEM(slots.get(), i, slot);
    }
    if (PyDict_SetItemString(namespace_.get(), "__slots__", slots.get()) < 0) return {};

    for (const Member& member : kMembers) {
        // Interned, like attribute names, and also used as the dict key.
        Ref name = Ref::steal(PyUnicode_InternFromString(member.spec.name));
        if (!name) return {};
        Ref value = make_member(namespace_.get(), name.get(), member);
        if (!value || PyDict_SetItem(namespace_.get(), name.get(), value.get()) < 0) return {};
    }

    Ref class_name = Ref::steal(PyUnicode_FromString("VersionManager"));
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!class_name || !bases) return {};
    PyObject* args[] = {class_name.get(), bases.get(), namespace_.get()};
    // Equivalent to type("VersionManager", (), namespace) with no bases given.
    return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
}

}  // namespace quorvantide::vm
