// The function-like callable every member of VersionManager is made of.
//
// It behaves like a Python function where callers can tell: vectorcall,
// binding as a method, the usual function attributes, and a __code__ object
// that carries the parameter names so that inspect.signature() and help()
// show the real signature with its annotations.
#pragma once

#include "../../common/ref.hpp"
#include "caches.hpp"
#include "calls.hpp"
#include "state.hpp"

#include <cstddef>
#include <span>

namespace quorvantide::vm {

inline constexpr int kMaxParams = 3;

struct FunctionObject;

// A member's body. `function` is the member being run: like a Python
// function, it looks module-level names up in its own __globals__ and
// __builtins__. `args` holds the bound parameters in order (borrowed),
// defaults already filled in.
using Impl = PyObject* (*)(FunctionObject& function, PyObject* const* args) noexcept;

struct Param {
    const char* name;
    const char* annotation;  // nullptr: no annotation
    bool has_default;        // the default is None; only trailing parameters have one
};

// A member's parameter list. Made only from an array whose length is known
// where the member is declared, so that a member with more parameters than a
// function has room for does not compile.
struct Params : std::span<const Param> {
    template <std::size_t N>
    constexpr Params(const Param (&params)[N]) noexcept : std::span<const Param>(params) {
        static_assert(N <= kMaxParams, "raise kMaxParams: a member has more parameters than a function holds");
    }
};

struct FunctionSpec {
    const char* name;
    const char* qualname;
    const char* doc;  // nullptr: None
    Params params;
    std::span<const char* const> locals;  // local names after the parameters, for __code__
    const char* returns;                  // return annotation; nullptr: none
    Impl impl;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    // Managed by the interpreter's generic attribute and weak reference support.
    PyObject* dict;
    PyObject* weakrefs;
    Ref name, qualname, module, doc, annotations, defaults, code, globals, builtins;
    Ref param_names[kMaxParams];

    // The Refs it owns, and those the collector's clear lets go of
    // (../../common/function_like.hpp).
    template <class Visitor>
    static int each_ref(FunctionObject& function, Visitor&& visitor) noexcept;
    template <class Visitor>
    static int each_clearable(FunctionObject& function, Visitor&& visitor) noexcept;
};

// Runs the body of `function` from inside the body of another member, with
// bound arguments. The outer call was counted when it started, and such
// nesting is bounded by this module's own code.
inline PyObject* run_nested(FunctionObject& function, PyObject* const* args) noexcept {
    return function.spec->impl(function, args);
}

// RuntimeError naming `function`, whose globals or builtins the garbage
// collector has cleared while it was still reachable (for instance from a
// finalizer in the same cycle). Always null.
[[gnu::cold]] Ref raise_cleared(const FunctionObject& function) noexcept;

// Looks a module-level name up as the body of `function` would: its globals,
// then its builtins. NameError when it is in neither.
inline Ref load_global(const FunctionObject& function, Global name) noexcept {
    if (!function.globals || !function.builtins) [[unlikely]]
        return raise_cleared(function);
    return load_global(function.globals.get(), function.builtins.get(), name);
}

// Creates the function type for the module object `module`.
Ref make_function_type(PyObject* module) noexcept;

// Creates a member function from its description: the annotations dict is
// built first, then the function. Needs the names and the module namespace
// of the state.
Ref make_function(const FunctionSpec& spec) noexcept;

}  // namespace quorvantide::vm
