#include "logger_note.hpp"

namespace quorvantide::vm {

namespace {

constexpr const char kNeeded[] = "quorvantide.version_manager needs logging(*, prefix) from it, returning a decorator";

// Which `logger` the import system holds: its file, or what it is when it
// has none (a namespace package, a module made in code, any other object).
Ref describe_logger() noexcept {
    Ref name = Ref::steal(PyUnicode_FromString("logger"));
    if (!name) return {};
    Ref found = Ref::steal(PyImport_GetModule(name.get()));
    if (!found) {
        if (PyErr_Occurred()) return {};
        return Ref::steal(PyUnicode_FromFormat("the module 'logger' could not be imported; %s", kNeeded));
    }
    PyObject* file = nullptr;
    if (PyObject_GetOptionalAttrString(found.get(), "__file__", &file) < 0) return {};
    Ref path = Ref::steal(file);
    if (path && PyUnicode_Check(path.get()))
        return Ref::steal(PyUnicode_FromFormat("the module 'logger' found is %U; %s", path.get(), kNeeded));
    return Ref::steal(PyUnicode_FromFormat("the module 'logger' found is not a file but %R; %s", found.get(), kNeeded));
}

}  // namespace

void add_logger_note() noexcept {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    if (!error) return;
    Ref note = describe_logger();
    Ref added = note ? Ref::steal(PyObject_CallMethod(error.get(), "add_note", "O", note.get())) : Ref();
    // Whatever went wrong while explaining must not hide the failure itself.
    if (!added) PyErr_Clear();
    PyErr_SetRaisedException(error.release());
}

}  // namespace quorvantide::vm
