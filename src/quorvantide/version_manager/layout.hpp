// The class VersionManager: its namespace, members and decorators, built
// once at set-up.
#pragma once

#include "../../common/ref.hpp"

namespace quorvantide::vm {

// Builds the class namespace member by member and creates the class with
// type(). Needs the module's state: names, builtins and the imported names.
Ref build_class() noexcept;

}  // namespace quorvantide::vm
