// Pins: quorvantide.pinned(when) makes `current` answer as of `when` in one
// thread or asyncio task, through a context variable.
//
// The variable holds a stack: each entry of a pin holds the entry below it,
// so that entering and leaving each set the variable once, at any depth.
// Each entry is an object of a small type of this module, counted from its
// creation to its deallocation. A task made inside a pin keeps its copy of
// the context, and with it the entry, after the block that made it has
// ended: counting entry objects rather than blocks entered stays exact.
// While the count is zero no context holds a pin, and `current` reads the
// clock without looking at the variable.
#pragma once

#include "../../common/ref.hpp"
#include "../../common/switches.hpp"

namespace quorvantide::vm::pinning {

// The entry objects alive.
extern constinit Py_ssize_t live;

// Whether the current context may hold a pin, for `current` to look at the
// context variable: with the shortcuts on, only while some entry object is
// alive (fast_paths.hpp: unpinned reads).
[[gnu::always_inline]] inline bool may_be_pinned() noexcept { return shortcuts_off() || live != 0; }

// Makes the pin type and the context variable: false with an exception set.
bool start() noexcept;
// Once set-up has succeeded: hands the pin functions to quorvantide._pinning
// through the interpreter's dict. False with an exception set.
bool publish() noexcept;
// After a failed set-up: nothing of the above is left.
void clear() noexcept;
int traverse(visitproc visit, void* arg) noexcept;

// The moment the current context is pinned at: 1 with a new reference in
// *now, 0 when it is not pinned, -1 with an exception set.
int now(PyObject** now) noexcept;

}  // namespace quorvantide::vm::pinning
