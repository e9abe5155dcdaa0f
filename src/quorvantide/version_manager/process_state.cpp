#include "process_state.hpp"

#include "as_built.hpp"
#include "dates.hpp"
#include "imports.hpp"
#include "members.hpp"
#include "pinning.hpp"
#include "state.hpp"
#include "taken.hpp"
#include "watchers.hpp"

namespace quorvantide::vm::process_state {

namespace {

struct Part {
    void (*reset)() noexcept;
    void (*dict_changed)(PyObject* dict) noexcept;       // null: remembers nothing about a dict
    void (*class_changed)(PyTypeObject* type) noexcept;  // null: remembers nothing about a class
};

void clear_state() noexcept { state.clear(); }

constexpr const char kCountsKey[] = "quorvantide.version_manager.fast_paths";
constinit const taken::Published published_counts = taken::published_for(taken_counts);

// The counts themselves are never reset: the tests compare them before and
// after an operation.
void withdraw_counts() noexcept { taken::withdraw(kCountsKey, &published_counts); }

// In the order they are reset.
constexpr Part kParts[] = {
    // The dict and type watchers, and the dicts whose keys they vouch for.
    {watchers::stop, nullptr, nullptr},
    // The module-level names and sys.modules, remembered (state.cpp).
    {forget_namespaces, namespace_changed, nullptr},
    // The class as set-up built it (as_built.cpp).
    {as_built::clear, nullptr, as_built::class_changed},
    // The import path and the modules found in sys.modules (imports.cpp).
    {imports::clear, imports::namespace_changed, imports::class_changed},
    // The dotted names built lately (get_module.cpp).
    {forget_dotted_names, nullptr, nullptr},
    // The standard datetime classes and their `now` (dates.cpp).
    {dates::forget, nullptr, nullptr},
    // The pins and the capsule that hands them over (pinning.cpp).
    {pinning::clear, nullptr, nullptr},
    // The capsule that hands the counts of the fast paths taken to the tests.
    {withdraw_counts, nullptr, nullptr},
    // The module object and what refers to it (state.cpp).
    {clear_state, nullptr, nullptr},
};

}  // namespace

bool publish_counts() noexcept { return taken::publish(kCountsKey, &published_counts); }

void reset_all() noexcept {
    for (const Part& part : kParts) part.reset();
}

void dict_changed(PyObject* dict) noexcept {
    for (const Part& part : kParts)
        if (part.dict_changed) part.dict_changed(dict);
}

void class_changed(PyTypeObject* type) noexcept {
    for (const Part& part : kParts)
        if (part.class_changed) part.class_changed(type);
}

}  // namespace quorvantide::vm::process_state
