/*
 * Defines the Error exception: both constructors keep the message as what() and capture the call
 * stack when the error is built, so the report shows where it was raised.
 */
#include "error/error.h"

#include <utility>

#include "platform/platform.h"

namespace tessaly {

// The kind stays kGeneral through its member initializer.
Error::Error(const std::string& message, std::string details)
    : std::runtime_error(message), details_(std::move(details)), stack_(platform::CaptureStack()) {}

Error::Error(ErrorKind kind, const std::string& message, std::string file, std::string reason,
             std::string details)
    : std::runtime_error(message),
      kind_(kind),
      file_(std::move(file)),
      reason_(std::move(reason)),
      details_(std::move(details)),
      stack_(platform::CaptureStack()) {}

std::string Error::Said(const char* between) const {
  // An empty reason gives what() alone, with no trailing separator; "Cannot open" with reason
  // "denied" gives "Cannot open: denied".
  return reason_.empty() ? std::string(what()) : what() + (between + reason_);
}

}  // namespace tessaly
