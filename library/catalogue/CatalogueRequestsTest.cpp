// The catalogue requests against the simulator over HTTPS: branch
// information with its build trees, the build-info to admin fall-back, the
// services' error replies, the entitlement mappings and filters, the 404 of
// a branch with a build on disk, and the retry schedule of failed requests.

#include <chrono>
#include <cmath>
#include <filesystem>

#include "catalogue/CatalogueRequests.h"
#include "catalogue/LibraryTestSupport.h"
#include "core/FakePerformanceCounter.h"

namespace Rovanel {
namespace {

using namespace testing;

// Build ids repeat or differ on purpose. Branch 71 names 700 as both its build and its on-deck
// build, so its chain needs one tree, while 72 names 720 and 721 and needs two. Products 8 and 9
// carry check_filter with opposite answers and 7 carries none, which the mapping test turns into
// the entitled list 7 and 9. The tests count files by depot (two in 7000, one in 7210), so a file
// added here changes their numbers.
const char kCatalogue[] = R"({"products":[
 {"id":7,"name":"Seven","entitlement":70,
  "branches":[{"id":71,"name":"live","build":700,"on_deck_build":700},
              {"id":72,"name":"beta","build":720,"on_deck_build":721}],
  "builds":[{"id":700,"depots":[{"id":7000,"files":[{"name":"a.txt","text":"alpha"},{"name":"dir/b.txt","text":"beta"}]}]},
            {"id":720,"depots":[{"id":7200,"files":[{"name":"c.txt","text":"gamma"}]}]},
            {"id":721,"depots":[{"id":7210,"encryption":"none","files":[{"name":"d.txt","text":"delta"}]}]}]},
 {"id":8,"name":"Eight","entitlement":80,"check_filter":true,"allowed":false,
  "branches":[{"id":81,"build":800}],"builds":[{"id":800,"depots":[{"id":8000,"files":[{"name":"e","text":"e"}]}]}]},
 {"id":9,"name":"Nine","entitlement":90,"check_filter":true,"allowed":true,
  "branches":[{"id":91,"build":900}],"builds":[{"id":900,"depots":[{"id":9000,"files":[{"name":"f","text":"f"}]}]}]}
]})";

class CatalogueRequests : public LibraryTest {
 protected:
  std::string Catalogue() const override { return kCatalogue; }

  // The paths the simulator was asked for, in order, with their server.
  std::vector<std::string> Paths(const std::string& part) {
    // The match is a plain substring, so one part such as "/tree/" collects the requests to
    // build-info and to rvn-user alike, in the order they were sent; the fall-back tests depend on
    // that. Keep the slashes around an id: "/branches/71/" cannot match a branch 710.
    std::vector<std::string> out;
    rapidjson::Document log = mSim->Log();
    for (const auto& entry : log["entries"].GetArray()) {
      const std::string path = entry["path"].GetString();
      if (path.find(part) != std::string::npos) out.push_back(path);
    }
    return out;
  }
  size_t Count(const std::string& part) { return Paths(part).size(); }

  // One whole branch-information chain, as its task's steps would run it.
  EProductErrorCode BranchInfo(uint64_t branch, bool trees, TaskHandle task) {
    // The options and the pending list live for the whole chain and go by reference into every
    // step, so a step can pick up where the last one stopped. The product is fixed at 7; a branch
    // of another product, such as 81, is therefore asked for under 7 and refused.
    POSTAndGETRequestCommonParams options(task);
    EProductErrorCode result = RequestBranchInfo(task, 7, branch, options);
    // A refusal at the start, such as NotEntitled, ends the chain before any step runs and before
    // anything is sent.
    if (result != EProductErrorCode_Success) return result;
    BranchSpecification spec;
    spec.id = branch;
    std::vector<uint64_t> pending;
    // Pending is the "call again" result, so the loop repeats the step at once until it gets a
    // final code, which is the code of the save or of the failure.
    do {
      result = UpdateBranchInfo(task, 7, spec, options, pending, trees);
    } while (result == EProductErrorCode_Pending);
    return result;
  }
  std::string LastError(TaskHandle task) {
    RVNTaskParams params;
    RVNTaskManager::GetInstance()->GetTaskParams(task, params);
    return params.error_text;
  }
  size_t FilesOfDepot(uint64_t depot) {
    // GetDepot hands out a pointer to the catalogue's own record, so the lock must be held until
    // its file count has been read. An unknown depot and a depot without files both give 0.
    ScopedReadLock lock(DepotsLock);
    const ServerDepot* record = Impl().GetDepot(depot);
    return record != nullptr ? record->fileIds.size() : 0;
  }
};

