// What the callables of both extensions that stand in for a Python function
// share: binding as a method, the collector's traverse and clear,
// deallocation, their Refs' set-up, and the table of offsets the
// interpreter reads.
//
// An Object using it begins with PyObject_HEAD, has the fields `vectorcall`,
// `dict` and `weakrefs` (the last two managed by the interpreter's generic
// attribute and weak reference support), and names its Refs through two
// static member templates taking a visitor that returns nonzero to stop:
//   each_ref(Object&, visitor)        every Ref it owns;
//   each_clearable(Object&, visitor)  those tp_clear lets go of.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <memory>
#include <new>

namespace quorvantide {

template <class Object>
struct FunctionLike {
    static Object& of(PyObject* self) noexcept { return *reinterpret_cast<Object*>(self); }

    // Constructs every Ref, empty, in the memory tp_alloc handed over.
    static void construct(PyObject* self) noexcept {
        Object::each_ref(of(self), [](Ref& ref) {
            new (&ref) Ref();
            return 0;
        });
    }

    // Binds like a Python function: the object itself from the class, a
    // bound method from an instance.
    static PyObject* descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
        if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
        return PyMethod_New(self, instance);
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
        Py_VISIT(Py_TYPE(self));
        Py_VISIT(of(self).dict);
        return Object::each_ref(of(self), [&](Ref& ref) { return ref.visit(visit, arg); });
    }

    static int clear(PyObject* self) noexcept {
        Py_CLEAR(of(self).dict);
        return Object::each_clearable(of(self), [](Ref& ref) {
            ref.reset();
            return 0;
        });
    }

    static void dealloc(PyObject* self) noexcept {
        PyTypeObject* type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        if (of(self).weakrefs) PyObject_ClearWeakRefs(self);
        clear(self);
        Object::each_ref(of(self), [](Ref& ref) {
            std::destroy_at(&ref);
            return 0;
        });
        type->tp_free(self);
        Py_DECREF(type);
    }

    static inline PyMemberDef members[] = {
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Object, vectorcall), Py_READONLY, nullptr},
        {"__dictoffset__", Py_T_PYSSIZET, offsetof(Object, dict), Py_READONLY, nullptr},
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Object, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
};

}  // namespace quorvantide
