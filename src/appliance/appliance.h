// OVA appliances: a tar archive holding an OVF descriptor and the disks it
// names. Each disk is copied out (uncompressed where the member is gzipped)
// into a private folder, where libvmdk opens it like any image.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessaly::appliance {

struct Disk {
  std::string member;  // the archive member, as the OVF's file reference names it
  std::string name;    // the disk's own file name: the member's last component, no ".gz"
  bool gzip = false;   // the member is compressed with gzip
  // The disk's capacity in bytes as the OVF gives it; -1 where it does not.
  std::int64_t capacity = -1;
};

// True for a tar archive, by its header: an appliance is never a VMDK image.
bool IsAppliance(const std::string& path);

// The disks the OVF descriptor `ovf` (its XML text) names, in the order of
// its disk section. Raises an Error naming `appliance` for a disk stored in
// a way that is not read (split into chunks, an unknown compression).
std::vector<Disk> DisksOfOvf(const std::string& ovf, const std::string& appliance);

// The disks of the appliance at `path`. Raises an Error whose sentence names
// the file where it is no appliance that can be read, or holds no disk.
std::vector<Disk> ReadDisks(const std::string& path);

// Copies `disk` out of the appliance at `path` into `folder` under the
// disk's name and returns its path there; false from `stopped` (asked
// between pieces) ends the copy and returns an empty string. Raises an
// Error that names the disk and the cause where it cannot be copied.
std::string StageDisk(const std::string& path, const Disk& disk, platform::LinkFolder& folder,
                      const std::function<bool()>& stopped);

}  // namespace tessaly::appliance
