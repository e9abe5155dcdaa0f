/*
 * Implements the module's own function type: objects that carry a Python function's attributes
 * (name, qualname, module, doc, annotations, defaults, a code object, globals, builtins) but run a
 * C implementation taken from a FunctionSpec. make_function builds one from a spec and reads
 * state.function_type, state.globals, state.builtins and state.names, so make_function_type and
 * that state must be set up first. A call enters function_vectorcall, which binds the arguments
 * into a fixed array, counts recursion levels and then runs spec->impl. Deallocation, traversal,
 * clearing and method binding come from FunctionLike, while each_clearable and each_ref list the
 * references for a collector pass.
 */
#include "function.hpp"

#include "../../common/function_like.hpp"
#include "binding.hpp"
#include "state.hpp"

#include <cstddef>

namespace quorvantide::vm {

namespace {

// Every function made here reports this as its __module__ until it is reassigned.
constexpr const char kModuleName[] = "quorvantide.version_manager";
// CO_OPTIMIZED | CO_NEWLOCALS, as for any function defined by `def`.
constexpr long kCodeFlags = 0x0001 | 0x0002;

// A plain cast with no type check, so callers must pass an instance of this function type.
FunctionObject* as_function(PyObject* object) noexcept { return reinterpret_cast<FunctionObject*>(object); }

}  // namespace

// Clearing (to break a cycle) keeps the defaults and parameter names, which
// only hold None and exact strings and so take part in no cycle: a function
// that is cleared but still reachable can then be called without reading a
// null.
template <class Visitor>
int FunctionObject::each_clearable(FunctionObject& function, Visitor&& visitor) noexcept {
    // A visitor that returns nonzero stops the walk, and that value is passed back, as a
    // tp_traverse visitor's result is.
    for (Ref* ref : {&function.name, &function.qualname, &function.module, &function.doc, &function.annotations,
                     &function.code, &function.globals, &function.builtins}) {
        if (int result = visitor(*ref)) return result;
    }
    return 0;
}

template <class Visitor>
int FunctionObject::each_ref(FunctionObject& function, Visitor&& visitor) noexcept {
    // The clearable fields come first, then defaults and each slot of param_names.
    if (int result = each_clearable(function, visitor)) return result;
    if (int result = visitor(function.defaults)) return result;
    for (Ref& ref : function.param_names)
        if (int result = visitor(ref)) return result;
    return 0;
}

namespace {

using Base = FunctionLike<FunctionObject>;

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* function = as_function(callable);
    // bind_arguments writes one value for each parameter, so a spec's params must fit within
    // kMaxParams.
    PyObject* values[kMaxParams];
    if (!bind_arguments(function, args, PyVectorcall_NARGS(nargsf), kwnames, values)) return nullptr;
    // Levels are entered only after binding succeeds, so a binding error costs none; they stay
    // held while impl runs and are given back when levels goes out of scope.
    CallLevels levels;
    if (!levels.entered()) return nullptr;
    return function->spec->impl(*function, values);
}

PyObject* function_repr(PyObject* self) noexcept {
    FunctionObject* function = as_function(self);
    // The collector may have cleared qualname, so the spec's static qualname is used instead.
    if (!function->qualname) return PyUnicode_FromFormat("<function %s at %p>", function->spec->qualname, self);
    return PyUnicode_FromFormat("<function %U at %p>", function->qualname.get(), self);
}

// --- attributes -----------------------------------------------------------

// Every field may have been cleared by the garbage collector: read as None then.
PyObject* get_or_none(const Ref& field) noexcept { return Py_NewRef(field ? field.get() : Py_None); }

PyObject* get_name(PyObject* self, void*) noexcept { return get_or_none(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept { return get_or_none(as_function(self)->qualname); }

int set_text(Ref& field, PyObject* value, const char* message) noexcept {
    // Deleting is refused with a TypeError; str subclasses pass PyUnicode_Check.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    field = Ref::borrow(value);
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(as_function(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

// __doc__ and __module__ take any object; deleting one leaves None.
PyObject* get_doc(PyObject* self, void*) noexcept { return get_or_none(as_function(self)->doc); }
PyObject* get_module(PyObject* self, void*) noexcept { return get_or_none(as_function(self)->module); }
int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    as_function(self)->doc = Ref::borrow(value);
    return 0;
}
int set_module(PyObject* self, PyObject* value, void*) noexcept {
    as_function(self)->module = Ref::borrow(value);
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
    Ref& annotations = as_function(self)->annotations;
    // A cleared or deleted dict is replaced by a new empty one on the next read; if PyDict_New
    // fails, the getter returns null with its error set.
    if (!annotations) annotations = Ref::steal(PyDict_New());
    return Py_XNewRef(annotations.get());
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    // Deleting is allowed: the field is left empty, and the next read creates a fresh dict.
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    as_function(self)->annotations = Ref::borrow(value);
    return 0;
}

// defaults is never cleared, so it is never null here: it holds None or a tuple of Nones.
PyObject* get_defaults(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->defaults.get()); }
// The spec describes no keyword-only parameters, so this always reads None.
PyObject* get_kwdefaults(PyObject*, void*) noexcept { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) noexcept { return get_or_none(as_function(self)->code); }
PyObject* get_globals(PyObject* self, void*) noexcept { return get_or_none(as_function(self)->globals); }
PyObject* get_builtins(PyObject* self, void*) noexcept { return get_or_none(as_function(self)->builtins); }
// A new empty tuple is returned on each read, because the function takes no type parameters.
PyObject* get_type_params(PyObject*, void*) noexcept { return PyTuple_New(0); }

// These mirror the attributes of a Python function, so tools that read a function's attributes
// find them here.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__type_params__", get_type_params, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Base::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Base::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Base::clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(Base::descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, Base::members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    .name = "quorvantide.version_manager.function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

// --- construction ---------------------------------------------------------

Ref annotations_of(const FunctionSpec& spec) noexcept {
    // Only annotated parameters get a key. For kInitParams this gives {"module": kStr, "versions":
    // kVersionsAnnotation}, with self skipped because its annotation is null, and no "return" key
    // because returns is null.
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return {};
    auto add = [&](const char* key, const char* text) {
        Ref value = Ref::steal(PyUnicode_FromString(text));
        return value && PyDict_SetItemString(annotations.get(), key, value.get()) == 0;
    };
    for (const Param& param : spec.params)
        if (param.annotation && !add(param.name, param.annotation)) return {};
    if (spec.returns && !add("return", spec.returns)) return {};
    return annotations;
}

Ref defaults_of(const FunctionSpec& spec) noexcept {
    Py_ssize_t count = 0;
    for (const Param& param : spec.params) count += param.has_default;
    // Every default is None. Two parameters with has_default set, as in kInitParams, give (None,
    // None).
    if (count == 0) return Ref::borrow(Py_None);
    Ref defaults = Ref::steal(PyTuple_New(count));
    if (!defaults) return {};
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(defaults.get(), i, Py_None);
    return defaults;
}

// A code object that is never run, made only to describe the parameters.
Ref code_of(const FunctionSpec& spec, PyObject* qualname) noexcept {
    const Names& names = state.names;
    const char* filename = "<quorvantide.version_manager>";
    PyObject* file = nullptr;
    // The module's __file__ becomes the filename when it is a str; a missing key leaves file null
    // and keeps the placeholder, and a lookup error returns empty.
    if (PyDict_GetItemRef(state.globals.get(), names.dunder_file.get(), &file) < 0) return {};
    Ref file_ref = Ref::steal(file);
    if (file && PyUnicode_Check(file)) {
        // The UTF-8 buffer belongs to file, which file_ref keeps alive until the code object has
        // been made.
        filename = PyUnicode_AsUTF8(file);
        if (!filename) return {};
    }
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, spec.name, 1)));
    if (!empty) return {};

    const Py_ssize_t nparams = static_cast<Py_ssize_t>(spec.params.size());
    // The parameters come first in varnames, followed by spec.locals. For example, three params
    // and two locals give argcount 3 and nlocals 5.
    const Py_ssize_t nlocals = nparams + static_cast<Py_ssize_t>(spec.locals.size());
    Ref varnames = Ref::steal(PyTuple_New(nlocals));
    if (!varnames) return {};
    for (Py_ssize_t i = 0; i < nlocals; ++i) {
        const char* text = i < nparams ? spec.params[i].name : spec.locals[i - nparams];
        PyObject* name = PyUnicode_InternFromString(text);
        if (!name) return {};
        PyTuple_SET_ITEM(varnames.get(), i, name);
    }
    Ref argcount = Ref::steal(PyLong_FromSsize_t(nparams));
    Ref nlocals_obj = Ref::steal(PyLong_FromSsize_t(nlocals));
    Ref flags = Ref::steal(PyLong_FromLong(kCodeFlags));
    // These keyword names match, in order, the five values that follow `empty` in args: argcount,
    // nlocals, varnames, qualname and flags.
    Ref kwflags = Ref::steal(PyTuple_Pack(5, names.co_argcount.get(), names.co_nlocals.get(), names.co_varnames.get(),
                                          names.co_qualname.get(), names.co_flags.get()));
    if (!argcount || !nlocals_obj || !flags || !kwflags) return {};
    PyObject* args[] = {empty.get(), argcount.get(), nlocals_obj.get(), varnames.get(), qualname, flags.get()};
    // The nargsf value of 1 makes `empty` the only positional argument, the receiver of replace,
    // so this runs empty.replace(co_argcount=..., co_nlocals=..., co_varnames=...,
    // co_qualname=..., co_flags=...).
    return Ref::steal(PyObject_VectorcallMethod(names.replace.get(), args, 1, kwflags.get()));
}

}  // namespace

