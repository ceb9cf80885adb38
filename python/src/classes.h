// The C++ fields of the nimbrel module's classes, and the building of its result objects from an
// engine report.
//
// Both extension modules (nimbrel and nimbrel_engine) return instances of the same classes: the
// nimbrel module makes the classes, and nimbrel_engine takes them from it at import and fills
// instances of this very layout (it checks each class's instance size first). The layouts are
// therefore shared here, and the result building takes the classes as an argument.
//
// Call with the GIL held. A function that can fail returns a null `PyRef` (or nullptr) with the
// Python error set.
#ifndef NIMBREL_PYTHON_CLASSES_H_
#define NIMBREL_PYTHON_CLASSES_H_

#include "py_helpers.h"

#include <array>
#include <optional>
#include <string_view>

#include "budget.h"
#include "json/value.h"
#include "report.h"

namespace nimbrel::py {

// Enumeration members (Preset, InputFormat, Encoding, Status) hold their value.
struct EnumFields {
  int value;
};

inline int member_value(PyObject* member) { return Instance<EnumFields>::of(member).value; }

struct PolicyFields {
  nimbrel::PruningPolicy value;
};

struct EstimatorFields {
  PyRef backend, model, is_exact;
};

struct ReportFields {
  PyRef schema_version, original_tokens, compressed_tokens, saved_tokens, savings_ratio,
      savings_pct, estimator, status, preset, format, task_scope;
  PyRef warnings;  // a tuple; each read hands out a new list
  PyRef raw;       // the same dict on every read
};

struct ResultFields {
  PyRef payload;  // bytes
  PyRef report;   // CompressionReport
};

// The classes a result is built from (borrowed, process-wide) and the two Status members, indexed
// by the engine's Status ordinal.
struct ResultClasses {
  PyTypeObject* estimator_info = nullptr;
  PyTypeObject* report = nullptr;
  PyTypeObject* result = nullptr;
  std::array<PyObject*, 2> status{};
};

// An extra member for the report's `raw` dict: nimbrel_engine adds the record of its choice.
struct RawExtra {
  std::string_view key;
  const json::Value* value;
};

// The engine's report as a CompressionReport object: the estimator object first, then `raw` (the
// whole report as plain data, in declaration order, then `extra` when given), then the promoted
// attributes.
PyRef report_to_py(const ResultClasses& classes, const nimbrel::CompressionReport& report,
                   std::optional<RawExtra> extra = std::nullopt);

// A CompressionResult of `payload` (bytes) and `report` (a CompressionReport object).
PyRef result_to_py(const ResultClasses& classes, PyRef payload, PyRef report);

// Raises `budget_unmet` ("token budget unmet: achieved N tokens") with the converted report as
// its `receipt`. Returns nullptr.
PyObject* raise_budget_unmet(const ResultClasses& classes, PyObject* budget_unmet,
                             const nimbrel::CompressionReport& report,
                             std::optional<RawExtra> extra = std::nullopt);

}  // namespace nimbrel::py

#endif  // NIMBREL_PYTHON_CLASSES_H_
