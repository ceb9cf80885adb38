// The nimbrel module's exception classes and the ways a binding function fails: raising one of
// them, mapping an engine error onto one, naming the argument a conversion failed on, and stopping
// C++ exceptions at the boundary.
//
// The exception types are process-wide, made on first use under the GIL and never released. Every
// `raise...` function returns nullptr (or false) so that callers can `return raise(...)`.
#ifndef NIMBREL_PYTHON_EXCEPTIONS_H_
#define NIMBREL_PYTHON_EXCEPTIONS_H_

#include "py_helpers.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors.h"

namespace nimbrel::py {

// NimbrelError and its seven subclasses, in the order the module adds them.
enum class ExcId : unsigned char {
  kNimbrel, kInvalidInput, kSafety, kEstimator, kConfig, kInternal, kRetrieval, kBudgetUnmet,
};
constexpr size_t kExcCount = 8;

// The bare class name ("NimbrelError"), under which the module holds the type.
const char* exception_name(ExcId id);

// One of the module's exception types (borrowed), made on first use; null with an internal fault
// raised when it cannot be made.
PyObject* exception_type(ExcId id);

// Takes the exception types from the nimbrel module object `module` instead of making new ones, so
// that a companion module raises the very classes the nimbrel module holds. Must run before any
// exception type is used. False with an error set when the module lacks one of them.
bool adopt_exception_types(PyObject* module);

// Raises one of the module's exceptions with `message` as its only argument. Returns nullptr.
PyObject* raise(ExcId id, std::string_view message);

// Raises an internal fault (a broken invariant of the module, such as a dict that changes while it
// is converted) with `message`, replacing any pending error. Its type, nimbrel.InternalFault, is a
// RuntimeError outside the module namespace, whose names are fixed. Returns nullptr.
PyObject* raise_fault(const char* message);

// Maps an engine error onto its exception class; the message passes unchanged. Returns nullptr.
PyObject* raise_core_error(const nimbrel::NimbrelError& error);

// ---- Argument errors --------------------------------------------------------------------------

// Raises TypeError "argument '<param>': <detail>"; returns false.
bool argument_type_error(const char* param, std::string_view detail);

// The UTF-8 bytes of a str argument; a lone surrogate makes it a TypeError naming the parameter.
bool str_arg_to_utf8(PyObject* str, const char* param, std::string& out);

// Puts the parameter's name in front of a pending TypeError or OverflowError raised by a
// conversion, keeping the exception class; other exceptions pass unchanged. Returns false.
bool name_the_parameter(const char* param);

// ---- C++ exceptions at the boundary -----------------------------------------------------------

// No C++ exception may unwind into the interpreter. Every function the interpreter calls is
// wrapped by `guarded`, which turns an exception into a Python error: an allocation failure into
// MemoryError (the engine's buffers grow with the payload, so a large payload under a memory limit
// meets one), anything else into InternalError.

// Sets the Python error for the exception being handled. Call only inside a catch block.
void raise_current_exception() noexcept;

// Makes sure the calling thread's C++ exception state exists. The C++ runtime keeps it in
// thread-local storage of libstdc++, which is loaded with this module, so the dynamic loader
// allocates it (with malloc) the first time the thread throws. Were that first exception
// std::bad_alloc, the allocation would fail too and the loader would end the process instead of
// letting the exception reach `guarded`. Once the state exists, this is a cheap lookup.
void touch_exception_state() noexcept;

template <auto F>
struct Guarded;

template <typename R, typename... Args, R (*F)(Args...)>
struct Guarded<F> {
  static R call(Args... args) noexcept {
    touch_exception_state();
    try {
      return F(args...);
    } catch (...) {
      raise_current_exception();
    }
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return -1;
    }
  }
};

// `F` with every C++ exception turned into a Python error and the failure return value (nullptr
// for a pointer, -1 otherwise).
template <auto F>
constexpr auto guarded = &Guarded<F>::call;

}  // namespace nimbrel::py

#endif  // NIMBREL_PYTHON_EXCEPTIONS_H_
