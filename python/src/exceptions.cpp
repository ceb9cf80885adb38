/*
 * Maps the engine's errors onto Python exceptions: nimbrel's own exception classes, OSError for
 * I/O errors, and TypeError for bad arguments. The classes live in process-wide slots indexed by
 * ExcId. adopt_exception_types fills them from the nimbrel module at import, and exception_type
 * makes any slot still empty on first use, under NimbrelError. Every raising function sets the
 * Python error and returns null or false, so callers can return its value directly.
 * raise_current_exception turns a C++ exception caught at the boundary into a Python error.
 */
#include "exceptions.h"

#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

namespace nimbrel::py {
namespace {

struct ExcSpec {
  const char* qualified_name;
  const char* name;
};
// Entries are in ExcId order, and both exception_name and the slot array index this table by ExcId
// value. NimbrelError comes first because every other exception made here derives from it.
constexpr std::array<ExcSpec, kExcCount> kExceptions = {{
    {"nimbrel.NimbrelError", "NimbrelError"},
    {"nimbrel.InvalidInputError", "InvalidInputError"},
    {"nimbrel.SafetyError", "SafetyError"},
    {"nimbrel.EstimatorError", "EstimatorError"},
    {"nimbrel.ConfigError", "ConfigError"},
    {"nimbrel.InternalError", "InternalError"},
    {"nimbrel.RetrievalError", "RetrievalError"},
    {"nimbrel.BudgetUnmetError", "BudgetUnmetError"},
}};

// The process-wide slots, indexed by ExcId; written only under the GIL, by `publish_once`.
constinit std::array<PyObject*, kExcCount> g_exceptions{};
// The InternalFault class, made on first use by fault_type. It stays apart from the ExcId slots
// and is used only when an exception class itself cannot be made.
constinit PyObject* g_fault = nullptr;

PyObject* fault_type() {
  if (g_fault != nullptr) return g_fault;
  PyRef made = PyRef::steal(PyErr_NewExceptionWithDoc(
      "nimbrel.InternalFault", "An internal invariant of the nimbrel module was broken.",
      PyExc_RuntimeError, nullptr));
  if (!made) return nullptr;
  return publish_once(g_fault, std::move(made));
}

}  // namespace

const char* exception_name(ExcId id) { return kExceptions[static_cast<size_t>(id)].name; }

// Any pending error is discarded first, so the fault message replaces it. Returns null, like the
// other raising functions.
PyObject* raise_fault(const char* message) {
  PyErr_Clear();
  PyObject* type = fault_type();
  if (type == nullptr) {
    PyErr_Clear();
    type = PyExc_RuntimeError;  // even the fault type could not be made
  }
  PyErr_SetString(type, message);
  return nullptr;
}

// Returns a borrowed pointer to the class for `id`, making it on first use if nimbrel did not
// supply it. Any class but NimbrelError is made as a subclass of NimbrelError, so that one is made
// first; the recursion goes only one level deep.
PyObject* exception_type(ExcId id) {
  const auto index = static_cast<size_t>(id);
  if (g_exceptions[index] != nullptr) return g_exceptions[index];
  PyObject* base = PyExc_Exception;
  if (id != ExcId::kNimbrel) {
    base = exception_type(ExcId::kNimbrel);
    if (base == nullptr) return nullptr;
  }
  PyRef made = PyRef::steal(
      PyErr_NewExceptionWithDoc(kExceptions[index].qualified_name, nullptr, base, nullptr));
  // If the class cannot be made, the creation error is replaced by an InternalFault.
  if (!made) return raise_fault("Failed to initialize new exception type.");
  return publish_once(g_exceptions[index], std::move(made));
}

// Every class must exist in nimbrel and derive from Exception. It stops at the first failure,
// leaving the classes already adopted in place.
bool adopt_exception_types(PyObject* module) {
  for (size_t i = 0; i < kExcCount; ++i) {
    PyRef type = PyRef::steal(PyObject_GetAttrString(module, kExceptions[i].name));
    if (!type) return false;
    if (!PyType_Check(type.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.get()),
                          reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
      PyErr_Format(PyExc_ImportError, "nimbrel.%s is not an exception class", kExceptions[i].name);
      return false;
    }
    publish_once(g_exceptions[i], std::move(type));
  }
  return true;
}

PyObject* raise(ExcId id, std::string_view message) {
  PyObject* type = exception_type(id);
  if (type == nullptr) return nullptr;
  // Null is returned here both when the class is unavailable and when the message cannot be
  // converted; the Python error is already set in either case.
  PyRef text = py_message(message);
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

namespace {

// Sets one attribute of an exception instance; false with the Python error set on failure.
bool set_attribute(PyObject* exc, const char* name, PyRef value) {
  return value && PyObject_SetAttrString(exc, name, value.get()) == 0;
}

// An Io error as OSError: its message (which already reads "... (os error N)") is the one
// argument, and where the error came from a system call on a path, `errno`, `strerror` (the
// operating system's description alone) and `filename` (decoded as the file system encodes names)
// are set as well, as Python's own file functions set them.
PyObject* raise_os_error(const nimbrel::NimbrelError& error) {
  // The OSError is first built from the message alone, so its args hold just that text. errno,
  // strerror and filename are then set as attributes.
  PyRef text = py_message(error.message);
  if (!text) return nullptr;
  PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_OSError, text.get(), nullptr));
  if (!exc) return nullptr;
  // An errno of 0 means the error did not come from a system call, so errno and strerror stay
  // unset.
  if (error.os_errno != 0) {
    char buf[256];
    // This form of strerror_r returns a pointer to the description, which may be `buf` or a static
    // string; it is read only through `description`.
    const char* description = strerror_r(error.os_errno, buf, sizeof buf);
    if (!set_attribute(exc.get(), "errno", PyRef::steal(PyLong_FromLong(error.os_errno))) ||
        !set_attribute(exc.get(), "strerror", py_message(description)))
      return nullptr;
  }
  if (!error.path.empty() &&
      !set_attribute(exc.get(), "filename",
                     PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(
                         error.path.data(), static_cast<Py_ssize_t>(error.path.size())))))
    return nullptr;
  // Raising the built instance keeps the attributes set above.
  PyErr_SetObject(PyExc_OSError, exc.get());
  return nullptr;
}

}  // namespace

