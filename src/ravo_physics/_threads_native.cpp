// ravo_physics._threads_native: the owner of the process's thread pool.
//
// The pool (src/native/threads) is linked into this module only. Its table of
// functions is exported as the capsule `scheduler`, which every module that
// runs native threads imports (ravo::boundary::attach_threads), so that one
// process has one pool whatever the number of modules.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "boundary.hpp"
#include "pool.hpp"

namespace {

namespace bd = ravo::boundary;

int exec_module(PyObject* module) {
    // The table is static data of this module: the capsule owns nothing.
    PyObject* capsule = PyCapsule_New(
        const_cast<ravo::threads::Scheduler*>(ravo::threads::scheduler()),
        bd::kSchedulerCapsule, nullptr);
    if (capsule == nullptr) {
        return -1;
    }
    const int rc = PyModule_AddObjectRef(module, "scheduler", capsule);
    Py_DECREF(capsule);
    return rc;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

const char kModuleDoc[] =
    "The process's native thread pool, shared by the extension modules through\n"
    "the capsule ``scheduler``.";

PyModuleDef g_moduledef = bd::module_def("_threads_native", kModuleDoc, nullptr, g_slots);

}  // namespace

PyMODINIT_FUNC PyInit__threads_native(void) {
    return PyModuleDef_Init(&g_moduledef);
}
