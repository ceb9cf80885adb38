// CPython binding of the nimbrel engine, written by hand over the limited API (abi3), so that one
// build serves every CPython from 3.10 on.
//
// The module adds, in this order and nothing else: the enumeration classes Preset, InputFormat,
// Encoding and Status; the classes PruningPolicy, EstimatorInfo, CompressionReport and
// CompressionResult; the exception NimbrelError and its seven subclasses; the functions compress,
// inspect, decode and retrieve. It holds no compression logic: it converts arguments, fills a
// policy, calls the engine and turns the outcome into Python objects or an exception.
//
// This file is the module itself: its classes, its four functions with their argument handling and
// docstrings, and the module definition. The generic CPython tools are in py_helpers.h, the
// exception classes and the C++-exception guard in exceptions.h, the conversion between JSON values
// and plain Python data in convert.h; the instance layouts of the classes and the building of result
// objects (classes.h) and the argument converters (arguments.h) are shared with nimbrel_engine.
//
// Threading: every entry point holds the GIL from entry to return, engine calls included. Type
// objects, exception types and enumeration members are process-wide, made on first use and never
// released; the GIL serialises their creation (see `publish_once`).
//
// References: every owned reference lives in a `PyRef`; a raw `PyObject*` is always borrowed.
#include "py_helpers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.h"
#include "budget.h"
#include "classes.h"
#include "codec.h"
#include "convert.h"
#include "errors.h"
#include "exceptions.h"
#include "input.h"
#include "json/quoted.h"
#include "json/value.h"
#include "json/writer.h"
#include "pipeline.h"
#include "report.h"
#include "retrieval_reference.h"
#include "retrieval_store.h"
#include "status.h"
#include "utf8/ascii.h"
#include "utf8/utf8.h"

