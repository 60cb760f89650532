// OVA appliances: a tar archive holding an OVF descriptor, the disks it
// names and, often, a manifest of the members' digests. Each disk is copied
// out (uncompressed where the member is gzipped) into a private folder,
// where libvmdk opens it like any image; the manifest is checked on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessaly::appliance {

// A member's digest as the manifest lists it.
struct Listed {
  std::string algorithm;  // as the manifest spells it: "SHA256", "SHA1", "SHA512"
  std::string hex;        // lower case
};

struct Disk {
  std::string member;  // the archive member, as the OVF's file reference names it
  std::string name;    // the disk's own file name: the member's last component, no ".gz"
  bool gzip = false;   // the member is compressed with gzip
  // The disk's capacity in bytes as the OVF gives it; -1 where it does not.
  std::int64_t capacity = -1;
  // The member's digest as the manifest lists it; none where the appliance
  // has no manifest or the manifest does not list the member.
  std::optional<Listed> listed = std::nullopt;
};

// A manifest, NAME.mf: "SHA256(member)= hex" a line, as ovftool writes it.
struct Manifest {
  std::map<std::string, Listed> members;  // by member name
  int unread_lines = 0;                   // lines not of that form, or of an unknown digest
};

// What an appliance holds, as far as a conversion needs to know.
struct Contents {
  std::string ovf;          // the OVF descriptor's member name
  std::vector<Disk> disks;  // in the order of the OVF's disk section
  std::string manifest;     // the manifest's member name; empty where there is none
  int manifest_unread_lines = 0;
  // Members the manifest lists that the appliance does not hold.
  std::vector<std::string> missing;
  std::string certificate;  // NAME.cert's member name; empty where there is none
};

// True for a tar archive, by its header: an appliance is never a VMDK image.
bool IsAppliance(const std::string& path);

// The disks the OVF descriptor `ovf` (its XML text) names, in the order of
// its disk section. Raises an Error naming `appliance` for a descriptor that
// is not well-formed XML or declares entities, and for a disk stored in a
// way that is not read (split into chunks, an unknown compression). Empty
// where `stopped` (asked as the text is read) says to stop.
std::optional<std::vector<Disk>> DisksOfOvf(const std::string& ovf, const std::string& appliance,
                                            const std::function<bool()>& stopped = {});

// The manifest's `text`, read leniently: spaces around the parentheses and
// the '=' are taken, names as they stand, digests in either case.
Manifest ParseManifest(const std::string& text);

// What the appliance at `path` holds; its OVF descriptor checked against the
// manifest where it lists it. Raises an Error whose sentence names the file
// where it is no appliance that can be read, holds no disk, or its
// descriptor differs from the manifest's digest. Empty where `stopped`
// says to stop.
std::optional<Contents> ReadAppliance(const std::string& path,
                                      const std::function<bool()>& stopped);

// Copies `disk` out of the appliance at `path` into `folder` under the
// disk's name and returns its path there; where the manifest lists the
// member, its stored bytes are hashed on the way and compared. `stopped`
// answering true (asked between pieces) ends the copy and returns an empty
// string. Raises an Error that names the disk and the cause where it cannot
// be copied or differs from the manifest.
std::string StageDisk(const std::string& path, const Disk& disk, platform::LinkFolder& folder,
                      const std::function<bool()>& stopped);

}  // namespace tessaly::appliance
