/*
 * Checks the reader and writer together: both accepted root forms, round trips with and without
 * ignored content, and input that must be refused. Round trips compare Describe texts of the
 * source and the depot read back, so a difference shows up as readable text.
 */
#include "FileDepotFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/FileDepotTestSupport.h"

namespace Rovanel {
namespace {

using testing::Describe;
using testing::LogCatcher;

// Depots made for a reader, as the caller makes them.
struct Depots {
  explicit Depots(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      owned.push_back(std::make_unique<FileDepot>());
      // The raw pointer stays valid while owned grows, since only the unique_ptr moves and not the
      // depot it points to.
      pointers.push_back(owned.back().get());
    }
  }
  FileDepot& operator[](unsigned i) { return *owned[i]; }
  std::vector<std::unique_ptr<FileDepot>> owned;
  std::vector<FileDepot*> pointers;
};

// Takes the vector by value because WriteDepots wants a pointer to non-const elements.
std::string Write(std::vector<FileDepot*> depots, FileDepot* ignored) {
  std::ostringstream out;
  EXPECT_TRUE(FileDepotFileWriter::WriteDepots(out, depots.data(), static_cast<unsigned>(depots.size()), ignored));
  return out.str();
}

TEST(DepotsFile, OlderFormIsABareArrayOfDepots) {
  FileDepotFileReader reader(R"([{"DepotFormatVersion":6,"Name":"one","Files":["a"]},
                                 {"DepotFormatVersion":6,"Name":"two"}])");
  ASSERT_EQ(reader.GetNumberOfDepots(), 2u);
  Depots depots(2);
  ASSERT_TRUE(reader.GetDepots(depots.pointers.data()));
  EXPECT_STREQ(depots[0].Name(), "one");
  EXPECT_EQ(depots[0].GetNumFiles(), 1u);
  EXPECT_STREQ(depots[1].Name(), "two");

  // A bare array has no place for ignored content, so reading it succeeds with nothing but the
  // given root set.
  FileDepot ignored;
  ASSERT_TRUE(reader.PopulateIgnoredFileDepot(&ignored, "/root/"));
  EXPECT_STREQ(ignored.FilesRoot(), "/root/");
  EXPECT_EQ(ignored.GetNumFiles(), 0u);
  EXPECT_EQ(ignored.GetNumFilters(), 0u);
}

