// Choosing the version to hand out: the one in force now, or the newest.
#include "as_built.hpp"
#include "binding.hpp"
#include "calls.hpp"
#include "dates.hpp"
#include "iteration.hpp"
#include "members.hpp"
#include "pinning.hpp"
#include "state.hpp"
#include "taken.hpp"

namespace quorvantide::vm {

namespace {

constexpr const char kCurrentDoc[] =
    "\n"
    "                Return current version of module.\n"
    "\n"
    "                :return: current version of the module\n"
    "            ";
constexpr const char kLastDoc[] =
    "\n"
    "                Return last version of module.\n"
    "\n"
    "                :return: last version of the module\n"
    "            ";
constexpr const char kCallDoc[] =
    "\n"
    "            Return current version of module.\n"
    "\n"
    "            :return: current version of the module\n"
    "            ";

using as_built::Property;

// self.module, self.versions or self.current: the getter's own body while
// the property holds the function set-up made, the attribute otherwise.
Ref read(PyObject* self, Property property) noexcept {
    if (FunctionObject* getter = as_built::own_getter(self, property)) {
        PyObject* args[] = {self};
        return Ref::steal(run_nested(*getter, args));
    }
    PyObject* name = (state.names.*as_built::kProperties[static_cast<int>(property)].name).get();
    return Ref::steal(PyObject_GetAttr(self, name));
}

Ref read_module(PyObject* self) noexcept { return read(self, Property::Module); }
Ref read_versions(PyObject* self) noexcept { return read(self, Property::Versions); }

// VersionManager.get_module(module=self.module, version=version, current="#"),
// through the class the module-level name is bound to now, so that a
// subclass's own get_module is not what current and last call.
Ref resolve(const FunctionObject& function, PyObject* self, PyObject* version) noexcept {
    const Names& names = state.names;
    Ref cls = load_global(function, Global::VersionManager);
    if (!cls) return {};
    PyObject* found = nullptr;
    const int known = as_built::class_get_module(cls.get(), &found);
    if (known < 0) return {};
    Ref get_module = known ? Ref::steal(found) : Ref::steal(PyObject_GetAttr(cls.get(), names.get_module.get()));
    if (!get_module) return {};
    Ref module = read_module(self);
    if (!module) return {};
    // Binding three keywords to three parameters cannot fail: run the body
    // directly when the class holds the very function set-up made.
    if (FunctionObject* original = as_built::original_get_module(); original && get_module == &original->ob_base) {
        took(FastPath::ClassAsBuilt);
        PyObject* args[] = {module.get(), version, names.marker.get()};
        return Ref::steal(run_nested(*original, args));
    }
    PyObject* args[] = {nullptr, module.get(), version, names.marker.get()};
    return call_out(get_module.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.kw_get_module.get());
}

// `which` is "current" or "last". The module name is formatted as an
// f-string field would format it, whatever the property returned.
[[gnu::cold]] PyObject* raise_not_found(PyObject* self, const char* which) noexcept {
    Ref module = read_module(self);
    if (!module) return nullptr;
    Ref text = Ref::steal(PyObject_Format(module.get(), nullptr));
    if (!text) return nullptr;
    PyErr_Format(PyExc_ModuleNotFoundError, "Module \"%U\" %s version not found", text.get(), which);
    return nullptr;
}

// datetime.now(), with `datetime` as the module-level name gives it.
Ref read_clock(PyObject* datetime) noexcept {
    PyObject* now = nullptr;
    if (const int known = dates::now(datetime, &now); known != 0) return Ref::steal(now);
    Ref now_method = Ref::steal(PyObject_GetAttr(datetime, state.names.now.get()));
    if (!now_method) return {};
    return call_out(now_method.get());
}

// The moment `current` answers for: inside quorvantide.pinned(when), `when`
// without reading the clock; otherwise datetime.now(). While no pin exists,
// one test of the count is all that pins cost here.
Ref read_now(FunctionObject& function) noexcept {
    if (pinning::may_be_pinned()) [[unlikely]] {
        PyObject* pinned = nullptr;
        if (const int known = pinning::now(&pinned); known != 0) return Ref::steal(pinned);
    } else {
        took(FastPath::UnpinnedReads);
    }
    Ref datetime = load_global(function, Global::datetime);
    if (!datetime) return {};
    return read_clock(datetime.get());
}

// A pinned moment that cannot be compared with a start (an aware pin among
// naive starts, say) is a mistake of the pin, not of the table, which the
// real clock may read well: the TypeError says which pin and which start,
// with the comparison's own error as its cause.
void explain_pin(PyObject* now, const Pair& pair) noexcept {
    if (!pinning::may_be_pinned() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
    // Held: the reprs can run code that changes the table.
    Ref moment = Ref::borrow(now), start = Ref::borrow(pair.second), version = Ref::borrow(pair.first);
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    // Asked again here rather than remembered by every read: the moment
    // came from a pin when the pin still gives this very object.
    PyObject* found = nullptr;
    const int pinned = pinning::now(&found);
    Ref pin = Ref::steal(found);
    if (pinned <= 0 || pin.get() != moment.get()) {
        if (pinned < 0) PyErr_Clear();
        PyErr_SetRaisedException(cause.release());
        return;
    }
    PyErr_Format(PyExc_TypeError, "quorvantide.pinned(%R) cannot be compared with %R, the start of version %R: %S",
                 moment.get(), start.get(), version.get(), cause.get());
    Ref error = Ref::steal(PyErr_GetRaisedException());
    PyException_SetContext(error.get(), Py_NewRef(cause.get()));
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
}

// The entries that `current` below would pass over, counted from the head
// of an exact list or tuple with no code run: each an exact (version,
// start) tuple whose start is a standard datetime with now's tzinfo, not
// yet started by its fields. Nothing runs while it reads, so the table
// cannot change under it and no entry needs holding. The walk then goes on
// from the first entry it could not pass over, judging that one in full,
// as it would have.
Py_ssize_t not_started_yet(PyObject* versions, PyTypeObject* datetime, const dates::Fields& now,
                           PyObject* now_tzinfo) noexcept {
    if (!PyList_CheckExact(versions) && !PyTuple_CheckExact(versions)) return 0;
    PyObject* const* entries = PySequence_Fast_ITEMS(versions);
    const Py_ssize_t length = Py_SIZE(versions);
    Py_ssize_t i = 0;
    for (; i < length; ++i) {
        PyObject* entry = entries[i];
        if (!PyTuple_CheckExact(entry) || Py_SIZE(entry) != 2) break;
        PyObject* start = PyTuple_GET_ITEM(entry, 1);
        if (!Py_IS_TYPE(start, datetime) || dates::tzinfo(start) != now_tzinfo || now > dates::fields(start)) break;
    }
    if (i) took(FastPath::VersionsToCome);
    return i;
}

// The version with the latest start strictly before now: the table runs
// from the latest start to the earliest, so the first entry that has
// started wins, and later entries are not looked at.
PyObject* current(FunctionObject& function, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref now = read_now(function);
    if (!now) return nullptr;
    Ref versions = read_versions(self);
    if (!versions) return nullptr;

    // now > start_date compares the fields alone when both are standard
    // datetimes sharing one tzinfo object.
    PyTypeObject* const datetime = dates::standard_datetime();
    const bool now_standard = datetime && Py_IS_TYPE(now.get(), datetime);
    const dates::Fields now_fields = now_standard ? dates::fields(now.get()) : dates::Fields{};
    PyObject* const now_tzinfo = now_standard ? dates::tzinfo(now.get()) : nullptr;

    const Py_ssize_t passed = now_standard ? not_started_yet(versions.get(), datetime, now_fields, now_tzinfo) : 0;
    Ref found;
    const int walked = for_each_item(versions.get(), passed, [&](PyObject* entry) {
        Pair pair;  // version, start_date
        if (!unpack_pair(entry, pair)) return -1;
        bool started = false;
        if (now_standard && Py_IS_TYPE(pair.second, datetime) && dates::tzinfo(pair.second) == now_tzinfo) {
            took(FastPath::ComparingStarts);
            started = now_fields > dates::fields(pair.second);
        } else {
            Ref later = Ref::steal(PyObject_RichCompare(now.get(), pair.second, Py_GT));
            const int truth = later ? PyObject_IsTrue(later.get()) : -1;
            if (truth < 0) {
                if (!later) explain_pin(now.get(), pair);
                return -1;
            }
            started = truth;
        }
        if (!started) return 1;
        found = resolve(function, self, pair.first);
        return found ? 0 : -1;
    });
    if (walked < 0) return nullptr;
    if (walked == 0) return found.release();
    return raise_not_found(self, "current");
}

// table[0]: read in place from an exact list or tuple that has one (a
// fast path of table iteration), asked for with an index otherwise.
Ref first_entry(PyObject* table) noexcept {
    if (!shortcuts_off() && (PyList_CheckExact(table) || PyTuple_CheckExact(table)) && Py_SIZE(table) > 0) {
        took(FastPath::TableIteration);
        return Ref::borrow(PySequence_Fast_GET_ITEM(table, 0));
    }
    Ref index = Ref::steal(PyLong_FromLong(0));
    if (!index) return {};
    return Ref::steal(PyObject_GetItem(table, index.get()));
}

// The first entry of the table, started or not.
PyObject* last(FunctionObject& function, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref versions = read_versions(self);
    if (!versions) return nullptr;
    const Py_ssize_t length = PyObject_Length(versions.get());
    if (length < 0) return nullptr;
    if (length <= 0) return raise_not_found(self, "last");

    // Read again, as the twin does: VersionManager.last in tests/baseline.py.
    versions = read_versions(self);
    if (!versions) return nullptr;
    Ref entry = first_entry(versions.get());
    if (!entry) return nullptr;
    Pair pair;  // version, start_date
    if (!unpack_pair(entry.get(), pair)) return nullptr;
    return resolve(function, self, pair.first).release();
}

// The value of self.current.
PyObject* call(FunctionObject&, PyObject* const* args) noexcept { return read(args[0], Property::Current).release(); }

// The twins' local names: VersionManager.current and .last in tests/baseline.py.
constexpr const char* kCurrentLocals[] = {"now", "version", "start_date"};
constexpr const char* kLastLocals[] = {"version", "start_date"};

}  // namespace

const FunctionSpec current_getter = {
    "current", "VersionManager.current", kCurrentDoc, kSelfOnly, kCurrentLocals, kModuleType, current,
};
const FunctionSpec last_getter = {
    "last", "VersionManager.last", kLastDoc, kSelfOnly, kLastLocals, kModuleType, last,
};
const FunctionSpec call_function = {
    "__call__", "VersionManager.__call__", kCallDoc, kSelfOnly, {}, kModuleType, call,
};

}  // namespace quorvantide::vm
