// Change notifications that let a shortcut trust what it checked before.
//
// One dict watcher and one type watcher serve the whole module. The
// interpreter calls them before a watched dict or class changes; each tells
// the parts of the module that remember something about that object to
// forget it. A shortcut that cannot be sure to hear of a change never takes
// effect: without a free watcher nothing is remembered.
#pragma once

#include "../../common/ref.hpp"

namespace quorvantide::vm::watchers {

// Registers both watchers once set-up has succeeded. Never fails: without
// watchers nothing is watched, and `watch_dict` and `watch_type` say so.
void start() noexcept;
void stop() noexcept;

// Reports every later change of `dict`. False (no exception set) if it
// cannot be watched.
bool watch_dict(PyObject* dict) noexcept;

// Whether every key of `dict` is an exact str, which it then watches: only
// then does looking a str up in it compare texts alone. A key of a str
// subclass can compare equal now and not later, and nobody hears of that,
// so nothing may be remembered from a lookup in such a dict. Scanned when
// first asked about, then kept up to date by the dict watcher; false (no
// exception set) if the dict cannot be watched.
bool exact_keys(PyObject* dict) noexcept;

// Reports every later change of `type` made through the interpreter (setting
// or deleting a class attribute, its bases, ...). Call it again after each
// report: the interpreter reports a change only to a class that has a
// version tag, which a change takes away. False (no exception set) if the
// change cannot be reported.
bool watch_type(PyTypeObject* type) noexcept;

}  // namespace quorvantide::vm::watchers
