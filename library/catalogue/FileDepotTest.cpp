/*
 * Pins down how depots and their filters behave through the exported interface: pattern matching,
 * file lists, filter order and ownership, enum texts, and the copy into a DepotSpecification. The
 * tests share no state and can run in any order. Several compare a filter through Describe, so a
 * wrong flag, order or extra entry fails one string comparison. The expected values come from
 * limits and defaults in the private records, such as 259 bytes for a pattern, and have to move
 * together with them.
 */
#include "FileDepot.h"

#include <gtest/gtest.h>

#include <string>

#include "catalogue/FileDepotTestSupport.h"

namespace Rovanel {
namespace {

using testing::Describe;

TEST(FileDepotFilter, PatternsMatchAsWritten) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"*", "any/path.bin", true},
      {"*", "", true},
      {"", "", false},
      {"", "a", false},
      {"*.pak", "data/a.pak", true},
      {"*.pak", "data/a.pak.bak", false},
      {"*.pak", "pak", false},
      {"data/*", "data/x", true},
      {"data/*", "other/data/x", false},
      {"*cache*", "a/cache/b", true},
      {"*cache*", "a/cach/b", false},
      {"**", "x", true},
      {"exact.txt", "exact.txt", true},
      {"exact.txt", "exact.txt2", false},
      {"Data/*", "data/x", false},  // case-sensitive
      {"a*b*c", "xxaxxbxxcxx", true},
      {"a*b*c", "acb", false},
      {"*ab*bc", "abc", true},  // the third piece may overlap the second
      {"a*b", "xaxbx", true},   // pieces are not anchored
      {"a*b", "ba", false},
      {"data/*.pak", "data/x/y.pak", true},
      {"data/*.pak", "data/x/y.bin", false},
      {"a**b", "ab", true},
  };
  for (const Case& c : cases) {
    FileDepotFilter filter(0, c.pattern);
    // A failed expectation does not stop the loop, so the pattern and path are streamed to tell
    // the failing row.
    EXPECT_EQ(filter.AppliesTo(c.path), c.matches) << c.pattern << " / " << c.path;
  }
  FileDepotFilter filter(0, "*");
  // Even "*" refuses a null path, though it accepts an empty one, so the two must not be treated
  // alike.
  EXPECT_FALSE(filter.AppliesTo(nullptr));
}

TEST(FileDepotFilter, PatternIsStoredWithForwardSlashesAndBounded) {
  // The backslash is converted at construction, which is why the forward-slash path below matches.
  FileDepotFilter slashed(3, "dir\\file");
  EXPECT_STREQ(slashed.GetPattern(), "dir/file");
  EXPECT_TRUE(slashed.AppliesTo("dir/file"));
  // The 300 bytes are cut to kMaxPatternLength, 259, leaving one byte of the array for the NUL.
  // The string is a temporary gone after this statement, so the check below also needs the filter
  // to keep its own copy.
  FileDepotFilter longOne(0, std::string(300, 'p').c_str());
  EXPECT_EQ(std::string(longOne.GetPattern()), std::string(259, 'p'));
  // A null pattern turns into the empty one, which by the matching test applies to no path.
  FileDepotFilter none(0, nullptr);
  EXPECT_STREQ(none.GetPattern(), "");
}

// The two AddFile overloads treat a listed path differently: the one taking a path and a flag
// overwrites the flag, the one taking a FileData changes nothing.
TEST(FileDepotFilter, FileListsKeepExactlyWhatTheyAreTold) {
  FileDepotFilter filter(1, "*.cfg");
  filter.AddFile("a.cfg", false);
  filter.AddFile("a.cfg", true);  // a listed path takes the new flag
  filter.AddFile(FileData("b.cfg", true));
  filter.AddFile(FileData("b.cfg", false));  // a listed path is left alone
  // Both files end as "gm" for opposite reasons: a.cfg because its second add was honoured, b.cfg
  // because its second add was ignored.
  EXPECT_EQ(Describe(filter), "filter 1 *.cfg\n  file a.cfg gm\n  file b.cfg gm\n");

  // The flag decides membership here: true lists a missing path, false drops a listed one, and
  // true for b.cfg, already listed, adds no second entry.
  filter.HandleGameModifiableFile("c.cfg", true);
  filter.HandleGameModifiableFile("a.cfg", false);
  filter.HandleGameModifiableFile("b.cfg", true);
  EXPECT_EQ(Describe(filter), "filter 1 *.cfg\n  file b.cfg gm\n  file c.cfg gm\n");

  FileData found;
  EXPECT_TRUE(filter.GetFile("c.cfg", found));
  EXPECT_STREQ(found.path, "c.cfg");
  EXPECT_FALSE(filter.GetFile("a.cfg", found));
  // Two files are listed, so index 7 lies past the end and gives a FileData with an empty path.
  EXPECT_STREQ(filter.GetFile(7).path, "");
  filter.RemoveFile("b.cfg");
  EXPECT_EQ(filter.GetNumFiles(), 1u);
}

