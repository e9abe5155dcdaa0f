// logger._calls: the callable that stands in for a decorated function.
//
// With DEBUG off for its logger it forwards each call straight to the
// wrapped callable; with DEBUG on it forwards to the Python function that
// logs the call. Either way the arguments go on untouched, so the result and
// any exception are those of the wrapped callable.
#include "../common/ref.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace quorvantide::logger {

namespace {

struct ModuleState {
    Ref logged_call_type;
    Ref is_enabled_for;  // interned "isEnabledFor"
    Ref disabled, cache; // interned "disabled" and "_cache"

    // The standard logger class and its isEnabledFor, as found when the
    // module was set up, and the class's version tag when it was last found
    // to still hold them.
    Ref logger_class, is_enabled_for_function, is_enabled_for_code;
    unsigned int logger_class_tag = 0;
};

struct LoggedCall {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    Ref wrapped;  // the decorated callable
    Ref logger;   // the logging.Logger asked whether DEBUG is on
    Ref logged;   // calls `wrapped` and logs the call
    Ref level;    // logging.DEBUG
};

LoggedCall* as_call(PyObject* object) noexcept { return reinterpret_cast<LoggedCall*>(object); }

template <class Visitor>
int for_each_ref(LoggedCall* call, Visitor&& visitor) noexcept {
    for (Ref* ref : {&call->wrapped, &call->logger, &call->logged, &call->level})
        if (int result = visitor(*ref)) return result;
    return 0;
}

// Whether `name` is bound anywhere along the class's method resolution order.
bool bound_in_class(PyTypeObject* type, PyObject* name) noexcept {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        // Built-in static types such as object keep their dict elsewhere than tp_dict.
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (!dict || PyDict_GetItemWithError(dict.get(), name)) return true;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
    }
    return !mro;
}

// The logger class still has the original isEnabledFor and nothing that
// would change how an instance's `disabled` and `_cache` are read.
[[gnu::cold]] bool recheck_logger_class(ModuleState* module_state, PyTypeObject* type) noexcept {
    if (Py_TYPE(type) != &PyType_Type || type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* method = PyDict_GetItemWithError(type->tp_dict, module_state->is_enabled_for.get());
    if (!method || method != module_state->is_enabled_for_function.get() ||
        PyFunction_GET_CODE(method) != module_state->is_enabled_for_code.get() ||
        bound_in_class(type, module_state->disabled.get()) || bound_in_class(type, module_state->cache.get())) {
        PyErr_Clear();
        return false;
    }
    module_state->logger_class_tag = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
    return true;
}

bool standard_logger(ModuleState* module_state, PyObject* logger) noexcept {
    PyTypeObject* type = Py_TYPE(logger);
    if (reinterpret_cast<PyObject*>(type) != module_state->logger_class.get()) return false;
    return (type->tp_version_tag != 0 && type->tp_version_tag == module_state->logger_class_tag) ||
           recheck_logger_class(module_state, type);
}

// What logger.isEnabledFor(level) returns, read from the logger's own
// `disabled` flag and level cache when the standard method would just read
// them: 1 or 0. -1 (no exception set) when the method must be called. They
// are read on every call: instance attribute stores are not reported to
// anything that could tell when an answer kept from before went stale.
int read_enabled(ModuleState* module_state, PyObject* logger, PyObject* level) noexcept {
    Ref attributes = Ref::steal(PyObject_GenericGetDict(logger, nullptr));
    if (!attributes) {
        PyErr_Clear();
        return -1;
    }
    // Every lookup below may run a key's __eq__; a failing one sends the
    // call to the method, which meets the same failure itself.
    auto lookup = [](PyObject* dict, PyObject* key, Ref& value) {
        PyObject* found = nullptr;
        const int result = PyDict_GetItemRef(dict, key, &found);
        value = Ref::steal(found);
        if (result < 0) PyErr_Clear();
        return result;
    };
    Ref own_method, disabled, cache, known;
    // An instance attribute named isEnabledFor would be called instead.
    if (lookup(attributes.get(), module_state->is_enabled_for.get(), own_method) != 0) return -1;
    if (lookup(attributes.get(), module_state->disabled.get(), disabled) < 0) return -1;
    if (disabled == Py_True) return 0;
    if (disabled != Py_False) return -1;
    if (lookup(attributes.get(), module_state->cache.get(), cache) <= 0 || !PyDict_CheckExact(cache.get())) return -1;
    if (lookup(cache.get(), level, known) <= 0) return -1;
    if (known != Py_True && known != Py_False) return -1;
    return known == Py_True;
}

// logger.isEnabledFor(level): 1, 0, or -1 with an exception set.
int debug_enabled(PyObject* self) noexcept {
    LoggedCall* call = as_call(self);
    auto* module_state = static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
    if (standard_logger(module_state, call->logger.get())) {
        if (int known = read_enabled(module_state, call->logger.get(), call->level.get()); known >= 0) return known;
    }
    PyObject* args[] = {call->logger.get(), call->level.get()};
    Ref enabled = Ref::steal(PyObject_VectorcallMethod(module_state->is_enabled_for.get(), args, 2, nullptr));
    return enabled ? PyObject_IsTrue(enabled.get()) : -1;
}

PyObject* logged_call_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (!as_call(self)->wrapped) {  // cleared by the garbage collector while still reachable
        PyErr_SetString(PyExc_ReferenceError, "the logged callable has been cleared");
        return nullptr;
    }
    const int enabled = debug_enabled(self);
    if (enabled < 0) return nullptr;
    LoggedCall* call = as_call(self);
    return PyObject_Vectorcall(enabled ? call->logged.get() : call->wrapped.get(), args, nargsf, kwnames);
}

