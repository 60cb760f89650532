// The parts of OutputFile that are the same on every platform: ownership of
// the native handle (-1 when there is none).
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace tessaly::platform {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : native_(std::exchange(other.native_, -1)),
      last_error_(std::move(other.last_error_)),
      is_file_(other.is_file_),
      in_order_(other.in_order_),
      in_use_(other.in_use_),
      position_(other.position_),
      temporary_path_(std::exchange(other.temporary_path_, {})),
      taker_(std::move(other.taker_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Discard();
    native_ = std::exchange(other.native_, -1);
    last_error_ = std::move(other.last_error_);
    is_file_ = other.is_file_;
    in_order_ = other.in_order_;
    in_use_ = other.in_use_;
    position_ = other.position_;
    temporary_path_ = std::exchange(other.temporary_path_, {});
    taker_ = std::move(other.taker_);
  }
  return *this;
}

OutputFile OutputFile::Taking(Taker take) {
  OutputFile file;
  file.taker_ = std::make_shared<Taker>(std::move(take));
  return file;
}

// A partial file that was never put in place goes with its object.
OutputFile::~OutputFile() { Discard(); }

bool OutputFile::IsOpen() const { return native_ != -1 || taker_ != nullptr; }

// A file that could not be created writes nothing and keeps the reason it
// could not be created.
bool OutputFile::Write(const void* data, std::size_t size, std::size_t* written) {
  if (!IsOpen()) {
    if (written != nullptr) *written = 0;
    return size == 0;
  }
  if (taker_) return WriteAt(data, size, position_, written);
  std::size_t done = 0;
  const bool ok = WriteAll(data, size, nullptr, &done);
  position_ += static_cast<std::int64_t>(done);
  if (written != nullptr) *written = done;
  return ok;
}

bool OutputFile::WriteAt(const void* data, std::size_t size, std::int64_t offset,
                         std::size_t* written) {
  if (!IsOpen()) {
    if (written != nullptr) *written = 0;
    return size == 0;
  }
  if (taker_) {
    const bool ok = (*taker_)(offset, data, size, &last_error_);
    if (ok) position_ = offset + static_cast<std::int64_t>(size);
    if (written != nullptr) *written = ok ? size : 0;
    return ok;
  }
  if (!in_order_) return WriteAll(data, size, &offset, written);
  // A pipe cannot go back or skip ahead: only the next bytes are taken.
  if (offset != position_) {
    last_error_ = "the target takes its bytes only in order";
    if (written != nullptr) *written = 0;
    return false;
  }
  return Write(data, size, written);
}

OutputFile LinkFolder::Create(const std::string& name) {
  if (!IsOpen()) return OutputFile();
  OutputFile file = OutputFile::CreateNew(path_ + name);
  if (file.IsOpen()) names_.push_back(name);
  return file;
}

bool LinkFolder::Write(const std::string& name, const std::string& contents) {
  OutputFile file = Create(name);
  if (!file.IsOpen()) return false;
  std::size_t written = 0;
  return file.Write(contents.data(), contents.size(), &written) && file.Close();
}

bool OutputFile::TakeZeros(std::int64_t offset, std::int64_t size) {
  if (!taker_) return false;
  const bool ok = (*taker_)(offset, nullptr, static_cast<std::size_t>(size), &last_error_);
  if (ok) position_ = offset + size;
  return ok;
}

void OutputFile::Discard() {
  Close();
  if (!temporary_path_.empty()) DeleteFile(std::exchange(temporary_path_, {}));
}

}  // namespace tessaly::platform
