#include "state.hpp"

#include <initializer_list>

namespace quorvantide::vm {

constinit StateStorage state_storage;

namespace {

struct NameText {
    Ref Names::*member;
    const char* text;
};

constexpr NameText kNames[] = {
    {&Names::logging, "logging"},
    {&Names::datetime, "datetime"},
    {&Names::date, "date"},
    {&Names::import_module, "import_module"},
    {&Names::ModuleType, "ModuleType"},
    {&Names::VersionManager, "VersionManager"},
    {&Names::dunder_name, "__name__"},
    {&Names::dunder_file, "__file__"},
    {&Names::dunder_spec, "__spec__"},
    {&Names::initializing, "_initializing"},
    {&Names::prefix, "prefix"},
    {&Names::setter, "setter"},
    {&Names::items, "items"},
    {&Names::add_note, "add_note"},
    {&Names::replace, "replace"},
    {&Names::get_module, "get_module"},
    {&Names::now, "now"},
    {&Names::module, "module"},
    {&Names::version, "version"},
    {&Names::versions, "versions"},
    {&Names::current, "current"},
    {&Names::name, "name"},
    {&Names::self, "self"},
    {&Names::slot_module, "_VersionManager__module"},
    {&Names::slot_versions, "_VersionManager__versions"},
    {&Names::marker, "#"},
    {&Names::year, "year"},
    {&Names::month, "month"},
    {&Names::day, "day"},
    {&Names::key, "key"},
    {&Names::reverse, "reverse"},
    {&Names::co_argcount, "co_argcount"},
    {&Names::co_nlocals, "co_nlocals"},
    {&Names::co_varnames, "co_varnames"},
    {&Names::co_name, "co_name"},
    {&Names::co_qualname, "co_qualname"},
    {&Names::co_flags, "co_flags"},
};

Ref keyword_tuple(std::initializer_list<const Ref*> names) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return {};
    Py_ssize_t index = 0;
    for (const Ref* name : names) PyTuple_SET_ITEM(tuple.get(), index++, Py_NewRef(name->get()));
    return tuple;
}

}  // namespace

bool init_names() noexcept {
    Names& names = state.names;
    for (const NameText& entry : kNames) {
        Ref interned = Ref::steal(PyUnicode_InternFromString(entry.text));
        if (!interned) return false;
        names.*entry.member = std::move(interned);
    }
    state.kw_prefix = keyword_tuple({&names.prefix});
    state.kw_name = keyword_tuple({&names.name});
    state.kw_get_module = keyword_tuple({&names.module, &names.version, &names.current});
    state.kw_sort = keyword_tuple({&names.key, &names.reverse});
    return state.kw_prefix && state.kw_name && state.kw_get_module && state.kw_sort;
}

Ref load_global(PyObject* name) noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(state.globals.get(), name, &found) != 0) return Ref::steal(found);
    if (PyDict_GetItemRef(state.builtins.get(), name, &found) != 0) return Ref::steal(found);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

void State::clear() noexcept {
    State& s = *this;
    s.module.reset();
    s.globals.reset();
    s.builtins.reset();
    s.property.reset();
    s.staticmethod.reset();
    s.sorted.reset();
    s.function_type.reset();
    s.sort_key.reset();
}

int State::traverse(visitproc visit, void* arg) const noexcept {
    for (const Ref* ref : {&globals, &builtins, &property, &staticmethod, &sorted, &function_type, &sort_key}) {
        if (int err = ref->visit(visit, arg)) return err;
    }
    return 0;
}

}  // namespace quorvantide::vm