PyObject* logged_call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "LoggedCall() takes no keyword arguments");
        return nullptr;
    }
    PyObject *wrapped, *logger, *logged, *level;
    if (!PyArg_UnpackTuple(args, "LoggedCall", 4, 4, &wrapped, &logger, &logged, &level)) return nullptr;
    if (!PyCallable_Check(wrapped) || !PyCallable_Check(logged)) {
        PyErr_SetString(PyExc_TypeError, "LoggedCall() needs callables to wrap and to log with");
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    LoggedCall* call = as_call(self.get());
    for_each_ref(call, [](Ref& ref) {
        new (&ref) Ref();
        return 0;
    });
    call->vectorcall = logged_call_vectorcall;
    call->wrapped = Ref::borrow(wrapped);
    call->logger = Ref::borrow(logger);
    call->logged = Ref::borrow(logged);
    call->level = Ref::borrow(level);
    return self.release();
}

// Binds like a Python function, so that a decorated method stays a method.
PyObject* logged_call_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* logged_call_repr(PyObject* self) noexcept {
    const Ref& wrapped = as_call(self)->wrapped;
    return PyUnicode_FromFormat("<logged %R>", wrapped ? wrapped.get() : Py_None);
}

int logged_call_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    LoggedCall* call = as_call(self);
    Py_VISIT(call->dict);
    return for_each_ref(call, [&](Ref& ref) { return ref.visit(visit, arg); });
}

int logged_call_clear(PyObject* self) noexcept {
    LoggedCall* call = as_call(self);
    Py_CLEAR(call->dict);
    return for_each_ref(call, [](Ref& ref) {
        ref.reset();
        return 0;
    });
}

void logged_call_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_call(self)->weakrefs) PyObject_ClearWeakRefs(self);
    logged_call_clear(self);
    for_each_ref(as_call(self), [](Ref& ref) {
        std::destroy_at(&ref);
        return 0;
    });
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_wrapped(PyObject* self, void*) noexcept {
    const Ref& wrapped = as_call(self)->wrapped;
    return Py_NewRef(wrapped ? wrapped.get() : Py_None);
}