// ---- branch information ----

TEST_F(CatalogueRequests, BranchChainFetchesEachBuildTreeOnce) {
  // Without this entitlement RequestBranchInfo would stop with NotEntitled and the chain would
  // send nothing.
  Entitle({7}, {{7, {71, 72}}});
  AddProduct(7);
  // Whatever the setup asked of the simulator is dropped here, so the counts below belong to the
  // chain alone.
  mSim->ClearLog();
  const TaskHandle task = ErrorTask();
  ASSERT_EQ(BranchInfo(71, true, task), EProductErrorCode_Success);
  // Build and on-deck build are the same: one tree request.
  EXPECT_EQ(Paths("/tree/"), std::vector<std::string>{"/build-info/projects/7/builds/700/tree/.json"});
  EXPECT_EQ(Count("/branches/71/"), 1u);
  BranchSpecification spec;
  ASSERT_TRUE(Manager().GetBranchSpecification(71, spec));
  EXPECT_EQ(spec.build, 700u);
  EXPECT_STREQ(spec.name, "live");
  EXPECT_EQ(FilesOfDepot(7000), 2u);
  EXPECT_TRUE(std::filesystem::exists(mFolder.Path() + "rvnprod.dch"));  // saved once the chain ended
  // The chain must release its requests itself; one left behind would still be attached to the
  // task.
  EXPECT_FALSE(GetRequestManager()->HasRequest(task));

  mSim->ClearLog();
  ASSERT_EQ(BranchInfo(72, true, task), EProductErrorCode_Success);
  // The order counts too: the tree of the build comes first, then that of the on-deck build.
  EXPECT_EQ(Paths("/tree/"), (std::vector<std::string>{"/build-info/projects/7/builds/720/tree/.json",
                                                       "/build-info/projects/7/builds/721/tree/.json"}));
  // Depot 7210 belongs to the on-deck build 721, so its file shows that the second tree was stored
  // and not merely fetched.
  EXPECT_EQ(FilesOfDepot(7210), 1u);
  mSim->ClearLog();
  ASSERT_EQ(BranchInfo(72, false, task), EProductErrorCode_Success);
  EXPECT_EQ(Count("/tree/"), 0u);

  // Not entitled: nothing is asked.
  EXPECT_EQ(BranchInfo(81, true, task), EProductErrorCode_NotEntitled);
  EXPECT_EQ(Count("/branches/81/"), 0u);
  // A reply about another branch is not stored as this one.
  mSim->Fixture(R"({"path":"/build-info/projects/7/branches/72/.json","json":{"id":99,"project":7,"build":990}})");
  // The reply carries id 99 where 72 was asked for. It is refused as a whole, so the catalogue
  // gains no branch 99 either.
  EXPECT_EQ(BranchInfo(72, true, task), EProductErrorCode_InvalidServerData);
  EXPECT_FALSE(Manager().GetBranchSpecification(99, spec));
}

