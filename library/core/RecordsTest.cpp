/*
 * Checks the starting values, resets and copies of the record types. Fields are changed before a
 * Reset, and buffers are filled with marker letters before a copy, so a step that does nothing or
 * writes too much shows up. The launch configuration test covers ownership of heap texts: its
 * objects come from LaunchConfigAccess and must go back through it.
 */
#include "Records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/LaunchConfigAccess.h"

namespace Rovanel {
namespace {

TEST(Records, CoreFiltersValidity) {
  CoreFilters f;
  EXPECT_FALSE(f.Valid());
  // These literal numbers pin the marker values: each is outside the real choices, and for
  // architecture and platform it is the first value past the named ones.
  EXPECT_EQ(f.architecture, 3);
  EXPECT_EQ(f.platform, 3);
  EXPECT_EQ(static_cast<uint64_t>(f.language), 0x4000u);
  EXPECT_EQ(f.region, 4);
  f.Set(Architecture_32bit, Platform_Windows, Language_English, Region_All);
  EXPECT_TRUE(f.Valid());
  // Each row leaves exactly one filter unset and the other three set, so a check missing from
  // Valid would let its own row pass.
  struct Case {
    EDepotArchitecture a;
    EDepotPlatform p;
    EDepotLanguage l;
    EDepotRegion r;
  } notValid[] = {
      {kArchitectureNotSet, Platform_Windows, Language_English, Region_All},
      {Architecture_All, kPlatformNotSet, Language_English, Region_All},
      {Architecture_All, Platform_Windows, kLanguageNotSet, Region_All},
      {Architecture_All, Platform_Windows, Language_English, kRegionNotSet},
  };
  for (const Case& c : notValid) {
    f.Set(c.a, c.p, c.l, c.r);
    EXPECT_FALSE(f.Valid());
  }
  f.Set(Architecture_All, Platform_All, Language_All, Region_MAX);  // 3 is a set region
  EXPECT_TRUE(f.Valid());
  // The filters were valid just before this, so the next check proves that Reset brings the
  // markers back.
  f.Reset();
  EXPECT_FALSE(f.Valid());
}

TEST(Records, Defaults) {
  DepotSpecification depot;
  EXPECT_EQ(depot.bytes_per_chunk, 0x100000u);
  EXPECT_EQ(depot.compression_level, 5);
  EXPECT_EQ(depot.compression_memory_level, 8);
  // Each field gets a value unlike its default, so the checks after Reset cannot pass by chance.
  std::strcpy(depot.name, "changed");
  depot.bytes_per_chunk = 7;
  depot.compression_level = 9;
  depot.size_on_disk = 99;
  depot.Reset();
  EXPECT_STREQ(depot.name, "");
  EXPECT_EQ(depot.bytes_per_chunk, 0x100000u);
  EXPECT_EQ(depot.compression_level, 5);
  EXPECT_EQ(depot.compression_memory_level, 8);
  EXPECT_EQ(depot.size_on_disk, 0u);
  EXPECT_EQ(depot.depot_type, Content_Invalid);

  BranchSpecification branch;
  EXPECT_TRUE(branch.available);
  EXPECT_TRUE(branch.download_enabled);
  EXPECT_FALSE(branch.preload);
  EXPECT_EQ(branch.build, 0u);
  // A new branch has no current filters chosen. Zeroed filters would wrongly pass as valid,
  // because zero is not a marker.
  EXPECT_FALSE(branch.current.Valid());

  DownloadBranchParams params;
  EXPECT_EQ(params.task_handle, 0xFFFFFFFFu);
  EXPECT_TRUE(params.flag_b);
  EXPECT_FALSE(params.flag_a);
  EXPECT_EQ(params.install_path, nullptr);
  EXPECT_EQ(static_cast<uint64_t>(params.language), 0x4000u);
  // Both flags are the opposite of their defaults, and 12 differs from the default handle, so a
  // constructor that ignored its arguments would fail.
  DownloadBranchParams given(5, Architecture_64bit, Platform_Windows, Language_German, Region_Europe, "/games",
                             true, false, 12);
  EXPECT_EQ(given.branch_id, 5u);
  EXPECT_EQ(given.task_handle, 12u);
  EXPECT_STREQ(given.install_path, "/games");
  EXPECT_TRUE(given.flag_a);
  EXPECT_FALSE(given.flag_b);

  RVNTaskParams task;
  EXPECT_EQ(task.total, 0u);
  EXPECT_STREQ(task.error_text, "");
  EXPECT_FALSE(task.flag);
  UploadDepotSpec upload;
  // Shows that the nested depot gets its own defaults and is not just cleared.
  EXPECT_EQ(upload.depot.bytes_per_chunk, 0x100000u);
  EXPECT_EQ(upload.value, 0u);
  UserAccount account;
  std::strcpy(account.username, "ann");
  account.Reset();
  EXPECT_STREQ(account.username, "");
}

TEST(Records, DependencyCopiesOnlyUpToEachNul) {
  DependencySpecification from;
  // Fills the source with letters so that anything copied from behind the NUL would be visible.
  std::memset(from.name, 'Z', sizeof(from.name));
  // Eight bytes: seven letters and the NUL at index 7. The Z bytes after it stay in the source.
  std::memcpy(from.name, "runtime\0", 8);
  // 19 bytes: 14 characters of text, the NUL at index 14, and the four letters of "junk" at 15 to
  // 18.
  std::memcpy(from.installer_link, "http://x/setup\0junk", 19);
  from.name[sizeof(from.name) - 1] = 'Z';  // no NUL at the end: the copy is still bounded
  from.id = 42;
  from.platform = Platform_Windows;
  from.architecture = Architecture_64bit;
  DependencySpecification to;
  // Replaces the zeros left by the constructor, so bytes the copy does not touch can be
  // recognised.
  std::memset(to.name, 'Q', sizeof(to.name));
  to = from;
  EXPECT_STREQ(to.name, "runtime");
  EXPECT_EQ(to.name[8], 'Q');  // bytes after the NUL were not copied
  EXPECT_STREQ(to.installer_link, "http://x/setup");
  // Index 15 holds 'j' in the source. It is still zero here from the target's constructor, so the
  // copy stopped at the NUL.
  EXPECT_EQ(to.installer_link[15], '\0');
  EXPECT_EQ(to.id, 42u);
  EXPECT_EQ(to.architecture, Architecture_64bit);

  DependencySpecification unterminated;
  // Every byte is a letter, so there is no NUL anywhere in the array.
  std::memset(unterminated.cmdline_args, 'A', sizeof(unterminated.cmdline_args));
  DependencySpecification bounded(unterminated);
  EXPECT_STREQ(bounded.cmdline_args, "");  // a text without its NUL does not fit: never a cut copy
}

TEST(Records, LaunchConfigCopiesOwnTheirTexts) {
  LaunchConfigSpecification* a = LaunchConfigAccess::Create();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, nullptr);
  LaunchConfigSpecification* b = LaunchConfigAccess::Create();
  // The record frees its texts with LibFree, so a text placed in it must come from LibAlloc and
  // not be a literal. Five bytes hold "Play" and its NUL.
  b->name = static_cast<char*>(LibAlloc(5));
  std::memcpy(b->name, "Play", 5);
  b->id = 7;
  *a = *b;
  ASSERT_NE(a->name, nullptr);
  // Different addresses with equal text show a deep copy. A shared pointer would be freed twice
  // when both records are destroyed.
  EXPECT_NE(a->name, b->name);
  EXPECT_STREQ(a->name, "Play");
  // A text that is null in the source stays null in the copy and does not become an empty string.
  EXPECT_EQ(a->exe_path, nullptr);
  EXPECT_EQ(a->id, 7u);
  *a = *a;  // self-assignment keeps the text
  EXPECT_STREQ(a->name, "Play");
  LaunchConfigAccess::Destroy(b);  // a still owns its own copy (ASan checks)
  EXPECT_STREQ(a->name, "Play");
  LaunchConfigAccess::Destroy(a);
}

}  // namespace
}  // namespace Rovanel
