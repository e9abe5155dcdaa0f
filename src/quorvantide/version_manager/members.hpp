// The members of VersionManager, each described for make_function, and the
// pieces of behaviour they share.
#pragma once

#include "function.hpp"

namespace quorvantide::vm {

// Parameter annotations shared by several members.
inline constexpr const char kStr[] = "str";
inline constexpr const char kModuleType[] = "ModuleType";
inline constexpr const char kVersionsAnnotation[] = "dict[str, datetime | date] | list[tuple[str, datetime | date]]";

inline constexpr Param kSelfOnly[] = {{"self", nullptr, false}};

// construction.cpp
extern const FunctionSpec init_function;
extern const FunctionSpec module_getter;
extern const FunctionSpec module_setter;
// versions.cpp
extern const FunctionSpec versions_getter;
extern const FunctionSpec versions_setter;
// get_module.cpp
extern const FunctionSpec get_module_function;
// selection.cpp
extern const FunctionSpec current_getter;
extern const FunctionSpec last_getter;
extern const FunctionSpec call_function;

// The key the version table is sorted by: item -> item[1].
Ref make_sort_key() noexcept;

}  // namespace quorvantide::vm
