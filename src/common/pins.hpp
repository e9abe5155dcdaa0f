// The pins of quorvantide.pinned, as the two extensions share them.
//
// quorvantide.version_manager owns the pins: the context variable that holds
// the pins of each thread and task, and the count that lets `current` skip
// looking at it while no pin exists. Its namespace stays as it is, so it
// hands these functions to quorvantide._pinning through a capsule stored in
// the interpreter's own dict, which no Python code sees.
//
// A pin object of quorvantide._pinning keeps the entries it has made and
// not yet left, wherever they were made, in a list that only these
// functions read and change: the object holds the list's head.
#pragma once

#include "ref.hpp"

namespace quorvantide::pins {

// The capsule's name, and its key in the interpreter's dict.
inline constexpr const char kCapsule[] = "quorvantide.version_manager.pins";

// Raised when a function changes meaning: _pinning refuses an owner whose
// version differs from its own.
inline constexpr int kVersion = 2;

struct Functions {
    int version;
    // Pins the current context at `moment`, a datetime, on behalf of the pin
    // object whose list of open entries starts at *open: 0, or -1 with an
    // exception set and nothing changed.
    int (*enter)(PyObject** open, PyObject* moment) noexcept;
    // Leaves the entry of that pin object that the calling block made: 0,
    // or -1 with an exception set. On a failure to allocate nothing has
    // changed, and leaving can be tried again; a misuse is reported once the
    // entry is left, so no context stays pinned by it. `pin` names it.
    int (*leave)(PyObject* pin, PyObject** open) noexcept;
    // The moment the current context is pinned at, or None: a new
    // reference, or null with an exception set.
    PyObject* (*moment)() noexcept;
    // In a child process just forked: every pin entered before the fork is
    // dropped, in every context.
    void (*forget)() noexcept;
};

}  // namespace quorvantide::pins
