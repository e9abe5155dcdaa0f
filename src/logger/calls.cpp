// logger._calls: the callable that stands in for a decorated function.
//
// With DEBUG off for its logger it forwards each call straight to the
// wrapped callable; with DEBUG on it forwards to the Python function that
// logs the call. Either way the arguments go on untouched, so the result and
// any exception are those of the wrapped callable.
#include "../common/classes.hpp"
#include "../common/function_like.hpp"
#include "../common/internals.hpp"
#include "../common/lookups.hpp"
#include "../common/ref.hpp"
#include "../common/switches.hpp"
#include "../common/taken.hpp"

#include <atomic>
#include <cstddef>
#include <new>

namespace quorvantide::logger {

namespace {

// Bumped by the type watcher whenever a watched logger class is about to
// change, in any interpreter: each module state then checks its class again.
std::atomic<unsigned long> logger_class_changes{0};

int logger_class_changed(PyTypeObject*) noexcept {
    logger_class_changes.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Bumped by the dict watcher whenever a watched level cache is about to
// change (or go), in any interpreter: answers read from a cache before hold
// only while the count is unchanged.
std::atomic<unsigned long> cache_changes{0};

int cache_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    cache_changes.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

struct ModuleState {
    Ref logged_call_type;
    Ref is_enabled_for;  // interned "isEnabledFor"

    // The standard logger class and its isEnabledFor with its code, as found
    // when the module was set up; null when the level check is always made
    // by calling isEnabledFor.
    Ref logger_class, is_enabled_for_function, is_enabled_for_code;
    int type_watcher = -1;
    int dict_watcher = -1;
    // The count of class changes when the class was last checked, and
    // whether it was found to hold the standard method then.
    unsigned long checked_at = ~0UL;
    bool unchanged = false;

    // The fast paths taken in this interpreter, handed to the tests through
    // its dict (../common/taken.hpp): each interpreter its own, as two of
    // them may run at once.
    taken::Counts counts;
    taken::Published published = taken::published_for(counts);
};

constexpr const char kCountsKey[] = "logger._calls.fast_paths";

struct LoggedCall {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    Ref wrapped;  // the decorated callable
    Ref logger;   // the logging.Logger asked whether DEBUG is on
    Ref logged;   // calls `wrapped` and logs the call
    Ref level;    // logging.DEBUG

    // The answer last read from the logger's level cache: the cache (only
    // compared, never followed), the count of cache changes then, and the
    // answer.
    PyObject* known_cache;
    unsigned long known_at;
    int known;

    // All its Refs take part in a cycle, and the collector's clear lets go
    // of them all (../common/function_like.hpp).
    template <class Visitor>
    static int each_ref(LoggedCall& call, Visitor&& visitor) noexcept {
        for (Ref* ref : {&call.wrapped, &call.logger, &call.logged, &call.level})
            if (int result = visitor(*ref)) return result;
        return 0;
    }
    template <class Visitor>
    static int each_clearable(LoggedCall& call, Visitor&& visitor) noexcept {
        return each_ref(call, visitor);
    }
};

using Base = FunctionLike<LoggedCall>;

LoggedCall* as_call(PyObject* object) noexcept { return reinterpret_cast<LoggedCall*>(object); }

// The logger class still holds the standard isEnabledFor, and nothing in it
// changes how an instance's `disabled` and `_cache` are read.
[[gnu::cold]] void check_logger_class(ModuleState* module_state) noexcept {
    module_state->checked_at = logger_class_changes.load(std::memory_order_relaxed);
    module_state->unchanged = false;
    auto* type = reinterpret_cast<PyTypeObject*>(module_state->logger_class.get());
    if (!watch_class(module_state->type_watcher, type)) return;
    if (Py_TYPE(type) != &PyType_Type || type->tp_getattro != PyObject_GenericGetAttr) return;
    Ref dict = Ref::steal(PyType_GetDict(type));
    PyObject* method = nullptr;
    if (!dict || PyDict_GetItemRef(dict.get(), module_state->is_enabled_for.get(), &method) < 0) {
        PyErr_Clear();
        return;
    }
    Ref held = Ref::steal(method);
    if (method != module_state->is_enabled_for_function.get() || bound_in_class(type, "disabled") ||
        bound_in_class(type, "_cache"))
        return;
    module_state->unchanged = module_state->checked_at == logger_class_changes.load(std::memory_order_relaxed);
}

bool standard_logger(ModuleState* module_state, PyObject* logger) noexcept {
    if (reinterpret_cast<PyObject*>(Py_TYPE(logger)) != module_state->logger_class.get()) return false;
    if (module_state->checked_at != logger_class_changes.load(std::memory_order_relaxed)) [[unlikely]]
        check_logger_class(module_state);
    // Assigning __code__ is reported to no one.
    return module_state->unchanged &&
           PyFunction_GET_CODE(module_state->is_enabled_for_function.get()) == module_state->is_enabled_for_code.get();
}

// What the standard logger's own attributes say isEnabledFor(level) would
// return: 1 or 0; -1 (no exception set) when they leave it to the method.
// The answer read from the level cache is kept until the cache changes:
// the cache is an ordinary dict, so the dict watcher hears of that, while
// `disabled` and `_cache` themselves are instance attributes, whose changes
// no one hears of, and are read on every call.
int read_enabled(ModuleState* module_state, LoggedCall* call) noexcept {
    Ref namespace_;
    PyObject *disabled = nullptr, *cache = nullptr;
    if (!internals::logger_attributes(call->logger.get(), namespace_, disabled, cache)) return -1;
    if (disabled == Py_True) return 0;
    if (disabled != Py_False || !cache) return -1;
    const unsigned long changes = cache_changes.load(std::memory_order_relaxed);
    if (cache == call->known_cache && changes == call->known_at) return call->known;
    Ref held = Ref::borrow(cache);  // the lookup may run a key's __eq__
    const int known = internals::logger_cached(cache, call->level.get());
    // A key of an int subclass may stop comparing equal unannounced: the
    // answer is kept only from a cache of exact ints.
    if (known >= 0 && keys_exactly(cache, &PyLong_Type) && PyDict_Watch(module_state->dict_watcher, cache) == 0 &&
        changes == cache_changes.load(std::memory_order_relaxed)) {
        call->known_cache = cache;
        call->known_at = changes;
        call->known = known;
    }
    PyErr_Clear();
    return known;
}

// logger.isEnabledFor(level): 1, 0, or -1 with an exception set.
int debug_enabled(PyObject* self, ModuleState* module_state) noexcept {
    LoggedCall* call = as_call(self);
    if (!module_state || !module_state->is_enabled_for) [[unlikely]] {  // the module has been cleared
        PyErr_SetString(PyExc_ReferenceError, "the module logger._calls has been cleared");
        return -1;
    }
    if (!shortcuts_off() && standard_logger(module_state, call->logger.get())) {
        if (const int known = read_enabled(module_state, call); known >= 0) {
            module_state->counts.add(taken::FastPath::LevelCheck);
            return known;
        }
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
    auto* module_state = static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
    const int enabled = debug_enabled(self, module_state);
    if (enabled < 0) return nullptr;
    PyObject* target = enabled ? as_call(self)->logged.get() : as_call(self)->wrapped.get();
    // Straight into the target's own vectorcall, as PyObject_Vectorcall
    // would go, when it has one.
    if (!shortcuts_off()) {
        if (vectorcallfunc call = PyVectorcall_Function(target)) {
            module_state->counts.add(taken::FastPath::CallsOut);
            return call(target, args, nargsf, kwnames);
        }
    }
    return PyObject_Vectorcall(target, args, nargsf, kwnames);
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
    Base::construct(self.get());
    call->vectorcall = logged_call_vectorcall;
    call->known_cache = nullptr;
    call->known_at = 0;
    call->known = -1;
    call->wrapped = Ref::borrow(wrapped);
    call->logger = Ref::borrow(logger);
    call->logged = Ref::borrow(logged);
    call->level = Ref::borrow(level);
    return self.release();
}

PyObject* logged_call_repr(PyObject* self) noexcept {
    const Ref& wrapped = as_call(self)->wrapped;
    return PyUnicode_FromFormat("<logged %R>", wrapped ? wrapped.get() : Py_None);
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

// The first lines give inspect.signature() and help() the constructor's signature.
constexpr const char kLoggedCallDoc[] =
    "LoggedCall(wrapped, logger, logged, level, /)\n--\n\n"
    "Stands in for `wrapped`: each call goes to `wrapped` itself while\n"
    "logger.isEnabledFor(level) is false, and to `logged` (which logs the call\n"
    "and then makes it) while it is true. Binds as a method like a function.";

PyType_Slot logged_call_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(logged_call_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Base::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Base::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Base::clear)},
    {Py_tp_repr, reinterpret_cast<void*>(logged_call_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(Base::descr_get)},
    {Py_tp_getset, logged_call_getset},
    {Py_tp_members, Base::members},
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

// Records the standard logger class and its isEnabledFor, and watches the
// class. If they cannot be found, every level check calls the method.
void capture_logger_class(ModuleState* module_state) noexcept {
    module_state->type_watcher = PyType_AddWatcher(logger_class_changed);
    module_state->dict_watcher = PyDict_AddWatcher(cache_changed);
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger_class = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "Logger")) : Ref();
    Ref dict = logger_class && PyType_Check(logger_class.get())
                   ? Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(logger_class.get())))
                   : Ref();
    PyObject* method = nullptr;
    if (module_state->type_watcher < 0 || module_state->dict_watcher < 0 || !dict ||
        PyDict_GetItemRef(dict.get(), module_state->is_enabled_for.get(), &method) <= 0 || !PyFunction_Check(method)) {
        Py_XDECREF(method);
        PyErr_Clear();
        return;
    }
    module_state->is_enabled_for_code = Ref::borrow(PyFunction_GET_CODE(method));
    module_state->is_enabled_for_function = Ref::steal(method);
    module_state->logger_class = std::move(logger_class);
}

// The interpreter hands over the state zero-filled, which is what an empty
// Ref holds; constructing it here makes that explicit.
int exec_module(PyObject* module) noexcept {
    ModuleState* module_state = new (state_of(module)) ModuleState();
    module_state->is_enabled_for = Ref::steal(PyUnicode_InternFromString("isEnabledFor"));
    if (!module_state->is_enabled_for) return -1;
    // Without the shortcuts every level check calls isEnabledFor itself.
    if (!shortcuts_off()) capture_logger_class(module_state);
    module_state->logged_call_type = Ref::steal(PyType_FromModuleAndSpec(module, &logged_call_spec, nullptr));
    if (!module_state->logged_call_type) return -1;
    if (PyModule_AddObjectRef(module, "LoggedCall", module_state->logged_call_type.get()) < 0) return -1;
    return taken::publish(kCountsKey, &module_state->published) ? 0 : -1;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* module_state = state_of(module);
    for (Ref* ref :
         {&module_state->logged_call_type, &module_state->logger_class, &module_state->is_enabled_for_function})
        if (int result = ref->visit(visit, arg)) return result;
    return 0;
}

int clear_module(PyObject* module) noexcept {
    ModuleState* module_state = state_of(module);
    if (module_state->type_watcher >= 0 && PyType_ClearWatcher(module_state->type_watcher) < 0) PyErr_Clear();
    if (module_state->dict_watcher >= 0 && PyDict_ClearWatcher(module_state->dict_watcher) < 0) PyErr_Clear();
    module_state->type_watcher = module_state->dict_watcher = -1;
    taken::withdraw(kCountsKey, &module_state->published);
    for (Ref* ref : {&module_state->logged_call_type, &module_state->is_enabled_for, &module_state->logger_class,
                     &module_state->is_enabled_for_function, &module_state->is_enabled_for_code})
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
