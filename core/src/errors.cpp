#include "errors.h"

#include <cstring>

namespace nimbrel {

NimbrelError NimbrelError::Io(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may or may not be buf).
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return {ErrorKind::kIo, std::string(text) + " (os error " + std::to_string(errno_value) + ")",
          errno_value, {}};
}

NimbrelError NimbrelError::Io(int errno_value, std::string path) {
  NimbrelError error = Io(errno_value);
  error.os_errno = errno_value;
  error.path = std::move(path);
  return error;
}

}  // namespace nimbrel
