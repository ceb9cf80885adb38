// CPython binding of the companion engine, nimbrel_engine, over the limited API (abi3).
//
// The module adds four functions and nothing else: compress, decode, detect_format and
// count_tokens. It makes no classes of its own: results are instances of the nimbrel module's
// CompressionResult, CompressionReport and EstimatorInfo, errors are the nimbrel module's
// exceptions, and Preset, InputFormat, Encoding and PruningPolicy arguments are the nimbrel
// module's. The module imports nimbrel when it is imported and takes these objects from it,
// checking that each class has the instance layout this binding fills (classes.h).
//
// Threading: every function converts its arguments with the GIL held, copying what the engine
// reads into C++ values (or, for count_tokens, holding the immutable bytes and str it reads), then
// releases the GIL while the engine works and takes it back to build the Python objects. Calls from
// several threads therefore run in parallel. The objects taken from nimbrel are process-wide, set
// once when the module executes.
#include "py_helpers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.h"
#include "budget.h"
#include "classes.h"
#include "codec.h"
#include "detect.h"
#include "engine.h"
#include "errors.h"
#include "exceptions.h"
#include "json/quoted.h"
#include "status.h"
#include "token_estimator.h"
#include "utf8/ascii.h"

namespace nimbrel::py {
namespace {

// ---- What the module takes from nimbrel ----------------------------------------------------------

// The nimbrel module's classes, set once while this module executes (under the GIL) and never
// released.
struct NimbrelClasses {
  ResultClasses results;
  PyTypeObject* preset = nullptr;
  PyTypeObject* input_format = nullptr;
  PyTypeObject* encoding = nullptr;
  PyTypeObject* pruning_policy = nullptr;
};
constinit NimbrelClasses g_nimbrel{};

// A class of the nimbrel module (a new reference), checked to be a class whose instances are
// `basic_size` bytes, the layout this binding reads and fills.
PyRef nimbrel_class(PyObject* module, const char* name, size_t basic_size) {
  PyRef type = PyRef::steal(PyObject_GetAttrString(module, name));
  if (!type) return type;
  // PyObject_GetAttrString has already set AttributeError when nimbrel lacks the name, so the
  // empty reference is passed straight back.
  if (!PyType_Check(type.get())) {
    PyErr_Format(PyExc_ImportError, "nimbrel.%s is not a class", name);
    return {};
  }
  // The instance size is read from the class's `__basicsize__` attribute, which is reachable under
  // the limited API. A class defined with a different field layout gives another size and is
  // refused.
  PyRef size = PyRef::steal(PyObject_GetAttrString(type.get(), "__basicsize__"));
  if (!size) return {};
  const Py_ssize_t got = PyLong_AsSsize_t(size.get());
  // A size of -1 is only an error when PyLong_AsSsize_t has also set one; otherwise it falls
  // through to the comparison, where it never matches.
  if (got < 0 && PyErr_Occurred()) return {};
  if (static_cast<size_t>(got) != basic_size) {
    PyErr_Format(PyExc_ImportError,
                 "nimbrel.%s has another instance layout than nimbrel_engine was built for; "
                 "install both from the same wheel",
                 name);
    return {};
  }
  return type;
}

// Hands the owned reference over to a raw type pointer. The caller then owns one reference, which
// g_nimbrel keeps for the life of the process.
PyTypeObject* as_type(PyRef type) { return reinterpret_cast<PyTypeObject*>(type.release()); }

// Fills g_nimbrel from the nimbrel module and adopts its exception classes. It returns false with
// a Python error set if the import, any class or either Status member is missing or unfit. Every
// check runs before anything is stored, so a failure leaves g_nimbrel as it was.
bool take_from_nimbrel() {
  PyRef module = PyRef::steal(PyImport_ImportModule("nimbrel"));
  if (!module) return false;
  if (!adopt_exception_types(module.get())) return false;
  // Staged in a local and copied into g_nimbrel in one assignment, so the global never holds a
  // partly filled set.
  NimbrelClasses c;
  PyRef estimator = nimbrel_class(module.get(), "EstimatorInfo", sizeof(Instance<EstimatorFields>));
  PyRef report = nimbrel_class(module.get(), "CompressionReport", sizeof(Instance<ReportFields>));
  PyRef result = nimbrel_class(module.get(), "CompressionResult", sizeof(Instance<ResultFields>));
  PyRef status = nimbrel_class(module.get(), "Status", sizeof(Instance<EnumFields>));
  PyRef preset = nimbrel_class(module.get(), "Preset", sizeof(Instance<EnumFields>));
  PyRef format = nimbrel_class(module.get(), "InputFormat", sizeof(Instance<EnumFields>));
  PyRef encoding = nimbrel_class(module.get(), "Encoding", sizeof(Instance<EnumFields>));
  PyRef pruning = nimbrel_class(module.get(), "PruningPolicy", sizeof(Instance<PolicyFields>));
  // Each nimbrel_class call is made even after an earlier one failed, but only the error set by
  // the last failing call survives to be raised.
  if (!estimator || !report || !result || !status || !preset || !format || !encoding || !pruning)
    return false;
  // The two Status members are kept as instances because the result builders put them into reports
  // as they are, rather than the Status class.
  PyRef compressed = PyRef::steal(PyObject_GetAttrString(status.get(), "COMPRESSED"));
  PyRef passthrough = PyRef::steal(PyObject_GetAttrString(status.get(), "PASSTHROUGH"));
  if (!compressed || !passthrough) return false;
  // A non-null result class marks an earlier successful run, for example when the module is
  // executed a second time. The freshly fetched objects are then dropped by their PyRefs and the
  // first set stays.
  if (g_nimbrel.results.result != nullptr) return true;  // already taken
  c.results.estimator_info = as_type(std::move(estimator));
  c.results.report = as_type(std::move(report));
  c.results.result = as_type(std::move(result));
  // The released references to COMPRESSED and PASSTHROUGH become the permanent ones held by
  // g_nimbrel.
  c.results.status = {compressed.release(), passthrough.release()};
  c.preset = as_type(std::move(preset));
  c.input_format = as_type(std::move(format));
  c.encoding = as_type(std::move(encoding));
  c.pruning_policy = as_type(std::move(pruning));
  g_nimbrel = c;
  return true;
}

// ---- Releasing the GIL ---------------------------------------------------------------------------

// Releases the GIL for its lifetime; takes it back also when a C++ exception leaves the scope, so
// that the guard at the boundary raises it with the GIL held.
class WithoutGil {
 public:
  // PyEval_SaveThread requires the GIL to be held on entry, so a WithoutGil may only be made on a
  // thread that holds it. A nested one would fail.
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

template <typename F>
auto without_gil(F&& work) {
  WithoutGil released;
  return work();
}

// ---- Names -----------------------------------------------------------------------------------------

// A name argument: None, a member of `type`, or a str. Sets `member` or `text`.
bool convert_name(PyObject* obj, PyTypeObject* type, const char* param, const char* expected,
                  std::optional<int>& member, std::optional<std::string>& text) {
  // None leaves both outputs empty, so the caller keeps its default.
  if (obj == Py_None) return true;
  // Only an exact instance of the nimbrel class is taken as a member; a subclass instance is
  // rejected with the TypeError below. A null `type`, as before the classes are taken, skips this
  // branch.
  if (type != nullptr && Py_TYPE(obj) == type) {
    member = member_value(obj);
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string s;
    // On failure, str_arg_to_utf8 has already set the TypeError that names the parameter.
    if (!str_arg_to_utf8(obj, param, s)) return false;
    text = std::move(s);
    return true;
  }
  // Gives, for example, "argument 'preset': expected Preset, str or None, got int".
  // argument_type_error always returns false.
  return argument_type_error(param, std::string("expected ") + expected + ", str or None, got " +
                                        type_name(obj));
}

// Returns the index of the first table name that equals `upper` once it is itself upper-cased, or
// nothing. The callers cast this index to an enum, so each table must list its names in the enum's
// value order.
template <size_t N>
std::optional<size_t> find_upper(const std::array<std::string_view, N>& names,
                                 std::string_view upper) {
  for (size_t i = 0; i < N; ++i)
    if (ascii::to_upper(names[i]) == upper) return i;
  return std::nullopt;
}

// The declared format, or nothing for "auto" (detect). Besides the InputFormat names, the kinds
// detection reports ("json_lines", "log") name the format they are compressed as.
bool resolve_format(PyObject* obj, std::optional<InputFormat>& out) {
  std::optional<int> member;
  std::optional<std::string> text;
  if (!convert_name(obj, g_nimbrel.input_format, "format", "InputFormat", member, text))
    return false;
  if (member) {
    // An InputFormat member whose value is kAuto leaves `out` empty, which the engine takes as
    // "detect".
    if (*member != static_cast<int>(InputFormat::kAuto)) out = static_cast<InputFormat>(*member);
    return true;
  }
  if (!text) return true;
  const std::string upper = ascii::to_upper(*text);
  // The text is matched without regard to letter case: "Plain_Text" and "PLAIN_TEXT" both find the
  // same entry.
  if (auto v = find_upper(kInputFormatNames, upper)) {
    if (*v != static_cast<size_t>(InputFormat::kAuto)) out = static_cast<InputFormat>(*v);
    return true;
  }
  // A detected kind that is not an InputFormat name is mapped by format_for to the format it
  // compresses as. The docstring gives "json_lines" and "log", which become plain_text.
  if (auto v = find_upper(kDetectedFormatNames, upper)) {
    out = format_for(static_cast<DetectedFormat>(*v));
    return true;
  }
  // The message quotes the upper-cased form of the text, not the text as it was passed.
  raise(ExcId::kConfig, "unknown InputFormat: " + json::quoted_form(upper));
  return false;
}

bool resolve_preset(PyObject* obj, Preset& out) {
  std::optional<int> member;
  std::optional<std::string> text;
  if (!convert_name(obj, g_nimbrel.preset, "preset", "Preset", member, text)) return false;
  // A member sets `out` and leaves `text` empty, so the next line returns. With None, `out` keeps
  // the caller's default, kBalanced.
  if (member) out = static_cast<Preset>(*member);
  if (!text) return true;
  const std::string upper = ascii::to_upper(*text);
  if (auto v = find_upper(kPresetNames, upper)) {
    out = static_cast<Preset>(*v);
    return true;
  }
  raise(ExcId::kConfig, "unknown Preset: " + json::quoted_form(upper));
  return false;
}

bool resolve_encoding(PyObject* obj, engine::EncodingChoice& out) {
  std::optional<int> member;
  std::optional<std::string> text;
  if (!convert_name(obj, g_nimbrel.encoding, "encoding", "Encoding", member, text)) return false;
  // Any Encoding member other than TOON, AUTO included, is taken as JSON. Only a name can choose
  // engine::EncodingChoice::kAuto.
  if (member) {
    out = *member == static_cast<int>(Encoding::kToon) ? engine::EncodingChoice::kToon
                                                        : engine::EncodingChoice::kJson;
    return true;
  }
  if (!text) return true;
  // Names are matched in lower case against engine::kEncodingChoiceNames. The index becomes the
  // EncodingChoice, so that table follows the enum's order.
  const std::string lower = ascii::to_lower(*text);
  for (size_t i = 0; i < std::size(engine::kEncodingChoiceNames); ++i) {
    if (engine::kEncodingChoiceNames[i] == lower) {
      out = static_cast<engine::EncodingChoice>(i);
      return true;
    }
  }
  // Unlike the format and preset errors, this message quotes the text as given, before case
  // folding.
  raise(ExcId::kConfig, "unknown Encoding: " + json::quoted_form(*text));
  return false;
}

// task_scope takes no nimbrel member, only None (keeping kAll) or a name in any letter case.
bool resolve_task_scope(PyObject* obj, TaskScope& out) {
  if (obj == Py_None) return true;
  if (!PyUnicode_Check(obj))
    return argument_type_error("task_scope", "expected str, got " + type_name(obj));
  std::string text;
  if (!str_arg_to_utf8(obj, "task_scope", text)) return false;
  const std::string lower = ascii::to_lower(text);
  if (auto v = find_name(kTaskScopeNames, lower)) {
    out = static_cast<TaskScope>(*v);
    return true;
  }
  raise(ExcId::kConfig, "unknown TaskScope: " + json::quoted_form(lower));
  return false;
}

bool convert_pruning(PyObject* obj, std::optional<PruningPolicy>& out) {
  if (obj == Py_None) return true;
  if (Py_TYPE(obj) != g_nimbrel.pruning_policy)
    return argument_type_error("pruning", "expected PruningPolicy or None, got " + type_name(obj));
  // The PruningPolicy value is copied out of the instance. The engine later reads this copy
  // without the GIL, never the Python object.
  out = Instance<PolicyFields>::of(obj).value;
  return true;
}

// ---- compress ------------------------------------------------------------------------------------

constexpr const char* kHeuristicBudgetMessage =
    "exact token estimator unavailable for a budget-constrained call; pass "
    "allow_heuristic_budget=True to opt into the heuristic estimator";

// Every argument of compress after conversion, held as plain C++ values so nothing here refers to
// a Python object once the GIL is released.
struct CompressArgs {
  // The payload bytes, moved into the engine request once all arguments are converted.
  std::string payload;
  // Empty means detect the format.
  std::optional<InputFormat> format;
  Preset preset = Preset::kBalanced;
  engine::EncodingChoice encoding = engine::EncodingChoice::kAuto;
  std::optional<PruningPolicy> pruning;
  // The token budget. Its presence also decides that finish_compress checks the estimator is
  // exact.
  std::optional<uint64_t> target_tokens;
  bool require_target = false;
  // Empty means the default set from engine::default_enabled. An empty vector, from `enable=[]`,
  // switches on no transforms.
  std::optional<std::vector<std::string>> enable;
  std::vector<std::string> disable;
  TaskScope task_scope = TaskScope::kAll;
  bool experimental = false;
};

// Turns an engine output into a CompressionResult, or raises. Both refusals are checked before any
// Python object is built, so a refused call allocates nothing for the result. The engine's choice
// record goes into the report's raw data under "engine".
PyObject* finish_compress(const CompressArgs& args, const engine::Output& out) {
  const CompressionReport& report = out.result.report;
  const json::Value choice = engine::to_json(out.choice);
  // `extra` points at `choice`, a local, so it is only valid until this function returns.
  const RawExtra extra{"engine", &choice};
  // A budget is only honoured with an exact estimator. Without one, the already computed result is
  // thrown away and EstimatorError is raised, whatever the budget outcome.
  if (args.target_tokens && !report.estimator.is_exact)
    return raise(ExcId::kEstimator, kHeuristicBudgetMessage);
  // With require_target, a budget the engine could only approach, whether best effort or
  // unreachable, raises BudgetUnmetError, and the full report travels with it. Other budget
  // statuses pass through to a normal result.
  if (args.require_target && report.budget &&
      (report.budget->status == BudgetStatus::kBestEffort ||
       report.budget->status == BudgetStatus::kUnreachable)) {
    PyObject* type = exception_type(ExcId::kBudgetUnmet);
    if (type == nullptr) return nullptr;
    return raise_budget_unmet(g_nimbrel.results, type, report, extra);
  }
  PyRef payload = py_bytes(out.result.output);
  if (!payload) return nullptr;
  PyRef report_object = report_to_py(g_nimbrel.results, report, extra);
  if (!report_object) return nullptr;
  // The payload and report references are moved into the result builder, which owns them from here
  // on.
  return result_to_py(g_nimbrel.results, std::move(payload), std::move(report_object)).release();
}

// The compress function: it converts and checks every argument under the GIL, builds the policy,
// runs the engine without the GIL and builds the result.
PyObject* py_compress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"payload",        "format",     "preset",  "encoding",
                                   "pruning",        "target_tokens", "require_target",
                                   "enable",         "disable",    "task_scope",
                                   "experimental",   nullptr};
  PyObject* payload = nullptr;  // borrowed, like the others
  PyObject *format = Py_None, *preset = Py_None, *encoding = Py_None, *pruning = Py_None,
           *target_tokens = Py_None, *require_target = Py_False, *enable = Py_None,
           *disable = Py_None, *task_scope = Py_None, *experimental = Py_False;
  // In "O|O$OOOOOOOOO", only payload is required. Format may be given by position or keyword, and
  // the nine arguments after `$` are keyword-only. The parsed objects are borrowed from the call,
  // so none is released here.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOOOOOO:compress",
                                   const_cast<char**>(keywords), &payload, &format, &preset,
                                   &encoding, &pruning, &target_tokens, &require_target, &enable,
                                   &disable, &task_scope, &experimental)) {
    return nullptr;
  }
  CompressArgs a;
  // The conversions run in order and stop at the first failure, so only the first bad argument is
  // reported.
  if (!convert_payload(payload, a.payload) || !resolve_format(format, a.format) ||
      !resolve_preset(preset, a.preset) || !resolve_encoding(encoding, a.encoding) ||
      !convert_pruning(pruning, a.pruning) || !convert_target_tokens(target_tokens, a.target_tokens) ||
      !convert_bool(require_target, "require_target", a.require_target) ||
      !resolve_task_scope(task_scope, a.task_scope) ||
      !convert_bool(experimental, "experimental", a.experimental)) {
    return nullptr;
  }
  if (enable != Py_None) {
    // Starting from an empty vector, so a present but empty sequence stays distinct from None.
    a.enable.emplace();
    if (!convert_str_sequence(enable, "enable", *a.enable)) return nullptr;
  }
  // None for disable leaves the vector empty, the same as passing ().
  if (disable != Py_None && !convert_str_sequence(disable, "disable", a.disable)) return nullptr;
  // This check comes after every conversion, so a wrongly typed argument is reported before this
  // combination error.
  if (a.require_target && !a.target_tokens)
    return raise(ExcId::kConfig, "require_target requires target_tokens");
  if (a.pruning) {
    // The policy is checked against the budget here, before the engine runs, so an unfit
    // combination raises the core error without any work done.
    if (auto valid = a.pruning->validate(a.target_tokens); !valid)
      return raise_core_error(valid.error());
  }

  CompressionPolicyBuilder builder;
  if (a.target_tokens) builder.target_tokens(*a.target_tokens);
  if (a.pruning) builder.pruning(*a.pruning);
  builder.preset(a.preset).task_scope(a.task_scope).experimental(a.experimental);
  // Disabled ids are passed along with the enabled ones; the docstring has disable win over
  // enable, which is settled inside the builder and engine.
  builder.enabled(a.enable ? *a.enable : engine::default_enabled()).disabled(a.disable);
  auto built = std::move(builder).build();
  if (!built) return raise_core_error(built.error());

  // The request takes ownership of the payload and the built policy, so the engine works only on
  // memory it owns.
  engine::Request request{std::move(a.payload), a.format, std::move(*built), a.encoding};
  // The lambda captures `request` by reference and moves it into the engine call, all while the
  // GIL is released.
  auto out = without_gil([&] { return engine::compress(std::move(request)); });
  if (!out) return raise_core_error(out.error());
  return finish_compress(a, *out);
}