namespace nimbrel::py {
namespace {

// ---- Process-wide class objects ---------------------------------------------------------------

enum class ClassId : unsigned char {
  // The order here matches kClasses and, for the first four, EnumId, so class_type can turn an
  // index below g_enums.size() straight into an EnumId.
  kPreset, kInputFormat, kEncoding, kStatus,
  kPruningPolicy, kEstimatorInfo, kCompressionReport, kCompressionResult,
};
// Sizes g_types and kClasses; nimbrel_exec walks the indices 0 to 7 and adds the classes to the
// module in that order.
constexpr size_t kClassCount = 8;
// The size of the largest member table, the seven InputFormat names; EnumSlot::members and the
// temporary array in enum_slot both hold this many entries.
constexpr size_t kMaxMembers = 7;

// An enumeration class and its members, published together.
struct EnumSlot {
  // Stays null until the class and all its members are published; enum_slot tests it to decide
  // whether the slot is ready.
  PyObject* type = nullptr;
  // Entry v is the member of value v; entries past the class's own member count stay null.
  std::array<PyObject*, kMaxMembers> members{};
};

// The process-wide slots, indexed by ClassId; written only under the GIL, by `publish_once` and
// `enum_slot`.
constinit std::array<PyObject*, kClassCount> g_types{};
// Indexed by EnumId; the g_types entries of the four enumeration ClassIds stay null because
// class_type sends those ids here instead.
constinit std::array<EnumSlot, 4> g_enums{};

// ---- Enumeration classes ----------------------------------------------------------------------

enum class EnumId : unsigned char { kPreset, kInputFormat, kEncoding, kStatus };

// The index of a name is the member's value: enum_repr and resolve_member_name both index these
// tables, so "aggressive" upper-cased to AGGRESSIVE resolves to 2.
constexpr const char* kPresetMembers[] = {"CONSERVATIVE", "BALANCED", "AGGRESSIVE"};
constexpr const char* kInputFormatMembers[] = {
    "AUTO", "OPENAI_JSON", "ANTHROPIC_JSON", "JSON", "PLAIN_TEXT", "COMMAND_OUTPUT", "GIT_DIFF"};
// resolve_encoding does not read this table for texts; it looks the lower-cased text up in the
// engine's kEncodingNames.
constexpr const char* kEncodingMembers[] = {"JSON", "TOON"};
constexpr const char* kStatusMembers[] = {"COMPRESSED", "PASSTHROUGH"};

// Member values are the engine's ordinals, so the member name tables must match the engine's.
static_assert(std::size(kPresetMembers) == nimbrel::kPresetNames.size());
// These checks compare counts only; a table in the wrong order or with a misspelt name still
// compiles.
static_assert(std::size(kInputFormatMembers) == nimbrel::kInputFormatNames.size());
static_assert(std::size(kEncodingMembers) == nimbrel::kEncodingNames.size());
static_assert(std::size(kStatusMembers) == nimbrel::kStatusNames.size());

// `name` serves as the class name, as the prefix in repr and as the class named in argument and
// resolution error messages.
struct EnumDesc {
  const char* name;
  std::span<const char* const> members;
};
// Indexed by EnumId, so the entries must stay in the order Preset, InputFormat, Encoding, Status.
constexpr std::array<EnumDesc, 4> kEnums = {{
    {"Preset", kPresetMembers},
    {"InputFormat", kInputFormatMembers},
    {"Encoding", kEncodingMembers},
    {"Status", kStatusMembers},
}};

// The stored value indexes the member table; a Preset member of value 2 prints as
// "Preset.AGGRESSIVE".
template <EnumId E>
PyObject* enum_repr(PyObject* self) {
  const EnumDesc& desc = kEnums[static_cast<size_t>(E)];
  return PyUnicode_FromFormat("%s.%s", desc.name, desc.members[member_value(self)]);
}

// Backs int(): int(InputFormat.JSON) is 3, the position of "JSON" in kInputFormatMembers.
PyObject* enum_int(PyObject* self) { return PyLong_FromLong(member_value(self)); }

// Equality only between members of the same class; orderings are refused (NotImplemented makes
// Python fall back to identity for == and != and to TypeError for the orderings).
PyObject* enum_richcompare(PyObject* a, PyObject* b, int op) {
  if (Py_TYPE(b) != Py_TYPE(a) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = member_value(a) == member_value(b);
  // For Py_EQ the result is `equal`, for Py_NE its negation: two members of value 1 give True for
  // == and False for !=.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// No tp_hash beside tp_richcompare: the class gets `__hash__ = None`, so members are unhashable.
template <EnumId E>
PyType_Slot kEnumSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(guarded<enum_repr<E>>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(guarded<enum_richcompare>)},
    {Py_nb_int, reinterpret_cast<void*>(guarded<enum_int>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<EnumFields>)},
    {0, nullptr},
};

// CPython takes the text before the last dot of a spec name as the class's __module__, so these
// classes report "builtins".
constexpr const char* kEnumSpecNames[] = {"builtins.Preset", "builtins.InputFormat",
                                          "builtins.Encoding", "builtins.Status"};

// Py_TPFLAGS_DISALLOW_INSTANTIATION keeps Python code from calling the class; the only instances
// are the members enum_slot makes through new_instance.
template <EnumId E>
PyType_Spec kEnumSpec = {kEnumSpecNames[static_cast<size_t>(E)], sizeof(Instance<EnumFields>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kEnumSlots<E>};

// Maps a runtime EnumId to its compile-time spec; kStatus, and any value outside the enumeration,
// reach the final return, so a spec is always returned.
PyType_Spec& enum_spec(EnumId id) {
  switch (id) {
    case EnumId::kPreset: return kEnumSpec<EnumId::kPreset>;
    case EnumId::kInputFormat: return kEnumSpec<EnumId::kInputFormat>;
    case EnumId::kEncoding: return kEnumSpec<EnumId::kEncoding>;
    case EnumId::kStatus: break;
  }
  return kEnumSpec<EnumId::kStatus>;
}

// The enumeration class and its members, made together on first use: each member is an instance
// holding its value and is set as a class attribute. Null with an error set on failure.
const EnumSlot* enum_slot(EnumId id) {
  // The slot is written only once, when both the class and every member exist.
  EnumSlot& slot = g_enums[static_cast<size_t>(id)];
  // Already published: later calls cost one load.
  if (slot.type != nullptr) return &slot;
  const EnumDesc& desc = kEnums[static_cast<size_t>(id)];
  // Each later failure returns early before publishing, so the slot stays empty and the next call
  // tries again; the PyRefs drop what was made so far.
  PyRef type = make_class(enum_spec(id), desc.name);
  if (!type) return nullptr;
  // Owned here until publication; only the first desc.members.size() entries are filled.
  std::array<PyRef, kMaxMembers> members;
  for (size_t v = 0; v < desc.members.size(); ++v) {
    members[v] = new_instance(reinterpret_cast<PyTypeObject*>(type.get()),
                              EnumFields{static_cast<int>(v)});
    // The member holds its ordinal v, the value member_value reads back in repr, int(),
    // comparisons and argument conversion.
    if (!members[v]) return nullptr;
    // The class keeps its own reference to each member, which makes attribute access such as
    // Preset.BALANCED return the shared member.
    if (PyObject_SetAttrString(type.get(), desc.members[v], members[v].get()) < 0) return nullptr;
  }
  // Published as a whole, so that a member is always an instance of the published class.
  if (slot.type == nullptr) {
    // release moves each reference into the slot, which never gives them back.
    slot.type = type.release();
    for (size_t v = 0; v < desc.members.size(); ++v) slot.members[v] = members[v].release();
  }
  // Callers get the published slot, which may not hold the objects this call made.
  return &slot;
}

// The shared member of value `value` (borrowed); null with an error set.
PyObject* enum_member(EnumId id, int value) {
  // Creates the class and all members on first use, so asking for one member publishes them all.
  const EnumSlot* slot = enum_slot(id);
  // `value` must be below the class's member count; result_classes passes 0 and 1 for Status.
  return slot == nullptr ? nullptr : slot->members[static_cast<size_t>(value)];
}

// ---- PruningPolicy ----------------------------------------------------------------------------

// Converts `keep_ratio`: None, a float, an int or any object with __float__ or __index__.
bool convert_keep_ratio(PyObject* obj, std::optional<double>& out) {
  // None leaves `out` empty, meaning no ratio was given.
  if (obj == Py_None) return true;
  // PyFloat_AsDouble accepts a float, an int, or anything with __float__ or __index__; -1.0 is
  // also an ordinary result, so PyErr_Occurred tells a real failure apart.
  const double d = PyFloat_AsDouble(obj);
  // The TypeError or OverflowError from the conversion gets "argument 'keep_ratio': " in front;
  // the call then returns false.
  if (d == -1.0 && PyErr_Occurred()) return name_the_parameter("keep_ratio");
  out = d;
  return true;
}

// tp_new of PruningPolicy: all four parameters are optional and may be passed by position or
// keyword.
PyObject* pruning_policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"keep_ratio", "preserve_paths", "retrieval_store",
                                   "retrieval_namespace", nullptr};
  PyObject *keep_ratio = Py_None, *preserve_paths = Py_None, *store = Py_None,
           *namespace_arg = Py_None;  // borrowed
  // "|OOOO" hands back borrowed objects without converting them; the conversions below run in
  // parameter order and the first failure ends the call.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:PruningPolicy",
                                   const_cast<char**>(keywords), &keep_ratio, &preserve_paths,
                                   &store, &namespace_arg)) {
    return nullptr;
  }
  // Filled completely before any Python object is made, so a failing call creates no instance.
  nimbrel::PruningPolicy policy;
  if (!convert_keep_ratio(keep_ratio, policy.keep_ratio)) return nullptr;
  // None for preserve_paths keeps the policy's default list; store and namespace are passed to
  // their converters even when None.
  if (preserve_paths != Py_None &&
      !convert_str_sequence(preserve_paths, "preserve_paths", policy.preserve_paths)) {
    return nullptr;
  }
  if (!convert_path(store, "retrieval_store", policy.retrieval_store)) return nullptr;
  if (!convert_optional_str(namespace_arg, "retrieval_namespace", policy.retrieval_namespace)) {
    return nullptr;
  }
  // Only the ratio is checked here; the check that needs the call's target_tokens runs in
  // compress_entry through PruningPolicy::validate.
  if (auto valid = nimbrel::PruningPolicy::validate_keep_ratio(policy.keep_ratio); !valid) {
    return raise_core_error(valid.error());
  }
  // The instance takes the policy by move, and release hands its reference to CPython as the new
  // object.
  return new_instance(type, PolicyFields{std::move(policy)}).release();
}

PyObject* pruning_keep_ratio(PyObject* self, void*) {
  const auto& ratio = Instance<PolicyFields>::of(self).value.keep_ratio;
  // An unset ratio reads as None, a set one as a float.
  if (!ratio) Py_RETURN_NONE;
  return PyFloat_FromDouble(*ratio);
}

