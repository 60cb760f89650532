// Private descriptors and folders of links through which libvmdk reads
// exactly the files the opening vetted, whatever names and folders an image
// gives. Inside the commands layer only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "vmdk/descriptor.h"
#include "vmdk/libvmdk.h"

namespace tessaly::commands::staging {

// A new private folder for one image's links and descriptor; raises an
// Error that says where and why where none can be made.
std::shared_ptr<platform::LinkFolder> PrivateFolder();

// A descriptor's text with the file names of its extent lines, in order,
// replaced by `names`; nullopt where it has another number of named
// extents. The rest of each line (access, size, type, offset) stays.
std::optional<std::string> WithExtentNames(const std::string& text,
                                           const std::vector<std::string>& names);

// The descriptor embedded in a sparse extent written by the VMDK stream
// converter (VMDKstream; cloud images' streamOptimized disks), as a
// descriptor file of its own that names `extent` as its one extent; nullopt
// for any other file. libvmdk refuses the embedded one for its first line
// alone.
std::optional<std::string> StreamConverterDescriptor(const std::string& path,
                                                     const std::string& extent);

// Makes libvmdk read `file` for the one extent, named `name`, of a sparse
// image that holds its own data, through a private folder.
void StageExtent(vmdk::TLibVMDK& lib, const std::string& name, const std::string& file);

// Opens `lib` again through a copy of the descriptor file at `path` (or of
// `text`, where libvmdk reads another text for it), staged privately, whose
// extents are links, named plainly, to `files`.
void ReopenWithStagedExtents(vmdk::TLibVMDK& lib, const std::string& path,
                             const std::vector<std::string>& files,
                             const std::optional<std::string>& text = std::nullopt);

// Opens `lib` again, in place of the image at `path`, through `descriptor`
// staged privately: its extents with a file are, in order, links to
// `files`, or where an entry is empty, a file of holes as long as the
// extent.
void ReopenThrough(vmdk::TLibVMDK& lib, const std::string& path, vmdk::Descriptor descriptor,
                   const std::vector<std::string>& files);

// For a descriptor file at `path` that libvmdk refused but that reads as a
// descriptor leniently (blanks, comments, titles, line ends as the writers
// in the field have them): opens `lib` again through its canonical text,
// staged privately, with the extents looked up in the image's own folder,
// and returns that text. nullopt for anything else, with `lib` as it was
// unless libvmdk refused the canonical text too.
std::optional<std::string> ReopenWithCanonicalDescriptor(vmdk::TLibVMDK& lib,
                                                         const std::string& path);

}  // namespace tessaly::commands::staging