// Each ErrorKind maps to one exception: both safety kinds become SafetyError, and I/O errors
// become OSError.
PyObject* raise_core_error(const nimbrel::NimbrelError& error) {
  using nimbrel::ErrorKind;
  switch (error.kind) {
    case ErrorKind::kInvalidInput: return raise(ExcId::kInvalidInput, error.message);
    case ErrorKind::kSafety:
    case ErrorKind::kSafetyReserved: return raise(ExcId::kSafety, error.message);
    case ErrorKind::kEstimator: return raise(ExcId::kEstimator, error.message);
    case ErrorKind::kConfig: return raise(ExcId::kConfig, error.message);
    case ErrorKind::kInternal: return raise(ExcId::kInternal, error.message);
    case ErrorKind::kIo: return raise_os_error(error);
  }
  // Reached only for a kind value outside the cases above; it is reported as InternalError.
  return raise(ExcId::kInternal, error.message);
}

// Always returns false, so bool converters can `return argument_type_error(...)`. If the message
// cannot be made, its creation error is the one left pending.
bool argument_type_error(const char* param, std::string_view detail) {
  std::string text = std::string("argument '") + param + "': " + std::string(detail);
  PyRef message = py_message(text);
  if (message) PyErr_SetObject(PyExc_TypeError, message.get());
  return false;
}

bool str_arg_to_utf8(PyObject* str, const char* param, std::string& out) {
  if (str_to_utf8(str, out)) return true;
  // Only an encoding failure is rewritten; other errors from the conversion pass through
  // unchanged.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  return argument_type_error(param, "str is not encodable as UTF-8 (it holds a lone surrogate)");
}

// Prefixes a pending TypeError or OverflowError with the parameter's name: "int too big" becomes
// "argument 'texts': int too big". Any other error, or none, is left alone. It always returns
// false.
bool name_the_parameter(const char* param) {
  PyObject* pending = PyErr_Occurred();
  if (pending == nullptr) return false;
  PyObject* cls = nullptr;
  if (PyErr_GivenExceptionMatches(pending, PyExc_TypeError)) {
    cls = PyExc_TypeError;
  } else if (PyErr_GivenExceptionMatches(pending, PyExc_OverflowError)) {
    cls = PyExc_OverflowError;
  } else {
    return false;
  }
  PyObject *raw_type = nullptr, *raw_value = nullptr, *raw_tb = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_tb);
  // The exception is normalized so that `value` is an instance whose str() gives the original
  // message.
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_tb);
  PyRef type = PyRef::steal(raw_type), value = PyRef::steal(raw_value), tb = PyRef::steal(raw_tb);
  std::string detail;
  PyRef text = PyRef::steal(value ? PyObject_Str(value.get()) : nullptr);
  // If the original message cannot be read, a fixed detail replaces it, so a renamed error is
  // still raised.
  if (!text || !str_to_utf8(text.get(), detail)) {
    PyErr_Clear();
    detail = "conversion failed";
  }
  std::string full = std::string("argument '") + param + "': " + detail;
  PyRef message = py_message(full);
  if (message) PyErr_SetObject(cls, message.get());
  return false;
}

void touch_exception_state() noexcept {
  volatile int pending = std::uncaught_exceptions();  // volatile: the call must not be elided
  (void)pending;
}

// Must be called inside a catch handler, because the bare `throw` rethrows the exception being
// handled. Being noexcept, nothing may leave it. A std::bad_alloc becomes MemoryError; every other
// exception becomes InternalError.
void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    try {
      // Building the message string can itself throw std::bad_alloc, hence the inner handler.
      raise(ExcId::kInternal, std::string("unexpected C++ exception: ") + e.what());
    } catch (...) {
      PyErr_NoMemory();  // only the message could fail, by allocation
    }
  } catch (...) {
    // The fixed message needs only a string view, so no std::string is built on this path.
    raise(ExcId::kInternal, "unexpected C++ exception");
  }
}

}  // namespace nimbrel::py
