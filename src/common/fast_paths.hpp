// Every fast path in both extensions, and nothing but this list.
//
// A fast path is a second way to the same result: it skips work of the
// ordinary code while what that work would find is exactly as it assumes.
// Each one:
//
// - begins its gate with shortcuts_off() (switches.hpp), the one test of
//   QUORVANTIDE_NO_SHORTCUTS; with the switch set only the ordinary code
//   runs, and `make test-no-shortcuts` runs every test of the C++ that way;
// - checks each assumption at the call, or is told of every change to it by
//   a watcher (watchers.hpp: the interpreter calls the dict and type
//   watchers before a watched dict or class changes), or is not taken while
//   the assumption cannot be seen;
// - is pinned by the tests named below, and by tests/test_both_ways.py,
//   which runs random programs with the switch set and not, and against the
//   Python twin tests/baseline.py;
// - adds one to its count (taken.hpp) where it is taken, in the test builds
//   of make asan and make valgrind, so that tests/test_fast_paths_taken.py
//   fails there when it silently stops being taken:
//   an entry added here needs a FastPath there and a case in that test.
//
// What each fast path saves, measured, is in benchmarks/README.md ("What
// the fast paths save"), with what the tests of the switch cost: figures
// go stale, this list should not.
//
// The details of the standard library some of them read are in
// internals.hpp, with the tests that fail when a release changes them.
//
// Every cache is a member of one object, Caches, in
// version_manager/caches.hpp, with its invalidation beside it; each is a
// HashTable of common/hash_table.hpp or a few words, found in constant
// time whatever the number of packages, versions and modules. A HashTable
// entry costs sizeof(entry) + 16 bytes per slot, at 2 to 4 slots per entry.
//
// --- quorvantide.version_manager -------------------------------------------
//
// Argument binding (version_manager/binding.cpp: bind_arguments,
// keyword_value).
//   Skips: comparing the text of each keyword with each parameter name.
//   Assumes: a keyword that is the very parameter-name object names that
//     parameter (interned names, as this module's own calls and most callers
//     pass them). Checked: by identity at the call; anything else is
//     compared by its characters, str subclasses included.
//   Saves: a few dozen instructions per keyword call (get_module by keyword).
//   Tests: test_fast_paths_taken.py (taken by keywords in order and out of
//     it), test_function.py (binding errors, keywords equal but not
//     identical), test_hostile.py (touchy keywords, keys of one text).
//
// Table iteration (version_manager/iteration.hpp: for_each_item;
// iteration.cpp: unpack_pair; selection.cpp: first_entry).
//   Skips: making an iterator for an exact list or tuple, and for each
//     two-item entry; for `last`, the index object and the subscript call.
//   Assumes: the object is an exact list or tuple, whose iterator reads the
//     items by index (a list's length again at each step), and whose
//     subscript by 0 gives its first item when it has one. Checked: the
//     exact type (and for `last` the length), at each call.
//   Saves: an iterator object and its calls per walk and per entry
//     (current, last, building from a table the exact-input table refuses);
//     about 170 instructions per `last`.
//   Tests: test_fast_paths_taken.py (taken by current, last, pairs from a
//     generator), test_hostile.py (the table changed while current walks it;
//     broken inputs), test_versions.py.
//
// Calls out straight into vectorcall (version_manager/calls.hpp: call_out;
// logger/calls.cpp: logged_call_vectorcall).
//   Skips: PyObject_Vectorcall's check of the result (an object, or an
//     exception set, never both).
//   Assumes: the callee keeps that contract, as every conforming callable
//     does. Checked: PyVectorcall_Function at each call (none: the generic
//     call).
//   Saves: about ten instructions per call out.
//   Tests: test_fast_paths_taken.py (taken by the clock; the logger's call of
//     the member), the whole suite both ways; test_recursion.py (cycles
//     through C callables).
//
// The recursion budget in place (version_manager/calls.hpp: CallLevels;
// the detail in internals.hpp).
//   Skips: two calls of Py_EnterRecursiveCall and two of
//     Py_LeaveRecursiveCall per member call, each finding the thread state.
//   Assumes: the thread's C recursion budget is more than the levels taken,
//     so that none of those calls would raise. Checked: at each call (near
//     the limit, the calls are made).
//   Saves: about 90 instructions per member call.
//   Tests: test_fast_paths_taken.py (taken by every member call),
//     test_recursion.py (cycles through C callables end in RecursionError
//     and leave the budget whole).
//
// Untracking table entries (version_manager/versions.cpp: converted_entry).
//   Skips: nothing anyone can see: CPython untracks a tuple that holds no
//     tracked object itself, at the first collection that meets it. Doing
//     it when the entry is made spares every collection until then a visit.
//   Assumes: both items are of types the collector does not track. Checked:
//     PyType_IS_GC of each, per entry.
//   Saves: one visit per entry per collection until the next full one
//     (not on any timed row: no collection runs while a row is timed).
//   Tests: test_fast_paths_taken.py (taken by a new table), test_versions.py
//     (entries are new tuples), tools/leaks.
//
// The clock (version_manager/dates.cpp: now).
//   Skips: looking `now` up on the module-level `datetime`.
//   Assumes: `datetime` is the standard class, an immutable type, so the
//     bound `now` taken at set-up is what the lookup gives; calling it runs
//     the C function its method definition holds now (time-machine's too).
//     Checked: identity of the module-level name, per call.
//   Saves: an attribute lookup and a bound-method object per current.
//   Tests: test_fast_paths_taken.py (taken by current), test_clock.py
//     (time-machine, freezegun), test_live_changes.py (a datetime subclass as
//     the clock).
//
// Unpinned reads (version_manager/selection.cpp: read_now; pinning.hpp:
// may_be_pinned).
//   Skips: looking at the context variable of quorvantide.pinned before the
//     clock is read.
//   Assumes: no context holds a pin while no entry of a pin is alive.
//     Counted: each entry object from its creation to its deallocation, so
//     a task that keeps a copied context after its block ended still counts.
//   Saves: a PyContextVar_Get per current; the count costs one test.
//   Tests: test_fast_paths_taken.py (taken by current with no pin alive),
//     test_pinned.py (threads, tasks, a task outliving its block, nesting,
//     freezegun and time-machine inside and outside pins; no entry
//     outlives its blocks, so the count comes back to zero),
//     test_pinned_lifecycle.py (generators finalised anywhere, forks).
//
// Dates at midnight (version_manager/dates.cpp: midnight).
//   Skips: reading year, month and day and calling `datetime` with them.
//   Assumes: the start is an exact standard date and `datetime` the
//     standard class. Checked: both, per start.
//   Saves: three attribute reads and a call per start given as a date.
//   Tests: test_fast_paths_taken.py (taken by dates in an exact table and in a
//     generator's pairs), test_versions.py (conversion uses the module-level
//     names).
//
// Comparing starts with now (version_manager/selection.cpp: current, with
// dates::fields).
//   Skips: now > start through rich comparison.
//   Assumes: both are exact standard datetimes sharing one tzinfo object,
//     whose comparison reads their fields alone. Checked: per entry.
//   Saves: a rich comparison and a truth test per entry walked.
//   Tests: test_fast_paths_taken.py (taken by current), test_hostile.py
//     (starts compared with now), test_properties.py.
//
// Passing over versions to come (version_manager/selection.cpp:
// not_started_yet, beside current).
//   Skips: holding each entry, unpacking it and judging it in turn.
//   Assumes: the table is an exact list or tuple, and the entries passed
//     over are exact two-item tuples whose starts are exact standard
//     datetimes sharing now's tzinfo, after now by their fields; nothing
//     runs while they are read, so the table cannot change. Checked: per
//     entry; the walk goes on from the first entry that fails a test.
//   Saves: about a third of the time per entry of a long table of versions
//     to come (8.6 to 5.7 ns per entry walked, 100,000 entries).
//   Tests: test_fast_paths_taken.py (taken by current past a version to
//     come), test_hostile.py (starts compared with now), test_properties.py.
//
// The ordering shortcut (version_manager/ordering.hpp: StartOrder;
// versions.cpp: order_latest_first, table_as_written).
//   Skips: calling `sorted(table, key=..., reverse=True)`.
//   Assumes: `sorted` as fetched at set-up is the built-in one (it is
//     called for every table: checked once at set-up, state.sorted_builtin,
//     as it never changes after); every start is an exact standard datetime
//     or date, all sharing one tzinfo object. Checked: per start.
//   Saves: most of "build 10,000 shuffled"; a table already in order needs
//     no sort at all.
//   Tests: test_fast_paths_taken.py (taken by tables newest first, oldest
//     first, in no order, long, from a generator), test_instrumentation.py (a
//     sorted bound before the first import), test_properties.py (the order of
//     a stable sort), test_hostile.py (starts compared by the sort).
//
// The exact-input table (version_manager/versions.cpp: exact_input,
// exact_table, table_as_written, table_ordered_on_fields).
//   Skips: items() of a dict, iteration, unpacking and conversion through
//     the module-level names.
//   Assumes: an exact dict, or an exact list or tuple of exact two-item
//     tuples or lists, while `date` and `datetime` are the standard classes.
//     Checked: per call and per entry; nothing in it runs Python code.
//   Saves: most of "build 10,000" (with the ordering shortcut).
//   Tests: test_fast_paths_taken.py (taken by a dict and a list),
//     test_versions.py, test_properties.py, table_cases.py.
//
// The exactness cache (version_manager/watchers.cpp: exact_keys).
//   Serves: every cache below, which caches nothing from a dict holding a
//     key that is not an exact str, and the shortcuts that look a name up
//     before the ordinary code would (only in such dicts, where a lookup
//     runs no key's __eq__ and nobody can tell it was made).
//   Skips: scanning a dict's keys at each question.
//   Assumes: the count of odd keys is current. Notified: the dict watcher
//     counts each key added; a deletion while odd keys are counted has the
//     dict counted again at the next question (the event names the key
//     given, maybe an equal key of another type than the one deleted).
//   Memory: 80 to 160 bytes per dict asked about, until it is freed.
//   Tests: test_fast_paths_taken.py (taken by get_module twice; taken again
//     once an odd key has left sys.modules), test_caches.py (odd keys
//     compared as often as the ordinary code compares them),
//     test_live_changes.py (keys that stop comparing equal).
//
// The globals cache (version_manager/caches.hpp: load_global; state.cpp).
//   Skips: looking `datetime`, `date`, `import_module`, `ModuleType` and
//     `VersionManager` up in the module's namespace.
//   Assumes: the namespace is unchanged at those keys since the lookup, and
//     its keys are exact str (the exactness cache). Notified: the dict
//     watcher drops the name whose key changes.
//   Saves: a dict lookup per name per call.
//   Memory: 48 bytes in all.
//   Tests: test_fast_paths_taken.py (taken by datetime and import_module),
//     test_live_changes.py (rebound names; a name under a key that stops
//     comparing equal), test_hostile.py.
//
// The sys.modules cache (version_manager/state.cpp: sys_modules).
//   Skips: looking `modules` up in sys's namespace.
//   Assumes and notified: as the names above, for sys's namespace and the
//     key "modules" alone.
//   Saves: a dict lookup per import.
//   Memory: 16 bytes in all.
//   Tests: test_fast_paths_taken.py (taken by get_module of three
//     versions), test_caches.py (taken after sys.stdout is reassigned),
//     test_live_changes.py (rebinding sys.modules; sys.modules under a key
//     that stops comparing equal), test_instrumentation.py (sys.modules
//     replaced during its own lookup).
//
// The import shortcut (version_manager/imports.cpp: imported).
//   Skips: import_module -> _gcd_import -> _sanity_check -> _find_and_load
//     for a module imported already: four Python frames.
//   Assumes:
//   - import_module and the three are CPython's own, with their code, in
//     their namespaces, and str, isinstance and getattr are the built-ins.
//     Notified: the dict watcher, on those namespaces and the builtins;
//     their code objects are compared per call (assigning __code__ is
//     reported to no one).
//   - sys and importlib._bootstrap are exact ModuleType objects, whose
//     attributes are read without a hook. Checked: their classes, per call.
//   - no sys.monitoring tool would see the way run. Checked per call: the
//     events set for all code (PyMonitoring_EnterScope, recomputed when the
//     interpreter's count of changes moves), and the local events on each
//     of the four functions' code (internals::local_events).
//   - the module is an exact ModuleType, its spec a ModuleSpec whose class
//     hooks no attribute lookup (the type watcher) and not being initialised (read per call,
//     internals::spec_initializing).
//   Saves: three Python calls per get_module of an imported version.
//   Tests: test_fast_paths_taken.py (taken by get_module),
//     test_instrumentation.py (wrappers, profilers, monitoring tools with each
//     event kind, global and local; module classes replaced),
//     test_live_changes.py, test_internals.py.
//
// The module cache (version_manager/imports.cpp: imported, look_up;
// ModuleCache in caches.hpp).
//   Part of the import shortcut, reached only through its gate.
//   Skips: looking the name up in sys.modules and __spec__ in the module.
//   Assumes: sys's namespace, sys.modules and the module's namespace hold
//     what they held at the lookup under "modules", the name and
//     "__spec__", and only exact str keys (the exactness cache; a lookup is
//     made at all only in such dicts). Notified: the dict watcher drops
//     every entry when sys.modules is rebound, the entry of the name that
//     changes in sys.modules (so a module leaving it leaves the cache), the
//     entries of a module whose __spec__ changes; nothing for other keys.
//   Saves: two dict lookups per get_module.
//   Memory: 160 to 320 bytes per module found through get_module (its
//     entry, and its namespace's in the index), held while it stays.
//   Tests: test_fast_paths_taken.py (taken by get_module twice, and once
//     an odd key has left sys.modules), test_caches.py (taken for one module
//     while another's counter is written, another leaves sys.modules or
//     sys.stdout is reassigned; modules leaving sys.modules are not kept
//     alive), test_live_changes.py (modules replaced, re-keyed under a key
//     that stops comparing equal, specs initialising).
//
// The dotted-name cache (version_manager/get_module.cpp:
// DottedNameCache).
//   Skips: building module + "." + version and hashing it.
//   Assumes: equal texts give equal names (str objects are immutable; the
//     entry holds its three). Checked: the two texts, by their characters.
//   Saves: an allocation and a hash per get_module of a version.
//   Memory: 80 to 160 bytes per version module imported through
//     get_module, and its name.
//   Tests: test_fast_paths_taken.py (taken by get_module twice; by equal
//     texts of other objects), test_get_module.py, test_live_changes.py
//     (names beyond ASCII).
//
// The class as set-up built it (version_manager/as_built.cpp: read_slot,
// write_slot, own_getter, own_setter, class_get_module,
// original_get_module; used by selection.cpp and construction.cpp).
//   Skips: attribute lookups on an instance and on the class, property and
//     staticmethod calls, and binding the arguments of the nested
//     get_module call.
//   Assumes: the class and its namespace are as set-up left them (notified:
//     the type watcher), each property still holds its function and the
//     static method what it held (read per call through their own
//     descriptors), the instance's type is the class (per call).
//   Saves: several attribute lookups and calls per current, last and
//     manager().
//   Tests: test_fast_paths_taken.py (taken by current, last, calling,
//     constructing, assigning), test_live_changes.py (replaced and
//     reinitialised properties and static method, attribute hooks),
//     test_both_ways.py (stand-in get_module, subclass current).
//
// --- logger ----------------------------------------------------------------
//
// The level check (logger/calls.cpp: debug_enabled, read_enabled; the
// attributes through internals.hpp).
//   Skips: calling logger.isEnabledFor(DEBUG).
//   Assumes: the logger is an instance of the standard logging.Logger with
//     its own isEnabledFor (notified: the type watcher; its code compared per
//     call), `disabled` and `_cache` read from the instance per call, an
//     answer from the cache kept until the cache changes (notified: the dict
//     watcher), and only from a cache whose keys are exact ints (an int
//     subclass may stop comparing equal unannounced; scanned when kept).
//   Saves: a Python call per decorated call with DEBUG off.
//   Tests: test_fast_paths_taken.py (taken by get_module twice),
//     test_logger.py (every way of switching debug, logger subclasses, a
//     cached level under a key that stops comparing equal), test_internals.py.
#pragma once

#include "switches.hpp"
