#include "arguments.h"

#include <utility>

#include "convert.h"
#include "exceptions.h"

namespace nimbrel::py {

// Converts a sequence of str (a str itself is refused) to UTF-8 texts.
bool convert_str_sequence(PyObject* obj, const char* param, std::vector<std::string>& out) {
  if (PyUnicode_Check(obj)) {
    return argument_type_error(param, "expected a sequence of str, got str");
  }
  if (!PySequence_Check(obj)) {
    return argument_type_error(param, "expected a sequence of str, got " + type_name(obj));
  }
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return name_the_parameter(param);
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return name_the_parameter(param);
    if (!PyUnicode_Check(item.get())) {
      return argument_type_error(param, "expected a sequence of str, found an item of type " +
                                            type_name(item.get()));
    }
    std::string text;
    if (!str_to_utf8(item.get(), text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

// Converts a store root: None, a str or an os.PathLike giving a str. The path's bytes are taken in
// the filesystem encoding, so that undecodable names (held as surrogate escapes) survive.
bool convert_path(PyObject* obj, const char* param, std::optional<std::string>& out) {
  if (obj == Py_None) return true;
  PyRef path = PyRef::steal(PyOS_FSPath(obj));
  if (!path) return name_the_parameter(param);
  if (!PyUnicode_Check(path.get())) {
    return argument_type_error(param,
                               "expected str or os.PathLike, got a path of type " +
                                   type_name(path.get()));
  }
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return false;
  out.emplace(data, static_cast<size_t>(size));
  return true;
}

// Converts None or a str.
bool convert_optional_str(PyObject* obj, const char* param, std::optional<std::string>& out) {
  if (obj == Py_None) return true;
  if (!PyUnicode_Check(obj)) {
    return argument_type_error(param, "expected str or None, got " + type_name(obj));
  }
  std::string text;
  if (!str_to_utf8(obj, text)) return false;
  out = std::move(text);
  return true;
}

// Converts a payload: bytes or bytearray (or subclasses), any other sequence of ints 0-255, or a
// str taken as its UTF-8 encoding. A str is never read as a sequence of code points.
bool convert_payload(PyObject* obj, std::string& out) {
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out.assign(PyByteArray_AsString(obj), static_cast<size_t>(PyByteArray_Size(obj)));
    return true;
  }
  if (PyUnicode_Check(obj)) return str_arg_to_utf8(obj, "payload", out);
  if (!PySequence_Check(obj)) {
    return argument_type_error("payload", "expected bytes, a sequence of ints or str, got " +
                                              type_name(obj));
  }
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return name_the_parameter("payload");
  out.clear();
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return name_the_parameter("payload");
    PyRef index = PyRef::steal(PyNumber_Index(item.get()));
    const long v = index ? PyLong_AsLong(index.get()) : -1;
    if (v == -1 && PyErr_Occurred()) {
      // Neither bytes nor text: a conversion failure of an item is a wrong type of payload.
      if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
          !PyErr_ExceptionMatches(PyExc_OverflowError)) {
        return false;
      }
      PyErr_Clear();
    }
    if (v < 0 || v > 255) {
      return argument_type_error(
          "payload", "expected bytes, a sequence of ints in range(0, 256) or str; item " +
                         std::to_string(i) + " is not a byte");
    }
    out.push_back(static_cast<char>(v));
  }
  return true;
}

bool convert_target_tokens(PyObject* obj, std::optional<uint64_t>& out) {
  if (obj == Py_None) return true;
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return name_the_parameter("target_tokens");
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return name_the_parameter("target_tokens");
  }
  out = v;
  return true;
}

// A bool or a NumPy boolean scalar; anything else (None and ints included) is refused.
bool convert_bool(PyObject* obj, const char* param, bool& out) {
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  return argument_type_error(param, "expected bool, got " + type_name(obj));
}

}  // namespace nimbrel::py