TEST_F(CatalogueRequests, BuildInfoFailuresFallBackToTheAdminServer) {
  Entitle({7}, {{7, {71}}});
  mSim->Fault(R"({"path":"/build-info/projects/7/branches/71/.json","status":404})");
  // Four failures use up the first attempt and its three retries on build-info, so the fifth
  // request is the one that goes to the admin server. With three, build-info would answer the last
  // retry and the fall-back would not be reached.
  mSim->Fault(R"({"path":"/build-info/projects/7/builds/700/tree/.json","status":503,"times":4})");
  mSim->ClearLog();
  ASSERT_EQ(BranchInfo(71, true, ErrorTask()), EProductErrorCode_Success);
  // A 404 is not retried: one request to build-info, then the admin server. The 503 on the tree is
  // retried first.
  EXPECT_EQ(Paths("/branches/71/"), (std::vector<std::string>{"/build-info/projects/7/branches/71/.json",
                                                              "/rvn-user/projects/7/branches/71/.json"}));
  // 44 three more times on build-info, then the admin server.
  const std::vector<std::string> trees = Paths("/tree/");
  ASSERT_EQ(trees.size(), 5u);
  EXPECT_EQ(trees[3], "/build-info/projects/7/builds/700/tree/.json");
  EXPECT_EQ(trees[4], "/rvn-user/projects/7/builds/700/tree/.json");
  EXPECT_EQ(FilesOfDepot(7000), 2u);
  // The admin request is pinned and authorised like every admin request.
  rapidjson::Document log = mSim->Log("/rvn-user/projects/7/builds/700/tree/.json");
  EXPECT_TRUE(log["entries"][0]["headers"].HasMember("x-src-fp"));
}

TEST_F(CatalogueRequests, ServiceErrorRepliesBecomeTheirCodes) {
  Entitle({7}, {{7, {71}}});
  struct Case {
    const char* error;
    EProductErrorCode code;
  } cases[] = {
      {"project_not_found", EProductErrorCode_InvalidRequestForProduct},
      {"depot_exists", EProductErrorCode_DepotNameExists},
      {"branch_exists", EProductErrorCode_BranchAlreadyCreated},
      {"branch_not_found", EProductErrorCode_BranchNotFound},
      {"other_non_field_error", EProductErrorCode_BadRequest},
      {"empty_non_field_errors", EProductErrorCode_BadRequest},
      {"invalid_pk", EProductErrorCode_InvalidInputParameter},
      {"invalid_name", EProductErrorCode_InvalidName},
      {"description_too_long", EProductErrorCode_DescriptionTooLong},
      {"branch_not_member", EProductErrorCode_InvalidInputParameter},
      {"depot_not_member", EProductErrorCode_InvalidInputParameter},
      {"detail", EProductErrorCode_BadRequest},
  };
  // Each case takes a new task, so the error text read back cannot be left over from the case
  // before.
  for (const Case& c : cases) {
    const TaskHandle task = ErrorTask();
    mSim->Fault(std::string(R"({"path":"/rvn-user/projects/7/branches/71/depots/.json","error":")") + c.error +
                "\"}");
    EXPECT_EQ(ProductManagerAccess::InternalEnumerateDepotListOfBranch(Manager(), 7, 71, task), c.code) << c.error;
    // ParseServerError records a code on the task only when it differs from the fallback, so the
    // BadRequest cases have no text to compare.
    if (c.code != EProductErrorCode_BadRequest) {
      // Recorded with its own code, detail 0 and the catalogue's source number.
      EXPECT_EQ(LastError(task).rfind("1." + std::to_string(c.code) + ".0.21.4.", 0), 0u) << LastError(task);
    }
  }
  // The same reply with 200 where a list is due is invalid data, not success.
  mSim->Fault(R"({"path":"/rvn-user/projects/7/branches/71/depots/.json","status":200,"body":"{\"detail\":\"x\"}"})");
  EXPECT_EQ(ProductManagerAccess::InternalEnumerateDepotListOfBranch(Manager(), 7, 71, ErrorTask()),
            EProductErrorCode_InvalidServerData);
  // The list itself, with the keys of the encrypted depot.
  AddProduct(7);
  AddBuild(700, 7);
  ASSERT_EQ(ProductManagerAccess::InternalEnumerateDepotListOfBranch(Manager(), 7, 71, ErrorTask()),
            EProductErrorCode_Success);
  // In the catalogue above, 7210 states encryption "none" and 7000 states nothing, and 7000 is the
  // depot that must have a key once the list is in.
  EXPECT_FALSE(ProductManagerAccess::GetEncryptionData(Manager(), 7000).Empty());
  EXPECT_EQ(GetRequestManager()->RequestCount(), 0u);  // the synchronous form drops its request
}