// ---- decode, detect_format, count_tokens ---------------------------------------------------------

PyObject* py_decode(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"payload", "from_format", nullptr};
  PyObject* payload = nullptr;      // borrowed
  PyObject* from_format = nullptr;  // borrowed; absent means "auto"
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:decode", const_cast<char**>(keywords),
                                   &payload, &from_format)) {
    return nullptr;
  }
  // The payload is copied into `bytes` under the GIL, so the engine never reads the Python object
  // without it.
  std::string bytes;
  if (!convert_payload(payload, bytes)) return nullptr;
  std::string format_text = "auto";
  // Only a str is accepted. Passing None explicitly is a TypeError, unlike leaving the argument
  // out.
  if (from_format != nullptr) {
    if (!PyUnicode_Check(from_format)) {
      argument_type_error("from_format", "expected str, got " + type_name(from_format));
      return nullptr;
    }
    if (!str_arg_to_utf8(from_format, "from_format", format_text)) return nullptr;
  }
  const std::string lower = ascii::to_lower(format_text);
  // The name is lower-cased first, so "JSON" and "json" choose the same format. An unknown name
  // raises ConfigError before any decoding.
  const auto format = codec::decode_format_from_name(lower);
  if (!format) return raise(ExcId::kConfig, "unknown decode format: " + json::quoted_form(lower));
  auto decoded = without_gil([&] { return engine::decode(bytes, *format); });
  if (!decoded) return raise_core_error(decoded.error());
  // An empty decoded result still gives a bytes object, not None.
  return py_bytes(*decoded).release();
}

