// The pins of quorvantide.pinned, as the two extensions share them.
//
// quorvantide.version_manager owns the pins: the context variable that holds
// the pin of each thread and task, and the count that lets `current` skip
// looking at it while no pin exists. Its namespace stays as it is, so it
// hands these functions to quorvantide._pinning through a capsule stored in
// the interpreter's own dict, which no Python code sees.
#pragma once

#include "ref.hpp"

namespace quorvantide::pins {

// The capsule's name, and its key in the interpreter's dict.
inline constexpr const char kCapsule[] = "quorvantide.version_manager.pins";

// Raised to 2 when a function changes meaning: _pinning refuses an owner
// whose version differs from its own.
inline constexpr int kVersion = 1;

struct Functions {
    int version;
    // Pins the current context at `moment`, a datetime: the token that
    // undoes it, or null with an exception set.
    PyObject* (*enter)(PyObject* moment) noexcept;
    // Undoes what enter did for `token`: 0, or -1 with an exception set.
    int (*leave)(PyObject* token) noexcept;
    // The moment the current context is pinned at, or None: a new
    // reference, or null with an exception set.
    PyObject* (*moment)() noexcept;
};

}  // namespace quorvantide::pins
