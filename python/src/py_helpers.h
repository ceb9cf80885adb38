// Small tools for writing CPython objects in C++ over the limited API: an owning reference, texts
// to and from str, and classes whose instances carry C++ fields.
//
// Nothing here knows the nimbrel module. Every function must be called with the GIL held. A
// function that can fail returns a null `PyRef` (or false) with the Python error set.
#ifndef NIMBREL_PYTHON_PY_HELPERS_H_
#define NIMBREL_PYTHON_PY_HELPERS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel::py {

// ---- Owned references -------------------------------------------------------------------------

// Owns one strong reference (or nothing). Move-only; releasing happens in the destructor, so every
// early return drops what the function made. A raw `PyObject*` is always borrowed.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; `o` may be null after a failed call.
  static PyRef steal(PyObject* o) {
    PyRef r;
    r.p_ = o;
    return r;
  }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return steal(o);
  }

  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (for returning to Python or to a stealing API).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    PyObject* old = std::exchange(p_, nullptr);
    Py_XDECREF(old);
  }

 private:
  PyObject* p_ = nullptr;
};

// ---- Texts ------------------------------------------------------------------------------------

inline Py_ssize_t ssize(std::string_view s) { return static_cast<Py_ssize_t>(s.size()); }

// A str from UTF-8 that is valid by construction (report texts, names).
inline PyRef py_str(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), ssize(s)));
}

// A str for a message; a stray invalid byte shows as U+FFFD instead of failing the raise.
inline PyRef py_message(std::string_view s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), ssize(s), "replace"));
}

inline PyRef py_bytes(std::string_view s) {
  return PyRef::steal(PyBytes_FromStringAndSize(s.data(), ssize(s)));
}

// The UTF-8 bytes of a str; false with UnicodeEncodeError set for a lone surrogate.
bool str_to_utf8(PyObject* str, std::string& out);

// The `__name__` of an object's type, for messages ("int", "tuple"); "?" when it cannot be read.
// Never leaves an error set.
std::string type_name(PyObject* obj);

// ---- Process-wide objects ---------------------------------------------------------------------

// Stores a freshly made object in a process-wide slot unless another thread got there first, and
// returns the slot's object (borrowed). The slot's object is never released: it lives as long as
// the process. Making an object may run Python code, which lets other threads in; the first object
// stored wins and a later one is dropped, so every caller sees the same object. (std::call_once
// would deadlock instead: a thread waiting on its flag keeps the GIL that the maker needs.)
inline PyObject* publish_once(PyObject*& slot, PyRef made) {
  if (slot == nullptr) slot = made.release();
  return slot;
}

// ---- Instances with C++ fields ----------------------------------------------------------------

// The memory layout of an instance: the object header followed by C++ fields, constructed in
// place after allocation and destroyed before the memory is freed. A class of this layout has
// `sizeof(Instance<Fields>)` as its basic size and `dealloc_instance<Fields>` as its tp_dealloc.
template <typename Fields>
struct Instance {
  PyObject ob_base;
  Fields fields;

  static Fields& of(PyObject* self) { return reinterpret_cast<Instance*>(self)->fields; }
};

// A new instance of `type` holding `fields`. Bypasses the type's constructor, so it also makes
// instances of the classes that Python code cannot instantiate.
template <typename Fields>
PyRef new_instance(PyTypeObject* type, Fields fields) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef self = PyRef::steal(alloc(type, 0));
  if (!self) return self;
  new (&reinterpret_cast<Instance<Fields>*>(self.get())->fields) Fields(std::move(fields));
  return self;
}

template <typename Fields>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Instance<Fields>*>(self)->fields.~Fields();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// A read-only attribute (a getter for PyGetSetDef) returning a stored object itself.
template <typename Fields, PyRef Fields::*Member>
PyObject* get_stored(PyObject* self, void*) {
  return Py_NewRef((Instance<Fields>::of(self).*Member).get());
}

// Makes a class from `spec`, whose name must be "builtins.<name>" so that `__module__` reads
// "builtins" (a bare spec name would raise a DeprecationWarning and leave `__module__` unset), then
// renames it to the bare `name`, so that messages and `__name__` show no module qualifier.
PyRef make_class(PyType_Spec& spec, const char* name);

}  // namespace nimbrel::py

#endif  // NIMBREL_PYTHON_PY_HELPERS_H_