// The first field of a usable type decides, even when it matches nothing: an empty
// "non_field_errors" gives the fallback although "build" holds a known text. A "build" that is a
// string instead of an array is passed over, so "name" decides. A document that is an array, or an
// object with none of the known fields, leaves the decision to the raw text.
TEST(ParseServerError, FirstMatchWins) {
  struct Case {
    const char* json;
    const char* raw;
    EProductErrorCode expected;
  } cases[] = {
      {R"({"non_field_errors":["Branch could not be found."],"build":["Invalid pk"]})", "", EProductErrorCode_BranchNotFound},
      {R"({"non_field_errors":[],"build":["Invalid pk"]})", "", EProductErrorCode_BadRequest},  // decided, no match
      {R"({"non_field_errors":[3]})", "", EProductErrorCode_BadRequest},
      {R"({"build":"Invalid pk","name":["Enter a valid name"]})", "", EProductErrorCode_InvalidName},
      {R"([1,2])", "Depot is not a member of Product", EProductErrorCode_InvalidInputParameter},
      {R"({"detail":"Branch is not a member of Product"})", R"({"detail":"Branch is not a member of Product"})",
       EProductErrorCode_InvalidInputParameter},
      {"", "", EProductErrorCode_BadRequest},
  };
  for (const Case& c : cases) {
    JsonDocument document;
    std::string text = c.json;
    // The empty case leaves the document as constructed, so the function also has to cope with a
    // value that is not an object.
    if (!text.empty()) document.Parse(text.c_str());
    EXPECT_EQ(ParseServerError(&document, c.raw, EProductErrorCode_BadRequest, kNoTask), c.expected) << c.json;
  }
  // With no document and no text the fallback comes back unchanged, even when it is Success.
  EXPECT_EQ(ParseServerError(nullptr, "", EProductErrorCode_Success, kNoTask), EProductErrorCode_Success);
}

// The tree is stored in order until the first refused file. File 22 has an empty sha, so depot 1
// keeps file 11, depot 2 keeps file 21, and 23 is dropped although it is well formed. The caller
// still gets InvalidServerData, so that code does not mean the catalogue is unchanged.
TEST_F(CatalogueRequests, BuildTreeRefusedPartWayKeepsWhatCameBefore) {
  const std::string sha = std::string(56, 'A');
  const std::string tree =
      R"({"id":700,"build_type":1,"product_id":7,"depot_list":[)"
      R"({"id":1,"name":"one","file_list":[{"file_id":11,"name":"a","sha":")" + sha + R"("}]},)"
      R"({"id":2,"name":"two","file_list":[{"file_id":21,"name":"b","sha":")" + sha +
      R"("},{"file_id":22,"name":"c","sha":""},{"file_id":23,"name":"d","sha":")" + sha + R"("}]}]})";
  // The tree travels as a string inside the fixture's own JSON, so its quotes have to be escaped
  // to arrive as the reply text.
  mSim->Fixture(R"({"path":"/build-info/projects/7/builds/700/tree/.json","body":)" + JsonQuote(tree) + "}");
  AddProduct(7);
  const TaskHandle task = ErrorTask();
  EXPECT_EQ(ProductManagerAccess::InternalEnumerateFileListForSetBuild(Manager(), 7, 700, task),
            EProductErrorCode_InvalidServerData);
  EXPECT_EQ(FilesOfDepot(1), 1u);
  EXPECT_EQ(FilesOfDepot(2), 1u);  // file 21 stays, 22 and after do not
  {
    // The inner block ends this lock before the next request. Storing a tree takes FilesLock as
    // writer and would have to wait for a reader still held here.
    ScopedReadLock files(FilesLock);
    EXPECT_NE(Impl().GetFile(21), nullptr);
    EXPECT_EQ(Impl().GetFile(23), nullptr);
  }
  // A build of an unknown type stores nothing.
  mSim->Fixture(R"({"path":"/build-info/projects/7/builds/701/tree/.json","json":{"id":701,"build_type":4,)"
                R"("depot_list":[{"id":3,"name":"x","file_list":[]}]}})");
  EXPECT_EQ(ProductManagerAccess::InternalEnumerateFileListForSetBuild(Manager(), 7, 701, task),
            EProductErrorCode_InvalidServerData);
  ScopedReadLock builds(BuildsLock);
  EXPECT_EQ(Impl().GetBuild(701), nullptr);
}