PyObject* py_detect_format(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"payload", nullptr};
  PyObject* payload = nullptr;  // borrowed
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:detect_format", const_cast<char**>(keywords),
                                   &payload)) {
    return nullptr;
  }
  std::string bytes;
  if (!convert_payload(payload, bytes)) return nullptr;
  // Detection runs without the GIL on the copied bytes. Its result is turned into the kind's name
  // once the GIL is held again.
  const DetectedFormat detected = without_gil([&] { return detect_format(bytes); });
  return py_str(name(detected)).release();
}

// The bytes of a text to count, read in place: a bytes object's buffer or a str's UTF-8 form (both
// immutable, and kept alive by the caller's reference); a bytearray is copied into `copy`.
bool text_view(PyObject* obj, const char* what, std::string& copy, std::string_view& out) {
  // The view points into the bytes object's own buffer. It is only valid while the caller keeps
  // `obj` alive.
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out = {data, static_cast<size_t>(size)};
    return true;
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    // The UTF-8 form is held by the str object itself. It fails for a str with lone surrogates.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    // name_the_parameter only rewrites a pending TypeError or OverflowError; any other pending
    // error, such as the UnicodeEncodeError from the UTF-8 conversion, is left as it is. It
    // returns false either way.
    if (data == nullptr) return name_the_parameter("texts");
    out = {data, static_cast<size_t>(size)};
    return true;
  }
  if (PyByteArray_Check(obj)) {
    // A bytearray can be resized or changed by other threads once the GIL is released, so its
    // bytes are copied and the view points at the copy.
    copy.assign(PyByteArray_AsString(obj), static_cast<size_t>(PyByteArray_Size(obj)));
    out = copy;
    return true;
  }
  return argument_type_error("texts", std::string("expected str, bytes or a list of them; ") +
                                          what + " is " + type_name(obj));
}

