/*
 * Tests the depot's JSON form through its public members. Fill builds a depot with awkward values
 * for the round trip, and Read feeds a JSON text to a depot. The other cases cover the chunk size
 * limits, older format versions, the numbering of version-2 patterns, mixed file entries and
 * refused objects. Describe turns a depot or filter into text, so that two states can be compared
 * whole, and LogCatcher collects the log lines a case expects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "FileDepot.h"
#include "catalogue/FileDepotTestSupport.h"

namespace Rovanel {
namespace {

using testing::Describe;
using testing::LogCatcher;

rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a function
  // that returns one.
  EXPECT_FALSE(document.HasParseError()) << text;
  return document;
}

bool Read(FileDepot& depot, const std::string& text) { return depot.PopulateFromJsonValue(Parse(text)); }

void Fill(FileDepot& depot) {
  // UTF-8 bytes and quotes, so that the name must pass through JSON escaping unharmed.
  depot.Name("Main \xC3\xA9 \"quoted\"");
  depot.DeploymentOrderIndex(3);
  // No trailing slash here but one on the deploy path, so the round trip shows both the added and
  // the untouched case.
  depot.LocalPath("build/win64");
  depot.DeployPath("bin/");
  depot.ContentType(Content_Executable);
  depot.CompressionType(Compression_Zlib);
  depot.EncryptionType(Encryption_AES256);
  // Needs more than 32 bits; cut to 32 it would come back as 2 and the descriptions would differ.
  depot.Language(static_cast<EDepotLanguage>(0x100000002ull));
  depot.Region(Region_NorthAmerica);
  depot.Platform(Platform_Windows);
  depot.Architecture(Architecture_32bit);
  depot.BytesPerChunk(0x400000);
  depot.FilesRoot("/authoring/game");
  depot.DefaultLanguage(true);
  depot.DefaultRegion(false);
  depot.AddFile("bin/game.exe", false);
  depot.AddFile("cfg/user.ini", true);
  FileDepotFilter* saves = depot.AddFilter(7, "saves/*");
  saves->AddFile("saves/slot1", true);
  // The largest 64-bit priority, which a detour through a signed integer or a double would change.
  depot.AddFilter(0xFFFFFFFFFFFFFFFFull, "*.log");
}

TEST(DepotJson, RoundTripKeepsTheDepotAndAddsFolderSlashes) {
  FileDepot depot;
  Fill(depot);
  rapidjson::Document document;
  document.SetObject();
  ASSERT_TRUE(depot.PopulateJsonValue(document, document.GetAllocator()));

  std::vector<std::string> names;
  for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) names.push_back(it->name.GetString());
  const std::vector<std::string> expected = {
      "DepotFormatVersion", "Name", "DeploymentOrderIndex", "LocalPath", "DeployPath", "ContentType",
      "CompressionType", "EncryptionType", "Language", "Region", "Platform", "Architecture", "BytesPerChunk",
      "FilesRoot", "DefaultLanguage", "DefaultRegion", "Files", "Filters"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(document["DepotFormatVersion"].GetInt(), 6);
  EXPECT_STREQ(document["LocalPath"].GetString(), "build/win64/");
  EXPECT_STREQ(document["DeployPath"].GetString(), "bin/");
  // Index 1 because filters are ordered by priority: 7 comes before this one.
  EXPECT_EQ(document["Filters"][1]["Priority"].GetUint64(), 0xFFFFFFFFFFFFFFFFull);

  FileDepot back;
  back.Region(Region_Europe);  // overwritten: version 6 carries the region
  ASSERT_TRUE(back.PopulateFromJsonValue(document));
  // The written path gained a slash, so the original gets one as well; otherwise the descriptions
  // would differ in that one place.
  depot.LocalPath("build/win64/");
  EXPECT_EQ(Describe(back), Describe(depot));
  EXPECT_EQ(back.ID(), 0u);  // the id is not part of the object
}

TEST(DepotJson, FilterObjectsAndArrays) {
  FileDepot depot;
  // The literal is a\b*, which the filter stores as a/b*, the form expected below.
  FileDepotFilter* filter = depot.AddFilter(4, "a\\b*");
  filter->AddFile("a/b1", true);
  rapidjson::Document document;
  filter->PopulateToJson(document, document.GetAllocator());
  ASSERT_TRUE(document.IsObject());
  EXPECT_EQ(document["Priority"].GetUint64(), 4u);
  EXPECT_STREQ(document["Pattern"].GetString(), "a/b*");
  EXPECT_STREQ(document["Files"][0]["Name"].GetString(), "a/b1");
  EXPECT_TRUE(document["Files"][0]["GameModifiable"].GetBool());

  rapidjson::Document list;
  list.SetArray();
  depot.PopulateFilterJsonValue(list, list.GetAllocator());
  // The second call appends to the same array, so one filter appears twice.
  depot.PopulateFilterJsonValue(list, list.GetAllocator());
  EXPECT_EQ(list.Size(), 2u);

  // Reading "Filters" adds to the set: an equal filter gains the files.
  FileDepot other;
  // Starts out game-modifiable; the entry {"Name":"kept"} read below has no flag, which counts as
  // false, so the description shows the file without its mark.
  other.AddFilter(4, "a/b*")->AddFile("kept", true);
  ASSERT_TRUE(other.PopulateFilterFromJsonValue(Parse(
      R"({"Filters":[{"Priority":4,"Pattern":"a/b*","Files":["plain",{"Name":"kept"}]},{"Priority":1}]})")));
  // {"Priority":1} has no pattern, so nothing follows the space. It takes index 0, as 1 sorts
  // before 4.
  EXPECT_EQ(Describe(*other.Filter(0)), "filter 1 \n");
  EXPECT_EQ(Describe(*other.Filter(1)), "filter 4 a/b*\n  file kept\n  file plain\n");
}

TEST(DepotJson, BytesPerChunkIsHeldToItsLimits) {
  // value is pasted into the JSON as it stands, stored is the size expected afterwards, and line
  // is the start of the warning, or null when none may appear.
  struct Case {
    const char* value;
    uint64_t stored;
    const char* line;
  } cases[] = {
      {"1000", 1048576,
       "Bytes per chunk: 1000 is lower than minimum limit: 1048576 and will be changed to the minimum value before "
       "uploading."},
      {"200000000", 134217728,
       "Bytes per chunk: 200000000 is higher than maximum limit: 134217728 and will be changed to the maximum value "
       "before uploading."},
      {"1048576", 1048576, nullptr},
      {"134217728", 134217728, nullptr},
      // Not taken modulo 2^32, which would have kept 1048576.
      {"4296015872", 134217728, "Bytes per chunk: 4296015872 is higher than maximum limit"},
      {"-5", 1048576, "Bytes per chunk: 0 is lower than minimum limit"},
  };
  for (const Case& c : cases) {
    // A new catcher for each row, so that a warning from one row cannot satisfy the next.
    LogCatcher log;
    FileDepot depot;
    ASSERT_TRUE(Read(depot, std::string(R"({"DepotFormatVersion":6,"BytesPerChunk":)") + c.value + "}"));
    EXPECT_EQ(depot.BytesPerChunk(), c.stored) << c.value;
    const std::string lines = log.Take();
    if (c.line == nullptr) {
      EXPECT_EQ(lines.find("Bytes per chunk"), std::string::npos) << lines;
    } else {
      EXPECT_NE(lines.find(std::string("{Warning} [Load Depots file] ") + c.line), std::string::npos) << lines;
    }
  }
}

TEST(DepotJson, OlderVersionsKeepWhatTheyDoNotCarry) {
  FileDepot depot;
  depot.Region(Region_Europe);
  depot.LocalPath("old/");
  depot.DefaultRegion(true);
  // Version 4 carries the paths but not the region, so "Region":1 is ignored while both paths are
  // taken.
  ASSERT_TRUE(Read(depot, R"({"DepotFormatVersion":4,"Region":1,"LocalPath":"l","DeployPath":"d"})"));
  EXPECT_EQ(depot.Region(), Region_Europe);
  EXPECT_STREQ(depot.LocalPath(), "l");  // no separator added on reading
  EXPECT_STREQ(depot.DeployPath(), "d");
  EXPECT_TRUE(depot.DefaultRegion());  // absent: kept

  // Version 3 carries no paths: the values in the text are ignored, and the ones stored by the
  // previous read are cleared, not kept.
  ASSERT_TRUE(Read(depot, R"({"DepotFormatVersion":3,"Name":"v3","LocalPath":"l","DeployPath":"d"})"));
  EXPECT_STREQ(depot.LocalPath(), "");
  EXPECT_STREQ(depot.DeployPath(), "");
  EXPECT_STREQ(depot.Name(), "v3");

  // Members of another type count as absent.
  ASSERT_TRUE(Read(depot, R"({"DepotFormatVersion":6,"Name":5,"Language":"x","Region":2,"Files":"nope",
                              "DefaultLanguage":1})"));
  EXPECT_STREQ(depot.Name(), "");
  EXPECT_EQ(static_cast<uint64_t>(depot.Language()), 0u);
  EXPECT_EQ(depot.Region(), Region_Europe);
  EXPECT_FALSE(depot.DefaultLanguage());  // present and not true
}

TEST(DepotJson, VersionTwoPatternTextsArePrioritisedInReadingOrder) {
  const char* text = R"({"DepotFormatVersion":2,"Filters":["*.a","*.b",7]})";
  FileDepot first;
  ASSERT_TRUE(Read(first, text));
  ASSERT_EQ(first.GetNumFilters(), 2u);
  // The counter is shared by the whole process and may have been advanced by other tests, so
  // priorities are compared with this base and not with fixed numbers.
  const uint64_t base = first.Filter(0)->Priority();
  EXPECT_STREQ(first.Filter(0)->GetPattern(), "*.a");
  EXPECT_EQ(first.Filter(1)->Priority(), base + 1);
  FileDepot second;
  ASSERT_TRUE(Read(second, text));
  // The first read used base and base + 1. The element 7 was skipped without taking a number, so
  // this one begins at base + 2.
  EXPECT_EQ(second.Filter(0)->Priority(), base + 2);
  EXPECT_EQ(second.Filter(1)->Priority(), base + 3);
}

TEST(DepotJson, FileEntries) {
  FileDepot depot;
  ASSERT_TRUE(Read(depot, R"({"Files":["plain.txt",{"Name":"gm.cfg","GameModifiable":true},
                                        {"Name":"off.cfg"},{"Other":1},17,null,"plain.txt"]})"));
  // Seven entries leave three files: the object without "Name", the 17 and the null are skipped,
  // and the second "plain.txt" adds no entry. The comparison starts at the first "file ", past the
  // depot's own values.
  EXPECT_EQ(Describe(depot).substr(Describe(depot).find("file ")), "file plain.txt\nfile gm.cfg gm\nfile off.cfg\n");
}

TEST(DepotJson, RefusedObjectsLeaveTheDepotAsItWas) {
  // The longest file path accepted is 1023 bytes and the longest pattern 259; the other two texts
  // are one byte over.
  const std::string atLimit(1023, 'f');
  const std::string overLimit(1024, 'f');
  const std::string pattern259(259, 'p');
  const std::string pattern260(260, 'p');
  // Each row breaks one rule: a name that leaves the depot or is absolute, an empty name, a drive
  // letter, a NUL byte, a text over its limit, or a root that is no object. The row with
  // backslashes shows that they count as separators in the check.
  const std::string refused[] = {
      R"({"Files":["../outside"]})",
      R"({"Files":[{"Name":"/etc/passwd","GameModifiable":true}]})",
      R"({"Files":["a/../../b"]})",
      R"({"Files":["a\\..\\..\\b"]})",
      R"({"Files":[""]})",
      R"({"Files":["C:/Windows/x"]})",
      R"({"Files":["a\u0000b"]})",
      R"({"Files":[")" + overLimit + R"("]})",
      R"({"Files":[{"Name":")" + overLimit + R"("}]})",
      R"({"DepotFormatVersion":6,"DeployPath":"/usr/lib/"})",
      R"({"DepotFormatVersion":6,"DeployPath":"../up/"})",
      R"({"Name":"a\u0000b"})",
      R"({"Filters":[{"Priority":1,"Pattern":"*","Files":["../x"]}]})",
      R"({"Filters":[{"Priority":1,"Pattern":")" + pattern260 + R"("}]})",
      R"({"DepotFormatVersion":2,"Filters":[")" + pattern260 + R"("]})",
      R"(["not an object"])",
  };
  for (const std::string& text : refused) {
    LogCatcher log;
    FileDepot depot;
    depot.Name("before");
    depot.AddFile("kept", true);
    // The depot is given content first, so that an object applied in part, or a depot that was
    // cleared, would show up in the comparison.
    const std::string was = Describe(depot);
    EXPECT_FALSE(Read(depot, text)) << text;
    EXPECT_EQ(Describe(depot), was) << text;
    EXPECT_NE(log.Take().find("{Warning} [Load Depots file] "), std::string::npos) << text;
  }

  FileDepot depot;
  // The accepted counterparts: texts exactly at their limits, and a name with "..b", which begins
  // with two dots but is no step to the parent folder.
  ASSERT_TRUE(Read(depot, R"({"DepotFormatVersion":6,"DeployPath":"bin/x/","Files":[")" + atLimit +
                              R"(","dir\\sub\\..b"],"Filters":[{"Pattern":")" + pattern259 + R"("}]})"));
  EXPECT_EQ(std::string(depot.GetFile(0).path), atLimit);
  // File names keep their backslashes as read, whereas filter patterns have them turned into '/'.
  EXPECT_STREQ(depot.GetFile(1).path, "dir\\sub\\..b");
  EXPECT_EQ(std::string(depot.Filter(0)->GetPattern()), pattern259);
  EXPECT_STREQ(depot.DeployPath(), "bin/x/");
}

}  // namespace
}  // namespace Rovanel
