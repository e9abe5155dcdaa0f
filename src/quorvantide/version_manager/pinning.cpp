#include "pinning.hpp"

#include "../../common/pins.hpp"
#include "dates.hpp"
#include "state.hpp"

#include <cstdint>
#include <utility>

namespace quorvantide::vm::pinning {

constinit Py_ssize_t live = 0;

namespace {

// One entry of a pin: a level of the stack that the context variable holds.
// Each entry holds the level below it, so entering and leaving each set the
// variable once, whatever the depth, and a context copied for a task keeps
// the stack as it was at the copy.
struct Entry {
    PyObject_HEAD
    PyObject* moment;     // a datetime
    PyObject* parent;     // the entry below, or null
    PyObject* context;    // the context that made the entry
    PyObject* frame;      // the frame that made it, while it is open
    PyObject* next_open;  // the pin object's next open entry, or null
    std::uint64_t generation;
    // Left by its block. In the context that made it, an entry left while it
    // is not at the top of the stack (its block ended out of order, or it
    // was left in another thread or task, as a generator finalised there
    // leaves it) no longer counts; copies of that context keep it, as they
    // keep any entry left after the copy.
    bool left;
    // Left where the variable could not be set back (no memory for it): no
    // context counts it any more.
    bool dropped;
};

struct Pins {
    Ref type;  // the type of the entries
    Ref var;   // the context variable holding the top entry of each context
    bool published = false;
};
constinit Immortal<Pins> storage;
Pins& pins = storage.value;

// Bumped in a forked child: entries made before are of no context there.
constinit std::uint64_t generation = 0;

Entry* as_entry(PyObject* object) noexcept { return reinterpret_cast<Entry*>(object); }

bool is_entry(PyObject* object) noexcept {
    return object && Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(pins.type.get());
}

int entry_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Entry* entry = as_entry(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(entry->moment);
    Py_VISIT(entry->parent);
    Py_VISIT(entry->context);
    Py_VISIT(entry->frame);
    Py_VISIT(entry->next_open);
    return 0;
}

int entry_clear(PyObject* self) noexcept {
    Entry* entry = as_entry(self);
    Py_CLEAR(entry->moment);
    Py_CLEAR(entry->parent);
    Py_CLEAR(entry->context);
    Py_CLEAR(entry->frame);
    Py_CLEAR(entry->next_open);
    return 0;
}

void entry_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // A stack thousands of entries deep goes one level at a time, not by
    // recursion.
    // clang-format off
    Py_TRASHCAN_BEGIN(self, entry_dealloc)
    entry_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
    --live;
    Py_TRASHCAN_END
    // clang-format on
}

PyObject* entry_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<quorvantide pin at %R>", as_entry(self)->moment);
}

PyType_Slot entry_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(entry_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(entry_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_repr)},
    {0, nullptr},
};

PyType_Spec entry_spec = {
    .name = "quorvantide.version_manager.pin",
    .basicsize = sizeof(Entry),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = entry_slots,
};

// The thread's current context: borrowed, and null before any context
// variable was read or set in it.
PyObject* current_context() noexcept { return PyThreadState_Get()->context; }

// The entry in force at `top` for a reader in `context`: entries left in
// the context that made them are passed over, and entries made before a
// fork end the stack.
Entry* in_force(PyObject* top, PyObject* context) noexcept {
    Entry* entry = is_entry(top) ? as_entry(top) : nullptr;
    while (entry) {
        if (entry->generation != generation) return nullptr;
        if (!entry->dropped && !(entry->left && entry->context == context)) return entry;
        entry = entry->parent ? as_entry(entry->parent) : nullptr;
    }
    return nullptr;
}

// The frame running the block that enters or leaves a pin: borrowed, null
// when no Python code runs. CPython drops the error when it cannot make
// the frame object, so a null with a frame running is reported here.
bool calling_frame(PyObject** frame) noexcept {
    PyFrameObject* found = PyEval_GetFrame();
    if (!found && PyThreadState_Get()->current_frame) {
        PyErr_NoMemory();
        return false;
    }
    *frame = reinterpret_cast<PyObject*>(found);
    return true;
}

// Sets the variable in the current context: false with an exception set
// when it is left as it was. PyContextVar_Set can set the variable and
// still fail, when it has no memory left for the token it returns, so what
// the variable holds afterwards decides.
bool set_variable(PyObject* value) noexcept {
    if (Ref::steal(PyContextVar_Set(pins.var.get(), value))) return true;
    Ref error = Ref::steal(PyErr_GetRaisedException());
    PyObject* found = nullptr;
    const int read = PyContextVar_Get(pins.var.get(), nullptr, &found);
    Ref held = Ref::steal(found);
    if (read < 0) PyErr_Clear();
    if (read >= 0 && held.get() == value) return true;
    PyErr_SetRaisedException(error.release());
    return false;
}

bool set_up() noexcept {
    if (pins.var) return true;
    PyErr_SetString(PyExc_RuntimeError, "quorvantide.version_manager is not set up");
    return false;
}

// Takes `entry` off the open list starting at *open: the list's reference
// to it is handed to the caller.
Ref unlink(PyObject** open, Entry* entry) noexcept {
    PyObject** link = open;
    while (*link && *link != reinterpret_cast<PyObject*>(entry)) link = &as_entry(*link)->next_open;
    if (!*link) return {};
    *link = std::exchange(entry->next_open, nullptr);
    return Ref::steal(reinterpret_cast<PyObject*>(entry));
}

// Marks `entry` left and takes it off the open list. What is let go (the
// frame, the list's reference) is let go by the caller's Refs, after every
// change is made: letting go can run a finalizer.
void mark_left(PyObject** open, Entry* entry, Ref& frame, Ref& listed) noexcept {
    entry->left = true;
    frame = Ref::steal(std::exchange(entry->frame, nullptr));
    listed = unlink(open, entry);
}