TEST_F(CatalogueRequests, BuildTreesAboveTheDefaultReplyBoundAreRead) {
  // Some 17 MiB of tree: beyond the 16 MiB every other reply is held to.
  std::string files;
  const std::string sha = std::string(56, 'B');
  // An entry comes to about 332 bytes with this padding, so 60000 of them make just under 20
  // million bytes: above the 16777216 of the default bound and far below kBuildTreeReplyBound. The
  // number appended to the padding keeps the names distinct.
  const std::string padding(220, 'n');
  const int count = 60000;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) files += ',';
    files += R"({"file_id":)" + std::to_string(i) + R"(,"name":")" + padding + std::to_string(i) + R"(","sha":")" +
             sha + R"(","file_size":1})";
  }
  const std::string tree = R"({"id":700,"depot_list":[{"id":1,"name":"big","file_list":[)" + files + "]}]}";
  // Guards the test itself: if the entries were made shorter, the tree could slip under the
  // default bound and the test would pass without proving anything.
  ASSERT_GT(tree.size(), 16u << 20);
  mSim->Fixture(R"({"path":"/build-info/projects/7/builds/700/tree/.json","body":)" + JsonQuote(tree) + "}");
  ASSERT_EQ(ProductManagerAccess::InternalEnumerateFileListForSetBuild(Manager(), 7, 700, ErrorTask()),
            EProductErrorCode_Success);
  EXPECT_EQ(FilesOfDepot(1), static_cast<size_t>(count));
}

// ---- a branch the service no longer knows ----

TEST_F(CatalogueRequests, NotFoundRemovesOnlyBranchesWithNothingOnDisk) {
  // Each kept case sets just one of the three build ids, which shows that any one of them alone is
  // enough to keep the branch.
  struct Case {
    const char* name;
    uint64_t current, downloading, onDeckDownloaded;
    bool kept;
  } cases[] = {
      {"nothing on disk", 0, 0, 0, false},
      {"installed", 700, 0, 0, true},
      {"downloading", 0, 700, 0, true},
      {"on-deck build downloaded", 0, 0, 701, true},
  };
  Entitle({7}, {{7, {71}}});
  AddProduct(7);
  for (const char* path : {"/build-info/projects/7/branches/71/.json", "/rvn-user/projects/7/branches/71/.json",
                           "/rvn-user/projects/7/branches/71/depots/.json"}) {
    // The faults must not wear out, because the loops below run eight requests or chains against
    // them. Both servers have to answer 404 for the branch; otherwise the fall-back to the admin
    // server would find it.
    mSim->Fault(std::string(R"({"path":")") + path + R"(","status":404,"always":true})");
  }
  for (const Case& c : cases) {
    for (bool depotList : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (depotList ? ", depot list" : ", branch"));
      // The branch is added anew in each round, since the round before may have removed it. The
      // pointer is not used after the Write below, because the request may remove the branch
      // again.
      Branch* branch = AddBranch(71, 7, 700, c.current);
      branch->Write([&](BranchState& s) {
        s.specification.downloading_build_id = c.downloading;
        s.specification.on_deck_downloaded_build_id = c.onDeckDownloaded;
        // Starts as available, so the false expected afterwards can only come from the request.
        s.specification.available = true;
      });
      // Without this the file of an earlier round would still be there and would pass for a save.
      std::filesystem::remove(mFolder.Path() + "rvnprod.dch");
      const EProductErrorCode result =
          depotList ? ProductManagerAccess::InternalEnumerateDepotListOfBranch(Manager(), 7, 71, ErrorTask())
                    : BranchInfo(71, true, ErrorTask());
      EXPECT_EQ(result, EProductErrorCode_ResourceNotFound);
      BranchSpecification spec;
      EXPECT_EQ(Manager().GetBranchSpecification(71, spec), c.kept);
      // When the branch is gone the lookup fills in nothing, so the flag has a meaning only for a
      // kept one.
      if (c.kept) {
        EXPECT_FALSE(spec.available);
      }
      EXPECT_TRUE(std::filesystem::exists(mFolder.Path() + "rvnprod.dch"));  // the state was saved
      // What the saved state says after a restart.
      ProductManagerImpl restarted;
      // A second manager reads the same folder, which checks the saved file and not just the state
      // in memory.
      restarted.SetConfigurationFolder(mFolder.Path());
      ASSERT_EQ(restarted.LoadConfigInfo(), EProductErrorCode_Success);
      EXPECT_EQ(restarted.GetBranch(71) != nullptr, c.kept);
    }
  }
}

