// Appliances read with libarchive: the tar archive is read as a stream, the
// OVF descriptor first, a disk member copied out block by block.
#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "appliance/appliance.h"
#include "digest/digest.h"
#include "error/error.h"

namespace tessaly::appliance {
namespace {

constexpr std::size_t kBlock = 1 << 20;
// An OVF descriptor or a manifest larger than these is none.
constexpr la_int64_t kLargestOvf = 16 << 20;
constexpr la_int64_t kLargestManifest = 1 << 20;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

std::string ReasonOf(archive* a) {
  const char* why = archive_error_string(a);
  return why != nullptr ? why : "";
}

// The appliance at `path`, open at its first member.
Archive OpenAppliance(const std::string& path) {
  Archive a(archive_read_new());
  if (!a) throw Error("libarchive could not start");
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK) {
    throw Error(ErrorKind::kImageUnreadable, "the appliance " + path + " could not be opened", path,
                ReasonOf(a.get()));
  }
  return a;
}

// The error for an archive that ends in the middle or is no tar archive.
Error Damaged(const std::string& path, archive* a) {
  return Error(ErrorKind::kImageMalformed, "the appliance " + path + " is damaged", path,
               ReasonOf(a));
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A member's name as the OVF and the manifest name it: without the "./"
// some writers put first.
std::string MemberName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  std::string member = name != nullptr ? name : "";
  while (member.compare(0, 2, "./") == 0) member.erase(0, 2);
  return member;
}

// The digest of a member's stored bytes, fed as they are read, against the
// one the manifest lists; nothing where it lists none.
class ListedCheck {
 public:
  explicit ListedCheck(const std::optional<Listed>& listed) : listed_(listed) {
    if (!listed_) return;
    std::string name = listed_->algorithm;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    digest_ = digest::Digest::Create(name);
    if (!digest_) throw Error("this build has no " + listed_->algorithm + " digest");
  }
  void Update(const void* data, std::size_t size) {
    if (digest_) digest_->Update(data, size);
  }
  // Raises an Error naming `member` of the appliance at `path` where the
  // bytes fed differ from the manifest's digest.
  void Finish(const std::string& path, const std::string& member) {
    if (!digest_) return;
    if (digest_->FinishHex() != listed_->hex) {
      throw Error(ErrorKind::kImageMalformed,
                  "the manifest's " + listed_->algorithm + " of " + member + " in " + path +
                      " differs: the appliance is damaged or changed",
                  path);
    }
  }

