// The exception Tessaly raises for failures a person should read.
#pragma once

#include <stdexcept>
#include <string>

namespace tessaly {

// What went wrong, for callers that act on it (never on the sentence).
enum class ErrorKind {
  kGeneral,            // none of those below
  kLibraryMissing,     // no libvmdk where the program looks for it
  kLibraryUnloadable,  // libvmdk is there, but the system would not load it
  kLibraryLacks,       // this libvmdk lacks an entry point a feature needs
  kImageUnreadable,    // libvmdk could not open the image or its extent files
  kImageMalformed,     // the image opened, but what it says of itself is unusable
  kExtentMissing,      // an extent file the image names is not there
  kExtentRefused,      // an extent file the image names is not read, by the rules
  kParentMissing,      // a snapshot's parent image is not there
  kParentUnreadable,   // a snapshot's parent image could not be opened
  kParentRefused,      // a snapshot's parent image is not read, by the rules
  kParentForeign,      // the parent image belongs to another disk
  kParentLoop,         // the snapshot chain comes back to one of its images
  kChainTooDeep,       // the snapshot chain is longer than is followed
};

// what() is the sentence for the user. file() is the file it concerns,
// where there is one; reason() the system's or libvmdk's own short account
// of the cause; details() what only helps a diagnosis (libvmdk's backtrace);
// stack() the call stack where the error was raised, for the crash report.
class Error : public std::runtime_error {
 public:
  // A general error.
  explicit Error(const std::string& message, std::string details = {});
  Error(ErrorKind kind, const std::string& message, std::string file, std::string reason = {},
        std::string details = {});

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& file() const noexcept { return file_; }
  const std::string& reason() const noexcept { return reason_; }
  const std::string& details() const noexcept { return details_; }
  const std::string& stack() const noexcept { return stack_; }
  // What a person reads first: the sentence, then the cause where there is
  // one, joined by `between` (": " on one line; a line break in a window).
  std::string Said(const char* between = ": ") const;

 private:
  ErrorKind kind_ = ErrorKind::kGeneral;
  std::string file_;
  std::string reason_;
  std::string details_;
  std::string stack_;
};

}  // namespace tessaly
