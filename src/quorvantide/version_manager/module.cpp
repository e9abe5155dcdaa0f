// The extension module: creation, and the set-up that runs when it is
// executed (imports, then the class).
#include "../../common/switches.hpp"
#include "as_built.hpp"
#include "caches.hpp"
#include "dates.hpp"
#include "function.hpp"
#include "layout.hpp"
#include "logger_note.hpp"
#include "members.hpp"
#include "pinning.hpp"
#include "process_state.hpp"
#include "state.hpp"
#include "watchers.hpp"

#include <initializer_list>

namespace quorvantide::vm {

namespace {

constexpr const char kQualifiedName[] = "quorvantide.version_manager";

// Copies spec.<attribute> into the module namespace, skipping an attribute
// the spec lacks, and None where `none_too` is false.
bool copy_from_spec(PyObject* spec, PyObject* globals, const char* attribute, const char* key, bool none_too) noexcept {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(spec, attribute, &found) < 0) return false;
    Ref value = Ref::steal(found);
    if (!value || (!none_too && value == Py_None)) return true;
    return PyDict_SetItemString(globals, key, value.get()) == 0;
}

Ref new_module(PyObject* spec) noexcept {
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return {};
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return {};
    PyObject* globals = PyModule_GetDict(module.get());
    if (!copy_from_spec(spec, globals, "loader", "__loader__", true) ||
        !copy_from_spec(spec, globals, "origin", "__file__", true) ||
        !copy_from_spec(spec, globals, "parent", "__package__", true) ||
        !copy_from_spec(spec, globals, "submodule_search_locations", "__path__", false))
        return {};
    return module;
}

// The module keeps process-wide state, so it stays in the interpreter that
// first created it, and every creation after set-up has begun hands back
// the one module object.
PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) return nullptr;
    if (state.interpreter_id == -1) {
        state.interpreter_id = interpreter;
    } else if (state.interpreter_id != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (state.module) {
        // The interpreter drops the state block of whatever module this step
        // returns without freeing it (it expects a new module), and executing
        // the module again allocates another: free the old one here, or every
        // import after a removal from sys.modules loses it.
        PyMem_Free(PyModule_GetState(state.module.get()));
        return Py_NewRef(state.module.get());
    }
    return new_module(spec).release();
}

bool check_runtime_version() noexcept {
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, kQualifiedName, "does not match", major, minor) == 0;
}

Ref builtin(PyObject* builtins_module, const char* name) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(builtins_module, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    }
    return value;
}

bool fetch_builtins() noexcept {
    Ref builtins_module = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins_module) return false;
    state.builtins = Ref::borrow(PyModule_GetDict(builtins_module.get()));
    state.property = builtin(builtins_module.get(), "property");
    if (!state.property) return false;
    state.staticmethod = builtin(builtins_module.get(), "staticmethod");
    if (!state.staticmethod) return false;
    state.sorted = builtin(builtins_module.get(), "sorted");
    // What is fetched here is called for every table: a stand-in bound in
    // builtins before this module was first imported must see each one.
    state.sorted_builtin = state.sorted && builtin_function(state.builtins.get(), state.sorted.get(), "sorted");
    return static_cast<bool>(state.sorted);
}

// The attribute `name` of `module`, or an already imported submodule of
// that name, as `from module import name` finds it.
Ref import_from(PyObject* module, PyObject* name) noexcept {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(module, name, &found) < 0) return {};
    if (found) return Ref::steal(found);
    if (PyModule_Check(module)) {
        Ref package = Ref::steal(PyModule_GetNameObject(module));
        if (!package) return {};
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
        if (!full_name) return {};
        Ref submodule = Ref::steal(PyImport_GetModule(full_name.get()));
        if (submodule || PyErr_Occurred()) return submodule;
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

// `from <module_name> import <names>`, binding each name as soon as it is found.
bool from_import(const char* module_name, std::initializer_list<const Ref*> names) noexcept {
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!name || !fromlist) return false;
    Py_ssize_t index = 0;
    for (const Ref* each : names) PyTuple_SET_ITEM(fromlist.get(), index++, Py_NewRef(each->get()));
    Ref module =
        Ref::steal(PyImport_ImportModuleLevelObject(name.get(), state.globals.get(), nullptr, fromlist.get(), 0));
    if (!module) return false;
    for (const Ref* each : names) {
        Ref value = import_from(module.get(), each->get());
        if (!value || PyDict_SetItem(state.globals.get(), each->get(), value.get()) < 0) return false;
    }
    return true;
}

bool import_names() noexcept {
    const Names& names = state.names;
    return with_logger_note(from_import("logger", {&names.logging})) &&
           from_import("datetime", {&names.datetime, &names.date}) &&
           from_import("importlib", {&names.import_module}) && from_import("types", {&names.ModuleType});
}

bool set_up(PyObject* module) noexcept {
    state.globals = Ref::borrow(PyModule_GetDict(module));
    if (Ref sys = Ref::steal(PyImport_ImportModule("sys")))
        state.sys_namespace = Ref::borrow(PyModule_GetDict(sys.get()));
    if (!state.sys_namespace) return false;
    if (!init_names()) return false;
    if (!check_runtime_version() || !fetch_builtins()) return false;
    state.function_type = make_function_type(module);
    if (!state.function_type) return false;
    state.sort_key = make_sort_key();
    if (!state.sort_key) return false;
    if (!import_names()) return false;
    dates::capture();
    if (!pinning::start()) return false;
    Ref cls = build_class();
    if (!cls || PyDict_SetItem(state.globals.get(), state.names.VersionManager.get(), cls.get()) < 0) return false;
    // Nothing is recorded or watched for the fast paths while they are off.
    if (!shortcuts_off()) {
        watchers::start();
        as_built::capture(cls.get());
        start_namespace_caches();
    }
    return pinning::publish() && process_state::publish_counts();
}

int exec_module(PyObject* module) noexcept {
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'version_manager' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    state.module = Ref::borrow(module);
    if (set_up(module)) return 0;
    process_state::reset_all();
    return -1;
}

// Never while the process keeps the module (state.module holds it); should
// the module be cleared all the same, nothing is left watching or cached.
int clear_module(PyObject* module) noexcept {
    if (state.module == module) process_state::reset_all();
    return 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) noexcept {
    if (state.module != module) return 0;
    if (int err = state.traverse(visit, arg)) return err;
    if (int err = caches.traverse(visit, arg)) return err;
    return pinning::traverse(visit, arg);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "version_manager",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = traverse_module,
    .m_clear = clear_module,
    .m_free = nullptr,
};

}  // namespace

}  // namespace quorvantide::vm

PyMODINIT_FUNC PyInit_version_manager(void) { return PyModuleDef_Init(&quorvantide::vm::module_def); }
