/*
 * Implements the helpers that need more than one call: reading a str's UTF-8 bytes, a type name
 * for messages that never fails, and class creation followed by renaming.
 */
#include "py_helpers.h"

namespace nimbrel::py {

bool str_to_utf8(PyObject* str, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return false;
  // The explicit length keeps any embedded NUL bytes, which a NUL-terminated copy would cut off.
  out.assign(data, static_cast<size_t>(size));
  return true;
}

std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  std::string out;
  if (!name || !PyUnicode_Check(name.get()) || !str_to_utf8(name.get(), out)) {
    // Clears whichever failure got here, whether a failed attribute read, a non-str name or a
    // failed encode, so no error is left set.
    PyErr_Clear();
    return "?";
  }
  return out;
}

PyRef make_class(PyType_Spec& spec, const char* name) {
  PyRef type = PyRef::steal(PyType_FromSpec(&spec));
  if (!type) return type;
  PyRef bare = py_str(name);
  // On failure the new type is released by `type`'s destructor, and the error from py_str or the
  // setattr stays set for the caller.
  if (!bare || PyObject_SetAttrString(type.get(), "__name__", bare.get()) < 0) return {};
  return type;
}

}  // namespace nimbrel::py
