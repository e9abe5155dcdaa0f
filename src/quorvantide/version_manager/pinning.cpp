#include "pinning.hpp"

#include "../../common/pins.hpp"
#include "dates.hpp"
#include "state.hpp"

namespace quorvantide::vm::pinning {

constinit Py_ssize_t live = 0;

namespace {

struct Pin {
    PyObject_HEAD
    PyObject* moment;  // a datetime
};

struct Pins {
    Ref type;  // the type of the pin objects
    Ref var;   // the context variable holding the pin of each context
    bool published = false;
};
constinit Immortal<Pins> storage;
Pins& pins = storage.value;

int pin_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Pin*>(self)->moment);
    return 0;
}

int pin_clear(PyObject* self) noexcept {
    Py_CLEAR(reinterpret_cast<Pin*>(self)->moment);
    return 0;
}

void pin_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    pin_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
    --live;
}

PyObject* pin_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<quorvantide pin at %R>", reinterpret_cast<Pin*>(self)->moment);
}

PyType_Slot pin_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(pin_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pin_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pin_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(pin_repr)},
    {0, nullptr},
};

PyType_Spec pin_spec = {
    .name = "quorvantide.version_manager.pin",
    .basicsize = sizeof(Pin),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = pin_slots,
};

PyObject* enter(PyObject* moment) noexcept {
    if (!pins.var) {
        PyErr_SetString(PyExc_RuntimeError, "quorvantide.version_manager is not set up");
        return nullptr;
    }
    if (!dates::is_datetime(moment)) {
        PyErr_Format(PyExc_TypeError, "a pin needs a datetime, not %.200s", Py_TYPE(moment)->tp_name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(pins.type.get());
    Pin* pin = PyObject_GC_New(Pin, type);
    if (!pin) return nullptr;
    pin->moment = Py_NewRef(moment);
    ++live;
    PyObject_GC_Track(pin);
    Ref owned = Ref::steal(reinterpret_cast<PyObject*>(pin));
    return PyContextVar_Set(pins.var.get(), owned.get());
}

int leave(PyObject* token) noexcept {
    if (!pins.var) {
        PyErr_SetString(PyExc_RuntimeError, "quorvantide.version_manager is not set up");
        return -1;
    }
    return PyContextVar_Reset(pins.var.get(), token);
}

PyObject* moment() noexcept {
    PyObject* found = nullptr;
    const int pinned = now(&found);
    if (pinned < 0) return nullptr;
    return pinned ? found : Py_NewRef(Py_None);
}

constinit pins::Functions functions = {pins::kVersion, enter, leave, moment};

}  // namespace

bool start() noexcept {
    pins.type = Ref::steal(PyType_FromSpec(&pin_spec));
    if (!pins.type) return false;
    pins.var = Ref::steal(PyContextVar_New("quorvantide.pin", nullptr));
    if (!pins.var) return false;
    return true;
}

bool publish() noexcept {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no dict to publish quorvantide's pins in");
        return false;
    }
    Ref capsule = Ref::steal(PyCapsule_New(&functions, pins::kCapsule, nullptr));
    if (!capsule || PyDict_SetItemString(dict, pins::kCapsule, capsule.get()) < 0) return false;
    pins.published = true;
    return true;
}

void clear() noexcept {
    if (pins.published) {
        pins.published = false;
        if (PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get())) {
            PyObject* removed = nullptr;
            if (PyDict_PopString(dict, pins::kCapsule, &removed) < 0) PyErr_Clear();
            Py_XDECREF(removed);
        }
    }
    pins.var.reset();
    pins.type.reset();
    // `live` stays: it counts pin objects, which may outlive the module's
    // state, and each one still counts itself down when it goes.
}

int traverse(visitproc visit, void* arg) noexcept {
    if (int err = pins.type.visit(visit, arg)) return err;
    return pins.var.visit(visit, arg);
}

int now(PyObject** now) noexcept {
    if (!pins.var) return 0;
    PyObject* value = nullptr;
    if (PyContextVar_Get(pins.var.get(), nullptr, &value) < 0) return -1;
    Ref pin = Ref::steal(value);
    // Only a pin counts: whatever else the variable is set to (it can be
    // reached through a token) leaves the context unpinned.
    if (!pin || Py_TYPE(pin.get()) != reinterpret_cast<PyTypeObject*>(pins.type.get())) return 0;
    *now = Py_NewRef(reinterpret_cast<Pin*>(pin.get())->moment);
    return 1;
}

}  // namespace quorvantide::vm::pinning