// Builds a new list on every access, so changing the returned list leaves the stored policy
// unchanged.
PyObject* pruning_preserve_paths(PyObject* self, void*) {
  const auto& paths = Instance<PolicyFields>::of(self).value.preserve_paths;
  // Sized up front and filled by index; an early return drops the partly filled list through its
  // PyRef.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(paths.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < paths.size(); ++i) {
    PyRef item = py_str(paths[i]);
    if (!item) return nullptr;
    // PyList_SetItem takes over the item's reference, hence the release.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list.release();
}

// No setters: both attributes are read-only, and retrieval_store and retrieval_namespace are
// stored but not exposed as attributes.
PyGetSetDef kPruningPolicyGetSet[] = {
    {"keep_ratio", guarded<pruning_keep_ratio>, nullptr, nullptr, nullptr},
    {"preserve_paths", guarded<pruning_preserve_paths>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring's first line is a text signature followed by "--", which Python reports as the
// constructor's signature.
PyType_Slot kPruningPolicySlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(guarded<pruning_policy_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PolicyFields>)},
    {Py_tp_getset, kPruningPolicyGetSet},
    {Py_tp_doc,
     const_cast<char*>("PruningPolicy(keep_ratio=None, preserve_paths=None, retrieval_store=None, "
                       "retrieval_namespace=None)\n--\n\n")},
    {0, nullptr},
};

// Unlike the other three record classes, PruningPolicy lacks Py_TPFLAGS_DISALLOW_INSTANTIATION, so
// Python code may construct it.
PyType_Spec kPruningPolicySpec = {"builtins.PruningPolicy", sizeof(Instance<PolicyFields>), 0,
                                  Py_TPFLAGS_DEFAULT, kPruningPolicySlots};

// ---- EstimatorInfo ----------------------------------------------------------------------------

PyGetSetDef kEstimatorInfoGetSet[] = {
    {"backend", guarded<get_stored<EstimatorFields, &EstimatorFields::backend>>,
     nullptr, nullptr, nullptr},
    {"model", guarded<get_stored<EstimatorFields, &EstimatorFields::model>>,
     nullptr, nullptr, nullptr},
    {"is_exact", guarded<get_stored<EstimatorFields, &EstimatorFields::is_exact>>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No tp_new slot: instances come only from the result-building code through result_classes.
PyType_Slot kEstimatorInfoSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<EstimatorFields>)},
    {Py_tp_getset, kEstimatorInfoGetSet},
    {0, nullptr},
};

// Instantiation is disallowed; EstimatorInfo objects are only made when a report is built.
PyType_Spec kEstimatorInfoSpec = {"builtins.EstimatorInfo", sizeof(Instance<EstimatorFields>), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                  kEstimatorInfoSlots};

// ---- CompressionReport ------------------------------------------------------------------------

PyObject* report_warnings(PyObject* self, void*) {
  // PySequence_List copies the stored warnings into a new list on each access, so callers cannot
  // change the report's own sequence.
  return PySequence_List(Instance<ReportFields>::of(self).warnings.get());
}

// Docstring of the `raw` attribute, passed as the doc field of its getset entry.
constexpr const char* kRawDoc =
    "Full report, structurally converted to a plain Python dict. The fields above are\n"
    "the subset promoted to first-class attributes;\n"
    "everything else -- `quality`, `budget`, `cache`, `retrieval`, `transforms`, etc. --\n"
    "is available here rather than modeled as another dozen pyclasses.";

// The member pointer is a template argument so each attribute gets its own getter instantiation,
// and the function is constexpr so it can fill the static table below.
template <PyRef ReportFields::*Member>
constexpr PyGetSetDef report_attr(const char* name) {
  return {name, guarded<get_stored<ReportFields, Member>>, nullptr, nullptr, nullptr};
}

// Thirteen read-only attributes; eleven return the stored object itself, `warnings` a fresh list.
PyGetSetDef kCompressionReportGetSet[] = {
    report_attr<&ReportFields::schema_version>("schema_version"),
    report_attr<&ReportFields::original_tokens>("original_tokens"),
    report_attr<&ReportFields::compressed_tokens>("compressed_tokens"),
    report_attr<&ReportFields::saved_tokens>("saved_tokens"),
    report_attr<&ReportFields::savings_ratio>("savings_ratio"),
    report_attr<&ReportFields::savings_pct>("savings_pct"),
    report_attr<&ReportFields::estimator>("estimator"),
    report_attr<&ReportFields::status>("status"),
    report_attr<&ReportFields::preset>("preset"),
    report_attr<&ReportFields::format>("format"),
    report_attr<&ReportFields::task_scope>("task_scope"),
    {"warnings", guarded<report_warnings>, nullptr, nullptr, nullptr},
    {"raw", guarded<get_stored<ReportFields, &ReportFields::raw>>, nullptr, kRawDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only dealloc and the getset table: the class adds no methods.
PyType_Slot kCompressionReportSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ReportFields>)},
    {Py_tp_getset, kCompressionReportGetSet},
    {0, nullptr},
};

// Instantiation is disallowed; reports come only from report_to_py.
PyType_Spec kCompressionReportSpec = {"builtins.CompressionReport", sizeof(Instance<ReportFields>),
                                      0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                      kCompressionReportSlots};

// ---- CompressionResult ------------------------------------------------------------------------

// `payload` as strict UTF-8. An invalid payload raises UnicodeDecodeError whose span starts at the
// first byte that does not decode and whose reason is the validator's description.
PyObject* result_text(PyObject* self, void*) {
  // The stored payload, borrowed from the instance.
  PyObject* payload = Instance<ResultFields>::of(self).payload.get();
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Fails with an error set if the stored object is not bytes.
  if (PyBytes_AsStringAndSize(payload, &data, &size) < 0) return nullptr;
  const std::string_view bytes(data, static_cast<size_t>(size));
  // The engine's validator runs first, so the raised error carries its position and reason.
  if (auto error = nimbrel::utf8::validate(bytes)) {
    const auto start = static_cast<Py_ssize_t>(error->valid_up_to);
    // With no error length the span runs to the end of the payload; valid_up_to 2 and error_len 1
    // give the span 2 to 3.
    const Py_ssize_t end =
        error->error_len ? start + static_cast<Py_ssize_t>(*error->error_len) : size;
    const std::string reason = error->description();
    PyRef exc =
        PyRef::steal(PyUnicodeDecodeError_Create("utf-8", data, size, start, end, reason.c_str()));
    // When the exception object cannot be made, the error raised by PyUnicodeDecodeError_Create
    // stays pending and nullptr still signals failure.
    if (exc) PyErr_SetObject(PyExc_UnicodeDecodeError, exc.get());
    return nullptr;
  }
  // A new str is built on every access; nothing is cached on the instance.
  return PyUnicode_FromStringAndSize(data, size);
}

