/*
 * Holds the process-wide State and fills its interned names from kNames, a table that two
 * compile-time checks tie to the members of Names and to the class's slot names. init_names
 * interns every text into its member and then builds the keyword tuples from those names.
 * load_global and sys_modules each do a lookup and, when shortcuts are on and the dict is watched
 * with exact str keys, record what they found. The two changed() callbacks drop those records when
 * a watched key may have changed.
 */
#include "state.hpp"

#include "as_built.hpp"
#include "caches.hpp"
#include "watchers.hpp"

#include <cstddef>
#include <iterator>

#include <initializer_list>

namespace quorvantide::vm {

constinit Immortal<State> state_storage;

namespace {

// Pairs a member of Names with the text that init_names interns into it.
struct NameText {
    Ref Names::* member;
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
    {&Names::modules, "modules"},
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
    {&Names::co_qualname, "co_qualname"},
    {&Names::co_flags, "co_flags"},
};

// Every member of Names has exactly one entry: as many entries as members,
// and no member twice.
consteval bool names_complete() {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (kNames[i].member == kNames[j].member) return false;
    // Every member of Names is a Ref, so the member count is sizeof(Names) / sizeof(Ref). With no
    // duplicates, matching that count means each member has an entry.
    return std::size(kNames) * sizeof(Ref) == sizeof(Names);
}
static_assert(names_complete(), "kNames: one entry for each member of Names");

consteval const char* text_of(Ref Names::* member) {
    for (const NameText& entry : kNames)
        if (entry.member == member) return entry.text;
    return "";
}

// Compares two NUL-terminated texts. They are equal only when both end at the same character, so a
// prefix never matches.
consteval bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The mangled slot names are the __slots__ entries the class declares.
consteval bool slots_mangled() {
    // For each settable property, its mangled text must be "_VersionManager" followed by exactly
    // its slot name. For example, "_VersionManager__module" leaves "__module" after the prefix,
    // and that must equal row.slot_name.
    for (const as_built::PropertyRow& row : as_built::kProperties) {
        if (!row.settable) continue;
        const char* mangled = text_of(row.mangled);
        for (const char* prefix = "_VersionManager"; *prefix; ++prefix, ++mangled)
            if (*mangled != *prefix) return false;
        if (!same_text(mangled, row.slot_name)) return false;
    }
    return true;
}
static_assert(slots_mangled(), "kNames: each slot's mangled name is _VersionManager + its name in __slots__");

// Builds a tuple holding a new reference to each name, in the order given. It returns an empty Ref
// when allocation fails.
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
    // If interning fails, the names set so far stay set, and the exception from interning is left
    // for the caller.
    for (const NameText& entry : kNames) {
        Ref interned = Ref::steal(PyUnicode_InternFromString(entry.text));
        if (!interned) return false;
        names.*entry.member = std::move(interned);
    }
    // The tuples are built after the loop because they take references to names that must already
    // exist.
    state.kw_prefix = keyword_tuple({&names.prefix});
    state.kw_name = keyword_tuple({&names.name});
    state.kw_get_module = keyword_tuple({&names.module, &names.version, &names.current});
    state.kw_sort = keyword_tuple({&names.key, &names.reverse});
    return state.kw_prefix && state.kw_name && state.kw_get_module && state.kw_sort;
}

bool builtin_function(PyObject* builtins, PyObject* value, const char* name) noexcept {
    if (!PyCFunction_Check(value)) return false;
    PyObject* owner = PyCFunction_GetSelf(value);
    // The function must be bound to a module whose namespace is this very builtins dict; a
    // same-named function from another module does not count.
    if (!owner || !PyModule_Check(owner) || PyModule_GetDict(owner) != builtins) return false;
    PyObject* found = nullptr;
    // A failing __name__ lookup is cleared, so this check returns false and never raises.
    if (PyObject_GetOptionalAttrString(value, "__name__", &found) < 0) PyErr_Clear();
    Ref text = Ref::steal(found);
    return text && PyUnicode_Check(text.get()) && PyUnicode_EqualToUTF8(text.get(), name);
}

// Indexes kGlobalNames by the Global's value, which globals_in_order guarantees matches its row.
PyObject* global_name(Global name) noexcept { return (state.names.*kGlobalNames[static_cast<int>(name)].name).get(); }

// The globals cache's invalidation: only the names whose key changes.
void GlobalsCache::changed(PyObject* dict, PyObject* key) noexcept {
    // Changes to any other dict are ignored. Each name the key may concern loses its cached value,
    // so its next load_global looks it up again.
    if (dict != globals) return;
    for (int i = 0; i < kGlobals; ++i)
        if (watchers::may_concern(key, global_name(static_cast<Global>(i)))) values[i] = nullptr;
}

// The sys.modules cache's invalidation: only a change at "modules".
void SysModulesCache::changed(PyObject* dict, PyObject* key) noexcept {
    if (dict == state.sys_namespace.get() && watchers::may_concern(key, state.names.modules.get())) modules = nullptr;
}

Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept {
    PyObject* found = nullptr;
    // A nonzero result means the name was found or an error occurred. On error, found is null and
    // the empty Ref returned leaves the exception set.
    if (PyDict_GetItemRef(globals, name, &found) != 0) {
        // Members kept from a failed set-up look their own namespace up
        // every time: only the module's own is watched. A key that is not
        // an exact str may stop comparing equal unannounced.
        if (!shortcuts_off() && found && globals == caches.globals.globals && watchers::exact_keys(globals)) {
            // Only the five Global names are cached, each in its own slot.
            for (int i = 0; i < kGlobals; ++i)
                if (global_name(static_cast<Global>(i)) == name) caches.globals.values[i] = found;
        }
        return Ref::steal(found);
    }
    if (PyDict_GetItemRef(builtins, name, &found) != 0) return Ref::steal(found);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

bool sys_modules(PyObject** modules) noexcept {
    // A cached sys.modules is returned as a new reference without touching the sys namespace.
    if (!shortcuts_off() && caches.sys_modules.modules) {
        took(FastPath::SysModulesCache);
        *modules = Py_NewRef(caches.sys_modules.modules);
        return true;
    }
    if (!state.sys_namespace) return false;
    // A missing key and a failed lookup both give false with no exception, as the header promises.
    if (PyDict_GetItemRef(state.sys_namespace.get(), state.names.modules.get(), modules) <= 0) {
        PyErr_Clear();
        return false;
    }
    // The cache is filled only when the sys namespace is watched and has exact str keys, so any
    // later change to "modules" is reported.
    if (!shortcuts_off() && caches.sys_modules.watched && watchers::exact_keys(state.sys_namespace.get()))
        caches.sys_modules.modules = *modules;
    return true;
}

void start_namespace_caches() noexcept {
    // load_global fills the globals cache only for the dict recorded here, which is recorded only
    // when watching it succeeds.
    if (watchers::watch_dict(state.globals.get())) caches.globals.globals = state.globals.get();
    caches.sys_modules.watched = state.sys_namespace && watchers::watch_dict(state.sys_namespace.get());
}

void State::clear() noexcept {
    module.reset();
    globals.reset();
    function_type.reset();  // made for that module object, which it refers to
}

int State::traverse(visitproc visit, void* arg) const noexcept {
    for (const Ref* ref :
         {&globals, &builtins, &sys_namespace, &property, &staticmethod, &sorted, &function_type, &sort_key}) {
        // Stops at the first nonzero result from visit and returns it, as a traverse function
        // must.
        if (int err = ref->visit(visit, arg)) return err;
    }
    return 0;
}

}  // namespace quorvantide::vm
