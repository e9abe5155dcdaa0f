// Constructing a manager, and the module name it serves.
#include "as_built.hpp"
#include "binding.hpp"
#include "members.hpp"
#include "state.hpp"

namespace quorvantide::vm {

namespace {

constexpr const char kInitDoc[] =
    "\n"
    "                Init quorvantide class.\n"
    "\n"
    "                :param module: current module, usually __name__\n"
    "                :param versions: dict or list[()] containing version name and start-date\n"
    "                    [\n"
    "                        {\n"
    "                        $version-name: $start-date,\n"
    "                        'v1': dateTime(),\n"
    "                        ...\n"
    "                        },\n"
    "                        [\n"
    "                            ($version-name, $start-date),\n"
    "                            ('v1', dateTime()),\n"
    "                        ]\n"
    "                    ]\n"
    "                :return:\n"
    "            ";

using as_built::Slot;

// self.<name> = value: the property's setter run directly while it is the
// one set-up made, the attribute assigned otherwise.
bool assign(PyObject* self, Slot slot, PyObject* value) noexcept {
    if (FunctionObject* setter = as_built::own_setter(self, slot)) {
        PyObject* args[] = {self, value};
        return static_cast<bool>(Ref::steal(run_nested(*setter, args)));
    }
    return PyObject_SetAttr(self, (state.names.*as_built::row_of(slot).name).get(), value) == 0;
}

// Both values are stored through the instance's own attributes, so that a
// subclass redefining `module` or `versions` has its definitions run. A None
// module passes the test here and is refused by the `module` setter, before
// the versions are looked at.
PyObject* init(FunctionObject&, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    PyObject* module = args[1];
    PyObject* versions = args[2];
    if (!check_str_argument(module, "module", true)) return nullptr;
    if (!assign(self, Slot::Module, module)) return nullptr;
    if (!assign(self, Slot::Versions, versions)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* get_module_name(FunctionObject&, PyObject* const* args) noexcept {
    Ref module = as_built::read_slot(args[0], Slot::Module);
    if (!module || !check_result(module.get(), &PyUnicode_Type, "str")) return nullptr;
    return module.release();
}

PyObject* set_module_name(FunctionObject&, PyObject* const* args) noexcept {
    if (!check_str_argument(args[1], "module", false)) return nullptr;
    if (!as_built::write_slot(args[0], Slot::Module, args[1])) return nullptr;
    Py_RETURN_NONE;
}

constexpr Param kInitParams[] = {
    {"self", nullptr, false},
    {"module", kStr, true},
    {"versions", kVersionsAnnotation, true},
};
constexpr Param kSetterParams[] = {
    {"self", nullptr, false},
    {"module", kStr, false},
};

}  // namespace

const FunctionSpec init_function = {
    "__init__", "VersionManager.__init__", kInitDoc, kInitParams, {}, nullptr, init,
};
const FunctionSpec module_getter = {
    "module", "VersionManager.module", nullptr, kSelfOnly, {}, kStr, get_module_name,
};
const FunctionSpec module_setter = {
    "module", "VersionManager.module", nullptr, kSetterParams, {}, nullptr, set_module_name,
};

}  // namespace quorvantide::vm