// METH_NOARGS passes null as the second argument, which is unused.
PyObject* result_saved_pct(PyObject* self, PyObject*) {
  PyObject* report = Instance<ResultFields>::of(self).report.get();
  // Reads the report stored on the result as a ReportFields instance and returns a new reference
  // to the very savings_pct object that report holds.
  return Py_NewRef(Instance<ReportFields>::of(report).savings_pct.get());
}

// payload and report return the stored objects; text is decoded on each access.
PyGetSetDef kCompressionResultGetSet[] = {
    {"payload", guarded<get_stored<ResultFields, &ResultFields::payload>>,
     nullptr, nullptr, nullptr},
    {"report", guarded<get_stored<ResultFields, &ResultFields::report>>, nullptr, nullptr, nullptr},
    {"text", guarded<result_text>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// saved_pct is a method, so callers write result.saved_pct(), not an attribute read.
PyMethodDef kCompressionResultMethods[] = {
    {"saved_pct", guarded<result_saved_pct>, METH_NOARGS,
     "saved_pct($self)\n--\n\nThe share of tokens saved, in percent (the report's savings_pct)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kCompressionResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ResultFields>)},
    {Py_tp_getset, kCompressionResultGetSet},
    {Py_tp_methods, kCompressionResultMethods},
    {0, nullptr},
};

PyType_Spec kCompressionResultSpec = {"builtins.CompressionResult", sizeof(Instance<ResultFields>),
                                      0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                      kCompressionResultSlots};

// ---- The class table --------------------------------------------------------------------------

struct ClassDesc {
  const char* name;
  PyType_Spec* spec;  // null for the enumeration classes
};
// Must follow ClassId order; `name` is also the attribute name under which nimbrel_exec adds the
// class to the module.
constexpr std::array<ClassDesc, kClassCount> kClasses = {{
    {"Preset", nullptr},
    {"InputFormat", nullptr},
    {"Encoding", nullptr},
    {"Status", nullptr},
    {"PruningPolicy", &kPruningPolicySpec},
    {"EstimatorInfo", &kEstimatorInfoSpec},
    {"CompressionReport", &kCompressionReportSpec},
    {"CompressionResult", &kCompressionResultSpec},
}};

// One of the module's classes (borrowed), made on first use; null with an error set.
PyTypeObject* class_type(ClassId id) {
  const auto index = static_cast<size_t>(id);
  // The first four ids are the enumeration classes, whose class object lives in g_enums together
  // with its members.
  if (index < g_enums.size()) {
    const EnumSlot* slot = enum_slot(static_cast<EnumId>(index));
    return slot == nullptr ? nullptr : reinterpret_cast<PyTypeObject*>(slot->type);
  }
  // Record classes are made on first use, whether through nimbrel_exec, result_classes or
  // convert_pruning.
  if (g_types[index] == nullptr) {
    PyRef made = make_class(*kClasses[index].spec, kClasses[index].name);
    if (!made) return nullptr;
    // The slot takes ownership through publish_once and keeps the class for the life of the
    // process.
    publish_once(g_types[index], std::move(made));
  }
  return reinterpret_cast<PyTypeObject*>(g_types[index]);
}

// ---- Report objects ----------------------------------------------------------------------------

// The classes a result is built from, made on first use; nothing with an error set.
std::optional<ResultClasses> result_classes() {
  // Every field is a borrowed reference to a process-wide object.
  ResultClasses classes;
  classes.estimator_info = class_type(ClassId::kEstimatorInfo);
  classes.report = class_type(ClassId::kCompressionReport);
  classes.result = class_type(ClassId::kCompressionResult);
  // The failing class_type call has already set the error.
  if (classes.estimator_info == nullptr || classes.report == nullptr || classes.result == nullptr)
    return std::nullopt;
  // One Status member per ordinal, filled by index so that status[v] is the member of value v.
  for (size_t v = 0; v < classes.status.size(); ++v) {
    classes.status[v] = enum_member(EnumId::kStatus, static_cast<int>(v));
    if (classes.status[v] == nullptr) return std::nullopt;
  }
  return classes;
}

// ---- Argument conversion of the functions -----------------------------------------------------

// A format, preset or encoding argument: absent, an enumeration member, or a text to resolve.
struct NameArg {
  // Set when a member of the right class was passed; neither field is set for None, and at most
  // one is set.
  std::optional<int> member;
  // The UTF-8 text of a str argument, kept unresolved until run_compress.
  std::optional<std::string> text;
};

// Turns a format, preset or encoding argument into a NameArg without resolving names; a resolution
// failure is a ConfigError raised later, not a TypeError here.
bool convert_name_arg(PyObject* obj, EnumId id, const char* param, NameArg& out) {
  if (obj == Py_None) return true;
  const EnumSlot* slot = enum_slot(id);
  // Makes the enumeration class before the type check, so the comparison below has a class to
  // compare with.
  if (slot == nullptr) return false;
  // An exact type match: a member of another enumeration class, such as a Preset passed as format,
  // falls through to the TypeError.
  if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(slot->type)) {
    out.member = member_value(obj);
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string text;
    // A str with a lone surrogate fails here as a TypeError naming the parameter.
    if (!str_arg_to_utf8(obj, param, text)) return false;
    out.text = std::move(text);
    return true;
  }
  // The message names the class the parameter expects, taken from kEnums.
  const std::string expected = kEnums[static_cast<size_t>(id)].name;
  return argument_type_error(param,
                             "expected " + expected + ", str or None, got " + type_name(obj));
}

// Accepts only an exact PruningPolicy instance or None.
bool convert_pruning(PyObject* obj, std::optional<nimbrel::PruningPolicy>& out) {
  if (obj == Py_None) return true;
  PyTypeObject* type = class_type(ClassId::kPruningPolicy);
  if (type == nullptr) return false;
  if (Py_TYPE(obj) != type) {
    return argument_type_error("pruning", "expected PruningPolicy or None, got " + type_name(obj));
  }
  // Copies the policy out of the instance, so run_compress moving it later leaves the Python
  // object unchanged.
  out = Instance<PolicyFields>::of(obj).value;
  return true;
}

// ---- compress and inspect ---------------------------------------------------------------------

struct CompressArgs {
  // The payload's bytes, moved into the engine input by run_compress.
  std::string payload;
  NameArg format, preset, encoding;
  // Empty when target_tokens is None.
  std::optional<uint64_t> target_tokens;
  // Defaults to false; true only together with target_tokens, which compress_entry checks before
  // run_compress.
  bool require_target = false;
  // A copy of the policy from a PruningPolicy argument, or empty.
  std::optional<nimbrel::PruningPolicy> pruning;
};

// Resolves a format or preset: a member as it is; a text upper-cased and compared byte for byte
// with the member names. An unknown text raises ConfigError "unknown <Class>: <quoted text>".
std::optional<int> resolve_member_name(const NameArg& arg, EnumId id, int absent) {
  // A member needs no lookup: its stored value is already the ordinal.
  if (arg.member) return *arg.member;
  // `absent` is the caller's default ordinal: 0 for format, Balanced for preset.
  if (!arg.text) return absent;
  const EnumDesc& desc = kEnums[static_cast<size_t>(id)];
  // "git_diff" becomes "GIT_DIFF", equal to entry 6 of kInputFormatMembers, so the result is 6.
  const std::string upper = nimbrel::ascii::to_upper(*arg.text);
  for (size_t v = 0; v < desc.members.size(); ++v)
    if (upper == desc.members[v]) return static_cast<int>(v);
  // The message quotes the upper-cased text, unlike resolve_encoding, which quotes the text as
  // given; raise's nullptr is discarded and nullopt signals the failure.
  raise(ExcId::kConfig, std::string("unknown ") + desc.name + ": " + json::quoted_form(upper));
  return std::nullopt;
}

// Resolves an encoding: a text must be "json" or "toon" in any case of A-Z; the message shows the
// text as the caller gave it.
std::optional<nimbrel::Encoding> resolve_encoding(const NameArg& arg) {
  // An Encoding member's value is cast straight to the engine's enumeration.
  if (arg.member) return static_cast<nimbrel::Encoding>(*arg.member);
  // No encoding given means JSON.
  if (!arg.text) return nimbrel::Encoding::kJson;
  // Both accepted names have four letters, so a text of any other length goes straight to the
  // error without being lower-cased.
  if (arg.text->size() == 4) {
    if (auto v = nimbrel::find_name(nimbrel::kEncodingNames, nimbrel::ascii::to_lower(*arg.text))) {
      return static_cast<nimbrel::Encoding>(*v);
    }
  }
  // Reached for a text of the wrong length or one that does not match after lower-casing.
  raise(ExcId::kConfig, "unknown Encoding: " + json::quoted_form(*arg.text));
  return std::nullopt;
}

constexpr const char* kHeuristicBudgetMessage =
    "exact token estimator unavailable for a budget-constrained call; pass "
    "allow_heuristic_budget=True to opt into the heuristic estimator";

// The shared routine of compress and inspect, after the two early checks. `inspect` marks the
// policy as an inspection, skips the exact-estimator check and returns the input bytes.
PyObject* run_compress(CompressArgs args, bool inspect) {
  // Without a format argument the value is 0, the first entry of kInputFormatMembers, AUTO.
  const auto format = resolve_member_name(args.format, EnumId::kInputFormat, 0);
  if (!format) return nullptr;
  const auto preset = resolve_member_name(args.preset, EnumId::kPreset,
                                          static_cast<int>(nimbrel::Preset::kBalanced));
  if (!preset) return nullptr;

  // The builder gets the target only when one was given and the pruning policy only when one was
  // passed.
  nimbrel::CompressionPolicyBuilder builder;
  if (args.target_tokens) builder.target_tokens(*args.target_tokens);
  // run_compress owns its CompressArgs by value, so the policy can be moved out.
  if (args.pruning) builder.pruning(std::move(*args.pruning));
  builder.inspect_only(inspect).preset(static_cast<nimbrel::Preset>(*preset));
  // A builder error, such as an inconsistent combination of settings, becomes the mapped
  // exception.
  auto built = std::move(builder).build();
  if (!built) return raise_core_error(built.error());
  nimbrel::CompressionPolicy& policy = *built;

  // Resolved only now: a bad encoding is reported after the policy has been built.
  const auto encoding = resolve_encoding(args.encoding);
  if (!encoding) return nullptr;
  policy.encoding = *encoding;

  // Copied before the payload is moved into the engine input below; afterwards the string would be
  // gone. Only inspect needs it, as the returned payload.
  PyRef input_bytes;
  if (inspect) {
    input_bytes = py_bytes(args.payload);
    if (!input_bytes) return nullptr;
  }
  nimbrel::CompressionInput input{std::move(args.payload),
                                  static_cast<nimbrel::InputFormat>(*format)};
  // The engine call runs while the GIL is held.
  auto output = nimbrel::compress(std::move(input), policy);
  if (!output) return raise_core_error(output.error());
  const nimbrel::CompressionReport& report = output->report;

  // Checked after the engine has run: compress with a target and a heuristic estimator raises
  // EstimatorError and the output is discarded; inspect accepts the heuristic count.
  if (args.target_tokens && !inspect && !report.estimator.is_exact) {
    return raise(ExcId::kEstimator, kHeuristicBudgetMessage);
  }
  // Raises only when the report carries budget information with a best-effort or unreachable
  // status; any other budget status returns normally.
  if (args.require_target && report.budget &&
      (report.budget->status == nimbrel::BudgetStatus::kBestEffort ||
       report.budget->status == nimbrel::BudgetStatus::kUnreachable)) {
    const auto classes = result_classes();
    if (!classes) return nullptr;
    PyObject* type = exception_type(ExcId::kBudgetUnmet);
    if (type == nullptr) return nullptr;
    // raise_budget_unmet builds the exception from the report, using the result classes to turn it
    // into Python objects.
    return raise_budget_unmet(*classes, type, report);
  }

  // The classes are fetched after the engine call, so their first-use creation also happens only
  // on a successful run.
  const auto classes = result_classes();
  if (!classes) return nullptr;
  // inspect returns the input bytes copied earlier; compress returns the engine's output bytes.
  PyRef payload = inspect ? std::move(input_bytes) : py_bytes(output->output);
  if (!payload) return nullptr;
  PyRef report_object = report_to_py(*classes, report);
  if (!report_object) return nullptr;
  // result_to_py takes over both references; release gives the result's reference to the caller.
  return result_to_py(*classes, std::move(payload), std::move(report_object)).release();
}

// The Python-facing wrapper: converts the arguments in parameter order, runs the two early checks
// and hands over to run_compress.
PyObject* compress_entry(PyObject* args, PyObject* kwargs, bool inspect) {
  // The keyword list and the parsed variables follow the same order as the format string.
  static const char* keywords[] = {"payload",        "format",   "preset",  "target_tokens",
                                   "require_target", "encoding", "pruning", nullptr};
  PyObject* payload = nullptr;  // borrowed, like the others
  PyObject *format = Py_None, *preset = Py_None, *target_tokens = Py_None,
           *require_target = Py_False, *encoding = Py_None, *pruning = Py_None;
  // Only payload may be given by position; "$" makes the rest keyword-only, and the name after ":"
  // appears in CPython's argument errors.
  const char* spec = inspect ? "O|$OOOOOO:inspect" : "O|$OOOOOO:compress";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, spec, const_cast<char**>(keywords), &payload,
                                   &format, &preset, &target_tokens, &require_target, &encoding,
                                   &pruning)) {
    return nullptr;
  }
  CompressArgs converted;
  // Converted in parameter order and stopped at the first failure, so with both format and preset
  // wrong only format's error is raised.
  if (!convert_payload(payload, converted.payload) ||
      !convert_name_arg(format, EnumId::kInputFormat, "format", converted.format) ||
      !convert_name_arg(preset, EnumId::kPreset, "preset", converted.preset) ||
      !convert_target_tokens(target_tokens, converted.target_tokens) ||
      !convert_bool(require_target, "require_target", converted.require_target) ||
      !convert_name_arg(encoding, EnumId::kEncoding, "encoding", converted.encoding) ||
      !convert_pruning(pruning, converted.pruning)) {
    return nullptr;
  }
  // First early check: asking to meet a target needs a target.
  if (converted.require_target && !converted.target_tokens) {
    return raise(ExcId::kConfig, "require_target requires target_tokens");
  }
  // Second early check: the pruning policy is validated against the call's target before anything
  // is resolved or compressed.
  if (converted.pruning) {
    if (auto valid = converted.pruning->validate(converted.target_tokens); !valid) {
      return raise_core_error(valid.error());
    }
  }
  // The converted arguments move into run_compress, which owns them from here on.
  return run_compress(std::move(converted), inspect);
}

