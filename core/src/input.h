// What one compression call consumes and what it returns.
#pragma once

#include <string>

#include "report.h"
#include "status.h"

namespace nimbrel {

// The raw payload as received (any bytes, not necessarily UTF-8) and its declared format.
struct CompressionInput {
  std::string payload;
  InputFormat format = InputFormat::kAuto;
};

// A successful call: the report and the output bytes in the encoding the report names.
struct CompressionOutput {
  CompressionReport report;
  std::string output;
};

}  // namespace nimbrel
