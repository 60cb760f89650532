// hash and compare: the disk read as convert reads it (the same opening,
// engine, progress and stop), handed to the digests or to a comparison with
// a raw image instead of a target. Nothing is written.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/escape.h"
#include "cli/forensic.h"
#include "cli/record.h"
#include "cli/run.h"
#include "cli/say.h"
#include "commands/commands.h"
#include "commands/texts.h"
#include "engine/pipelined_copy.h"
#include "error/error.h"
#include "platform/platform.h"
#include "vmdk/descriptor.h"

namespace tessaly::cli {
namespace {

// The raw image is read in pieces of this size.
constexpr std::int64_t kPiece = 1 << 20;

// The disk as a digest line names it: the image, or an appliance's disk
// after its appliance ("vm.ova:vm-disk1.vmdk").
std::string DiskName(const Subject& subject) {
  return subject.disk.empty() ? subject.shown : subject.shown + ":" + subject.disk;
}

// The conversion's options, the disk handed to `take` in place of a target.
commands::ConvertOptions TakingOptions(const Job& job, const Subject& subject, Console& console,
                                       engine::PipelinedCopy& pipelined,
                                       platform::OutputFile::Taker take) {
  commands::ConvertOptions options = OptionsFor(job, subject, console, pipelined);
  options.take = std::move(take);
  return options;
}

// Compares what it is handed with the raw image, piece by piece, in the
// disk's order: the raw image is read once, from its start.
class Comparison {
 public:
  Comparison(const std::string& raw, bool every) : raw_(raw), every_(every) {
    if (raw == "-") {
      platform::ReadStandardInputAsBytes();
      in_ = &std::cin;
      return;
    }
    file_.open(platform::FileSystemPath(raw), std::ios::binary);
    in_ = &file_;
    const platform::FileKind kind = platform::KindOf(platform::NativePath(raw));
    device_ = kind == platform::FileKind::kBlockDevice;
    if (kind == platform::FileKind::kRegular) {
      if (const auto size = platform::FileSizeOf(platform::NativePath(raw))) {
        raw_size_ = static_cast<std::int64_t>(*size);
        holes_ = platform::HolesOf(platform::NativePath(raw), raw_size_);
      }
    }
  }

  // Why the raw image cannot be read; nothing where it can.
  std::optional<std::string> CannotOpen() const {
    if (raw_ == "-" || file_.is_open()) return std::nullopt;
    return platform::CannotRead(platform::NativePath(raw_)).value_or("it cannot be read");
  }

  // Compares `size` bytes of the disk at `offset` (`data`, or zeros where
  // it is null) with the raw image there. False, with *why, where the
  // comparison is to stop: at the first difference (unless every one is
  // listed), or where the raw image ends.
  bool Take(std::int64_t offset, const void* data, std::size_t size, std::string* why) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::int64_t end = offset + static_cast<std::int64_t>(size);
    for (std::int64_t at = offset; at < end;) {
      std::int64_t until = end;
      if (bytes == nullptr) {
        // Zeros against a hole of the raw image: the same, unread.
        if (const auto hole = HoleAt(at)) {
          at = std::min(end, *hole);
          continue;
        }
        until = std::min(end, NextHole(at));
      }
      while (at < until) {
        const std::int64_t piece = std::min<std::int64_t>(kPiece, until - at);
        const std::size_t got = Read(at, static_cast<std::size_t>(piece));
        const unsigned char* disk = bytes == nullptr ? nullptr : bytes + (at - offset);
        // The usual case, the same bytes, at memcmp's speed; byte by byte
        // only where they differ.
        const bool same =
            disk != nullptr
                ? std::memcmp(disk, buffer_.data(), got) == 0
                : got == 0 || (buffer_[0] == 0 &&
                               std::memcmp(buffer_.data(), buffer_.data() + 1, got - 1) == 0);
        for (std::size_t i = same ? got : 0; i < got;) {
          const auto disk_byte = [&](std::size_t k) {
            return bytes == nullptr ? 0 : bytes[static_cast<std::size_t>(at - offset) + k];
          };
          if (disk_byte(i) == buffer_[i]) {
            ++i;
            continue;
          }
          std::size_t last = i;
          while (last < got && disk_byte(last) != buffer_[last]) ++last;
          AddDifference(at + static_cast<std::int64_t>(i), static_cast<std::int64_t>(last - i));
          if (!every_) return Stop(why);
          i = last;
        }
        if (got < static_cast<std::size_t>(piece)) {
          ended_at_ = at + static_cast<std::int64_t>(got);
          return Stop(why);
        }
        at += piece;
      }
    }
    return true;
  }

