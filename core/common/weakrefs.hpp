// The object a weak reference names, through the interpreter's public API
// on every version the package supports.
#pragma once

#include <Python.h>

namespace korvel {

// The object `ref` (a weak reference) names, borrowed, or nullptr when it is
// gone.  The caller must hold the object some other way for as long as it
// uses the pointer beyond a comparison (the reference lends nothing).
inline PyObject *weak_target(PyObject *ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *o = nullptr;
    if (PyWeakref_GetRef(ref, &o) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (!o) return nullptr;
    Py_DECREF(o);  // the weak reference only names it; someone else keeps it
    return o;
#else
    PyObject *o = PyWeakref_GetObject(ref);
    if (!o) {
        PyErr_Clear();
        return nullptr;
    }
    return o == Py_None ? nullptr : o;
#endif
}

}  // namespace korvel
