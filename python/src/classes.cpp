/*
 * Builds the Python result objects from an engine report, using class objects the caller passes in
 * rather than looking them up. `report_to_py` converts the estimator first, then the `raw` dict,
 * then each promoted attribute, and checks the allocations together before filling the warnings
 * tuple and creating the instance. `result_to_py` pairs a payload with an already built report.
 * `raise_budget_unmet` builds that same report and attaches it to the exception it raises. On
 * failure each returns null with the Python error set.
 */
#include "classes.h"

#include <string>
#include <utility>

#include "convert.h"

namespace nimbrel::py {
namespace {

PyRef estimator_to_py(const ResultClasses& classes, const nimbrel::EstimatorInfo& info) {
  EstimatorFields fields;
  fields.backend = py_str(info.backend);
  // A missing model becomes None. `is_exact` only borrows the bool singletons, so only `backend`
  // and `model` can fail and need the check below.
  fields.model = info.model ? py_str(*info.model) : PyRef::borrow(Py_None);
  fields.is_exact = PyRef::borrow(info.is_exact ? Py_True : Py_False);
  if (!fields.backend || !fields.model) return {};
  return new_instance(classes.estimator_info, std::move(fields));
}

// The report as plain data, with `extra` appended as its last member.
PyRef raw_to_py(const nimbrel::CompressionReport& report, std::optional<RawExtra> extra) {
  json::Value raw = nimbrel::to_json(report);
  // The extra member is appended after every report member, without looking for a key that is
  // already there.
  if (extra) raw.as_object().push_back_unchecked(std::string(extra->key), *extra->value);
  return json_to_py(raw);
}

}  // namespace

PyRef report_to_py(const ResultClasses& classes, const nimbrel::CompressionReport& report,
                   std::optional<RawExtra> extra) {
  ReportFields fields;
  fields.estimator = estimator_to_py(classes, report.estimator);
  if (!fields.estimator) return {};
  fields.raw = raw_to_py(report, extra);
  if (!fields.raw) return {};
  fields.schema_version = py_str(report.schema_version);
  fields.original_tokens = PyRef::steal(PyLong_FromUnsignedLongLong(report.original_tokens));
  fields.compressed_tokens = PyRef::steal(PyLong_FromUnsignedLongLong(report.compressed_tokens));
  fields.saved_tokens = PyRef::steal(PyLong_FromUnsignedLongLong(report.saved_tokens));
  fields.savings_ratio = PyRef::steal(PyFloat_FromDouble(report.savings_ratio));
  fields.savings_pct = PyRef::steal(PyFloat_FromDouble(report.savings_pct));
  // The status array has two entries, indexed by the engine's Status ordinal, so the ordinal must
  // be 0 or 1.
  fields.status = PyRef::borrow(classes.status[static_cast<size_t>(report.status)]);
  fields.preset = py_str(report.preset);
  fields.format = py_str(report.format);
  fields.task_scope = py_str(report.task_scope);
  fields.warnings = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(report.warnings.size())));
  // The allocations are checked in one place; the first call that failed has already set the
  // Python error.
  if (!fields.schema_version || !fields.original_tokens || !fields.compressed_tokens ||
      !fields.saved_tokens || !fields.savings_ratio || !fields.savings_pct || !fields.status ||
      !fields.preset || !fields.format || !fields.task_scope || !fields.warnings) {
    return {};
  }
  for (size_t i = 0; i < report.warnings.size(); ++i) {
    PyRef message = py_str(report.warnings[i].message);
    if (!message) return {};
    // PyTuple_SetItem steals the reference, hence `release()`; each slot of the new tuple is
    // filled once, in order.
    PyTuple_SetItem(fields.warnings.get(), static_cast<Py_ssize_t>(i), message.release());
  }
  return new_instance(classes.report, std::move(fields));
}

PyRef result_to_py(const ResultClasses& classes, PyRef payload, PyRef report) {
  ResultFields fields;
  fields.payload = std::move(payload);
  fields.report = std::move(report);
  return new_instance(classes.result, std::move(fields));
}

PyObject* raise_budget_unmet(const ResultClasses& classes, PyObject* budget_unmet,
                             const nimbrel::CompressionReport& report,
                             std::optional<RawExtra> extra) {
  PyRef receipt = report_to_py(classes, report, extra);
  if (!receipt) return nullptr;
  PyRef message = py_message("token budget unmet: achieved " +
                             std::to_string(report.compressed_tokens) + " tokens");
  if (!message) return nullptr;
  // The exception class is called with the message alone; `receipt` is set on the instance before
  // PyErr_SetObject raises it.
  PyRef exc = PyRef::steal(
      PyObject_CallFunctionObjArgs(budget_unmet, message.get(), static_cast<PyObject*>(nullptr)));
  if (!exc || PyObject_SetAttrString(exc.get(), "receipt", receipt.get()) < 0) return nullptr;
  PyErr_SetObject(budget_unmet, exc.get());
  return nullptr;
}

}  // namespace nimbrel::py
