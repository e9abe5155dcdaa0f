// Set-up failures that come from the module `logger`.
//
// A logger.py of one's own beside a script shadows the installed `logger`,
// and Python's own messages for what then goes wrong ("'module' object is
// not callable", "cannot import name logging") name neither the file that
// was found nor what is needed of it. Such a failure keeps its exception,
// type and message alike, and gains a note that says both.
#pragma once

#include "../../common/ref.hpp"

namespace quorvantide::vm {

// Adds the note to the exception set, if one is. When the note cannot be
// made or added, the exception stays as it was.
void add_logger_note() noexcept;

// The outcome of a set-up step that uses `logger`, passed through unchanged;
// a failure gains the note on the way.
inline bool with_logger_note(bool succeeded) noexcept {
    if (!succeeded) add_logger_note();
    return succeeded;
}

inline Ref with_logger_note(Ref result) noexcept {
    if (!result) add_logger_note();
    return result;
}

}  // namespace quorvantide::vm