// compress and inspect share compress_entry and differ only in this flag.
PyObject* py_compress(PyObject*, PyObject* args, PyObject* kwargs) {
  return compress_entry(args, kwargs, false);
}

PyObject* py_inspect(PyObject*, PyObject* args, PyObject* kwargs) {
  return compress_entry(args, kwargs, true);
}

// ---- decode and retrieve ----------------------------------------------------------------------

PyObject* py_decode(PyObject*, PyObject* args, PyObject* kwargs) {
  // payload may be positional; from_format is keyword-only.
  static const char* keywords[] = {"payload", "from_format", nullptr};
  PyObject* payload = nullptr;      // borrowed
  PyObject* from_format = nullptr;  // borrowed; absent means "auto"
  // "O|$O" leaves from_format null when it is not passed, which the code below reads as "auto".
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:decode", const_cast<char**>(keywords),
                                   &payload, &from_format)) {
    return nullptr;
  }
  std::string bytes;
  if (!convert_payload(payload, bytes)) return nullptr;
  // Text used when from_format is absent.
  std::string format_text = "auto";
  if (from_format != nullptr) {
    // Only a str is accepted: from_format=None is not treated as absent and raises TypeError.
    if (!PyUnicode_Check(from_format)) {
      argument_type_error("from_format", "expected str, got " + type_name(from_format));
      return nullptr;
    }
    if (!str_arg_to_utf8(from_format, "from_format", format_text)) return nullptr;
  }
  // Names match in any ASCII letter case, and the ConfigError message quotes the lower-cased text.
  const std::string lower = nimbrel::ascii::to_lower(format_text);
  const auto format = nimbrel::codec::decode_format_from_name(lower);
  if (!format) return raise(ExcId::kConfig, "unknown decode format: " + json::quoted_form(lower));
  auto decoded = nimbrel::codec::decode(bytes, *format);
  if (!decoded) return raise_core_error(decoded.error());
  // The decoded bytes become a new bytes object, whose reference goes to the caller.
  return py_bytes(*decoded).release();
}