// Unlike the filter's AddFile with a path and a flag, the depot's leaves a listed path's flag as
// it was.
TEST(FileDepot, FilesKeepOrderAndTheFirstFlag) {
  FileDepot depot;
  depot.AddFile("bin/game", false);
  depot.AddFile("data/save.cfg", true);
  depot.AddFile("bin/game", true);  // already listed: unchanged, flag included
  depot.AddFile("z.txt", false);
  EXPECT_EQ(depot.GetNumFiles(), 3u);
  EXPECT_FALSE(depot.GetFile(0).game_modifiable);

  // The call changes the flag of a listed file and never lists a new one: "missing" does not show
  // in the count of 2 after the removal below.
  depot.EnableGameModfiableFile("z.txt", true);
  depot.EnableGameModfiableFile("missing", true);
  depot.RemoveFile("data/save.cfg");
  EXPECT_EQ(depot.GetNumFiles(), 2u);
  EXPECT_STREQ(depot.GetFile(1).path, "z.txt");
  EXPECT_TRUE(depot.GetFile(1).game_modifiable);
  // Index 2 equals the count, the first one out of range.
  EXPECT_STREQ(depot.GetFile(2).path, "");

  // Removal keeps the lookups right for the files after it.
  depot.AddFile("data/save.cfg", false);
  // Before this call the order is bin/game, z.txt, data/save.cfg. The removal moves data/save.cfg
  // from index 2 to 1, so a path lookup that still said 2 would miss it in the next call.
  depot.RemoveFile("bin/game");
  depot.EnableGameModfiableFile("data/save.cfg", true);
  EXPECT_STREQ(depot.GetFile(1).path, "data/save.cfg");
  EXPECT_TRUE(depot.GetFile(1).game_modifiable);

  const std::string longPath(2000, 'x');
  // The path is cut on its way in to kMaxFilePathLength, so a FileData can hold it with its NUL.
  depot.AddFile(longPath.c_str(), false);
  EXPECT_EQ(std::string(depot.GetFile(2).path), std::string(1023, 'x'));
  depot.RemoveAllFiles();
  EXPECT_EQ(depot.GetNumFiles(), 0u);
}

// The filters are added out of order on purpose. "a*" has the smallest pattern but comes last,
// since priority 2 outranks the pattern comparison.
TEST(FileDepot, FiltersAreOrderedByPriorityThenPattern) {
  FileDepot depot;
  depot.AddFilter(2, "a*");
  depot.AddFilter(1, "z*");
  // With signed bytes 0xC3 would be negative and this filter would come before "m*".
  depot.AddFilter(1, "\xC3\xA9*");  // bytes compare unsigned: after 'z'
  depot.AddFilter(1, "m*");
  ASSERT_EQ(depot.GetNumFilters(), 4u);
  EXPECT_STREQ(depot.Filter(0)->GetPattern(), "m*");
  EXPECT_STREQ(depot.Filter(1)->GetPattern(), "z*");
  EXPECT_STREQ(depot.Filter(2)->GetPattern(), "\xC3\xA9*");
  EXPECT_EQ(depot.Filter(3)->Priority(), 2u);
  // An index equal to the count gives null, so callers can tell the end from a filter.
  EXPECT_EQ(depot.Filter(4), nullptr);

  // Equality and order depend on priority and pattern, so a filter outside the depot can equal one
  // inside it.
  FileDepotFilter one(1, "z*");
  FileDepotFilter other(1, "y*");
  EXPECT_TRUE(one == *depot.Filter(1));
  EXPECT_TRUE(other < one);
  EXPECT_FALSE(one < other);
}

