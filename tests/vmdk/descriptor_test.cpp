// Descriptors as the writers in the field write them, read into the one
// canonical text libvmdk takes; what is not a descriptor is said to be not.
#include "vmdk/descriptor.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaly::vmdk {
namespace {

// The single text every case must produce, section titles and blank lines included. The first case
// parses this text itself, so Canonical() has to give back its own input unchanged.
const char* const kCanonicalFlat =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "CID=fffffffe\n"
    "parentCID=ffffffff\n"
    "createType=\"monolithicFlat\"\n"
    "\n"
    "# Extent description\n"
    "RW 8192 FLAT \"d-flat.vmdk\" 0\n"
    "\n"
    "# The Disk Data Base\n"
    "#DDB\n"
    "\n"
    "ddb.adapterType = \"ide\"\n";

// Each case holds the same fields in another layout, and Canonical() must match kCanonicalFlat
// byte for byte. Some cases lack titles, carry comments or leave ide unquoted, so the canonical
// text writes its own titles, drops comments and quotes values.
TEST(Descriptor, VariantsInTheFieldReadAsTheCanonicalText) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"the canonical text itself", kCanonicalFlat},
      {"tabs and several spaces between an extent line's fields",
       "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
       "createType=\"monolithicFlat\"\n# Extent description\nRW\t8192  FLAT \t\"d-flat.vmdk\"   0\n"
       "# The Disk Data Base\n#DDB\nddb.adapterType = \"ide\"\n"},
      {"comments among the extent lines and after values, no titles, no first line",
       "version=1\nCID=fffffffe # made by hand\nparentCID=ffffffff\n"
       "createType=\"monolithicFlat\" # a comment\n# the data:\nRW 8192 FLAT \"d-flat.vmdk\" 0 "
       "# all of it\n# end\nddb.adapterType=\"ide\"\n"},
      {"a byte-order mark and CRLF line ends",
       "\xEF\xBB\xBF# Disk DescriptorFile\r\nversion=1\r\nCID=fffffffe\r\nparentCID=ffffffff\r\n"
       "createType=\"monolithicFlat\"\r\n\r\nRW 8192 FLAT \"d-flat.vmdk\" 0\r\n"
       "ddb.adapterType = \"ide\"\r\n"},
      {"old Mac line ends and blank lines first",
       "\r\r# Disk DescriptorFile\rversion=1\rCID=fffffffe\rparentCID=ffffffff\r"
       "createType=\"monolithicFlat\"\rRW 8192 FLAT \"d-flat.vmdk\" 0\rddb.adapterType = ide\r"},
      {"#DDB without its title, blanks around the signs",
       "# Disk DescriptorFile\nversion = 1\nCID = fffffffe\nparentCID = ffffffff\n"
       "createType = \"monolithicFlat\"\nRW 8192 FLAT \"d-flat.vmdk\" 0\n#DDB\n"
       "ddb.adapterType   =   \"ide\"\n"},
  };
  for (const Case& c : cases) {
    std::string why;
    // why explains a rejection; it is streamed into the failure message so a refused variant names
    // its own cause.
    const std::optional<Descriptor> descriptor = ParseDescriptor(c.text, &why);
    // ASSERT rather than EXPECT, because the next line dereferences the optional, which must not
    // happen when it is empty.
    ASSERT_TRUE(descriptor) << c.what << ": " << why;
    EXPECT_EQ(descriptor->Canonical(), kCanonicalFlat) << c.what;
  }
}

// One descriptor with three extents of different access and type, a parentCID and extra fields,
// then a second descriptor whose createType disagrees with its extents.
TEST(Descriptor, KeepsEveryExtentAndTheParentAndFitsTheTypeToTheExtents) {
  std::string why;
  const std::optional<Descriptor> child = ParseDescriptor(
      "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\nparentCID=87654321\n"
      "createType=\"monolithicFlat\"\nparentFileNameHint=\"my base.vmdk\"\n"
      "RW 4192256 SPARSE \"c-s001.vmdk\"\nRDONLY 8000 SPARSE \"c-s002.vmdk\"\n"
      "NOACCESS 100 ZERO\n",
      &why);
  ASSERT_TRUE(child) << why;
  // Field gives the value without its quotes, with the inner space kept.
  EXPECT_EQ(child->Field("parentFileNameHint"), "my base.vmdk");
  ASSERT_EQ(child->extents.size(), 3u);
  EXPECT_EQ(child->extents[1].access, "RDONLY");
  EXPECT_EQ(child->extents[2].type, "ZERO");
  // A SPARSE extent written without an offset reads as -1.
  EXPECT_EQ(child->extents[0].offset, -1);
  // A ZERO extent among them: no one type, so createType stays.
  EXPECT_NE(child->Canonical().find("createType=\"monolithicFlat\"\n"), std::string::npos);
  EXPECT_NE(child->Canonical().find("parentFileNameHint=\"my base.vmdk\"\n"), std::string::npos);
  EXPECT_NE(child->Canonical().find("NOACCESS 100 ZERO\n"), std::string::npos);
  // createType monolithicFlat over SPARSE extents: the extents say the layout.
  const std::optional<Descriptor> sparse = ParseDescriptor(
      "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
      "RW 8192 SPARSE \"s.vmdk\"\n",
      &why);
  ASSERT_TRUE(sparse) << why;
  // With every extent SPARSE, the canonical createType follows the extents and not the declared
  // monolithicFlat.
  EXPECT_NE(sparse->Canonical().find("createType=\"twoGbMaxExtentSparse\"\n"), std::string::npos);
}

// Each case breaks one rule. The test demands both an empty result and a non-empty reason, so a
// refusal without an explanation fails too.
TEST(Descriptor, WhatIsNotADescriptorIsSaidToBeNot) {
  struct Case {
    const char* what;
    std::string text;
  };
  // A complete header with no extent. On its own it is the first bad case, and each later case
  // adds one faulty extent or line to it, so each fails only for its labelled cause.
  const std::string head = "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n";
  const Case cases[] = {
      {"no extent line", head},
      {"no createType", "version=1\nRW 8 FLAT \"f\" 0\n"},
      {"an unknown extent type", head + "RW 8 WEIRD \"f\"\n"},
      {"no size", head + "RW FLAT \"f\" 0\n"},
      {"a size of 0", head + "RW 0 FLAT \"f\" 0\n"},
      {"a size past 2^63", head + "RW 99999999999999999999 FLAT \"f\" 0\n"},
      {"an unclosed file name", head + "RW 8 FLAT \"f 0\n"},
      {"an empty file name", head + "RW 8 FLAT \"\" 0\n"},
      {"a ZERO extent with a file", head + "RW 8 ZERO \"f\"\n"},
      {"an offset on a sparse extent", head + "RW 8 SPARSE \"f\" 3\n"},
      {"words after the offset", head + "RW 8 FLAT \"f\" 0 more\n"},
      {"a line that is neither", head + "RW 8 FLAT \"f\" 0\nhello world\n"},
      {"control bytes", head + "RW 8 FLAT \"f\x01\" 0\n"},
      {"a line longer than any descriptor's",
       head + "RW 8 FLAT \"" + std::string(9000, 'a') + "\" 0\n"},
      {"binary data", std::string("KDMV\x01\x00\x00\x00", 8) + head},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ParseDescriptor(c.text, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

}  // namespace
}  // namespace tessaly::vmdk
