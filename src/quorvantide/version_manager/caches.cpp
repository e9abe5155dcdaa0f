#include "caches.hpp"

#include <utility>

namespace quorvantide::vm {

constinit Immortal<Caches> caches_storage;

void Caches::clear() noexcept { replace(*this, Caches{}); }

int Caches::traverse(visitproc visit, void* arg) const noexcept {
    // The other caches hold str objects alone, or borrow.
    return import_path.traverse(visit, arg);
}

void Caches::dict_changed(PyObject* dict, PyObject* key) noexcept {
    // The exactness cache hears of every event first, in watchers.cpp.
    globals.changed(dict, key);
    sys_modules.changed(dict, key);
    import_path.changed(dict);
    modules.changed(dict, key);
}

void Caches::class_changed(PyTypeObject* type) noexcept { import_path.class_changed(type); }

}  // namespace quorvantide::vm