  // Once the whole disk was compared: whether the raw image goes on past it.
  // A block device may be larger than the disk written onto it, as for
  // --verify: its bytes past the disk are not the disk's.
  void CheckEnd(std::int64_t media_size) {
    if (ended_at_ >= 0 || device_) return;
    if (raw_size_ >= 0) {
      if (raw_size_ > media_size) longer_ = true;
      return;
    }
    char extra = 0;
    in_->read(&extra, 1);
    if (in_->gcount() > 0) longer_ = true;
  }

  // The first byte where the raw image differs from the disk or ends
  // before it; -1 where none does (a longer raw image aside).
  std::int64_t FirstDifference() const {
    std::int64_t first = differences_.empty() ? -1 : differences_.front().offset;
    if (ended_at_ >= 0 && (first < 0 || ended_at_ < first)) first = ended_at_;
    return first;
  }
  bool Same() const { return FirstDifference() < 0 && !longer_; }
  bool Longer() const { return longer_; }
  std::int64_t EndedAt() const { return ended_at_; }
  std::int64_t RawSize() const { return raw_size_; }
  const std::vector<commands::ByteRange>& Differences() const { return differences_; }
  // True when the copy ended because of what the comparison found.
  bool Stopped() const { return stopped_; }

 private:
  bool Stop(std::string* why) {
    stopped_ = true;
    if (why != nullptr) *why = "the raw image differs";
    return false;
  }
  void AddDifference(std::int64_t offset, std::int64_t size) {
    if (!differences_.empty() && differences_.back().offset + differences_.back().size == offset) {
      differences_.back().size += size;
    } else {
      differences_.push_back({offset, size});
    }
  }
  // The end of the raw image's hole that holds `offset`; none where no
  // hole does.
  std::optional<std::int64_t> HoleAt(std::int64_t offset) const {
    for (const auto& [start, length] : holes_) {
      if (start <= offset && offset < start + length) return start + length;
    }
    return std::nullopt;
  }
  // Where the raw image's next hole after `offset` starts; the largest
  // offset where there is none.
  std::int64_t NextHole(std::int64_t offset) const {
    for (const auto& [start, length] : holes_) {
      if (start > offset) return start;
    }
    return std::numeric_limits<std::int64_t>::max();
  }
  // Reads up to `size` bytes of the raw image at `offset` into buffer_;
  // how many it got (fewer where it ends).
  std::size_t Read(std::int64_t offset, std::size_t size) {
    buffer_.resize(size);
    if (offset != position_) {
      in_->clear();
      in_->seekg(offset);
      position_ = offset;
    }
    in_->read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(size));
    const auto got = static_cast<std::size_t>(std::max<std::streamsize>(in_->gcount(), 0));
    position_ += static_cast<std::int64_t>(got);
    return got;
  }

  std::string raw_;
  bool every_;
  std::ifstream file_;
  std::istream* in_ = nullptr;
  std::int64_t raw_size_ = -1;  // a regular file's size; -1 for a device or a pipe
  bool device_ = false;         // a block device
  std::vector<std::pair<std::int64_t, std::int64_t>> holes_;
  std::vector<unsigned char> buffer_;
  std::int64_t position_ = 0;  // where in the raw image the next read starts
  std::vector<commands::ByteRange> differences_;
  std::int64_t ended_at_ = -1;  // where the raw image ended before the disk
  bool longer_ = false;
  bool stopped_ = false;
};

// A host that keeps the failed "write" of a comparison that stopped at a
// difference to itself: that is the answer, not a failure.
class CompareHost : public commands::Host {
 public:
  CompareHost(CliHost& host, const Comparison& comparison) : host_(host), comparison_(comparison) {}
  void ShowMessage(const commands::Message& message) override {
    if (comparison_.Stopped() && message.text == commands::texts::kWriteFailed) return;
    host_.ShowMessage(message);
  }
  bool HasClipboard() const override { return false; }
  void SetClipboardText(const std::string&) override {}
  void WriteResult(const std::string& text) override { host_.WriteResult(text); }
  void SetProgressRange(int low, int high) override { host_.SetProgressRange(low, high); }
  void SetProgressPosition(int position) override { host_.SetProgressPosition(position); }
  void SetStatusText(const std::string&) override {}
  void DebugOutput(const std::string& text) override { host_.DebugOutput(text); }

 private:
  CliHost& host_;
  const Comparison& comparison_;
};

