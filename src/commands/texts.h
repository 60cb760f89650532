// The fixed texts the commands show, in one place.
#pragma once

#include <string>

namespace tessaly::commands::texts {

inline constexpr char kImageFilter[] = "VMDK|*.VMDK";
inline constexpr char kLineBreak[] = "\r\n";
inline constexpr char kClipboardNote[] = "data pasted in clipboard";
inline constexpr char kMediaSizeFailed[] = "libvmdk_get_media_size failed";
inline constexpr char kExtentsFailed[] = "Unable to open extent data files";
inline constexpr char kWriteFailed[] = "writefile failed";
inline constexpr char kReadFailedAt[] = "read failed at offset ";
inline constexpr char kSameFile[] = "source and target are the same file";
inline constexpr char kNoHandle[] = "could not create a libvmdk handle";
inline constexpr char kInterrupted[] = "interrupted";
inline constexpr char kStart[] = "start";
inline constexpr char kDoneIn[] = "done in ";

// A failure as a line of text, where no window's box shows `text` above
// `reason`: the fixed texts that name only the step that failed ("Unable to
// open extent data files", "libvmdk_get_media_size failed", "writefile
// failed") give way to their reason, which names the file and the cause.
inline std::string FailureLine(const std::string& text, const std::string& reason) {
  if (reason.empty()) return text;
  if (text == kExtentsFailed || text == kMediaSizeFailed || text == kWriteFailed) return reason;
  return text + ": " + reason;
}

}  // namespace tessaly::commands::texts
