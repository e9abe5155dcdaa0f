// quorvantide._pinning: the pins of quorvantide.version_manager, as
// quorvantide.pinned uses them. The pins live in that module; importing it
// publishes their functions in the interpreter's dict, where this module
// finds them.
#include "../../common/pins.hpp"

#include <datetime.h>

namespace quorvantide::pinning_module {

namespace {

const pins::Functions* functions = nullptr;

// The base of quorvantide.pinned: its moment, and the entries it has made
// and not yet left. Entering and leaving are methods of this type, so that
// nothing runs between the change of the pins and the return to the
// `with` statement: a signal handler that raises, or a failed allocation,
// finds the context either pinned with the block's exit armed, or not
// pinned.
struct Pin {
    PyObject_HEAD
    PyObject* moment;  // a datetime, or null before __init__
    PyObject* open;    // the first open entry (the latest), or null
};

Pin* as_pin(PyObject* self) noexcept { return reinterpret_cast<Pin*>(self); }

int pin_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"moment", nullptr};
    PyObject* moment = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Pin", const_cast<char**>(keywords), &moment)) return -1;
    if (!PyDateTime_Check(moment)) {
        PyErr_Format(PyExc_TypeError, "a pin needs a datetime, not %.200s", Py_TYPE(moment)->tp_name);
        return -1;
    }
    // Entries made already keep the moment they were made with.
    Py_XSETREF(as_pin(self)->moment, Py_NewRef(moment));
    return 0;
}

PyObject* pin_enter(PyObject* self, PyObject*) noexcept {
    Pin* pin = as_pin(self);
    if (!pin->moment) {
        PyErr_Format(PyExc_RuntimeError, "%.200s object was not initialised", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    // Held, in case the pin is initialised again while it is entered.
    Ref moment = Ref::borrow(pin->moment);
    if (functions->enter(&pin->open, moment.get()) < 0) return nullptr;
    return moment.release();
}

PyObject* pin_exit(PyObject* self, PyObject* const*, Py_ssize_t) noexcept {
    if (functions->leave(self, &as_pin(self)->open) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pin_when(PyObject* self, void*) noexcept {
    PyObject* moment = as_pin(self)->moment;
    if (!moment) {
        PyErr_Format(PyExc_RuntimeError, "%.200s object was not initialised", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return Py_NewRef(moment);
}

int pin_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_pin(self)->moment);
    Py_VISIT(as_pin(self)->open);
    return 0;
}

int pin_clear(PyObject* self) noexcept {
    Py_CLEAR(as_pin(self)->moment);
    Py_CLEAR(as_pin(self)->open);
    return 0;
}

void pin_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    pin_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef pin_methods[] = {
    {"__enter__", pin_enter, METH_NOARGS,
     "__enter__($self, /)\n--\n\nPins the current thread or task at the moment; returns the moment."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pin_exit)), METH_FASTCALL,
     "__exit__($self, /, *exc_info)\n--\n\nLeaves the pin that this block entered."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pin_getset[] = {
    {"when", pin_when, nullptr, "The moment pinned: a plain date as midnight.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pin_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(pin_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pin_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pin_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pin_clear)},
    {Py_tp_methods, pin_methods},
    {Py_tp_getset, pin_getset},
    {Py_tp_doc, const_cast<char*>("Pin(moment)\n--\n\nThe pins of quorvantide.pinned, entered and left in one step.")},
    {0, nullptr},
};

PyType_Spec pin_spec = {
    .name = "quorvantide._pinning.Pin",
    .basicsize = sizeof(Pin),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    .slots = pin_slots,
};

PyObject* moment(PyObject*, PyObject*) noexcept { return functions->moment(); }

PyObject* forget(PyObject*, PyObject*) noexcept {
    functions->forget();
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"moment", moment, METH_NOARGS, "moment()\n--\n\nThe moment the current context is pinned at, or None."},
    {"forget", forget, METH_NOARGS,
     "forget()\n--\n\nIn a child process just forked: drops every pin entered before the fork."},
    {nullptr, nullptr, 0, nullptr},
};

// A forked child starts with no pin, whatever its parent had entered: a
// process pool forked inside a pin serves work as of the real clock.
bool forget_in_forked_children(PyObject* module) noexcept {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return false;
    Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
    Ref hook = Ref::steal(PyObject_GetAttrString(module, "forget"));
    if (!register_at_fork || !hook) return false;
    Ref args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "after_in_child", hook.get()));
    if (!args || !kwargs) return false;
    return Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get())).get() != nullptr;
}

int exec_module(PyObject* module) noexcept {
    // The owner refuses any interpreter but its own, and so does this module.
    Ref owner = Ref::steal(PyImport_ImportModule("quorvantide.version_manager"));
    if (!owner) return -1;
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
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return -1;
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &pin_spec, nullptr));
    if (!type || PyModule_AddObjectRef(module, "Pin", type.get()) < 0) return -1;
    return forget_in_forked_children(module) ? 0 : -1;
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