TEST(DepotsFile, WrittenWithoutIgnoredContentAndReadBack) {
  EXPECT_EQ(Write({}, nullptr), "{\n    \"depots\": []\n}");

  FileDepot exe;
  exe.Name("exe");
  exe.LocalPath("win");
  exe.DeployPath("bin");
  exe.BytesPerChunk(0x200000);
  exe.AddFile("bin/game", false);
  // The filter belongs to exe, so the file added through the returned pointer is written with it.
  exe.AddFilter(1, "*.dll")->AddFile("x.dll", true);
  FileDepot data;
  data.Name("data");
  data.Region(Region_Europe);
  const std::string text = Write({&exe, &data}, nullptr);
  EXPECT_EQ(text.find("ignored"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(text.rfind("{\n    \"depots\": [\n        {\n            \"DepotFormatVersion\": 6,\n", 0), 0u) << text;

  FileDepotFileReader reader(text.c_str());
  ASSERT_EQ(reader.GetNumberOfDepots(), 2u);
  Depots back(2);
  ASSERT_TRUE(reader.GetDepots(back.pointers.data()));
  // The reader hands both paths back with a closing slash, so the source is changed to match
  // before comparing.
  exe.LocalPath("win/");
  exe.DeployPath("bin/");
  EXPECT_EQ(Describe(back[0]), Describe(exe));
  EXPECT_EQ(Describe(back[1]), Describe(data));
}

TEST(DepotsFile, IgnoredFilesAndFiltersRoundTrip) {
  FileDepot depot;
  depot.Name("only");
  FileDepot ignored;
  ignored.AddFile("logs/today.log", false);
  ignored.AddFile("cfg/local.ini", true);
  ignored.AddFilter(9, "*.tmp");
  ignored.AddFilter(2, "cache/*")->AddFile("cache/index", true);
  const std::string text = Write({&depot}, &ignored);

  FileDepotFileReader reader(text.c_str());
  FileDepot back;
  ASSERT_TRUE(reader.PopulateIgnoredFileDepot(&back, "/authoring/root/"));
  // The root is not in the file but comes from the argument, so the source needs it too for the
  // descriptions to agree.
  ignored.FilesRoot("/authoring/root/");
  EXPECT_EQ(Describe(back), Describe(ignored));

  // Plain texts of an older writer are read without the flag.
  FileDepotFileReader older(R"({"depots":[],"ignoredFiles":["a.log",{"Name":"b.ini","GameModifiable":true}],
                                "ignoredFilters":[{"Priority":3,"Pattern":"*.bak","Files":["c.bak"]}]})");
  FileDepot olderIgnored;
  ASSERT_TRUE(older.PopulateIgnoredFileDepot(&olderIgnored, ""));
  // Compares from the first "file " on, leaving out the settings before it. Only b.ini carries the
  // flag, shown as gm.
  EXPECT_EQ(Describe(olderIgnored).substr(Describe(olderIgnored).find("file ")),
            "file a.log\nfile b.ini gm\nfilter 3 *.bak\n  file c.bak\n");
}

TEST(DepotsFile, DamagedOrHostileFiles) {
  {
    LogCatcher log;
    FileDepotFileReader broken(R"({"depots":[{"Name":"cut)");
    EXPECT_EQ(broken.GetNumberOfDepots(), 0u);
    EXPECT_NE(log.Take().find("Depots file does not parse"), std::string::npos);
    // With zero depots there is nothing to fill, so even a null array succeeds.
    EXPECT_TRUE(broken.GetDepots(nullptr));
  }
  FileDepotFileReader noDepots(R"({"ignoredFiles":["a"]})");
  EXPECT_EQ(noDepots.GetNumberOfDepots(), 0u);
  // An object under "depots" is not taken for a list, even though the key exists.
  FileDepotFileReader wrongType(R"({"depots":{"Name":"x"}})");
  EXPECT_EQ(wrongType.GetNumberOfDepots(), 0u);
  FileDepotFileReader null(nullptr);
  EXPECT_EQ(null.GetNumberOfDepots(), 0u);
  // If this nesting were accepted, the outer array would count one element; zero shows that the
  // text was refused.
  FileDepotFileReader deep((std::string(100000, '[') + std::string(100000, ']')).c_str());
  EXPECT_EQ(deep.GetNumberOfDepots(), 0u);

  // A hostile depot is left as it was; the others are still read.
  FileDepotFileReader hostile(R"({"depots":[{"Name":"bad","Files":["../../home/user/.profile"]},{"Name":"good"}],
                                  "ignoredFiles":["/etc/shadow"]})");
  Depots depots(2);
  EXPECT_FALSE(hostile.GetDepots(depots.pointers.data()));
  // The name comes before the bad path in the text, so an empty name shows that nothing was
  // applied before the refusal.
  EXPECT_STREQ(depots[0].Name(), "");
  EXPECT_EQ(depots[0].GetNumFiles(), 0u);
  EXPECT_STREQ(depots[1].Name(), "good");
  FileDepot ignored;
  ignored.FilesRoot("before");
  EXPECT_FALSE(hostile.PopulateIgnoredFileDepot(&ignored, "/root/"));
  // The old root survives, so a refused read does not even set the root passed in.
  EXPECT_STREQ(ignored.FilesRoot(), "before");
  EXPECT_EQ(ignored.GetNumFiles(), 0u);

  std::ostringstream out;
  FileDepot* missing[] = {nullptr};
  // Both null cases are refused before anything is written, which the empty stream below confirms.
  EXPECT_FALSE(FileDepotFileWriter::WriteDepots(out, missing, 1, nullptr));
  EXPECT_FALSE(FileDepotFileWriter::WriteDepots(out, nullptr, 1, nullptr));
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace Rovanel
