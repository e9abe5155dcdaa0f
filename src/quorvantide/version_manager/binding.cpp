#include "binding.hpp"

#include "state.hpp"
#include "taken.hpp"
#include "text.hpp"

namespace quorvantide::vm {

namespace {

constexpr const char kSubclassNote[] =
    "Subclasses of built-in types are rejected here: pass an exact str, for example str(value).";

const char* name_of(const FunctionObject* function) noexcept {
    if (function->name) {
        if (const char* text = PyUnicode_AsUTF8(function->name.get())) return text;
        PyErr_Clear();
    }
    return function->spec->name;
}

bool raise_count(const FunctionObject* function, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) noexcept {
    Py_ssize_t expected = max;
    const char* bound = "at most";
    if (given < min) {
        expected = min;
        bound = "at least";
    }
    if (min == max) bound = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name_of(function),
                 bound, expected, expected == 1 ? "" : "s", given);
    return false;
}

// Whether the parameter name `a` and the keyword `b` are the same text. A
// keyword may be a str subclass, whose characters still decide.
bool same_name(PyObject* a, PyObject* b) noexcept { return PyUnicode_Check(b) && same_text(a, b); }

// The value passed for `name` by keyword: by identity first, as keyword
// names are nearly always interned (a fast path: callers usually pass
// keywords in parameter order, so the keyword at `expected` is tried before
// the rest), then by text. Null when absent.
PyObject* keyword_value(PyObject* kwnames, PyObject* const* kwvalues, PyObject* name, Py_ssize_t expected) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    if (!shortcuts_off()) {
        if (expected < count && PyTuple_GET_ITEM(kwnames, expected) == name) {
            took(FastPath::ArgumentBinding);
            return kwvalues[expected];
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyTuple_GET_ITEM(kwnames, i) == name) {
                took(FastPath::ArgumentBinding);
                return kwvalues[i];
            }
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        if (same_name(name, PyTuple_GET_ITEM(kwnames, i))) return kwvalues[i];
    return nullptr;
}

// Finds the first keyword, in the order given, that fills no parameter of
// its own: one naming no parameter, one naming a parameter given by
// position, or one naming a parameter an earlier keyword named already (two
// keys can share a text without being equal objects: a str subclass with
// its own hash, say).
bool raise_keyword_error(const FunctionObject* function, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(function->spec->params.size());
    bool named[kMaxParams] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) named[i] = true;
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t param = 0;
        while (param < nparams && !same_name(function->param_names[param].get(), key)) ++param;
        if (param < nparams && !named[param]) {
            named[param] = true;
            continue;
        }
        // Callers reaching a vectorcall directly could pass keywords that are not str.
        const char* format = param < nparams ? "%s() got multiple values for keyword argument '%U'"
                                             : "%s() got an unexpected keyword argument '%U'";
        if (!PyUnicode_Check(key))
            format = param < nparams ? "%s() got multiple values for keyword argument '%S'"
                                     : "%s() got an unexpected keyword argument '%S'";
        PyErr_Format(PyExc_TypeError, format, name_of(function), key);
        return false;
    }
    return true;
}

}  // namespace

bool bind_arguments(const FunctionObject* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** values) noexcept {
    const auto params = function->spec->params;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
    PyObject* defaults = function->defaults.get();
    const Py_ssize_t ndefaults = defaults == Py_None ? 0 : PyTuple_GET_SIZE(defaults);
    const Py_ssize_t required = nparams - ndefaults;

    if (nargs > nparams) return raise_count(function, required, nparams, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];

    const Py_ssize_t nkwargs = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Every parameter left named in its own order by its own (interned)
    // name, as this module's own calls name them.
    if (!shortcuts_off() && nargs + nkwargs == nparams) {
        Py_ssize_t i = nargs;
        while (i < nparams && PyTuple_GET_ITEM(kwnames, i - nargs) == function->param_names[i].get()) {
            values[i] = args[i];
            ++i;
        }
        if (i == nparams) {
            took(FastPath::ArgumentBinding);
            return true;
        }
    }
    Py_ssize_t unused = nkwargs;
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        PyObject* value =
            nkwargs ? keyword_value(kwnames, args + nargs, function->param_names[i].get(), i - nargs) : nullptr;
        if (value) {
            values[i] = value;
            --unused;
            continue;
        }
        if (i < required) return raise_count(function, required, nparams, i);
        values[i] = PyTuple_GET_ITEM(defaults, i - required);
    }
    return unused == 0 || raise_keyword_error(function, nargs, kwnames);
}

void raise_argument_type(const char* parameter, PyObject* value) noexcept {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 "str", Py_TYPE(value)->tp_name);
    if (!PyUnicode_Check(value)) return;
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref note = Ref::steal(PyUnicode_FromString(kSubclassNote));
    if (!note) return;
    PyObject* call_args[] = {error.get(), note.get()};
    Ref added = Ref::steal(PyObject_VectorcallMethod(state.names.add_note.get(), call_args, 2, nullptr));
    if (added) PyErr_SetRaisedException(error.release());
}

void raise_result_type(const char* expected, PyObject* result) noexcept {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(result)->tp_name);
}

}  // namespace quorvantide::vm