int enter(PyObject** open, PyObject* moment) noexcept {
    if (!set_up()) return -1;
    if (!dates::is_datetime(moment)) {
        PyErr_Format(PyExc_TypeError, "a pin needs a datetime, not %.200s", Py_TYPE(moment)->tp_name);
        return -1;
    }
    PyObject* frame = nullptr;
    if (!calling_frame(&frame)) return -1;
    PyObject* value = nullptr;
    if (PyContextVar_Get(pins.var.get(), nullptr, &value) < 0) return -1;
    Ref top = Ref::steal(value);
    Entry* parent = in_force(top.get(), current_context());

    Entry* entry = PyObject_GC_New(Entry, reinterpret_cast<PyTypeObject*>(pins.type.get()));
    if (!entry) return -1;
    entry->moment = Py_NewRef(moment);
    entry->parent = Py_XNewRef(reinterpret_cast<PyObject*>(parent));
    entry->context = nullptr;
    entry->frame = Py_XNewRef(frame);
    entry->next_open = nullptr;
    entry->generation = generation;
    entry->left = false;
    entry->dropped = false;
    ++live;
    PyObject_GC_Track(entry);
    Ref owned = Ref::steal(reinterpret_cast<PyObject*>(entry));
    // The one change: until it is made nothing else is, and after it
    // nothing can fail.
    if (!set_variable(owned.get())) return -1;
    entry->context = Py_NewRef(current_context());
    entry->next_open = *open;
    *open = owned.release();
    return 0;
}

int leave(PyObject* pin, PyObject** open) noexcept {
    if (!set_up()) return -1;
    // Leaving needs no memory but for setting the variable back: what it
    // cannot read for want of memory it does without.
    PyObject* frame = nullptr;
    if (!calling_frame(&frame)) PyErr_Clear();
    PyObject* value = nullptr;
    const bool read = PyContextVar_Get(pins.var.get(), nullptr, &value) >= 0;
    if (!read) PyErr_Clear();
    Ref top = Ref::steal(value);
    PyObject* context = current_context();

    // The entry this block made: the innermost one made by this frame in
    // this context; else one made by this frame elsewhere (a generator
    // finalised in another thread or task); else the innermost one made in
    // this context (entered and left through helpers, as ExitStack does).
    Entry* mine = nullptr;
    Entry* elsewhere = nullptr;
    Entry* here = nullptr;
    for (PyObject* link = *open; link && !mine; link = as_entry(link)->next_open) {
        Entry* entry = as_entry(link);
        const bool same_frame = entry->frame == frame;
        const bool same_context = entry->context == context;
        if (same_frame && same_context) mine = entry;
        if (same_frame && !elsewhere) elsewhere = entry;
        if (same_context && !here) here = entry;
    }
    Entry* entry = mine ? mine : elsewhere ? elsewhere : here;
    if (!entry) {
        PyErr_Format(PyExc_RuntimeError, "%R is left in a context that did not enter it", pin);
        return -1;
    }
    Ref dropped_frame;
    Ref listed;
    if (entry->context != context || entry->generation != generation) {
        // Its own context is another thread's or task's, or was left behind
        // by a fork: only that context reads the entry, and it passes over
        // an entry left.
        mark_left(open, entry, dropped_frame, listed);
        return 0;
    }
    if (!read || in_force(top.get(), context) == entry) {
        Entry* below = entry->parent ? in_force(entry->parent, context) : nullptr;
        PyObject* restored = below ? reinterpret_cast<PyObject*>(below) : Py_None;
        if (read && set_variable(restored)) {
            mark_left(open, entry, dropped_frame, listed);
            return 0;
        }
        // No memory to set the variable back: the entry stays on the stack,
        // counted by no one, and the context reads as it did before the
        // block. The failure is still reported, once all that is let go.
        Ref error = Ref::steal(read ? PyErr_GetRaisedException() : nullptr);
        entry->dropped = true;
        mark_left(open, entry, dropped_frame, listed);
        dropped_frame.reset();
        listed.reset();
        if (error) {
            PyErr_SetRaisedException(error.release());
        } else {
            PyErr_NoMemory();
        }
        return -1;
    }
    bool on_stack = false;
    for (Entry* level = in_force(top.get(), context); level && !on_stack;
         level = level->parent ? as_entry(level->parent) : nullptr) {
        on_stack = level == entry;
    }
    mark_left(open, entry, dropped_frame, listed);
    dropped_frame.reset();
    listed.reset();
    // Otherwise the variable was set to something else behind the pins'
    // back: the entry is not on this context's stack, and leaving it
    // changes nothing there.
    if (!on_stack) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "%R is left before the pins entered inside it; they stay in force until they are left", pin);
    return -1;
}

PyObject* moment() noexcept {
    PyObject* found = nullptr;
    const int pinned = now(&found);
    if (pinned < 0) return nullptr;
    return pinned ? found : Py_NewRef(Py_None);
}

void forget() noexcept { ++generation; }

constinit pins::Functions functions = {pins::kVersion, enter, leave, moment, forget};

}  // namespace

bool start() noexcept {
    pins.type = Ref::steal(PyType_FromSpec(&entry_spec));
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
    // `live` stays: it counts entry objects, which may outlive the module's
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
    Ref top = Ref::steal(value);
    // Only an entry counts: whatever else the variable is set to (a program
    // can reach it through copy_context()) leaves the context unpinned.
    Entry* entry = in_force(top.get(), current_context());
    if (!entry) return 0;
    *now = Py_NewRef(entry->moment);
    return 1;
}

}  // namespace quorvantide::vm::pinning
