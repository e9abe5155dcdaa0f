// The one owning handle for Python references used by both extensions.
//
// Every PyObject* that this code owns lives in a Ref, so early returns on
// error paths release what they hold without hand-written bookkeeping.
// Borrowed references stay bare PyObject*.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorvantide {

class Ref {
public:
    constexpr Ref() noexcept = default;

    // Takes over a new reference (possibly null, as C-API calls return on error).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Adds a reference to a borrowed object (possibly null).
    static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

    Ref(const Ref& other) noexcept : object_(Py_XNewRef(other.object_)) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to a caller that steals it.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    // Drops the reference the way Py_CLEAR does: the slot is empty before the
    // object's destructor can run arbitrary code.
    void reset() noexcept {
        PyObject* old = std::exchange(object_, nullptr);
        Py_XDECREF(old);
    }
    void reset(Ref other) noexcept { *this = std::move(other); }

    // For tp_traverse and m_traverse.
    int visit(visitproc visitor, void* arg) const noexcept { return object_ ? visitor(object_, arg) : 0; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

inline bool operator==(const Ref& ref, PyObject* object) noexcept { return ref.get() == object; }

// Storage for process-wide state that is never destroyed: a C++ static
// destructor would drop its references after the interpreter has gone.
template <class T>
union Immortal {
    T value;
    constexpr Immortal() : value() {}
    ~Immortal() {}
};

// Puts `fresh` in `slot`, and only then lets go of what `slot` held.
// Letting go of a reference may run a finalizer, and the finalizer may run
// this module's code, which must find `slot` whole: never half reset, never
// holding what is being freed. Every reset of process-wide state, and every
// cache entry overwritten, goes through here.
template <class T>
void replace(T& slot, T fresh) noexcept {
    [[maybe_unused]] T old = std::exchange(slot, std::move(fresh));
}

}  // namespace quorvantide