// The branch with build 700 installed survives as unavailable and holds product 7 in the
// catalogue, while 72 has nothing on disk and goes. Product 8 has only such a branch, so once 81
// is removed the product goes too.
TEST_F(CatalogueRequests, AProductThatIsGoneKeepsOnlyWhatIsOnDisk) {
  AddProduct(7);
  AddBranch(71, 7, 700, 700);
  AddBranch(72, 7, 720);
  EXPECT_EQ(ForgetMissingProduct(Manager(), kNoTask, 7), EProductErrorCode_ResourceNotFound);
  BranchSpecification spec;
  EXPECT_TRUE(Manager().GetBranchSpecification(71, spec));
  EXPECT_FALSE(spec.available);
  EXPECT_FALSE(Manager().GetBranchSpecification(72, spec));
  ProductSpecification product;
  EXPECT_TRUE(Manager().GetProductSpecification(product, 7));
  AddProduct(8);
  AddBranch(81, 8, 800);
  ForgetMissingProduct(Manager(), kNoTask, 8);
  EXPECT_FALSE(Manager().GetProductSpecification(product, 8));
}

// ---- entitlements ----

TEST_F(CatalogueRequests, EntitlementIdentifiersNeedASignedInUserAndAList) {
  mSim->ClearLog();
  EXPECT_EQ(ProductManagerAccess::InternalGetEntitlements(Manager(), ErrorTask()), EProductErrorCode_Success);
  EXPECT_EQ(Count("entitlement_ids"), 0u);  // nobody signed in: nothing asked
  SignIn();
  ASSERT_EQ(ProductManagerAccess::InternalGetEntitlements(Manager(), ErrorTask()), EProductErrorCode_Success);
  // Identifier 80 is in the list although the filter of its product says no: filters are applied
  // later, with the mappings.
  EXPECT_EQ(Impl().Entitlements().GetEntitlements(), (std::vector<uint64_t>{70, 80, 90}));
  // The status is 200 but the body is an object where a list is due, so it counts as invalid data
  // and must not replace the identifiers already held.
  mSim->Fault(R"({"path":"/rvn-user/entitlement_ids/.json","status":200,"body":"{\"detail\":\"x\"}"})");
  EXPECT_EQ(ProductManagerAccess::InternalGetEntitlements(Manager(), ErrorTask()), EProductErrorCode_InvalidServerData);
  EXPECT_EQ(Impl().Entitlements().GetEntitlements(), (std::vector<uint64_t>{70, 80, 90}));  // kept
}