Ref raise_cleared(const FunctionObject& function) noexcept {
    // The empty Ref lets a caller return this result directly as its failure.
    PyErr_Format(PyExc_RuntimeError, "%s cannot run: its module namespace has been cleared", function.spec->qualname);
    return {};
}

Ref make_function_type(PyObject* module) noexcept {
    return Ref::steal(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
}

Ref make_function(const FunctionSpec& spec) noexcept {
    Ref annotations = annotations_of(spec);
    if (!annotations) return {};

    auto* type = reinterpret_cast<PyTypeObject*>(state.function_type.get());
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return {};
    FunctionObject* function = as_function(self.get());
    Base::construct(self.get());
    // The vectorcall field is set on each instance, and it is what PyVectorcall_Function, and so
    // call_out, reads.
    function->vectorcall = function_vectorcall;
    function->spec = &spec;
    function->annotations = std::move(annotations);
    function->name = Ref::steal(PyUnicode_InternFromString(spec.name));
    function->qualname = Ref::steal(PyUnicode_InternFromString(spec.qualname));
    function->module = Ref::steal(PyUnicode_InternFromString(kModuleName));
    function->doc = spec.doc ? Ref::steal(PyUnicode_FromString(spec.doc)) : Ref::borrow(Py_None);
    function->defaults = defaults_of(spec);
    function->globals = state.globals;
    function->builtins = state.builtins;
    // All the creations are checked together at this point; a failure leaves its error set, and
    // self releases the partly built function.
    if (!function->name || !function->qualname || !function->module || !function->doc || !function->defaults) return {};
    // The code object is made after qualname because it takes qualname as its co_qualname.
    function->code = code_of(spec, function->qualname.get());
    if (!function->code) return {};
    // param_names follows spec order, holding one interned name for each parameter.
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        function->param_names[i] = Ref::steal(PyUnicode_InternFromString(spec.params[i].name));
        if (!function->param_names[i]) return {};
    }
    return self;
}

}  // namespace quorvantide::vm
