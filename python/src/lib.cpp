// CPython binding of the nimbrel engine (limited API, abi3).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int nimbrel_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module expected");
    return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(nimbrel_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "nimbrel", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_nimbrel(void) { return PyModuleDef_Init(&kModule); }
