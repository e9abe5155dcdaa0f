// Everything the module keeps for the life of the process: the watchers,
// the caches (all in one object, caches.hpp), the class as set-up built it,
// the standard datetime classes, the pins and `state` itself, listed in
// process_state.cpp.
//
// A failed set-up, and the clearing of the module, reset every one of them;
// the watchers tell each one that holds something about a dict or a class
// of a change to it. A cache is added to Caches; anything else kept for the
// life of the process is added to that list, or it is neither reset nor
// told.
#pragma once

#include "../../common/ref.hpp"

namespace quorvantide::vm::process_state {

// Once set-up has succeeded: hands the counts of the fast paths taken to
// the tests through the interpreter's dict (taken.hpp). False with an
// exception set.
bool publish_counts() noexcept;

// Resets every part, the module's state last. Never fails.
void reset_all() noexcept;

// The watchers' reports that `dict` (at `key`; null: the whole dict) or
// `type` is about to change.
void dict_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept;
void class_changed(PyTypeObject* type) noexcept;

}  // namespace quorvantide::vm::process_state
