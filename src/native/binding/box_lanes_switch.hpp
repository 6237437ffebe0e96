// The internal switches of the lanes (src/native/lanes): the box-box lanes'
// entry, shared by the modules that run them, and the function every lane
// switch calls. Each module links its own copy of the
// lanes, so each has its own switch: tests turn the lanes off and on module
// by module to compare both paths in one process.
#ifndef RAVO_PHYSICS_BOX_LANES_SWITCH_HPP
#define RAVO_PHYSICS_BOX_LANES_SWITCH_HPP

#include <Python.h>

#include "box_lanes.hpp"

namespace ravo {
namespace boundary {

// A module's switch of one family of lanes, `name`(enable): None only
// reports; True or False switches the lanes on or off for this module (on has
// no effect where they cannot run). Returns whether they were on before the
// call.
inline PyObject* lanes_switch(PyObject* arg, const char* name, bool (*active)(),
                              bool (*enable)(bool)) {
    if (arg == Py_None) {
        return PyBool_FromLong(active() ? 1 : 0);
    }
    if (!PyBool_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%s() argument must be bool or None, not %s", name,
                     Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    return PyBool_FromLong(enable(arg == Py_True) ? 1 : 0);
}

// _box_lanes(enable), the box-box lanes' switch.
inline PyObject* box_lanes_switch(PyObject*, PyObject* arg) {
    return lanes_switch(arg, "_box_lanes", ravo::box_lanes_active, ravo::box_lanes_enable);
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
