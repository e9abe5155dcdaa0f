// Change notifications that let a shortcut trust what it checked before.
//
// One dict watcher and one type watcher serve the whole module. The
// interpreter calls them before a watched dict or class changes; each tells
// the caches that hold something about that object which key changes, so
// that each drops only what depended on it. A shortcut that cannot be sure
// to hear of a change never takes effect: without a free watcher nothing is
// cached.
#pragma once

#include "../../common/ref.hpp"

#include <cstddef>

namespace quorvantide::vm::watchers {

// Registers both watchers once set-up has succeeded. Never fails: without
// watchers nothing is watched, and `watch_dict` and `watch_type` say so.
void start() noexcept;
void stop() noexcept;

// Reports every later change of `dict`. False (no exception set) if it
// cannot be watched.
bool watch_dict(PyObject* dict) noexcept;

// Whether every key of `dict` is an exact str, which it then watches: only
// then does looking a str up in it compare texts alone, run no code of
// anyone's and show nobody that it was made. A key of a str subclass can
// compare equal now and not later, and nobody hears of that, so nothing may
// be cached from a lookup in such a dict, and no lookup may be made in it
// that the ordinary code would not make. False (no exception set) if the
// dict cannot be watched.
//
// The exactness cache: the keys are scanned once, when the dict is first
// asked about; from then on the dict watcher keeps, per dict, the keys that
// are not exact str (added: counted; deleted: no longer counted), so the
// answer costs one hash lookup whatever the size of the dict.
bool exact_keys(PyObject* dict) noexcept;

// How many dicts the exactness cache holds: each one it is asked about,
// until the dict is freed or the watchers stop.
std::size_t exact_keys_cached() noexcept;

// Whether a change of `key` (null: of the whole dict, cleared, refilled or
// freed) may change what the dict holds under `name`, an exact str. Only an
// exact str of another text certainly cannot; telling more would take a
// comparison that may run code.
bool may_concern(PyObject* key, PyObject* name) noexcept;

// Reports every later change of `type` made through the interpreter (setting
// or deleting a class attribute, its bases, ...). Call it again after each
// report: the interpreter reports a change only to a class that has a
// version tag, which a change takes away. False (no exception set) if the
// change cannot be reported.
bool watch_type(PyTypeObject* type) noexcept;

}  // namespace quorvantide::vm::watchers
