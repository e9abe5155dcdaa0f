// quorvantide._pinning: the pins of quorvantide.version_manager, as
// quorvantide.pinned uses them. The pins live in that module; importing it
// publishes their functions in the interpreter's dict, where this module
// finds them.
#include "../../common/pins.hpp"

namespace quorvantide::pinning_module {

namespace {

const pins::Functions* functions = nullptr;

PyObject* enter(PyObject*, PyObject* moment) noexcept { return functions->enter(moment); }

PyObject* leave(PyObject*, PyObject* token) noexcept {
    if (functions->leave(token) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* moment(PyObject*, PyObject*) noexcept { return functions->moment(); }

PyMethodDef methods[] = {
    {"enter", enter, METH_O,
     "enter(moment, /)\n--\n\nPins the current context at moment, a datetime; returns the token that undoes it."},
    {"leave", leave, METH_O, "leave(token, /)\n--\n\nUndoes the pin that enter() made and returned token for."},
    {"moment", moment, METH_NOARGS, "moment()\n--\n\nThe moment the current context is pinned at, or None."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject*) noexcept {
    // The owner refuses any interpreter but its own, and so does this module.
    Ref owner = Ref::steal(PyImport_ImportModule("quorvantide.version_manager"));
    if (!owner) return -1;
    if (functions) return 0;
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    PyObject* found = nullptr;
    if (dict && PyDict_GetItemStringRef(dict, pins::kCapsule, &found) < 0) return -1;
    Ref capsule = Ref::steal(found);
    if (!capsule || !PyCapsule_IsValid(capsule.get(), pins::kCapsule)) {
        PyErr_SetString(PyExc_ImportError, "quorvantide.version_manager was imported, but its pins were not found");
        return -1;
    }
    auto* published = static_cast<const pins::Functions*>(PyCapsule_GetPointer(capsule.get(), pins::kCapsule));
    if (!published) return -1;
    if (published->version != pins::kVersion) {
        PyErr_Format(PyExc_ImportError,
                     "quorvantide._pinning needs pins of version %d, "
                     "quorvantide.version_manager has version %d: reinstall quorvantide",
                     pins::kVersion, published->version);
        return -1;
    }
    // The functions live in version_manager's code, which is never unloaded.
    functions = published;
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quorvantide._pinning",
    .m_doc = "The pins that quorvantide.pinned makes, kept by quorvantide.version_manager.",
    .m_size = 0,
    .m_methods = methods,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace quorvantide::pinning_module

PyMODINIT_FUNC PyInit__pinning(void) { return PyModuleDef_Init(&quorvantide::pinning_module::module_def); }
