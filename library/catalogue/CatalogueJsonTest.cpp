/*
 * Exercises the JSON readers and writers of the catalogue by parsing literal text, feeding it to a
 * reader and checking the state that results. The round trips go further: the state is written
 * out, the text is read into a fresh target, and writing that target must give the same text
 * again. Comparing whole texts pins member order and defaults, while the direct checks on fields
 * catch values that a reader and a writer could both drop. Build trees, products and depots run on
 * a fixture whose helpers take the catalogue locks before calling in; branches and file deltas are
 * tested on objects of their own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>

#include "catalogue/CatalogueJson.h"
#include "catalogue/CatalogueTestSupport.h"

namespace Rovanel {
namespace {

using testing::CatalogueTest;
using testing::ParseJson;

// Fits the digest rule exactly, 56 hexadecimal digits. Files and chunks share it, so tests tell
// them apart by identifier or index, never by digest.
const std::string kSha(56, 'A');

// Returns the text as a string of its own, since the buffer ends with this call. The callable must
// produce one complete value; a writer that emits only a member, such as WriteDependencySet, needs
// the caller to open and close the object around it.
template <typename F>
std::string Written(F&& write) {
  JsonStringBuffer text;
  JsonWriter writer(text);
  write(writer);
  return text.GetString();
}

// Each row starts from the same values, so a column still holding its starting value shows a key
// that was absent or not accepted. "build" wins over "build_id" only when it is a number: null or
// the text "9" lets "build_id" through. "project" wins over "product_id" in the same way, and an
// empty name keeps the old one.
TEST(CatalogueJsonBranch, KeysAndFallbacks) {
  struct Case {
    const char* json;
    uint64_t build, project;
    uint32_t type;
    // carried is the reader's return value. A "branch_type" of true is skipped and does not count
    // as carried, while the text "3x" marks the document malformed. The text "true" for
    // "available" gives false instead of leaving the field alone.
    bool available, carried, malformed;
    const char* name;
  } cases[] = {
      // Starting from build 3, project 2, type 1, available, name "old".
      {R"({"build":null,"build_id":7})", 7, 2, 1, true, false, false, "old"},
      {R"({})", 3, 2, 1, true, false, false, "old"},
      {R"({"build":"9","build_id":8})", 8, 2, 1, true, false, false, "old"},
      {R"({"build":5,"build_id":8})", 5, 2, 1, true, false, false, "old"},
      {R"({"branch_type":"3"})", 3, 2, 3, true, true, false, "old"},
      {R"({"branch_type":3})", 3, 2, 3, true, true, false, "old"},
      {R"({"branch_type":true})", 3, 2, 1, true, false, false, "old"},
      {R"({"branch_type":"3x"})", 3, 2, 1, true, false, true, "old"},
      {R"({"product_id":4})", 3, 4, 1, true, false, false, "old"},
      {R"({"product_id":4,"project":5})", 3, 5, 1, true, false, false, "old"},
      {R"({"available":"true"})", 3, 2, 1, false, false, false, "old"},
      {R"({"available":false,"id":1})", 3, 2, 1, false, true, false, "old"},
      {R"({"name":""})", 3, 2, 1, true, false, false, "old"},
      {R"({"name":"new"})", 3, 2, 1, true, false, false, "new"},
  };
  for (const Case& c : cases) {
    // available is not set here, so the rows rely on a new specification starting with it true.
    BranchSpecification spec;
    spec.build = 3;
    spec.project = 2;
    spec.branch_type = 1;
    std::strcpy(spec.name, "old");
    // One status per row, because the malformed mark set by the "3x" row would otherwise show up
    // in the rows after it.
    JsonReadStatus status;
    JsonDocument d = ParseJson(c.json);
    EXPECT_EQ(ReadBranchJson(d, spec, status), c.carried) << c.json;
    EXPECT_EQ(spec.build, c.build) << c.json;
    EXPECT_EQ(spec.project, c.project) << c.json;
    EXPECT_EQ(spec.branch_type, c.type) << c.json;
    EXPECT_EQ(spec.available, c.available) << c.json;
    EXPECT_EQ(status.Malformed(), c.malformed) << c.json;
    EXPECT_STREQ(spec.name, c.name) << c.json;
  }
  BranchSpecification spec;
  JsonReadStatus status;
  // 4294969344 is 4294967296 + 2048, which leaves 2048 once cut to 32 bits. The name of 260
  // characters does not fit its field and marks the document malformed, yet the language is still
  // stored: a malformed branch object can leave a partly updated specification behind.
  ReadBranchJson(ParseJson(R"({"current_language":4294969344,"name":")" + std::string(260, 'n') + "\"}"), spec,
                 status);
  EXPECT_EQ(static_cast<uint64_t>(spec.current.language), 2048u);  // the low 32 bits
  EXPECT_TRUE(status.Malformed());
  EXPECT_STREQ(spec.name, "");
}

// The branch is filled from three sides, by constructor, filter setter and reader, so the written
// text mixes values of every origin.
TEST(CatalogueJsonBranch, StoredBranchRoundTrip) {
  BranchSpecification spec;
  spec.id = 4;
  spec.build = 40;
  spec.project = 1;
  spec.current_build_id = 39;
  spec.branch_type = 2;
  spec.preload = true;
  spec.current.Set(Architecture_64bit, Platform_Windows, Language_Russian, Region_Europe);
  std::strcpy(spec.preload_live_time, "2026-01-01");
  Branch original(spec);
  original.SetDownloadFilters(Architecture_32bit, Platform_Windows, Language_Polish, Region_NorthAmerica);
  JsonReadStatus status;
  // Only the lists are present in this object, so the specification set above must survive the
  // read. The repeated 5 is dropped, giving 5, 6, while the launch list keeps its given order 8,
  // 7.
  ReadBranchState(original, ParseJson(R"({"file_diff_build_list":[5,5,6],"launchinfo_list":[8,7],)"
                                      R"("downloaded_builds":{"40":[100,101]}})"),
                  status);
  EXPECT_EQ(original.Read([](const BranchState& s) { return s.diffBuilds; }), (std::vector<uint64_t>{5, 6}));

  const std::string text = Written([&](JsonWriter& w) { WriteBranchJson(original, w); });
  // Starts from a default specification, so each value checked below that differs from the default
  // must have come from the text.
  Branch copy{BranchSpecification()};
  ReadBranchState(copy, ParseJson(text), status);
  // Covers both reads, as they share one status.
  EXPECT_FALSE(status.Malformed());
  EXPECT_EQ(Written([&](JsonWriter& w) { WriteBranchJson(copy, w); }), text);
  // Equal texts alone would not reveal a member that the writer leaves out, so values are also
  // checked in the state itself.
  copy.Read([&](const BranchState& s) {
    EXPECT_EQ(s.specification.current_build_id, 39u);
    EXPECT_EQ(static_cast<uint64_t>(s.specification.current.language), 2048u);
    EXPECT_EQ(s.downloadFilters.region, Region_NorthAmerica);
    EXPECT_EQ(static_cast<uint64_t>(s.downloadFilters.language), 8192u);
    EXPECT_EQ(s.launchConfigIds, (std::vector<uint64_t>{8, 7}));
    EXPECT_EQ(s.downloadedBuilds.at(40), (std::vector<uint64_t>{100, 101}));
    EXPECT_STREQ(s.specification.preload_live_time, "2026-01-01");
    return 0;
  });
  // Download filters follow "current_architecture"; the lists come last.
  EXPECT_NE(text.find(R"("current_architecture":2,"download_language":8192,"download_region":1,)"
                      R"("download_platform":1,"download_architecture":1,"downloading_build_id":0,)"),
            std::string::npos)
      << text;
  // Comparing from the first list to the end of the text proves that nothing but the closing brace
  // follows the three lists.
  EXPECT_EQ(text.substr(text.find("\"file_diff_build_list\"")),
            R"("file_diff_build_list":[5,6],"launchinfo_list":[8,7],"downloaded_builds":{"40":[100,101]}})");
}

class CatalogueJson : public CatalogueTest {
 protected:
  // The lock is released on return, which lets ReadTree take it again. The pointer is used after
  // that, so a test must not remove the build in between.
  ServerBuild* Build(uint64_t id) {
    ScopedWriteLock builds(BuildsLock);
    return AddBuild(id, 1);
  }
  // Takes the builds lock before the depots lock, the order WriteTree follows too. FilesLock is
  // left out because the reader takes it itself as writer.
  EProductErrorCode ReadTree(const std::string& json, ServerBuild* build, bool& walked) {
    ScopedWriteLock builds(BuildsLock);
    ScopedWriteLock depots(DepotsLock);
    JsonReadStatus status;
    return ReadBuildTree(*mImpl, ParseJson(json), walked, build, kNoTask, status);
  }
  // The result of WriteBuildTree is dropped; a build that is not in the list shows up as a text
  // mismatch in the caller.
  std::string WriteTree(uint64_t build) {
    ScopedReadLock builds(BuildsLock);
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    return Written([&](JsonWriter& w) { WriteBuildTree(*mImpl, build, w); });
  }
};

TEST_F(CatalogueJson, ProductRoundTrip) {
  // Held as writer to the end of the test, since products are added and changed throughout.
  ScopedWriteLock products(ProductsLock);
  Product* product = mImpl->AddProduct(3);
  // A stale value whose key is absent from the object below, to show that it does not survive the
  // read.
  std::strcpy(product->installer.install_folder, "set before");
  JsonReadStatus status;
  // The default branch of -1 is not taken over, and the written text below shows 0. Configuration
  // 4 carries only a path, which leaves its other texts null.
  ASSERT_EQ(ReadProductDetails(*mImpl, ParseJson(R"({"name":"Game","require_latest":true,"default_branch":-1,)"
                                                  R"("launchinfo_set":{"12":{"name":"Play","registry":"HKCU\\x",)"
                                                  R"("platform":1,"architecture":2},"4":{"exe_path":"g.exe"}}})"),
                               product, kNoTask, status),
            EProductErrorCode_Success);
  EXPECT_STREQ(product->installer.install_folder, "");  // the installer is replaced whole
  // Stops the test here on a wrong count, as the next lines index into the list.
  ASSERT_EQ(product->launchConfigs.size(), 2u);
  EXPECT_EQ(product->launchConfigs[0]->id, 12u);  // member order
  EXPECT_STREQ(product->GetLaunchConfig(12)->registry, "HKCU\\x");
  EXPECT_EQ(product->GetLaunchConfig(4)->name, nullptr);
  product->dependencyIds = {9};

  const std::string text = Written([&](JsonWriter& w) { WriteProductDetail(*product, w); });
  // A text that is null in the configuration, such as the name of 4, is written as an empty
  // string, and members of the object follow the stored order, 12 before 4.
  EXPECT_EQ(text,
            R"({"id":3,"name":"Game","icon_link":"","support_link":"","visible_if_not_owned":false,)"
            R"("has_oauth_client_id":false,"require_latest":true,"default_branch":0,"install_folder":"",)"
            R"("install_registry":"","firewall_path":"","firewall_label":"","eula_link":"",)"
            R"("launchinfo_set":{"12":{"name":"Play","description":"","exe_path":"","working_dir":"",)"
            R"("launch_args":"","registry":"HKCU\\x","platform":1,"architecture":2},"4":{"name":"",)"
            R"("description":"","exe_path":"g.exe","working_dir":"","launch_args":"","registry":"",)"
            R"("platform":0,"architecture":0}},"dependency_list":[9]})");
  Product* copy = mImpl->AddProduct(4);
  ReadProductDetails(*mImpl, ParseJson(text), copy, kNoTask, status);
  EXPECT_STREQ(copy->GetLaunchConfig(12)->registry, "HKCU\\x");
  // The text carries "id" 3, but the reader leaves the identity of the product it was handed
  // alone.
  EXPECT_EQ(copy->Id(), 4u);

  // Without "launchinfo_set" the product has none; a malformed object changes nothing.
  ReadProductDetails(*mImpl, ParseJson(R"({"name":"Other"})"), copy, kNoTask, status);
  EXPECT_TRUE(copy->launchConfigs.empty());
  JsonReadStatus bad;
  // "1" is a valid member and "two" is not an identifier. Neither the valid configuration nor the
  // new name may reach the product, so it must still be called "Other".
  EXPECT_EQ(ReadProductDetails(*mImpl, ParseJson(R"({"name":"x","launchinfo_set":{"1":{},"two":{}}})"), copy,
                               kNoTask, bad),
            EProductErrorCode_InvalidServerData);
  EXPECT_STREQ(copy->specification.name, "Other");
  EXPECT_TRUE(copy->launchConfigs.empty());
  // The status is already malformed from the read above, yet the null product decides the result.
  EXPECT_EQ(ReadProductDetails(*mImpl, ParseJson("{}"), nullptr, kNoTask, bad), EProductErrorCode_InvalidInputParameter);
}

// Depot 1 with the good file 10 comes first, so a refusal in depot 2 can be checked against data
// stored earlier. The argument is a whole list element pasted in as it stands, which is how the
// bare number 7 can take the place of a file object.
std::string FileJson(const std::string& fields) {
  return R"({"depot_list":[{"id":1,"name":"good","file_list":[{"file_id":10,"name":"ok.bin","sha":")" + kSha +
         R"("}]},{"id":2,"name":"bad","file_list":[)" + fields + "]}]}";
}

TEST_F(CatalogueJson, RefusedFilesAndChunksEndTheReadWithNothingOfThemStored) {
  const std::string sha = "\"sha\":\"" + kSha + "\"";
  // Names fail when missing, empty, absolute with either slash, led by a drive, climbing out, or
  // too long. "a/../../b" enters one folder and leaves two, ending above the root; the escaped
  // zero would cut "a" off from "b" in a C string. Digests fail at 55 and 57 digits, and at the
  // right length with G, just past F, or a slash, just below 0 in ASCII. One bad chunk refuses its
  // file even when the chunk before it is good.
  const std::string cases[] = {
      R"({"file_id":20,"name":"",)" + sha + "}",
      R"({"file_id":20,)" + sha + "}",
      R"({"file_id":20,"name":"/etc/passwd",)" + sha + "}",
      R"({"file_id":20,"name":"\\windows\\x",)" + sha + "}",
      R"({"file_id":20,"name":"C:evil",)" + sha + "}",
      R"({"file_id":20,"name":"a/../../b",)" + sha + "}",
      R"({"file_id":20,"name":"..",)" + sha + "}",
      R"({"file_id":20,"name":"a\u0000b",)" + sha + "}",
      R"({"file_id":20,"name":")" + std::string(260, 'x') + "\"," + sha + "}",
      R"({"file_id":20,"name":"f","sha":""})",
      R"({"file_id":20,"name":"f"})",
      R"({"file_id":20,"name":"f","sha":")" + std::string(55, 'A') + "\"}",
      R"({"file_id":20,"name":"f","sha":")" + std::string(57, 'A') + "\"}",
      R"({"file_id":20,"name":"f","sha":")" + std::string(56, 'G') + "\"}",
      R"({"file_id":20,"name":"f","sha":")" + std::string(55, 'A') + "/\"}",
      R"({"file_id":0,"name":"f",)" + sha + "}",
      R"({"name":"f",)" + sha + "}",
      R"({"file_id":20,"name":"f",)" + sha + R"(,"chunk_list":[{"sha":")" + kSha + R"("},{"sha":""}]})",
      R"({"file_id":20,"name":"f",)" + sha + R"(,"chunk_list":[{"index":1}]})",
      R"({"file_id":20,"name":"f",)" + sha + R"(,"chunk_list":[{"sha":"../../x"}]})",
      R"(7)",
  };
  for (const std::string& file : cases) {
    // Run again for each case, otherwise file 10 left by the previous one would satisfy the check
    // that earlier data stays.
    SetUp();
    ServerBuild* build = Build(5);
    bool walked = false;
    EXPECT_EQ(ReadTree(FileJson(file), build, walked), EProductErrorCode_InvalidServerData) << file;
    EXPECT_FALSE(walked);
    // Taken only after ReadTree has returned and released its own lock on the depots.
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    EXPECT_NE(mImpl->GetFile(10), nullptr) << file;  // what came before stays
    EXPECT_NE(mImpl->GetDepot(1), nullptr);
    EXPECT_EQ(mImpl->GetFile(20), nullptr) << file;
    // Either outcome is accepted: depot 2 may be absent, or present without files.
    EXPECT_TRUE(mImpl->GetDepot(2) == nullptr || mImpl->GetDepot(2)->fileIds.empty()) << file;
  }
  // Lower-case digests and names below folders are fine.
  bool walked = false;
  std::string lower(56, 'a');
  // Build(6) is evaluated before ReadTree is entered, so its builds lock is free again by then.
  // File 10 is still stored from the last case, and receiving it a second time is no error.
  EXPECT_EQ(ReadTree(FileJson(R"({"file_id":20,"name":"dir/sub/f.bin","sha":")" + lower + "\"}"), Build(6), walked),
            EProductErrorCode_Success);
  EXPECT_TRUE(walked);
}

TEST_F(CatalogueJson, BuildTreeRoundTrip) {
  {
    ScopedWriteLock builds(BuildsLock);
    BuildSpecification spec;
    std::string url;
    JsonReadStatus status;
    // The storage address goes to a string of its own and is handed to AddBuild beside the
    // specification.
    ReadBuildJson(ParseJson(R"({"id":7,"build_type":1,"name":"b","storage_url":"https://s/","create_date":)"
                            R"("2026-03-04T05:06:07Z","description":"d","product_id":1})"),
                  spec, url, status);
    mImpl->AddBuild(spec, url, true);
  }
  ServerBuild* build = nullptr;
  {
    ScopedReadLock builds(BuildsLock);
    build = mImpl->GetBuild(7);
  }
  // Packs the edge cases into one reply. A null region keeps the default; 4294967297 is 4294967296
  // + 1 and becomes 1 in 32 bits; the downloaded chunks 1, 0, 1 end up sorted without the repeat
  // as 0, 1. The folder arrives in quotes with backslashes and is stored as C:/opt/game/, without
  // quotes and with a closing slash. Depot 0 is passed over and does not fail the read.
  const std::string reply =
      R"({"depot_list":[{"id":70,"name":"core","language":2048,"region":null,"bytes_per_chunk":4294967297,)"
      R"("properties_id":5,"pending_install":true,"files_root":"\"C:\\opt\\game\"","file_list":[)"
      R"({"file_id":701,"name":"a/b.bin","sha":")" + kSha + R"(","file_size":9,"chunk_count":2,)"
      R"("pending_install":true,"downloaded_chunks_list":[1,0,1],"chunk_list":[{"sha":")" + kSha +
      R"(","chunk_size":5,"index":0},{"sha":")" + kSha + R"(","chunk_size":4}]}]},)"
      R"({"id":0,"name":"ignored","file_list":[]}]})";
  bool walked = false;
  ASSERT_EQ(ReadTree(reply, build, walked), EProductErrorCode_Success);
  EXPECT_TRUE(walked);
  // File 600 in depot 60, written below as "600":"60". Neither needs to exist in the catalogue.
  build->AddToDelete(600, 60);
  {
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    const ServerDepot* depot = mImpl->GetDepot(70);
    ASSERT_NE(depot, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(depot->specification.language), 2048u);
    EXPECT_EQ(depot->specification.region, Region_All);
    EXPECT_EQ(depot->specification.bytes_per_chunk, 1u);  // read as 32 bits
    // Comes from the build being read into, as the reply names no build for the depot.
    EXPECT_EQ(depot->specification.build_id, 7u);
    EXPECT_EQ(depot->basePath, "C:/opt/game/");  // a stored folder takes the library's one form as it is read
    const ServerFile* file = mImpl->GetFile(701);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->downloadedChunks, (std::vector<uint32_t>{0, 1}));
    // Chunks are keyed by their index, and a chunk without one lands under the largest 32-bit
    // value.
    EXPECT_EQ(file->chunks.at(0xFFFFFFFFu).chunk_size, 4u);  // no "index"
    EXPECT_TRUE(file->pendingInstall);
    EXPECT_EQ(build->depotIds, (std::vector<uint64_t>{70}));
  }
  const std::string text = WriteTree(7);
  // The chunk list is not part of the written tree; only the chunk count and the downloaded
  // indices are. Members the reply left out appear with their defaults, such as compression level
  // 5 and memory level 8.
  EXPECT_EQ(text,
            R"({"id":7,"build_type":1,"name":"b","storage_url":"https://s/","create_date":"2026-03-04T05:06:07Z",)"
            R"("description":"d","product_id":1,"to_delete_files":{"600":"60"},"depot_list":[{"id":70,)"
            R"("name":"core","deployment_order":0,"depot_type":0,"compression_type":0,"encryption_type":0,)"
            R"("language":2048,"region":0,"platform":0,"architecture":0,"bytes_per_chunk":1,)"
            R"("preload_build_id":0,"compression_level":5,"compression_memory_level":8,"current_build_id":0,)"
            R"("properties_id":5,"default_language":false,"default_region":false,"download_size":0,)"
            R"("size_on_disk":0,"files_root":"C:/opt/game/","build":7,"pending_install":true,)"
            R"("mark_install_completion":false,"file_list":[{"file_id":701,"name":"a/b.bin","sha":")" + kSha +
                R"(","file_size":9,"compressed_size":0,"chunk_count":2,"pending_install":true,)"
                R"("modifiable":false,"downloaded_chunks_list":[0,1]}]}]})");

  // Read back into a fresh catalogue, the build writes the same text.
  SetUp();
  ServerBuild* copy = nullptr;
  {
    ScopedWriteLock builds(BuildsLock);
    BuildSpecification spec;
    std::string url;
    JsonReadStatus status;
    JsonDocument d = ParseJson(text);
    ReadBuildJson(d, spec, url, status);
    copy = mImpl->AddBuild(spec, url, true);
    // The build's own members, its files to delete and its depots are three separate reads of the
    // same text. This one needs the build to exist already, and version 12 selects the
    // file-to-depot texts that the writer produces.
    ReadToDeleteFiles(d, *copy, 12, status);
    EXPECT_FALSE(status.Malformed());
  }
  ASSERT_EQ(ReadTree(text, copy, walked), EProductErrorCode_Success);
  EXPECT_EQ(WriteTree(7), text);
}

// Relative paths gain the working folder in front, backslashes turn into slashes, and a drive path
// counts as absolute on this platform too. An empty path stays empty and does not turn into the
// working folder.
TEST_F(CatalogueJson, FilesRootIsStoredAbsolute) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Taken at run time, so the expected paths hold wherever the test is started.
  const std::string here = std::string(cwd) + "/";
  struct Case {
    const char* given;
    std::string stored;
  } cases[] = {
      {"/opt/game", "/opt/game"},
      {"/opt/game/", "/opt/game/"},
      {"data/game", here + "data/game"},
      {"data/game/", here + "data/game/"},
      {"data\\win", here + "data/win"},
      {"C:\\Games\\X", "C:/Games/X"},
      {"", ""},
  };
  // A closing slash is kept when given but not added when missing.
  for (const Case& c : cases) EXPECT_EQ(StoredFilesRoot(c.given), c.stored) << c.given;
}

TEST_F(CatalogueJson, DepotListKeyMaterial) {
  ServerBuild* build = Build(8);
  std::string forty;
  // Forty elements from 512 to 551. Their low 8 bits run from 0 to 39, so element 31, which is
  // 543, gives byte 31, and the eight elements past the 32nd are ignored.
  for (int i = 0; i < 40; ++i) forty += (i ? "," : "") + std::to_string(i + 512);
  // Taken after Build has released the builds lock and held for all the reads that follow, since
  // ReadDepotJson expects its caller to hold it.
  ScopedWriteLock depots(DepotsLock);
  JsonReadStatus status;
  EXPECT_TRUE(ReadDepotJson(*mImpl, ParseJson(R"({"name":"k","properties_id":31,"ex_info_A":[)" + forty +
                                              R"(],"ex_info_B":[1,2]})"),
                            80, true, build, status));
  ServerEncryptionKey key = mImpl->GetEncryptionData(80);
  ASSERT_EQ(key.key.size(), 32u);
  EXPECT_EQ(key.key[0], 0);
  EXPECT_EQ(key.key[31], 31);
  EXPECT_EQ(key.iv[1], 2);
  // The second list has only two elements, and the bytes beyond them are zero.
  EXPECT_EQ(key.iv[2], 0);
  EXPECT_TRUE(ReadDepotJson(*mImpl, ParseJson(R"({"name":"n","properties_id":32})"), 81, true, build, status));
  // A depot with neither list is still stored, but gets no key.
  EXPECT_TRUE(mImpl->GetEncryptionData(81).Empty());
  // A name that is not a string is refused before anything is stored, so depot 82 must not exist
  // afterwards.
  EXPECT_FALSE(ReadDepotJson(*mImpl, ParseJson(R"({"name":5})"), 82, true, build, status));
  EXPECT_EQ(mImpl->GetDepot(82), nullptr);
  EXPECT_FALSE(ReadDepotJson(*mImpl, ParseJson(R"({"name":"x"})"), 83, true, nullptr, status));
}

TEST(CatalogueJsonDeltas, ContainerRoundTripAndDependencies) {
  ProductManagerImpl impl;
  JsonReadStatus status;
  // The member name 9 is the file the delta belongs to. Chunk 2 stands before chunk 0 to show that
  // they are ordered by index, and 4294967296 is exactly one past the 32-bit range, so it becomes
  // 0.
  const std::string container =
      R"({"file_diff_set":{"9":{"storage_key":"k","from_file_id":8,"block_count":2,"sha":"S","server_block_size":)"
      R"(4294967296,"to_build_id":3,"to_depot_id":4,"uncompressed_size":10,"uncompressed_blocks":[6,4],)"
      R"("chunk_list":[{"sha":"C1","chunk_compressed_size":3,"block_index":1,"index":2,)"
      R"("chunk_uncompressed_size":4,"chunk_index_in_block":0,"downloaded":true},{"sha":"C0","index":0}]}}})";
  ReadFileDiffs(impl.FileDiffs(), ParseJson(container), status);
  ServerFileDelta delta;
  ASSERT_TRUE(impl.FileDiffs().GetFileDiff(9, &delta));
  EXPECT_EQ(delta.serverBlockSize, 0u);  // read as 32 bits
  EXPECT_EQ(delta.chunks.at(0).indexInBlock, 0u);
  EXPECT_TRUE(delta.chunks.at(2).downloaded);
  const std::string written = Written([&](JsonWriter& w) { WriteFileDelta(delta, w); });
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It ends inside the first chunk and so proves that C0 is written before C1.
  EXPECT_EQ(written.rfind(
                R"({"storage_key":"k","from_file_id":8,"block_count":2,"sha":"S","server_block_size":0,"to_build_id":3,)"
                R"("to_depot_id":4,"uncompressed_size":10,"uncompressed_blocks":[6,4],"chunk_list":[{"sha":"C0",)",
                0),
            0u)
      << written;
  // A second manager with its own store, so the delta read back can come only from the written
  // text.
  ProductManagerImpl other;
  // WriteFileDelta emits just the delta object; the container and the file's identifier are
  // wrapped around it by hand.
  ReadFileDiffs(other.FileDiffs(), ParseJson(R"({"file_diff_set":{"9":)" + written + "}}"), status);
  ServerFileDelta back;
  ASSERT_TRUE(other.FileDiffs().GetFileDiff(9, &back));
  EXPECT_EQ(Written([&](JsonWriter& w) { WriteFileDelta(back, w); }), written);
  JsonReadStatus bad;
  // The chunk has no digest, which marks the document malformed and keeps the whole delta out of
  // the store.
  ReadFileDiffs(other.FileDiffs(), ParseJson(R"({"file_diff_set":{"5":{"chunk_list":[{"index":1}]}}})"), bad);
  EXPECT_TRUE(bad.Malformed());
  EXPECT_FALSE(other.FileDiffs().GetFileDiff(5, nullptr));

  std::vector<DependencySpecification> list;
  ReadDependencyList(ParseJson(R"({"dependency_list":[{"id":1,"name":"vc","platform":1},{"id":2}]})"), list, status);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].name, "vc");
  impl.Dependencies().SetDependencyList(list, true);
  // The output follows the order of the given identifiers, not that of the store: 2 comes before
  // 1, and 7, which has no record, is skipped.
  EXPECT_EQ(Written([&](JsonWriter& w) {
              w.StartObject();
              WriteDependencySet(impl.Dependencies(), {2, 7, 1}, w);
              w.EndObject();
            }),
            R"({"dependency_set":[{"id":2,"name":"","installer_link":"","cmdline_args":"","platform":0,)"
            R"("architecture":0},{"id":1,"name":"vc","installer_link":"","cmdline_args":"","platform":1,)"
            R"("architecture":0}]})");
  list.clear();
  ReadDependencyList(ParseJson(R"({"dependency_list":[]})"), list, status);
  // "dependency_set" is an object here and not an array, so the reader falls back to the list. The
  // bare number 1 is skipped without ending the read, leaving only dependency 3.
  ReadDependencyList(ParseJson(R"({"dependency_set":{},"dependency_list":[1,{"id":3}]})"), list, status);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 3u);
}

}  // namespace
}  // namespace Rovanel