TEST(FileDepot, FiltersAreOwnedByTheDepot) {
  FileDepot depot;
  // The pointer returned is the depot's own object: the caller may change it but must not delete
  // it, and it is good only until the filter is removed.
  FileDepotFilter* held = depot.AddFilter(5, "*.ini");
  ASSERT_NE(held, nullptr);
  held->AddFile("a.ini", true);
  // An equal filter is the one already held, files and all.
  EXPECT_EQ(depot.AddFilter(5, "*.ini"), held);
  EXPECT_EQ(depot.GetNumFilters(), 1u);

  // A caller's filter equal to the held one finds it.
  FileDepotFilter probe(5, "*.ini");
  // The probe serves as a key. Both changes land in the held filter's list, and the probe's own
  // list stays empty, as checked below.
  depot.HandleGameModifiableFilterFile(&probe, "b.ini", true);
  depot.RemoveFilterFile(&probe, "a.ini");
  EXPECT_EQ(Describe(*held), "filter 5 *.ini\n  file b.ini gm\n");
  EXPECT_EQ(probe.GetNumFiles(), 0u);

  // From here on the pointer in held must not be used.
  depot.RemoveFilter(&probe);  // the held one goes; the caller's stays the caller's
  EXPECT_EQ(depot.GetNumFilters(), 0u);
  EXPECT_STREQ(probe.GetPattern(), "*.ini");

  FileDepotFilter* again = depot.AddFilter(5, "*.ini");
  // This time the argument is the held filter itself, so the removal cannot rely on reading it
  // after it is destroyed.
  depot.RemoveFilter(again);
  depot.RemoveFilter(nullptr);
  EXPECT_EQ(depot.GetNumFilters(), 0u);
}

