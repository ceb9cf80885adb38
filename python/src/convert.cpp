// The rules of `py_to_json` are numbered as in convert.h; each rule function answers whether it
// applied, so that `py_to_json` can try them in order.
#include "convert.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "exceptions.h"

namespace nimbrel::py {
namespace {

// Enters one level of a recursive conversion; RecursionError when Python's limit is reached.
class RecursionGuard {
 public:
  RecursionGuard() : entered_(Py_EnterRecursiveCall(" while converting a value") == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool ok() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace

PyRef json_to_py(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull: return PyRef::borrow(Py_None);
    case json::Kind::kBool: return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case json::Kind::kUnsigned:
      return PyRef::steal(PyLong_FromUnsignedLongLong(value.as_unsigned()));
    case json::Kind::kNegative: return PyRef::steal(PyLong_FromLongLong(value.as_negative()));
    case json::Kind::kDouble: return PyRef::steal(PyFloat_FromDouble(value.as_double()));
    case json::Kind::kString: return py_str(value.as_string());
    case json::Kind::kArray: {
      RecursionGuard guard;
      if (!guard.ok()) return {};
      const json::Array& items = value.as_array();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return list;
      for (size_t i = 0; i < items.size(); ++i) {
        PyRef item = json_to_py(items[i]);
        if (!item) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
      }
      return list;
    }
    case json::Kind::kObject: {
      RecursionGuard guard;
      if (!guard.ok()) return {};
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return dict;
      for (const json::Member& member : value.as_object()) {
        PyRef key = py_str(member.first);
        if (!key) return {};
        PyRef item = json_to_py(member.second);
        if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
      }
      return dict;
    }
  }
  return PyRef::borrow(Py_None);
}

bool is_numpy_bool(PyObject* obj) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(module ? PyObject_GetAttrString(type, "__name__") : nullptr);
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

namespace {

// Three-way outcome of trying one conversion rule.
enum class Rule : unsigned char { kDone, kNotApplicable, kFailed };

// Rule 3: an int or an object with __index__ whose value fits a signed 64-bit integer.
Rule integer_rule(PyObject* obj, json::Value& out) {
  if (!PyIndex_Check(obj)) return Rule::kNotApplicable;
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return Rule::kFailed;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) return Rule::kNotApplicable;  // a double may still hold it
  if (v == -1 && PyErr_Occurred()) return Rule::kFailed;
  out = json::Value::from_int(v);
  return Rule::kDone;
}

// Rule 4: anything accepted as a double (float, __float__, __index__); NaN and infinities become
// null. An int beyond the double range does not apply.
Rule double_rule(PyObject* obj, json::Value& out) {
  const bool applies = PyFloat_Check(obj) || PyIndex_Check(obj) ||
                       PyType_GetSlot(Py_TYPE(obj), Py_nb_float) != nullptr;
  if (!applies) return Rule::kNotApplicable;
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return Rule::kFailed;
    PyErr_Clear();
    return Rule::kNotApplicable;
  }
  out = std::isfinite(d) ? json::Value::from_double(d) : json::Value();
  return Rule::kDone;
}

bool str_to_json(PyObject* obj, json::Value& out) {
  std::string text;
  if (!str_to_utf8(obj, text)) return false;
  out = json::Value(std::move(text));
  return true;
}

// Rule 6. The length is read again before each element: when converting an element shrinks the
// list, the conversion stops at the shorter length; it never reads past the length seen first.
bool list_to_json(PyObject* list, json::Value& out) {
  RecursionGuard guard;
  if (!guard.ok()) return false;
  const Py_ssize_t initial = PyList_Size(list);
  json::Array items;
  items.reserve(static_cast<size_t>(initial));
  for (Py_ssize_t i = 0; i < std::min(initial, PyList_Size(list)); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return false;
    json::Value converted;
    if (!py_to_json(item.get(), converted)) return false;
    items.push_back(std::move(converted));
  }
  out = json::Value(std::move(items));
  return true;
}

// Rule 7. Entries are read directly (never through an overridden `items`). Converting a value can
// run Python code that mutates the dict; that aborts the call as an internal fault, as iterating a
// dict that changes under the iterator would in Python.
bool dict_to_json(PyObject* dict, json::Value& out) {
  RecursionGuard guard;
  if (!guard.ok()) return false;
  const Py_ssize_t initial = PyDict_Size(dict);
  Py_ssize_t remaining = initial;
  Py_ssize_t pos = 0;
  json::Object object;
  object.reserve(static_cast<size_t>(initial));
  for (;;) {
    if (PyDict_Size(dict) != initial) {
      raise_fault("dictionary changed size during iteration");
      return false;
    }
    if (remaining == -1) {
      raise_fault("dictionary keys changed during iteration");
      return false;
    }
    PyObject *raw_key = nullptr, *raw_value = nullptr;  // borrowed until owned just below
    if (!PyDict_Next(dict, &pos, &raw_key, &raw_value)) break;
    --remaining;
    PyRef key = PyRef::borrow(raw_key), value = PyRef::borrow(raw_value);
    if (!PyUnicode_Check(key.get())) {
      PyErr_Format(PyExc_TypeError, "dict keys must be str, not %s",
                   type_name(key.get()).c_str());
      return false;
    }
    std::string text;
    if (!str_to_utf8(key.get(), text)) return false;
    json::Value converted;
    if (!py_to_json(value.get(), converted)) return false;
    // Distinct exact str keys are distinct texts; subclasses with their own equality might not be.
    if (PyUnicode_CheckExact(key.get())) {
      object.push_back_unchecked(std::move(text), std::move(converted));
    } else {
      object.insert_or_assign(std::move(text), std::move(converted));
    }
  }
  out = json::Value(std::move(object));
  return true;
}

}  // namespace

bool py_to_json(PyObject* obj, json::Value& out) {
  // 1. None, 2. bool.
  if (obj == Py_None) {
    out = json::Value();
    return true;
  }
  if (PyBool_Check(obj)) {
    out = json::Value(obj == Py_True);
    return true;
  }
  // The exact built-in types reach the rule their class decides without probing.
  if (PyUnicode_CheckExact(obj)) return str_to_json(obj, out);
  if (PyList_CheckExact(obj)) return list_to_json(obj, out);
  if (PyDict_CheckExact(obj)) return dict_to_json(obj, out);
  const bool builtin_number = PyLong_CheckExact(obj) || PyFloat_CheckExact(obj);
  if (!builtin_number && is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = json::Value(truth == 1);
    return true;
  }
  // 3. integers, 4. doubles.
  for (Rule (*rule)(PyObject*, json::Value&) : {integer_rule, double_rule}) {
    switch (rule(obj, out)) {
      case Rule::kDone: return true;
      case Rule::kFailed: return false;
      case Rule::kNotApplicable: break;
    }
  }
  // 5. str, 6. list, 7. dict (subclasses included).
  if (PyUnicode_Check(obj)) return str_to_json(obj, out);
  if (PyList_Check(obj)) return list_to_json(obj, out);
  if (PyDict_Check(obj)) return dict_to_json(obj, out);
  // 8. anything else.
  raise(ExcId::kInvalidInput, "unsupported reference value type: " + type_name(obj));
  return false;
}

}  // namespace nimbrel::py