// count_tokens: it takes a single text or a sequence of texts. Every text is resolved to a byte
// view under the GIL, all are counted in one pass without it, and the counts are returned as
// Python ints.
PyObject* py_count_tokens(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"texts", nullptr};
  PyObject* texts = nullptr;  // borrowed
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:count_tokens", const_cast<char**>(keywords),
                                   &texts)) {
    return nullptr;
  }
  // A single str, bytes or bytearray is one text. It is checked before the sequence test because
  // str and bytes are sequences themselves.
  const bool one = PyBytes_Check(texts) || PyUnicode_Check(texts) || PyByteArray_Check(texts);
  if (!one && !PySequence_Check(texts)) {
    argument_type_error("texts", "expected str, bytes or a list of them, got " + type_name(texts));
    return nullptr;
  }
  // For a sequence, an empty one gives n = 0 and an empty list is returned. A failing len() gives
  // -1, with the error set.
  const Py_ssize_t n = one ? 1 : PySequence_Size(texts);
  if (n < 0) return nullptr;
  // The items are held here while the GIL is released, so the views into them stay valid.
  std::vector<PyRef> items(static_cast<size_t>(n));
  std::vector<std::string_view> views(static_cast<size_t>(n));
  // One copy slot per item, used only by bytearray items.
  std::vector<std::string> copies(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    // A single text is borrowed into a new reference, so `items` owns every entry in both cases.
    items[k] = one ? PyRef::borrow(texts) : PyRef::steal(PySequence_GetItem(texts, i));
    if (!items[k]) return nullptr;
    // Names the failing text for the error message, such as "item 2" for the third element of a
    // list.
    const std::string what = one ? "the argument" : "item " + std::to_string(i);
    if (!text_view(items[k].get(), what.c_str(), copies[k], views[k])) return nullptr;
  }
  std::vector<uint64_t> counts(views.size());
  // The views stay valid because `items` and `copies` are locals that outlive this block. The
  // lambda returns 0 only because without_gil returns what the work returns.
  without_gil([&] {
    const TokenEstimator& estimator = process_estimator();
    for (size_t i = 0; i < views.size(); ++i) counts[i] = estimator.count_bytes(views[i]);
    return 0;
  });
  // A single text gives a bare int, not a one-element list.
  if (one) return PyLong_FromUnsignedLongLong(counts[0]);
  PyRef list = PyRef::steal(PyList_New(n));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* count = PyLong_FromUnsignedLongLong(counts[static_cast<size_t>(i)]);
    if (count == nullptr) return nullptr;
    // PyList_SetItem takes over `count` even when it fails. If a later count fails, `list` is
    // released with the remaining slots still empty, which the list's deallocation allows.
    PyList_SetItem(list.get(), i, count);  // steals
  }
  return list.release();
}