// reference may be positional; retrieval_store and namespace are keyword-only and default to None.
PyObject* py_retrieve(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"reference", "retrieval_store", "namespace", nullptr};
  PyObject* reference = nullptr;  // borrowed, like the others
  PyObject *store = Py_None, *namespace_arg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:retrieve", const_cast<char**>(keywords),
                                   &reference, &store, &namespace_arg)) {
    return nullptr;
  }
  std::optional<std::string> root, explicit_namespace;
  // The store path and namespace are converted before the reference, so their type errors come
  // first.
  if (!convert_path(store, "retrieval_store", root) ||
      !convert_optional_str(namespace_arg, "namespace", explicit_namespace)) {
    return nullptr;
  }
  std::string text;
  // A str goes to the parser as it is; any other object is turned into JSON data and written out
  // as compact JSON text, so a marker dict and its JSON text reach the same parser.
  if (PyUnicode_Check(reference)) {
    if (!str_arg_to_utf8(reference, "reference", text)) return nullptr;
  } else {
    json::Value value;
    if (!py_to_json(reference, value)) return nullptr;
    text = json::to_compact(value);
  }

  auto parsed = nimbrel::parse_retrieval_reference(text);
  if (!parsed) return raise_core_error(parsed.error());
  // An explicit namespace wins, then the one in the marker, then "default": a marker naming "a"
  // with namespace="b" looks in "b".
  const std::string namespace_name =
      explicit_namespace ? *explicit_namespace : parsed->namespace_name.value_or("default");

  // The view points into `root`, which lives until the function returns, past its use by open.
  std::optional<std::string_view> root_view;
  if (root) root_view = *root;
  // The backend and hash names are fixed here, so only the root varies between calls.
  auto opened = nimbrel::RetrievalStore::open("filesystem", "sha256", root_view);
  if (!opened) return raise_core_error(opened.error());
  auto looked_up = opened->retrieve(parsed->hash, namespace_name);
  if (!looked_up) return raise_core_error(looked_up.error());
  const nimbrel::Retrieved& found = *looked_up;
  // Only kFound returns bytes; each other status raises RetrievalError naming the hash and
  // namespace.
  switch (found.status) {
    case nimbrel::RetrievalStatus::kFound: return py_bytes(found.bytes).release();
    case nimbrel::RetrievalStatus::kExpired:
      return raise(ExcId::kRetrieval, "stored original for hash " +
                                          json::quoted_form(parsed->hash) + " in namespace " +
                                          json::quoted_form(namespace_name) + " has expired");
    case nimbrel::RetrievalStatus::kCorrupt:
      // The corrupt case adds the store's description of the problem after the quoted names.
      return raise(ExcId::kRetrieval, "stored original for hash " +
                                          json::quoted_form(parsed->hash) + " in namespace " +
                                          json::quoted_form(namespace_name) + " is corrupt: " +
                                          found.problem);
    // Not found, and any status the switch does not name, falls through to the raise below.
    case nimbrel::RetrievalStatus::kNotFound: break;
  }
  return raise(ExcId::kRetrieval, "no stored original found for hash " +
                                      json::quoted_form(parsed->hash) + " in namespace " +
                                      json::quoted_form(namespace_name));
}