PyGetSetDef logged_call_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__func__", get_wrapped, nullptr, "The decorated callable.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef logged_call_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(LoggedCall, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(LoggedCall, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(LoggedCall, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The first lines give inspect.signature() and help() the constructor's signature.
constexpr const char kLoggedCallDoc[] =
    "LoggedCall(wrapped, logger, logged, level, /)\n--\n\n"
    "Stands in for `wrapped`: each call goes to `wrapped` itself while\n"
    "logger.isEnabledFor(level) is false, and to `logged` (which logs the call\n"
    "and then makes it) while it is true. Binds as a method like a function.";

PyType_Slot logged_call_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(logged_call_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(logged_call_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(logged_call_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(logged_call_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(logged_call_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(logged_call_descr_get)},
    {Py_tp_getset, logged_call_getset},
    {Py_tp_members, logged_call_members},
    {Py_tp_doc, const_cast<char*>(kLoggedCallDoc)},
    {0, nullptr},
};

PyType_Spec logged_call_spec = {
    .name = "logger._calls.LoggedCall",
    .basicsize = sizeof(LoggedCall),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = logged_call_slots,
};

ModuleState* state_of(PyObject* module) noexcept { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// The interpreter hands over the state zero-filled, which is what an empty
// Ref holds; constructing it here makes that explicit.
// Records the standard logger class and its isEnabledFor. If they cannot be
// found, every level check calls the method.
void capture_logger_class(ModuleState* module_state) noexcept {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger_class = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "Logger")) : Ref();
    Ref method = logger_class && PyType_Check(logger_class.get())
                     ? Ref::borrow(PyDict_GetItemWithError(
                           reinterpret_cast<PyTypeObject*>(logger_class.get())->tp_dict,
                           module_state->is_enabled_for.get()))
                     : Ref();
    if (!method || !PyFunction_Check(method.get())) {
        PyErr_Clear();
        return;
    }
    module_state->is_enabled_for_code = Ref::borrow(PyFunction_GET_CODE(method.get()));
    module_state->is_enabled_for_function = std::move(method);
    module_state->logger_class = std::move(logger_class);
}

// The project's switch for all shortcuts: QUORVANTIDE_NO_SHORTCUTS=1 sends
// every level check to isEnabledFor itself.
bool shortcuts_wanted() noexcept {
    const char* value = std::getenv("QUORVANTIDE_NO_SHORTCUTS");
    return !value || value[0] == '\0' || (value[0] == '0' && value[1] == '\0');
}

int exec_module(PyObject* module) noexcept {
    ModuleState* module_state = new (state_of(module)) ModuleState();
    module_state->is_enabled_for = Ref::steal(PyUnicode_InternFromString("isEnabledFor"));
    module_state->disabled = Ref::steal(PyUnicode_InternFromString("disabled"));
    module_state->cache = Ref::steal(PyUnicode_InternFromString("_cache"));
    if (!module_state->is_enabled_for || !module_state->disabled || !module_state->cache) return -1;
    if (shortcuts_wanted()) capture_logger_class(module_state);
    module_state->logged_call_type = Ref::steal(PyType_FromModuleAndSpec(module, &logged_call_spec, nullptr));
    if (!module_state->logged_call_type) return -1;
    return PyModule_AddObjectRef(module, "LoggedCall", module_state->logged_call_type.get());
}

int traverse_module(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* module_state = state_of(module);
    for (Ref* ref : {&module_state->logged_call_type, &module_state->logger_class,
                     &module_state->is_enabled_for_function})
        if (int result = ref->visit(visit, arg)) return result;
    return 0;
}

int clear_module(PyObject* module) noexcept {
    ModuleState* module_state = state_of(module);
    for (Ref* ref : {&module_state->logged_call_type, &module_state->is_enabled_for, &module_state->disabled,
                     &module_state->cache, &module_state->logger_class, &module_state->is_enabled_for_function,
                     &module_state->is_enabled_for_code})
        ref->reset();
    return 0;
}

void free_module(void* module) noexcept { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_calls",
    .m_doc = "The pass-through callable behind logger.logging().",
    .m_size = sizeof(ModuleState),
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = traverse_module,
    .m_clear = clear_module,
    .m_free = free_module,
};

}  // namespace

}  // namespace quorvantide::logger

PyMODINIT_FUNC PyInit__calls(void) { return PyModuleDef_Init(&quorvantide::logger::module_def); }