// ---- The module ------------------------------------------------------------------------------------

template <typename F>
PyCFunction as_cfunction(F* f) {
  // The function pointer is cast through `void (*)()` so that the wrappers, which take keyword
  // arguments, can sit in PyMethodDef's PyCFunction slot. This matches the METH_VARARGS |
  // METH_KEYWORDS flags set in kFunctions.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The first line, followed by "\n--\n\n", is the form CPython reads as the function's
// `__text_signature__`, so inspect shows this signature. The rest is the help text.
constexpr const char* kCompressDoc =
    "compress(payload, format=\"auto\", *, preset=None, encoding=\"auto\", pruning=None, "
    "target_tokens=None, require_target=False, enable=None, disable=(), task_scope=\"all\", "
    "experimental=False)\n--\n\n"
    "Compress a payload into its cheapest readable form, in o200k_base tokens.\n"
    "\n"
    "Runs the nimbrel module's transforms for the format and, beside them, every readable\n"
    "form that applies (templates of log lines, aligned columns, JSON lines as one table,\n"
    "records keyed by name as a table); keeps the result with the fewest tokens. Every\n"
    "result decodes back exactly (see decode), and none is larger than nimbrel.compress\n"
    "gives for the same arguments. The GIL is released while the engine works.\n"
    "\n"
    "Parameters:\n"
    "  payload: bytes, bytearray, a sequence of ints 0-255, or str (its UTF-8 bytes).\n"
    "  format: \"auto\" (default: detected, see detect_format), an InputFormat member or\n"
    "    name, or a detected kind (\"json_lines\" and \"log\" compress as plain_text).\n"
    "  preset: a Preset member or name; \"balanced\" by default.\n"
    "  encoding: \"auto\" (default: for format json, JSON or TOON, whichever is smaller),\n"
    "    \"json\" or \"toon\" (format json only), or an Encoding member.\n"
    "  pruning, target_tokens, require_target: as for nimbrel.compress. With pruning only\n"
    "    the nimbrel module's transforms run.\n"
    "  enable: ids of transforms to switch on; None (default) switches on every readable\n"
    "    form. disable: ids to switch off (wins over enable).\n"
    "  task_scope: \"all\" (default), \"general\", \"code_review\", \"change_summary\", ...\n"
    "  experimental: also allow the experimental transforms.\n"
    "\n"
    "Returns a nimbrel.CompressionResult; report.raw[\"engine\"] records the detected\n"
    "format, the form kept, its encoding and every alternative measured.\n"
    "\n"
    "Raises: as nimbrel.compress (TypeError, OverflowError, ConfigError,\n"
    "InvalidInputError, EstimatorError, BudgetUnmetError, InternalError).";

constexpr const char* kDecodeDoc =
    "decode(payload, from_format=\"auto\")\n--\n\n"
    "Turn any output of compress (or of nimbrel.compress) back into plain data.\n"
    "\n"
    "Readable forms and folded log text become the text they were made from, byte for\n"
    "byte; JSON and TOON become compact JSON with every frame expanded. \"auto\" knows a\n"
    "readable form by its header line, then tries JSON, then TOON written exactly as the\n"
    "engine writes it; any other text comes back unchanged.\n"
    "\n"
    "Parameters:\n"
    "  payload: bytes, bytearray, a sequence of ints 0-255, or str (its UTF-8 bytes).\n"
    "  from_format: \"auto\" (default), \"json\", \"toon\" or \"text\", in any letter case.\n"
    "\n"
    "Returns bytes. Raises ConfigError for an unknown from_format, InvalidInputError for\n"
    "input that is not valid in that format.";

constexpr const char* kDetectDoc =
    "detect_format(payload)\n--\n\n"
    "The kind of a payload: \"json\", \"openai_json\", \"anthropic_json\" (chat requests),\n"
    "\"json_lines\", \"git_diff\", \"log\", \"command_output\" or \"plain_text\". Every name is\n"
    "accepted as compress's format.";

constexpr const char* kCountDoc =
    "count_tokens(texts)\n--\n\n"
    "o200k_base token counts: an int for one str or bytes, a list of ints for a list (or\n"
    "other sequence) of them. Special tokens such as <|endoftext|> count as one token;\n"
    "invalid UTF-8 counts as U+FFFD. The GIL is released while counting.";

// Each entry wraps its function in `guarded<>`, so a C++ exception becomes a Python error instead
// of leaving the C boundary. The zeroed entry ends the table for PyModule_AddFunctions.
PyMethodDef kFunctions[] = {
    {"compress", as_cfunction(guarded<py_compress>), METH_VARARGS | METH_KEYWORDS, kCompressDoc},
    {"decode", as_cfunction(guarded<py_decode>), METH_VARARGS | METH_KEYWORDS, kDecodeDoc},
    {"detect_format", as_cfunction(guarded<py_detect_format>), METH_VARARGS | METH_KEYWORDS,
     kDetectDoc},
    {"count_tokens", as_cfunction(guarded<py_count_tokens>), METH_VARARGS | METH_KEYWORDS,
     kCountDoc},
    {nullptr, nullptr, 0, nullptr},
};

// As in the nimbrel module: the thread-local storage of this module is set up on the importing
// thread while memory is plentiful.
thread_local volatile int tls_first_use = 0;

// The module's execution step runs on the importing thread, with the GIL held. The thread-local
// variable is written first, then the nimbrel objects are taken. The functions are only added if
// that succeeds, so a half-initialized module never exposes them.
int engine_exec(PyObject* module) {
  // The write is the first use of this module's thread-local storage on this thread; volatile
  // keeps the write from being dropped.
  tls_first_use = 1;
  if (!take_from_nimbrel()) return -1;
  return PyModule_AddFunctions(module, kFunctions);
}

// The one execution slot marks this as multi-phase initialization: PyModuleDef_Init returns the
// definition, and CPython creates the module and then runs engine_exec on it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(guarded<engine_exec>)},
    {0, nullptr},
};

// An m_size of 0 gives the module no per-module state. Everything it uses lives in the
// process-wide g_nimbrel and the exception slots.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "nimbrel_engine",
    "The nimbrel engine with the readable forms on: compress any payload into its cheapest\n"
    "readable form, decode every form back, detect formats and count o200k_base tokens.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace nimbrel::py

// This is the only exported symbol. Its name must match the module name "nimbrel_engine" for the
// import to find it.
PyMODINIT_FUNC PyInit_nimbrel_engine(void) { return PyModuleDef_Init(&nimbrel::py::kModule); }