// ---- The module -------------------------------------------------------------------------------

template <typename F>
PyCFunction as_cfunction(F* f) {
  // The functions take three arguments while ml_meth is typed as PyCFunction; METH_KEYWORDS makes
  // CPython call them with three, and the cast through void(*)() is the form GCC accepts without a
  // cast-function-type warning.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Docstrings of the four functions. The first line of each is its text signature (followed by
// "--" and an empty line), which Python reports as the function's signature.

constexpr const char* kCompressDoc =
    "compress(payload, *, format=None, preset=None, target_tokens=None, require_target=False, "
    "encoding=None, pruning=None)\n--\n\n"
    "Compress a payload for an LLM prompt and report the saving in o200k_base tokens.\n"
    "\n"
    "Credentials of five shapes are always replaced by placeholders; then the lossless\n"
    "transforms of the declared format run, each kept only when it saves tokens.\n"
    "\n"
    "Parameters:\n"
    "  payload: bytes, bytearray, a sequence of ints 0-255, or str (its UTF-8 bytes).\n"
    "  format: an InputFormat member or its name in any letter case: \"auto\" (default;\n"
    "    secret redaction only), \"json\", \"openai_json\", \"anthropic_json\", \"plain_text\",\n"
    "    \"command_output\" or \"git_diff\". Nothing is detected from the content.\n"
    "  preset: a Preset member or \"conservative\", \"balanced\" (default) or \"aggressive\".\n"
    "  target_tokens: token budget for the output, an int from 0 to 2**64-1. With pruning,\n"
    "    the largest keep ratio that meets it is searched for.\n"
    "  require_target: raise BudgetUnmetError when the target is missed (needs\n"
    "    target_tokens).\n"
    "  encoding: an Encoding member or \"json\" (default) or \"toon\" (format \"json\" only).\n"
    "  pruning: a PruningPolicy allowing lossy pruning of JSON arrays; dropped items are\n"
    "    written to the retrieval store, and with format \"json\" the whole payload too.\n"
    "\n"
    "Returns a CompressionResult: payload (the output bytes), text, report.\n"
    "\n"
    "Raises:\n"
    "  TypeError, OverflowError: an argument of the wrong type or out of range.\n"
    "  ConfigError: an unknown format, preset or encoding name, inconsistent arguments\n"
    "    (require_target without target_tokens, pruning without keep_ratio or target).\n"
    "  InvalidInputError: a JSON-family payload that does not parse; TOON requested for\n"
    "    a format other than \"json\".\n"
    "  SafetyError: the call was refused for safety.\n"
    "  EstimatorError: target_tokens given while the exact tokenizer is unavailable.\n"
    "  BudgetUnmetError: require_target and the target was missed; its receipt\n"
    "    attribute holds the report.\n"
    "  InternalError: an internal fault.\n"
    "\n"
    "Example:\n"
    "  >>> result = nimbrel.compress(b'{\"a\": [1, 2]}', format=\"json\")\n"
    "  >>> result.payload, result.report.saved_tokens\n"
    "  (b'{\"a\":[1,2]}', 2)";

// Shares compress's signature line because both run through compress_entry with the same parser.
constexpr const char* kInspectDoc =
    "inspect(payload, *, format=None, preset=None, target_tokens=None, require_target=False, "
    "encoding=None, pruning=None)\n--\n\n"
    "Preview a compression: the same report as compress, the payload returned unchanged.\n"
    "\n"
    "Nothing is written to the retrieval store (pruning uses a store in memory), and a\n"
    "token target is accepted even without the exact tokenizer.\n"
    "\n"
    "Parameters: as for compress.\n"
    "  payload: bytes, bytearray, a sequence of ints 0-255, or str (its UTF-8 bytes).\n"
    "  format, preset, encoding: names or enumeration members, as for compress.\n"
    "  target_tokens, require_target: the token budget and whether missing it raises.\n"
    "  pruning: a PruningPolicy; the report shows what pruning would drop.\n"
    "\n"
    "Returns a CompressionResult whose payload is the input bytes and whose report\n"
    "describes what compress would do.\n"
    "\n"
    "Raises: as compress, except EstimatorError.\n"
    "  TypeError, OverflowError, ConfigError, InvalidInputError, SafetyError,\n"
    "  BudgetUnmetError, InternalError.\n"
    "\n"
    "Example:\n"
    "  >>> preview = nimbrel.inspect(b'{\"a\": [1, 2]}', format=\"json\")\n"
    "  >>> preview.payload, preview.report.compressed_tokens\n"
    "  (b'{\"a\": [1, 2]}', 7)";

// The signature shows the default "auto", the text py_decode uses when from_format is not passed.
constexpr const char* kDecodeDoc =
    "decode(payload, *, from_format=\"auto\")\n--\n\n"
    "Turn an output of compress back into plain data.\n"
    "\n"
    "JSON and TOON outputs become compact JSON with every column and dictionary frame\n"
    "expanded; folded log text becomes the original text. Items dropped by pruning stay\n"
    "markers (see retrieve).\n"
    "\n"
    "Parameters:\n"
    "  payload: bytes, bytearray, a sequence of ints 0-255, or str (its UTF-8 bytes).\n"
    "  from_format: \"auto\" (default), \"json\", \"toon\" or \"text\", in any letter case.\n"
    "    \"auto\" takes folded log text by its header line, else JSON or TOON, whichever\n"
    "    parses. Pass \"text\" for the outputs of plain_text, command_output, git_diff\n"
    "    and auto: text that is not JSON could otherwise be read as TOON.\n"
    "\n"
    "Returns bytes.\n"
    "\n"
    "Raises:\n"
    "  TypeError: a payload or from_format of the wrong type.\n"
    "  ConfigError: an unknown from_format name.\n"
    "  InvalidInputError: input that is not valid in that format (JSON, TOON, UTF-8), or\n"
    "    that \"auto\" finds ambiguous or cannot detect.\n"
    "  InternalError: an internal fault.\n"
    "\n"
    "Example:\n"
    "  >>> nimbrel.decode(b'{\"__nb_cols__\":[\"id\"],\"__nb_rows__\":[[1],[2]]}')\n"
    "  b'[{\"id\":1},{\"id\":2}]'";

// The signature line lists reference as the only parameter that may be given by position.
constexpr const char* kRetrieveDoc =
    "retrieve(reference, *, retrieval_store=None, namespace=None)\n--\n\n"
    "Restore bytes by raw SHA-256 hash, legacy text marker, or serialized JSON `$nb_ref` marker.\n"
    "An explicit `namespace` overrides a namespace embedded in a marker.\n"
    "\n"
    "Parameters:\n"
    "  reference: the 64-digit SHA-256 hash (any letter case), a text marker, the marker\n"
    "    {\"$nb_ref\": {...}} found in an output (as a dict or its JSON text), or its inner\n"
    "    object.\n"
    "  retrieval_store: root directory of the store (str or os.PathLike); None for the\n"
    "    default, $XDG_DATA_HOME/nimbrel/retrieve or ~/.local/share/nimbrel/retrieve.\n"
    "  namespace: the namespace to look in; None for the marker's, else \"default\".\n"
    "\n"
    "Returns the stored bytes: a dropped item's compact JSON, or a whole stored payload.\n"
    "\n"
    "Raises:\n"
    "  TypeError: an argument of the wrong type.\n"
    "  InvalidInputError: a malformed reference or hash, a marker whose namespace is\n"
    "    not a plain directory name, or a value that is not plain JSON data (e.g. bytes).\n"
    "  RetrievalError: nothing is stored under that hash and namespace, or it expired;\n"
    "    a namespace that is not a plain directory name holds nothing.\n"
    "  OSError: the store could not be read.\n"
    "\n"
    "Example:\n"
    "  >>> doc = {\"items\": [{\"id\": i, \"log\": f\"step {i} done; \" * 30} for i in range(40)]}\n"
    "  >>> out = nimbrel.compress(json.dumps(doc), format=\"json\",\n"
    "  ...                        pruning=nimbrel.PruningPolicy(keep_ratio=0.2))\n"
    "  >>> marker = next(i for i in json.loads(out.payload)[\"items\"] if \"$nb_ref\" in i)\n"
    "  >>> json.loads(nimbrel.retrieve(marker)) in doc[\"items\"]\n"
    "  True";

// Every function is wrapped by guarded and flagged METH_VARARGS | METH_KEYWORDS; the all-null
// entry ends the table.
PyMethodDef kFunctions[] = {
    {"compress", as_cfunction(guarded<py_compress>), METH_VARARGS | METH_KEYWORDS, kCompressDoc},
    {"inspect", as_cfunction(guarded<py_inspect>), METH_VARARGS | METH_KEYWORDS, kInspectDoc},
    {"decode", as_cfunction(guarded<py_decode>), METH_VARARGS | METH_KEYWORDS, kDecodeDoc},
    {"retrieve", as_cfunction(guarded<py_retrieve>), METH_VARARGS | METH_KEYWORDS, kRetrieveDoc},
    {nullptr, nullptr, 0, nullptr},
};

// glibc sets up an extension module's thread-local storage (the tokenizer's per-thread caches) on
// its first use in each thread and aborts the process when that allocation fails. Use it once on
// the importing thread, while memory is plentiful, so that a call under a tight memory limit raises
// MemoryError instead of ending the interpreter.
thread_local volatile int tls_first_use = 0;

int nimbrel_exec(PyObject* module) {
  // The write goes through a volatile object, so the compiler keeps it and the thread's storage is
  // set up on the importing thread.
  tls_first_use = 1;
  // Refuses anything but a module object before adding attributes to it.
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "nimbrel: module object expected");
    return -1;
  }
  // Each class is made here if not yet made; PyModule_AddObjectRef adds its own reference, so the
  // process-wide reference stays with the slot.
  for (size_t i = 0; i < kClassCount; ++i) {
    PyTypeObject* type = class_type(static_cast<ClassId>(i));
    if (type == nullptr ||
        PyModule_AddObjectRef(module, kClasses[i].name, reinterpret_cast<PyObject*>(type)) < 0) {
      return -1;
    }
  }
  // Exceptions follow the classes, in ExcId order, each under its bare class name.
  for (size_t i = 0; i < kExcCount; ++i) {
    const auto id = static_cast<ExcId>(i);
    PyObject* type = exception_type(id);
    if (type == nullptr || PyModule_AddObjectRef(module, exception_name(id), type) < 0) return -1;
  }
  // Functions come last; the result is 0 on success or -1 with an error set, as an exec slot must
  // return.
  return PyModule_AddFunctions(module, kFunctions);
}

// Multi-phase initialisation: CPython makes the module object and then runs this exec slot on it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(guarded<nimbrel_exec>)},
    {0, nullptr},
};

// The size 0 means no per-module state: everything the module uses lives in process-wide globals.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "nimbrel",
    "Make LLM prompt payloads smaller without losing information, and count the saving in\n"
    "o200k_base tokens.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace nimbrel::py

// Returns the definition itself; CPython creates the module from it and then calls nimbrel_exec.
PyMODINIT_FUNC PyInit_nimbrel(void) { return PyModuleDef_Init(&nimbrel::py::kModule); }
