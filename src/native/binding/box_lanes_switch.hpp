// The internal switch of the box-box lanes (src/native/lanes), one entry
// shared by the modules that run them. Each module links its own copy of the
// lanes, so each has its own switch: tests turn the lanes off and on module
// by module to compare both paths in one process.
#ifndef RAVO_PHYSICS_BOX_LANES_SWITCH_HPP
#define RAVO_PHYSICS_BOX_LANES_SWITCH_HPP

#include <Python.h>

#include "box_lanes.hpp"

namespace ravo {
namespace boundary {

// _box_lanes(enable): None only reports; True or False switches the lanes on
// or off for this module (on has no effect where they cannot run). Returns
// whether they were on before the call.
inline PyObject* box_lanes_switch(PyObject*, PyObject* arg) {
    if (arg == Py_None) {
        return PyBool_FromLong(ravo::box_lanes_active() ? 1 : 0);
    }
    if (!PyBool_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "_box_lanes() argument must be bool or None, not %s",
                     Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    return PyBool_FromLong(ravo::box_lanes_enable(arg == Py_True) ? 1 : 0);
}

constexpr const char* kBoxLanesSwitchDoc =
    "_box_lanes(enable, /)\n"
    "--\n"
    "\n"
    "Internal: whether box pairs run the separating-axis search in vector\n"
    "lanes (same bits as the scalar search). None reports; True or False\n"
    "switches it for this module (True has no effect where the processor or\n"
    "build has no lanes). Returns the setting before the call.";

}  // namespace boundary
}  // namespace ravo

#endif