 private:
  std::optional<Listed> listed_;
  std::unique_ptr<digest::Digest> digest_;
};

void CheckListed(const std::string& path, const std::string& member, const Listed& listed,
                 const void* data, std::size_t size) {
  ListedCheck check(listed);
  check.Update(data, size);
  check.Finish(path, member);
}

// Steps to the next member whose name `wanted` takes; its entry, or null
// where there is none.
archive_entry* NextMember(archive* a, const std::string& path,
                          const std::function<bool(const std::string&)>& wanted) {
  archive_entry* entry = nullptr;
  int status;
  while ((status = archive_read_next_header(a, &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
    if (wanted(MemberName(entry))) return entry;
  }
  if (status != ARCHIVE_EOF) throw Damaged(path, a);
  return nullptr;
}

// A gzipped member read through a second archive whose data is the first
// one's member.
struct MemberSource {
  archive* outer;
  ListedCheck* check;  // takes the member's bytes as they are read
  char buffer[64 * 1024];
};

la_ssize_t ReadMember(archive*, void* client, const void** buffer) {
  auto* source = static_cast<MemberSource*>(client);
  *buffer = source->buffer;
  const la_ssize_t got = archive_read_data(source->outer, source->buffer, sizeof source->buffer);
  if (got > 0) source->check->Update(source->buffer, static_cast<std::size_t>(got));
  return got;
}

}  // namespace

std::optional<Contents> ReadAppliance(const std::string& path,
                                      const std::function<bool()>& stopped) {
  // Every member's header is read (the data between is skipped): the OVF
  // descriptor, taken from the first member named so, comes first in an
  // appliance; the manifest and the certificate may come anywhere.
  Archive a = OpenAppliance(path);
  Contents contents;
  std::string ovf;
  std::string manifest_text;
  std::set<std::string> members;
  archive_entry* entry = nullptr;
  int status;
  while ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK ||
         status == ARCHIVE_WARN) {
    if (stopped && stopped()) return std::nullopt;
    const std::string name = MemberName(entry);
    members.insert(name);
    const bool is_ovf = contents.ovf.empty() && EndsWith(name, ".ovf");
    const bool is_manifest = contents.manifest.empty() && EndsWith(name, ".mf");
    if (contents.certificate.empty() && EndsWith(name, ".cert")) contents.certificate = name;
    if (!is_ovf && !is_manifest) continue;
    const la_int64_t largest = is_ovf ? kLargestOvf : kLargestManifest;
    if (archive_entry_size(entry) > largest) {
      throw Error(ErrorKind::kImageMalformed,
                  "the appliance " + path + " holds " + name + ", larger (" +
                      std::to_string(archive_entry_size(entry)) + " bytes) than such a file is (" +
                      std::to_string(largest) + ")",
                  path);
    }
    std::string& text = is_ovf ? ovf : manifest_text;
    (is_ovf ? contents.ovf : contents.manifest) = name;
    text.resize(static_cast<std::size_t>(archive_entry_size(entry)));
    const la_ssize_t got = archive_read_data(a.get(), text.data(), text.size());
    if (got < 0) throw Damaged(path, a.get());
    text.resize(static_cast<std::size_t>(got));
  }
  if (status != ARCHIVE_EOF) throw Damaged(path, a.get());
  if (contents.ovf.empty()) {
    throw Error(ErrorKind::kImageMalformed,
                "the appliance " + path + " holds no OVF descriptor (a member NAME.ovf)", path);
  }
  const Manifest manifest = ParseManifest(manifest_text);
  contents.manifest_unread_lines = manifest.unread_lines;
  // The descriptor decides which disks are read: it must be the one the
  // manifest lists before anything of it is taken.
  if (auto listed = manifest.members.find(contents.ovf); listed != manifest.members.end()) {
    CheckListed(path, contents.ovf, listed->second, ovf.data(), ovf.size());
  }
  for (const auto& [member, listed] : manifest.members) {
    if (members.count(member) == 0) contents.missing.push_back(member);
  }
  std::optional<std::vector<Disk>> disks = DisksOfOvf(ovf, path, stopped);
  if (!disks) return std::nullopt;
  if (disks->empty()) {
    throw Error(ErrorKind::kImageMalformed,
                "the appliance " + path + " names no disk in its OVF descriptor " + contents.ovf,
                path);
  }
  for (Disk& disk : *disks) {
    if (auto listed = manifest.members.find(disk.member); listed != manifest.members.end()) {
      disk.listed = listed->second;
    }
  }
  contents.disks = std::move(*disks);
  return contents;
}

std::string StageDisk(const std::string& path, const Disk& disk, platform::LinkFolder& folder,
                      const std::function<bool()>& stopped) {
  if (!folder.IsOpen()) {
    throw Error(ErrorKind::kGeneral, "no private folder could be made for the disks of " + path,
                path, folder.LastError());
  }
  Archive a = OpenAppliance(path);
  auto is_member = [&disk](const std::string& name) { return name == disk.member; };
  archive_entry* member = NextMember(a.get(), path, is_member);
  if (member == nullptr) {
    throw Error(ErrorKind::kExtentMissing,
                "the appliance " + path + " holds no member " + disk.member +
                    ", which its OVF descriptor names",
                path);
  }
  auto refuse = [&](const std::string& why) {
    return Error(ErrorKind::kImageMalformed, "the disk " + disk.member + " of " + path + " " + why,
                 path);
  };
  // Only a regular member of a size its header gives is copied out: a
  // sparse one may unpack to far more than the appliance holds.
  if (archive_entry_filetype(member) != AE_IFREG) {
    throw refuse("is not a regular file in the archive");
  }
  if (archive_entry_sparse_count(member) > 0) {
    throw refuse("is stored as a sparse tar member, which is not copied out");
  }
  if (disk.gzip && disk.capacity < 0) {
    throw refuse(
        "is gzipped, and its OVF descriptor gives no capacity: how much it unpacks to is "
        "not known");
  }
  // What the member may take in the private folder: as stored, or for a
  // gzipped one its disk's capacity, with room for the image's own tables
  // and markers; past that it is refused, so that a small member cannot
  // fill the folder.
  const std::int64_t most =
      disk.gzip ? disk.capacity + disk.capacity / 16 + (64 << 20) : archive_entry_size(member);
  if (const std::optional<std::uint64_t> free = platform::FreeSpace(folder.path());
      free && most > 0 && static_cast<std::uint64_t>(most) > *free) {
    throw Error(ErrorKind::kGeneral,
                "the disk " + disk.member + " of " + path + " may take " + std::to_string(most) +
                    " bytes, and " + folder.path() + " has " + std::to_string(*free) +
                    " free (TMPDIR chooses where it goes)",
                path);
  }
  // A gzipped member is read through a second archive that unpacks it.
  ListedCheck check(disk.listed);
  MemberSource source{a.get(), &check, {}};
  Archive unpacked;
  archive* from = a.get();
  if (disk.gzip) {
    unpacked.reset(archive_read_new());
    if (!unpacked) throw Error("libarchive could not start");
    archive_read_support_filter_gzip(unpacked.get());
    archive_read_support_format_raw(unpacked.get());
    archive_entry* entry = nullptr;
    // Without gzip's header, libarchive would take the bytes as they are.
    if (archive_read_open(unpacked.get(), &source, nullptr, ReadMember, nullptr) != ARCHIVE_OK ||
        archive_read_next_header(unpacked.get(), &entry) != ARCHIVE_OK ||
        archive_filter_code(unpacked.get(), 0) != ARCHIVE_FILTER_GZIP) {
      throw Error(ErrorKind::kImageMalformed,
                  "the disk " + disk.member + " of " + path + " is not gzip data", path,
                  ReasonOf(unpacked.get()));
    }
    from = unpacked.get();
  }
  const std::string staged = folder.path() + disk.name;
  platform::OutputFile out = folder.Create(disk.name);
  auto cannot_write = [&](const std::string& why) {
    return Error(
        ErrorKind::kGeneral,
        "the disk " + disk.member + " of " + path + " could not be copied out to " + folder.path(),
        staged, why);
  };
  if (!out.IsOpen()) throw cannot_write(out.LastError());
  std::int64_t unpacked_bytes = 0;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  for (;;) {
    if (stopped && stopped()) return {};
    const la_ssize_t got = archive_read_data(from, buffer.get(), kBlock);
    if (got == 0) break;
    if (got < 0) {
      throw Error(ErrorKind::kImageMalformed,
                  "the disk " + disk.member + " of " + path + " could not be read", path,
                  ReasonOf(from));
    }
    if (!disk.gzip) check.Update(buffer.get(), static_cast<std::size_t>(got));
    unpacked_bytes += got;
    if (unpacked_bytes > most) {
      throw Error(ErrorKind::kImageMalformed,
                  "the disk " + disk.member + " of " + path +
                      " unpacks to more than its disk holds (" + std::to_string(disk.capacity) +
                      " bytes, as its OVF descriptor says)",
                  path);
    }
    std::size_t written = 0;
    if (!out.Write(buffer.get(), static_cast<std::size_t>(got), &written)) {
      throw cannot_write(out.LastError());
    }
  }
  if (!out.Close()) throw cannot_write(out.LastError());
  if (disk.gzip) {
    // What follows the gzip stream in the member is the member's too.
    for (la_ssize_t got; (got = archive_read_data(a.get(), buffer.get(), kBlock)) != 0;) {
      if (got < 0) throw Damaged(path, a.get());
      check.Update(buffer.get(), static_cast<std::size_t>(got));
    }
  }
  check.Finish(path, disk.member);
  return staged;
}

}  // namespace tessaly::appliance
