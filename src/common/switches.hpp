// The project's switches, read from the environment.
#pragma once

#include <cstdlib>

namespace quorvantide {

// Whether the shortcuts past the interpreter's generic machinery may be
// taken: QUORVANTIDE_NO_SHORTCUTS set to anything but "" or "0" turns them
// all off, in both extensions, so that the test suite can show that every
// result is the same without them.
inline bool shortcuts_wanted() noexcept {
    const char* value = std::getenv("QUORVANTIDE_NO_SHORTCUTS");
    return !value || value[0] == '\0' || (value[0] == '0' && value[1] == '\0');
}

namespace detail {
// Read once, when the extension is loaded (just before its module is set
// up), and never again: a fast path is either always allowed or never.
inline const bool no_shortcuts = !shortcuts_wanted();
}  // namespace detail

// The one test every fast path's gate begins with, in both extensions (see
// fast_paths.hpp): true when the switch is set, and only the ordinary code
// may run.
[[gnu::always_inline]] inline bool shortcuts_off() noexcept { return detail::no_shortcuts; }

}  // namespace quorvantide
