#include "process_state.hpp"

#include "as_built.hpp"
#include "caches.hpp"
#include "dates.hpp"
#include "members.hpp"
#include "pinning.hpp"
#include "state.hpp"
#include "taken.hpp"
#include "watchers.hpp"

namespace quorvantide::vm::process_state {

namespace {

struct Part {
    void (*reset)() noexcept;
    // `key` null: the whole dict. Null: caches nothing about a dict.
    void (*dict_changed)(PyObject* dict, PyObject* key) noexcept;
    void (*class_changed)(PyTypeObject* type) noexcept;  // null: caches nothing about a class
};

void clear_state() noexcept { state.clear(); }
void clear_caches() noexcept { caches.clear(); }
void caches_dict_changed(PyObject* dict, PyObject* key) noexcept { caches.dict_changed(dict, key); }
void caches_class_changed(PyTypeObject* type) noexcept { caches.class_changed(type); }

constexpr const char kCountsKey[] = "quorvantide.version_manager.fast_paths";
constinit const taken::Published published_counts = taken::published_for(taken_counts);

// The counts themselves are never reset: the tests compare them before and
// after an operation.
void withdraw_counts() noexcept { taken::withdraw(kCountsKey, &published_counts); }

// In the order they are reset.
constexpr Part kParts[] = {
    // The dict and type watchers (watchers.cpp).
    {watchers::stop, nullptr, nullptr},
    // Every cache of the fast paths, each with its invalidation (caches.hpp).
    {clear_caches, caches_dict_changed, caches_class_changed},
    // The class as set-up built it (as_built.cpp).
    {as_built::clear, nullptr, as_built::class_changed},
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

void dict_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept {
    // A key is named for additions, changes and deletions alone.
    if (event == PyDict_EVENT_CLONED || event == PyDict_EVENT_CLEARED || event == PyDict_EVENT_DEALLOCATED)
        key = nullptr;
    for (const Part& part : kParts)
        if (part.dict_changed) part.dict_changed(dict, key);
}

void class_changed(PyTypeObject* type) noexcept {
    for (const Part& part : kParts)
        if (part.class_changed) part.class_changed(type);
}

}  // namespace quorvantide::vm::process_state
