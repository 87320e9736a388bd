// Whether dictionaries have changed since a check read them, through the
// interpreter's public API.  From Python 3.12 a dictionary watcher moves one
// counter on every change of a watched dictionary: a check that found what
// it wanted can be trusted again while the counter stands still.  Before
// 3.12 the interpreter offers no public way to see a change; `watch_dict`
// then answers false and the caller reads the dictionaries again each time
// (cheaply: comparing by address the items it found, kept referenced).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace korvel {

#if PY_VERSION_HEX >= 0x030C0000

inline std::atomic<std::uint64_t> &dict_change_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

inline int count_dict_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    dict_change_counter().fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The watcher of this module (one of the few an interpreter offers), -1
// when none could be had or outside the main interpreter.
inline int dict_watcher() {
    static const int id = [] {
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) return -1;
        const int got = PyDict_AddWatcher(count_dict_change);
        if (got < 0) PyErr_Clear();
        return got;
    }();
    return PyInterpreterState_Get() == PyInterpreterState_Main() ? id : -1;
}

// True when dictionaries can be watched here.
inline bool dict_watching() { return dict_watcher() >= 0; }

// True when every later change of `dict` moves `dict_changes()`.
inline bool watch_dict(PyObject *dict) {
    const int id = dict_watcher();
    if (id < 0 || !dict || !PyDict_Check(dict)) return false;
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

inline std::uint64_t dict_changes() { return dict_change_counter().load(std::memory_order_relaxed); }

#else

inline bool dict_watching() { return false; }
inline bool watch_dict(PyObject *) { return false; }
inline std::uint64_t dict_changes() { return 0; }

#endif

}  // namespace korvel
