// Conversion of the arguments that both extension modules take: payloads, token targets, booleans,
// sequences of str, store paths and optional texts.
//
// Each converter returns false with the Python error set on failure; a wrong type raises TypeError
// naming the parameter. Call with the GIL held.
#ifndef NIMBREL_PYTHON_ARGUMENTS_H_
#define NIMBREL_PYTHON_ARGUMENTS_H_

#include "py_helpers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::py {

// A payload: bytes or bytearray (or subclasses), any other sequence of ints 0-255, or a str taken
// as its UTF-8 encoding. A str is never read as a sequence of code points.
bool convert_payload(PyObject* obj, std::string& out);

// None or an int (or an object with __index__) in 0 .. 2**64-1; OverflowError outside.
bool convert_target_tokens(PyObject* obj, std::optional<uint64_t>& out);

// A bool or a NumPy boolean scalar; anything else (None and ints included) is refused.
bool convert_bool(PyObject* obj, const char* param, bool& out);

// A sequence of str (a str itself is refused) as UTF-8 texts, appended to `out`.
bool convert_str_sequence(PyObject* obj, const char* param, std::vector<std::string>& out);

// A store root: None, a str or an os.PathLike giving a str. The path's bytes are taken in the
// filesystem encoding, so that undecodable names (held as surrogate escapes) survive.
bool convert_path(PyObject* obj, const char* param, std::optional<std::string>& out);

// None or a str.
bool convert_optional_str(PyObject* obj, const char* param, std::optional<std::string>& out);

}  // namespace nimbrel::py

#endif  // NIMBREL_PYTHON_ARGUMENTS_H_