TEST_F(CatalogueRequests, MappingsRunSideBySideAndFiltersDropWhatIsNotAllowed) {
  SignIn();
  // The mappings are requested for the identifiers held in the catalogue, so these have to be
  // loaded first.
  ASSERT_EQ(ProductManagerAccess::InternalGetEntitlements(Manager(), ErrorTask()), EProductErrorCode_Success);
  // Entitlement 80 fails on build-info (500 four times) and is taken from the admin server.
  mSim->Fault(R"({"path":"/build-info/projects/get_from_entitlement/80/.json","status":500,"times":4})");
  // The two others answer after 900 ms each: one after another, all three would take over 2 s.
  mSim->Fault(R"({"path":"/build-info/projects/get_from_entitlement/*","delayMs":900,"times":2})");
  mSim->ClearLog();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ProductManagerAccess::InternalGetEntitlementMappings(Manager(), ErrorTask()), EProductErrorCode_Success);
  // The limit lies between one delay of 900 ms and two in a row, 1800 ms, so even a single pair of
  // requests sent one after the other fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1700));
  EXPECT_EQ(Count("/rvn-user/projects/get_from_entitlement/80/"), 1u);
  EXPECT_EQ(Count("/rvn-user/projects/get_from_entitlement/70/"), 0u);
  // 8 is not allowed by its filter, 9 is; 7 needs no filter.
  EXPECT_EQ(Impl().Entitlements().GetEntitledProducts(), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(Impl().Entitlements().GetEntitledBranches(7), (std::vector<uint64_t>{71, 72}));
  // One request each for products 8 and 9. That 8 was asked for at all shows its mapping did
  // arrive from the admin server and that the filter, not the failed requests, dropped it.
  EXPECT_EQ(Count("/filter/"), 2u);
  EXPECT_TRUE(Manager().IsEntitledToBranch(71));  // product 7 is the default one
  BranchSpecification spec;
  // The test never adds a product itself, so branch 91 is known only through what these requests
  // brought in.
  EXPECT_TRUE(Manager().GetBranchSpecification(91, spec));
}

TEST_F(CatalogueRequests, FilterRequestsAreRetriedAtMostThreeTimes) {
  SignIn();
  ASSERT_EQ(ProductManagerAccess::InternalGetEntitlements(Manager(), ErrorTask()), EProductErrorCode_Success);
  // 503 (44) takes the retry rule of 24: a reset would be retried once more
  // by libcurl itself on a reused connection, which the count would see.
  mSim->Fault(R"({"path":"/rvn-user/projects/9/filter/.json","status":503,"times":3})");
  mSim->ClearLog();
  ASSERT_EQ(ProductManagerAccess::InternalGetEntitlementMappings(Manager(), ErrorTask()), EProductErrorCode_Success);
  // Three failures and the success of the third retry make four requests.
  EXPECT_EQ(Count("/projects/9/filter/"), 4u);
  EXPECT_EQ(Impl().Entitlements().GetEntitledProducts(), (std::vector<uint64_t>{7, 9}));

  // One failure more outlasts the retries: again four requests, but the last one's error becomes
  // the result of the whole call.
  mSim->Fault(R"({"path":"/rvn-user/projects/9/filter/.json","status":503,"times":4})");
  mSim->ClearLog();
  EXPECT_EQ(ProductManagerAccess::InternalGetEntitlementMappings(Manager(), ErrorTask()),
            EProductErrorCode_ServerInternalError);
  EXPECT_EQ(Count("/projects/9/filter/"), 4u);
  // The task was created inside the call above, so it is looked up as the latest one. A failed run
  // must leave no request on it either.
  EXPECT_FALSE(GetRequestManager()->HasRequest(mTasks.back()));
}

// ---- the retry schedule ----

TEST_F(CatalogueRequests, FailedRequestsComeBackOnALogarithmicSchedule) {
  // The fake counter stands still unless advanced, so due times can be compared to a hundredth of
  // a millisecond, and it must be in place before the first clock reading.
  FakePerformanceCounter clock;
  RequestManager& requests = *GetRequestManager();
  const TaskHandle task = ErrorTask();
  POSTAndGETRequestCommonParams options(task);
  options.serverBaseUrl = mSim->Url();
  // Builds a request as it stands after a failed transfer. The attempts given are those already
  // made, and RetryFailedRequests raises the number when it schedules the next one.
  auto failed = [&](uint32_t attempts, const char* path) {
    HTTPRequest* request = requests.AddRequest();
    request->relativePath = path;
    request->owner = task;
    request->state = RequestState_WaitingRetry;
    request->result = EProductErrorCode_Success;  // the pump clears it when it keeps a request for a retry
    request->attempts = attempts;
    return request;
  };
  HTTPRequest* consumed = failed(0, "build-info/ping");
  consumed->state = RequestState_Consumed;
  HTTPRequest* once = failed(1, "build-info/ping");
  HTTPRequest* often = failed(99, "build-info/ping");
  HTTPRequest* fresh = failed(0, "build-info/ping");
  const double now = RequestClockMilliseconds();
  ASSERT_EQ(RetryFailedRequests(options, task), EProductErrorCode_Success);
  // The retry pass also clears out consumed requests. The pointer is stale by now and serves only
  // as a key for the search; it must not be dereferenced.
  EXPECT_EQ(requests.IndexOf(consumed), -1);
  EXPECT_EQ(fresh->state, static_cast<uint32_t>(RequestState_Started));  // the first retry is at once
  EXPECT_EQ(fresh->attempts, 1u);
  EXPECT_EQ(once->state, static_cast<uint32_t>(RequestState_Created));
  // The delay uses the attempts before they are raised: 1 gives 1100 * ln 2, about 762 ms, and 99
  // gives 1100 * ln 100, about 5066 ms.
  EXPECT_NEAR(once->dueTime - now, 1100.0 * std::log(2.0), 0.01);  // about 0.76 s
  EXPECT_NEAR(often->dueTime - now, 1100.0 * std::log(100.0), 0.01);  // about 5.07 s
  // 99 was still under the limit of 100, so this request gets one more try; should that fail, it
  // is spent.
  EXPECT_EQ(often->attempts, 100u);

  // 800 ms is past the 762 of the one request and well short of the 5066 of the other. The second
  // step brings the total to 5100 ms, just past the later due time.
  clock.AdvanceMilliseconds(800);
  ASSERT_EQ(StartDueRequests(options, task), EProductErrorCode_Success);
  EXPECT_EQ(once->state, static_cast<uint32_t>(RequestState_Started));
  EXPECT_EQ(often->state, static_cast<uint32_t>(RequestState_Created));
  clock.AdvanceMilliseconds(4300);
  ASSERT_EQ(StartDueRequests(options, task), EProductErrorCode_Success);
  EXPECT_EQ(often->state, static_cast<uint32_t>(RequestState_Started));

  // Spent: its own code ends the download, and never a success.
  requests.RemoveTaskRequests(task);
  failed(100, "build-info/ping")->result = EProductErrorCode_ConnectionFailure;
  EXPECT_EQ(RetryFailedRequests(options, task), EProductErrorCode_ConnectionFailure);
  requests.RemoveTaskRequests(task);
  // The result stays Success here, which must not be reported for a spent request; DownloadFailed
  // takes its place.
  failed(100, "build-info/ping");
  EXPECT_EQ(RetryFailedRequests(options, task), EProductErrorCode_DownloadFailed);
  requests.RemoveTaskRequests(task);

  // A shorter schedule, as tests set it: its base and its limit hold.
  RequestRetrySchedule() = {10.0, 5};
  HTTPRequest* fourth = failed(4, "build-info/ping");
  ASSERT_EQ(RetryFailedRequests(options, task), EProductErrorCode_Success);
  // Four attempts are one short of the limit of 5, so this request is scheduled, 10 * ln 5 or
  // about 16.1 ms ahead. The clock has not moved since the call, so reading it afterwards gives
  // the same base.
  EXPECT_NEAR(fourth->dueTime - RequestClockMilliseconds(), 10.0 * std::log(5.0), 0.01);
  // Five attempts reach the limit. The spent request ends the download even though the task still
  // has another one waiting for its due time.
  failed(5, "build-info/ping")->result = EProductErrorCode_ConnectionFailure;
  EXPECT_EQ(RetryFailedRequests(options, task), EProductErrorCode_ConnectionFailure);
  // An empty initialiser brings back the member defaults, 1100 ms and 100 attempts.
  RequestRetrySchedule() = {};
  requests.RemoveTaskRequests(task);
}

}  // namespace
}  // namespace Rovanel