std::string Hex(std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

int RunHash(const Job& job, const Subject& subject, Console& console) {
  Ending ending;
  ending.start = std::time(nullptr);
  commands::Result result;
  try {
    commands::LibSlot current_lib;
    commands::Session session{console.host, current_lib, job.library_folder};
    engine::PipelinedCopy pipelined(job.settings);
    const commands::ConvertOptions options =
        TakingOptions(job, subject, console, pipelined,
                      [](std::int64_t, const void*, std::size_t, std::string*) { return true; });
    result = commands::RunConversion(session, subject.chosen, options);
  } catch (const Error& e) {
    SayFailure(job, subject.shown, subject.disk, LineOf(e), e.details(), console.out, console.err);
    result.outcome = commands::Outcome::kFailed;
    ending.message = LineOf(e);
    KeepRecord(job, subject, result, ending, console.err);
    return 1;
  }
  console.host.EndProgressLine();
  if (result.refused) return kUsageExit;
  const int status = StatusOf(result);
  const std::string message = MessageOf(console.host, result);
  if (job.json) {
    nlohmann::json json = JsonRecord(job.command, subject.shown, result, message);
    if (!subject.disk.empty()) json["disk"] = subject.disk;
    console.out << Dumped(json) << '\n';
  } else if (status == 0) {
    for (const commands::DigestValue& digest : result.digests) {
      console.out << DigestLine(digest.hex, DiskName(subject)) << '\n';
    }
  }
  ending.message = message;
  KeepRecord(job, subject, result, ending, console.err);
  SayNote(status, console.host, result, console.err);
  return status;
}

int RunCompare(const Job& job, const Subject& subject, Console& console) {
  Comparison comparison(job.raw, job.every_difference);
  const std::string raw = job.raw == "-" ? std::string("the standard input") : job.raw;
  if (const std::optional<std::string> why = comparison.CannotOpen()) {
    SayFailure(job, subject.shown, subject.disk, job.raw + ": " + *why, {}, console.out,
               console.err);
    return kUsageExit;
  }
  commands::Result result;
  try {
    CompareHost host(console.host, comparison);
    commands::LibSlot current_lib;
    commands::Session session{host, current_lib, job.library_folder};
    engine::PipelineSettings settings = job.settings;
    settings.digests.clear();
    engine::PipelinedCopy pipelined(settings);
    const commands::ConvertOptions options = TakingOptions(
        job, subject, console, pipelined,
        [&comparison](std::int64_t offset, const void* data, std::size_t size, std::string* why) {
          return comparison.Take(offset, data, size, why);
        });
    result = commands::RunConversion(session, subject.chosen, options);
  } catch (const Error& e) {
    SayFailure(job, subject.shown, subject.disk, LineOf(e), e.details(), console.out, console.err);
    return kUsageExit;
  }
  console.host.EndProgressLine();
  if (result.refused) return kUsageExit;
  const bool compared = result.outcome == commands::Outcome::kDone ||
                        (comparison.Stopped() && result.outcome == commands::Outcome::kFailed);
  if (result.outcome == commands::Outcome::kInterrupted) return kInterruptedExit;
  if (!compared) {
    SayNote(1, console.host, result, console.err);
    if (job.json) {
      console.out << Dumped(JsonRecord(job.command, subject.shown, result,
                                       console.host.first_message()))
                  << '\n';
    }
    return kUsageExit;
  }
  if (result.outcome == commands::Outcome::kDone) comparison.CheckEnd(result.media_size);
  const std::int64_t first = comparison.FirstDifference();
  std::string said;
  if (comparison.Same()) {
    said = Escaped(raw) + " holds the disk of " + Escaped(DiskName(subject)) + ", byte for byte";
  } else if (comparison.EndedAt() >= 0 && comparison.EndedAt() == first) {
    said = Escaped(raw) + " ends after " + std::to_string(first) + " bytes; the disk of " +
           Escaped(DiskName(subject)) + " has " + std::to_string(result.media_size);
  } else if (first >= 0) {
    said = Escaped(raw) + " differs from the disk of " + Escaped(DiskName(subject)) + " at byte " +
           std::to_string(first) + " (sector " + std::to_string(first / vmdk::kSectorBytes) + ")";
  } else {
    said =
        Escaped(raw) + " holds the disk of " + Escaped(DiskName(subject)) + " and more: " +
        std::to_string(comparison.RawSize() >= 0 ? comparison.RawSize() : result.media_size + 1) +
        (comparison.RawSize() >= 0 ? " bytes" : " bytes or more") + ", the disk " +
        std::to_string(result.media_size);
  }
  if (job.json) {
    nlohmann::json json = {
        {"command", "compare"},
        {"image", subject.shown},
        {"raw", job.raw},
        {"outcome", comparison.Same() ? "same" : "differs"},
        {"message", said},
        {"media_size", result.media_size},
        {"raw_size", comparison.RawSize() >= 0 ? nlohmann::json(comparison.RawSize()) : nullptr},
        {"first_difference", first >= 0 ? nlohmann::json(first) : nullptr},
        {"differences", RangesJson(comparison.Differences())}};
    if (!subject.disk.empty()) json["disk"] = subject.disk;
    console.out << Dumped(json) << '\n';
  } else {
    if (job.every_difference) {
      for (const commands::ByteRange& range : comparison.Differences()) {
        console.out << Hex(range.offset) << "  " << Hex(range.size) << '\n';
      }
    }
    if (!comparison.Same() || !job.quiet) console.out << said << '\n';
  }
  return comparison.Same() ? 0 : 1;
}

}  // namespace tessaly::cli
