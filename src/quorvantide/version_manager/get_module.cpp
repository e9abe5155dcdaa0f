// Resolving a module: a version's submodule, or what the package's own
// current function returns; a failed import of the requested module is
// reported in the module's own terms.
#include "binding.hpp"
#include "caches.hpp"
#include "calls.hpp"
#include "imports.hpp"
#include "members.hpp"
#include "state.hpp"
#include "text.hpp"

#include <cstddef>
#include <utility>

namespace quorvantide::vm {

namespace {

constexpr const char kDoc[] =
    "\n"
    "            Return imported module/version.\n"
    "\n"
    "            :param module:\n"
    "            :param version:\n"
    "            :param current:\n"
    "            :return:\n"
    "            ";

// module + "." + version, in one allocation.
Ref dotted_name(PyObject* module, PyObject* version) noexcept {
    const Py_ssize_t module_length = PyUnicode_GET_LENGTH(module);
    const Py_ssize_t version_length = PyUnicode_GET_LENGTH(version);
    Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(module);
    if (PyUnicode_MAX_CHAR_VALUE(version) > max_char) max_char = PyUnicode_MAX_CHAR_VALUE(version);
    Ref name = Ref::steal(PyUnicode_New(module_length + 1 + version_length, max_char));
    if (!name) return {};
    PyUnicode_WRITE(PyUnicode_KIND(name.get()), PyUnicode_DATA(name.get()), module_length, '.');
    if (PyUnicode_CopyCharacters(name.get(), 0, module, 0, module_length) < 0 ||
        PyUnicode_CopyCharacters(name.get(), module_length + 1, version, 0, version_length) < 0)
        return {};
    return name;
}

// Imports the package and returns what its current function gives, which
// must be a module.
Ref call_current_function(const FunctionObject& function, PyObject* module, PyObject* current) noexcept {
    Ref package = imports::import(function, module);
    if (!package) return {};
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(package.get(), current, &found) < 0) return {};
    Ref current_function = Ref::steal(found);
    if (!current_function || current_function == Py_None) {
        PyErr_Format(PyExc_AttributeError, "Attribute \"%U\".\"%U\" not found", module, current);
        return {};
    }
    if (!PyCallable_Check(current_function.get())) {
        PyErr_Format(PyExc_TypeError, "Attribute \"%U\".\"%U\" is not callable", module, current);
        return {};
    }
    Ref returned = call_out(current_function.get());
    if (!returned) return {};
    Ref module_type = load_global(function, Global::ModuleType);
    if (!module_type) return {};
    const int is_module = PyObject_IsInstance(returned.get(), module_type.get());
    if (is_module < 0) return {};
    if (!is_module) {
        PyErr_Format(PyExc_TypeError, "Function \"%U\".\"%U\" not return a module instance", module, current);
        return {};
    }
    return returned;
}

// Makes `exception` the one being handled for as long as it lives, as an
// except block does, so that what is raised meanwhile is chained to it.
//
// The handled exception lives in the innermost entry of the thread's stack
// of them (a running generator has an entry of its own), and reading it
// gives the innermost exception of any entry. Clearing the innermost entry
// and reading again tells whether it held the exception read: only then is
// it put back, so that an entry that was empty is left empty (a generator
// resumed elsewhere would otherwise see its caller's exception as its own).
class Handling {
public:
    explicit Handling(PyObject* exception) noexcept {
        Ref seen = Ref::steal(PyErr_GetHandledException());
        PyErr_SetHandledException(nullptr);
        Ref outer = Ref::steal(PyErr_GetHandledException());
        if (seen != outer.get()) previous_ = std::move(seen);
        PyErr_SetHandledException(exception);
    }
    ~Handling() { PyErr_SetHandledException(previous_.get()); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Ref previous_;  // what the innermost entry held; empty if nothing
};

// A ModuleNotFoundError for the very module asked for (the package itself or
// the dotted name) becomes this module's own error, raised from the caught
// one. Anything else passes unchanged.
PyObject* translate_failure(PyObject* module, PyObject* version) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return nullptr;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Handling handling(exc.get());

    Ref name = Ref::steal(PyObject_GetAttr(exc.get(), state.names.name.get()));
    if (!name) return nullptr;
    int matches = PyObject_RichCompareBool(name.get(), module, Py_EQ);
    if (matches == 0) {
        Ref dotted = dotted_name(module, version);
        if (!dotted) return nullptr;
        matches = PyObject_RichCompareBool(name.get(), dotted.get(), Py_EQ);
    }
    if (matches < 0) return nullptr;
    if (matches == 0) {
        PyErr_SetRaisedException(exc.release());
        return nullptr;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("Module \"%U.%U\" not found", module, version));
    if (!message) return nullptr;
    Ref translated = Ref::steal(PyObject_CallOneArg(PyExc_ModuleNotFoundError, message.get()));
    if (!translated) return nullptr;
    PyException_SetCause(translated.get(), exc.release());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(translated.get())), translated.get());
    return nullptr;
}

PyObject* get_module(FunctionObject& function, PyObject* const* args) noexcept {
    PyObject* module = args[0];
    PyObject* version = args[1];
    PyObject* current = args[2];
    if (!check_str_argument(module, "module", false) || !check_str_argument(version, "version", true) ||
        !check_str_argument(current, "current", true))
        return nullptr;

    if (current == Py_None) current = state.names.current.get();  // "current"
    if (version == Py_None) version = current;

    Ref result;
    if (same_text(version, current)) {
        result = call_current_function(function, module, current);
    } else {
        // One call of the import, so that it is made inline.
        const DottedNameEntry* cached = shortcuts_off() ? nullptr : caches.dotted_names.find(module, version);
        if (cached) took(FastPath::DottedNameCache);
        if (Ref dotted = cached ? cached->name : dotted_name(module, version)) {
            result = imports::import(function, dotted.get());
            if (result && !cached) caches.dotted_names.add(module, version, dotted.get());
        }
    }
    if (result) return result.release();
    return translate_failure(module, version);
}

constexpr Param kParams[] = {
    {"module", kStr, false},
    {"version", kStr, true},
    {"current", kStr, true},
};
// The twin's local names, odd as they are: VersionManager.get_module in tests/baseline.py.
constexpr const char* kLocals[] = {"module__core", "func__current", "module__version", "exc"};

}  // namespace

void DottedNameCache::add(PyObject* module, PyObject* version, PyObject* name) noexcept {
    if (shortcuts_off()) return;
    entries.add(hash(module, version), DottedNameEntry{Ref::borrow(module), Ref::borrow(version), Ref::borrow(name)});
}

const FunctionSpec get_module_function = {
    "get_module", "VersionManager.get_module", kDoc, kParams, kLocals, kModuleType, get_module,
};

}  // namespace quorvantide::vm
