// Conversion between JSON values and plain Python data (None, bool, int, float, str, list, dict).
//
// Both directions recurse with the data and enter Python's recursion limit at every list and dict,
// so that deep data raises RecursionError instead of overflowing the C stack. Call with the GIL
// held.
#ifndef NIMBREL_PYTHON_CONVERT_H_
#define NIMBREL_PYTHON_CONVERT_H_

#include "py_helpers.h"

#include "json/value.h"

namespace nimbrel::py {

// A JSON value as plain Python data: null, booleans, ints, floats, str, new lists and dicts (keys
// in the value's order). Null with the Python error set on failure.
PyRef json_to_py(const json::Value& value);

// Plain Python data to a JSON value. The rules are tried in order and the first that applies
// decides:
//   1. None is null.  2. A bool (or a NumPy boolean scalar) is a boolean.
//   3. An int, or an object with __index__, whose value fits a signed 64-bit integer.
//   4. Anything accepted as a double (float, __float__, __index__); NaN and infinities are null.
//   5. A str, as UTF-8 (a lone surrogate raises UnicodeEncodeError).
//   6. A list, element by element; when converting an element shrinks the list, the conversion
//      stops at the shorter length.
//   7. A dict with str keys, its entries read directly (never through an overridden `items`); a
//      key of another type raises TypeError, and a dict that changes while it is converted raises
//      an internal fault.
//   8. Anything else raises InvalidInputError "unsupported reference value type: <type name>".
// Subclasses of str, list and dict are taken by rules 5 to 7 unless an earlier rule applies.
// False with the Python error set on failure; `out` is then unspecified.
bool py_to_json(PyObject* obj, json::Value& out);

// Whether `obj` is NumPy's boolean scalar (numpy.bool_, numpy.bool since NumPy 2), recognised by
// its type's name so that NumPy need not be imported. Never leaves an error set.
bool is_numpy_bool(PyObject* obj);

}  // namespace nimbrel::py

#endif  // NIMBREL_PYTHON_CONVERT_H_
