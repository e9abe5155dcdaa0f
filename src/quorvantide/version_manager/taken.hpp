// This module's counts of the fast paths taken (../../common/taken.hpp).
#pragma once

#include "../../common/taken.hpp"

namespace quorvantide::vm {

using taken::FastPath;

// One set for the process, as the module lives in one interpreter; handed
// to the tests by process_state.cpp.
inline constinit taken::Counts taken_counts{};

[[gnu::always_inline]] inline void took(FastPath path) noexcept { taken_counts.add(path); }

}  // namespace quorvantide::vm