// Languages and regions without a text of their own read as "Multiple ...", while the other enums
// give null for a value they don't know. The row with 0x100000000 guards the width of the lookup:
// cut to 32 bits it would be 0 and read "All Languages".
TEST(FileDepot, EnumTexts) {
  struct Case {
    const char* got;
    const char* expected;
  } cases[] = {
      {FileDepot::EnumToString(static_cast<EDepotLanguage>(0)), "All Languages"},
      {FileDepot::EnumToString(Language_English), "English"},
      {FileDepot::EnumToString(Language_German), "German"},
      {FileDepot::EnumToString(Language_French), "French"},
      {FileDepot::EnumToString(Language_Italian), "Italian"},
      {FileDepot::EnumToString(Language_Spanish), "Spanish"},
      {FileDepot::EnumToString(Language_Russian), "Russian"},
      {FileDepot::EnumToString(Language_Polish), "Polish"},
      {FileDepot::EnumToString(static_cast<EDepotLanguage>(3)), "Multiple Languages"},
      {FileDepot::EnumToString(static_cast<EDepotLanguage>(0x100000000ull)), "Multiple Languages"},
      {FileDepot::EnumToString(static_cast<EDepotLanguage>(0x100000001ull)), "Multiple Languages"},
      {FileDepot::EnumToString(Language_Unused5), "Multiple Languages"},
      {FileDepot::EnumToString(kLanguageNotSet), "Multiple Languages"},
      {FileDepot::EnumToString(Region_All), "All Regions"},
      {FileDepot::EnumToString(Region_NorthAmerica), "NorthAmerica"},
      {FileDepot::EnumToString(Region_Europe), "Europe"},
      {FileDepot::EnumToString(Region_MAX), "Multiple Regions"},
      {FileDepot::EnumToString(kRegionNotSet), "Multiple Regions"},
      {FileDepot::EnumToString(Architecture_All), "All Architectures"},
      {FileDepot::EnumToString(Architecture_32bit), "32-bit"},
      {FileDepot::EnumToString(Architecture_64bit), "64-bit"},
      {FileDepot::EnumToString(kArchitectureNotSet), nullptr},
      {FileDepot::EnumToString(Platform_All), "All Platforms"},
      {FileDepot::EnumToString(Platform_Windows), "Windows"},
      {FileDepot::EnumToString(Platform_Mac), "Mac"},
      {FileDepot::EnumToString(kPlatformNotSet), nullptr},
      {FileDepot::EnumToString(Content_Invalid), "INVALID"},
      {FileDepot::EnumToString(Content_Executable), "Executable"},
      {FileDepot::EnumToString(Content_Core), "Core"},
      {FileDepot::EnumToString(Content_Streaming), "Streaming"},
      {FileDepot::EnumToString(static_cast<EDepotContent>(4)), nullptr},
      {FileDepot::EnumToString(Compression_Zlib), "zlib"},
      {FileDepot::EnumToString(Compression_None), "None"},
      {FileDepot::EnumToString(static_cast<EDepotCompression>(-1)), nullptr},
      {FileDepot::EnumToString(Encryption_Invalid), "INVALID"},
      {FileDepot::EnumToString(Encryption_AES256), "AES256"},
      {FileDepot::EnumToString(Encryption_None), "None"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // A null expectation asks for a null pointer, which an empty string would not satisfy.
    if (cases[i].expected == nullptr) {
      EXPECT_EQ(cases[i].got, nullptr) << "case " << i;
    } else {
      EXPECT_STREQ(cases[i].got, cases[i].expected) << "case " << i;
    }
  }
}

TEST(FileDepot, DepotSpecificationFromTheDepot) {
  FileDepot empty;
  // An untouched depot gives 0x100000, or 1048576, bytes per chunk from its record. The record has
  // no field for the two compression levels, so the conversion supplies them.
  DepotSpecification spec = empty.ToDepotSpecifcation();
  EXPECT_EQ(spec.bytes_per_chunk, 0x100000u);
  EXPECT_EQ(spec.compression_level, 5);
  EXPECT_EQ(spec.compression_memory_level, 8);
  EXPECT_STREQ(spec.name, "");

  FileDepot depot;
  depot.Name("Core files");
  depot.DeploymentOrderIndex(4);
  depot.ContentType(Content_Core);
  depot.CompressionType(Compression_None);
  depot.EncryptionType(Encryption_AES256);
  // Languages combine as bits, and the pair must arrive whole: 8194 is 8192 + 2.
  depot.Language(static_cast<EDepotLanguage>(Language_German | Language_Polish));
  depot.Region(Region_Europe);
  depot.Platform(Platform_Windows);
  depot.Architecture(Architecture_64bit);
  depot.BytesPerChunk(5);  // the setter does not clamp
  depot.ID(99);
  depot.DefaultLanguage(true);
  depot.DefaultRegion(true);
  spec = depot.ToDepotSpecifcation();
  EXPECT_STREQ(spec.name, "Core files");
  EXPECT_EQ(spec.deployment_order, 4u);
  EXPECT_EQ(spec.depot_type, Content_Core);
  EXPECT_EQ(spec.compression_type, Compression_None);
  EXPECT_EQ(spec.encryption_type, Encryption_AES256);
  EXPECT_EQ(static_cast<uint64_t>(spec.language), 8194u);
  EXPECT_EQ(spec.region, Region_Europe);
  EXPECT_EQ(spec.platform, Platform_Windows);
  EXPECT_EQ(spec.architecture, Architecture_64bit);
  EXPECT_EQ(spec.bytes_per_chunk, 5u);
  EXPECT_EQ(spec.id, 99u);
  // The depot record has no build to copy, so this field stays 0.
  EXPECT_EQ(spec.build_id, 0u);
  EXPECT_TRUE(spec.default_language);
  EXPECT_TRUE(spec.default_region);

  // A long name is cut to the record's array, never inside a character.
  std::string name(258, 'n');
  // The two-byte character takes bytes 259 and 260. A cut between them would leave a lone 0xC3, so
  // both bytes go and 258 remain.
  name += "\xC3\xA9tail";
  depot.Name(name.c_str());
  spec = depot.ToDepotSpecifcation();
  EXPECT_EQ(std::string(spec.name), std::string(258, 'n'));
}

}  // namespace
}  // namespace Rovanel
