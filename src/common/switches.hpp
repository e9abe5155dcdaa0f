// The project's switches, read from the environment.
#pragma once

#include <cstdlib>

namespace quorvantide {

// Whether the shortcuts past the interpreter's generic machinery may be
// taken: QUORVANTIDE_NO_SHORTCUTS set to anything but "" or "0" turns them
// all off, in both extensions, so that the test suite can show that every
// result is the same without them. Each module reads it once, when it is
// set up.
inline bool shortcuts_wanted() noexcept {
    const char* value = std::getenv("QUORVANTIDE_NO_SHORTCUTS");
    return !value || value[0] == '\0' || (value[0] == '0' && value[1] == '\0');
}

}  // namespace quorvantide
