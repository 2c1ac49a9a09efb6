// The one-stage product tasks through the task manager, against the
// simulator over HTTPS: the branch-is-latest table, product information and
// the 28 that keeps what is on disk, client data split into its two reply
// buffers, branch creation's exact body, entitlement refresh and branch
// information.

#include "workers/ProductWorker.h"

#include <mutex>

#include "catalogue/LibraryTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;
using testing_tasks::kWatchdog;

// Product 7 is built so that filters differ only by language: depot 7000 has no language, 7001 is
// language 1 and the default, 7002 is language 2. English therefore picks 7000 and 7001, German
// 7000 and 7002, and French, which has no depot of its own, falls back to 7000 and 7001. Several
// tests rest on these numbers, and on the three branches sharing build 700.
const char kCatalogue[] = R"({"entitlements":[70],"client_data":{"news":[1,2]},"products":[
 {"id":7,"name":"Seven","entitlement":70,
  "dependencies":[{"id":9,"name":"runtime","platform":1},{"id":4,"name":"redist","platform":1}],
  "branches":[{"id":71,"name":"live","build":700},
              {"id":72,"name":"off","build":700,"download_enabled":false},
              {"id":73,"name":"beta","build":700}],
  "builds":[{"id":700,"depots":[
      {"id":7000,"files":[{"name":"core.txt","text":"core"}]},
      {"id":7001,"language":1,"default_language":true,"files":[{"name":"en.txt","text":"english"}]},
      {"id":7002,"language":2,"files":[{"name":"de.txt","text":"deutsch"}]}]}]},
 {"id":8,"name":"Eight","entitlement":70,
  "branches":[{"id":81,"name":"live","build":800}],
  "builds":[{"id":800,"depots":[{"id":8000,"files":[{"name":"e","text":"e"}]}]}]}
]})";

// What a task's callback saw: its result, its params and its reply buffers.
struct Ended {
  // Filled last by Record, and the only member Wait looks at; the other members are valid once
  // Wait has returned.
  testing_tasks::CallbackLog log;
  RVNTaskParams params;
  std::string first, second;

  // Runs as the task's callback with self pointing at an Ended on the test's stack, so a test has
  // to wait for the task before that object goes out of scope.
  static void Record(unsigned handle, EProductErrorCode result, void* self) {
    auto* ended = static_cast<Ended*>(self);
    RVNTaskParams params;
    ProductManager::sInstance->GetTaskParams(handle, params);
    // The reply sizes are known only from the params, so those are fetched first. A task without a
    // reply gives size 0 and two empty strings.
    std::vector<char> first(params.first_reply_size), second(params.second_reply_size);
    ProductManager::sInstance->GetHTTPResponse(handle, first.data(), params.first_reply_size, second.data(),
                                               params.second_reply_size);
    ended->params = params;
    // Copied by range, not as C strings, so a terminating NUL that belongs to the reply stays in
    // the string and can be compared.
    ended->first.assign(first.begin(), first.end());
    ended->second.assign(second.begin(), second.end());
    // Has to come last: Wait goes by the log, and an earlier entry would let the test thread read
    // params and the replies while they are still being written.
    testing_tasks::CallbackLog::Record(handle, result, &ended->log);
  }
  EProductErrorCode Wait() { return log.WaitForResult(); }
};

class ProductTasks : public LibraryTest {
 protected:
  std::string Catalogue() const override { return kCatalogue; }

  // Entitlements and products are put in place directly, without running a task. The file list of
  // build 700 is loaded too, because the latest check compares depots; a failure there is fatal
  // and keeps the test body from running.
  void SetUp() override {
    LibraryTest::SetUp();
    Entitle({7, 8}, {{7, {71, 72, 73}}, {8, {81}}});
    AddProduct(7, "Seven");
    AddProduct(8, "Eight");
    ASSERT_EQ(ProductManagerAccess::InternalEnumerateFileListForSetBuild(Manager(), 7, 700, ErrorTask()),
              EProductErrorCode_Success);
  }

  // Puts a branch of product 7 on record with build 700 as its newest and current as the installed
  // build, 0 meaning nothing on disk. The lookup may find nothing, which is why id, project and
  // build are set by hand afterwards. It is done before the write lock is taken; only the direct
  // change through Impl() runs under the lock.
  void SetInstalled(uint64_t branch, uint64_t current, CoreFilters filters = CoreFilters()) {
    BranchSpecification spec;
    Manager().GetBranchSpecification(branch, spec);
    spec.id = branch;
    spec.project = 7;
    spec.build = 700;
    spec.current_build_id = current;
    spec.current = filters;
    ScopedWriteLock lock(ProductsLock);
    Impl().AddBranch(spec, true);
  }

  bool HasBranch(uint64_t branch) {
    BranchSpecification spec;
    return Manager().GetBranchSpecification(branch, spec);
  }
  bool HasProduct(uint64_t product) {
    ScopedReadLock lock(ProductsLock);
    return Impl().GetProduct(product) != nullptr;
  }
};

// Varies the language alone, the one property by which the depots of build 700 differ.
CoreFilters Filters(uint64_t language) {
  CoreFilters filters;
  filters.Set(Architecture_64bit, Platform_Windows, static_cast<EDepotLanguage>(language), Region_Europe);
  return filters;
}

TEST_F(ProductTasks, BranchIsLatestTable) {
  // Result and flag are checked separately, since an error does not imply a false flag: the
  // disabled branch 72 ends with BranchDownloadDisabled and still reports true. With build 700
  // installed in English, asking for French stays true because both select depots 7000 and 7001,
  // while German needs 7002 and gives false. Installed build 690 gives false even with equal
  // filters.
  struct Case {
    const char* name;
    uint64_t branch;
    uint64_t current;              // installed build
    uint64_t installedLanguage;    // 0: filters not set
    uint64_t askedLanguage;
    const char* reply;             // a branch reply in place of the catalogue's
    EProductErrorCode result;
    bool flag;
  } cases[] = {
      {"nothing installed", 71, 0, Language_English, Language_English, nullptr, EProductErrorCode_Success, false},
      {"same filters", 71, 700, Language_English, Language_English, nullptr, EProductErrorCode_Success, true},
      {"an older build installed", 71, 690, Language_English, Language_English, nullptr, EProductErrorCode_Success,
       false},
      {"other filters, same depots", 71, 700, Language_English, Language_French, nullptr, EProductErrorCode_Success,
       true},
      {"other filters, other depots", 71, 700, Language_English, Language_German, nullptr,
       EProductErrorCode_Success, false},
      {"download disabled", 72, 700, Language_English, Language_English, nullptr,
       EProductErrorCode_BranchDownloadDisabled, true},
      {"preloaded for another product", 73, 0, 0, Language_English,
       R"({"id":73,"project":7,"build":700,"preload":true,"preload_product_id":5})", EProductErrorCode_Success,
       true},
      {"reply about another branch", 73, 700, Language_English, Language_English, R"({"id":71,"build":700})",
       EProductErrorCode_InvalidServerData, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetInstalled(c.branch, c.current, c.installedLanguage != 0 ? Filters(c.installedLanguage) : CoreFilters());
    // Clears the previous row's fixture, so a row without a reply of its own is answered from the
    // catalogue again.
    mSim->Reset();
    if (c.reply != nullptr) {
      mSim->Fixture(std::string(R"({"path":"/build-info/projects/7/branches/)") + std::to_string(c.branch) +
                    R"(/.json","json":)" + c.reply + "}");
    }
    Ended ended;
    TaskHandle handle = kNoTask;
    const CoreFilters asked = Filters(c.askedLanguage);
    // Submitting succeeds even for rows that end in an error; the task's own result arrives only
    // through the callback.
    ASSERT_EQ(Manager().IsBranchLatest(c.branch, asked.architecture, asked.platform, asked.language, asked.region,
                                       handle, &Ended::Record, &ended, 7),
              EProductErrorCode_Success);
    EXPECT_EQ(ended.Wait(), c.result);
    EXPECT_EQ(ended.params.flag, c.flag);
    EXPECT_EQ(ended.params.task_type, static_cast<uint32_t>(ERVNTaskType_BranchLatestCheck));
  }

  // Not entitled: nothing is asked.
  Entitle({7}, {{7, {71}}});
  // The product is still entitled and only branch 73 is not, so the refusal comes from the branch
  // check. The log is emptied so that a count of 0 proves this task sent no request.
  mSim->ClearLog();
  Ended refused;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().IsBranchLatest(73, Architecture_64bit, Platform_Windows, Language_English, Region_Europe, handle,
                                     &Ended::Record, &refused, 7),
            EProductErrorCode_Success);
  EXPECT_EQ(refused.Wait(), EProductErrorCode_NotEntitled);
  // A starts-with test: rfind from position 0 can match only at the front. The prefix ends in 9,
  // the worker's source number; the text after it is left open.
  EXPECT_EQ(std::string(refused.params.error_text).rfind("1.53.0.13.9.", 0), 0u) << refused.params.error_text;
  EXPECT_EQ(mSim->Log()["entries"].Size(), 0u);
  // No branch: 1.
  Ended none;
  // Branch 0 is not among the entitled branches either, yet the result is InvalidInputParameter
  // and not NotEntitled: the parameter is checked before the entitlement.
  ASSERT_EQ(Manager().IsBranchLatest(0, Architecture_64bit, Platform_Windows, Language_English, Region_Europe, handle,
                                     &Ended::Record, &none, 7),
            EProductErrorCode_Success);
  EXPECT_EQ(none.Wait(), EProductErrorCode_InvalidInputParameter);
  EXPECT_FALSE(none.params.flag);
}

TEST_F(ProductTasks, BranchTheServiceNoLongerKnows) {
  // Installed: kept (marked unavailable); nothing on disk: removed. Both end 28.
  SetInstalled(71, 700, Filters(Language_English));
  SetInstalled(73, 0);
  // Both servers have to answer 404. A GET that fails on the build-info server is tried on the
  // admin server, which would otherwise still deliver the branch from the catalogue.
  for (uint64_t branch : {71, 73}) {
    const std::string path = "/projects/7/branches/" + std::to_string(branch) + "/.json";
    mSim->Fault(R"({"path":"/build-info)" + path + R"(","status":404})");
    mSim->Fault(R"({"path":"/rvn-user)" + path + R"(","status":404})");
    Ended ended;
    TaskHandle handle = kNoTask;
    ASSERT_EQ(Manager().IsBranchLatest(branch, Architecture_64bit, Platform_Windows, Language_English,
                                       Region_Europe, handle, &Ended::Record, &ended, 7),
              EProductErrorCode_Success);
    EXPECT_EQ(ended.Wait(), EProductErrorCode_ResourceNotFound) << branch;
  }
  BranchSpecification spec;
  // The installed build number has to survive, as it is the record of what is on disk; only
  // available changes.
  ASSERT_TRUE(Manager().GetBranchSpecification(71, spec));
  EXPECT_EQ(spec.current_build_id, 700u);
  EXPECT_FALSE(spec.available);
  EXPECT_FALSE(HasBranch(73));
}

TEST_F(ProductTasks, ProductInformation) {
  Ended ended;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().GetProductInfo(handle, &Ended::Record, &ended, 7), EProductErrorCode_Success);
  ASSERT_EQ(ended.Wait(), EProductErrorCode_Success);
  {
    // The block ends the read lock before the next task is submitted. Held longer, it would block
    // a task that needs the write lock while this thread waits for that task.
    ScopedReadLock lock(ProductsLock);
    const Product* product = Impl().GetProduct(7);
    ASSERT_NE(product, nullptr);
    // The identifiers 9 and 4 are not in ascending order, so a sorted list would fail here.
    EXPECT_EQ(product->dependencyIds, (std::vector<uint64_t>{9, 4}));  // in reply order
    EXPECT_EQ(product->specification.default_branch, 71u);
  }
  // Checks that the ended task has left no request behind in the request manager.
  EXPECT_EQ(GetRequestManager()->RequestCount(), 0u);

  struct Case {
    uint64_t product;
    EProductErrorCode result;
    const char* text;
  } refusals[] = {
      {9, EProductErrorCode_NotEntitled, "User is not entitled to product 9"},
  };
  for (const Case& c : refusals) {
    Ended refused;
    // Product 9 is neither entitled nor on record at this point. NotEntitled shows that the
    // entitlement is looked at first; the last part of this test entitles it and then gets
    // CacheError.
    ASSERT_EQ(Manager().GetProductInfo(handle, &Ended::Record, &refused, c.product), EProductErrorCode_Success);
    EXPECT_EQ(refused.Wait(), c.result);
  }
  // The service's error reply becomes its code.
  mSim->Fault(R"({"path":"/build-info/projects/7/.json","error":"project_not_found"})");
  mSim->Fault(R"({"path":"/rvn-user/projects/7/.json","error":"project_not_found"})");
  Ended bad;
  ASSERT_EQ(Manager().GetProductInfo(handle, &Ended::Record, &bad, 7), EProductErrorCode_Success);
  EXPECT_EQ(bad.Wait(), EProductErrorCode_InvalidRequestForProduct);
  // Unlike a 404, an error reply about the product does not remove its record.
  EXPECT_TRUE(HasProduct(7));
  // Entitled but not in the catalogue: 16 before any request.
  Entitle({7, 8, 9}, {{7, {71, 72, 73}}, {8, {81}}});
  mSim->ClearLog();
  Ended unknown;
  ASSERT_EQ(Manager().GetProductInfo(handle, &Ended::Record, &unknown, 9), EProductErrorCode_Success);
  EXPECT_EQ(unknown.Wait(), EProductErrorCode_CacheError);
  EXPECT_EQ(mSim->Log()["entries"].Size(), 0u);
}

TEST_F(ProductTasks, ProductTheServiceNoLongerKnowsKeepsWhatIsOnDisk) {
  SetInstalled(71, 700, Filters(Language_English));
  SetInstalled(73, 0);
  {
    // Built by hand because SetInstalled would file the branch under product 7. No installed build
    // is set, so product 8 has nothing on disk to keep it.
    BranchSpecification spec;
    spec.id = 81;
    spec.project = 8;
    ScopedWriteLock lock(ProductsLock);
    Impl().AddBranch(spec, true);
  }
  for (uint64_t product : {7, 8}) {
    const std::string path = "/projects/" + std::to_string(product) + "/.json";
    mSim->Fault(R"({"path":"/build-info)" + path + R"(","status":404})");
    mSim->Fault(R"({"path":"/rvn-user)" + path + R"(","status":404})");
    Ended ended;
    TaskHandle handle = kNoTask;
    ASSERT_EQ(Manager().GetProductInfo(handle, &Ended::Record, &ended, product), EProductErrorCode_Success);
    EXPECT_EQ(ended.Wait(), EProductErrorCode_ResourceNotFound) << product;
  }
  // The installed branch keeps its product; the rest goes.
  EXPECT_TRUE(HasProduct(7));
  // Removal is decided for each branch: 71 has build 700 installed and stays, 73 of the same
  // product has nothing and goes. Product 7 stays for the sake of 71, while product 8 goes
  // together with 81.
  EXPECT_TRUE(HasBranch(71));
  EXPECT_FALSE(HasBranch(73));
  EXPECT_FALSE(HasProduct(8));
  EXPECT_FALSE(HasBranch(81));
}

TEST_F(ProductTasks, ClientDataReplyBuffers) {
  // The JSON part of a body goes into the first buffer, written without spaces and closed by a
  // NUL; text before it goes into the second. So "abc[true]" gives 7 bytes, "[true]" and the NUL,
  // and 3 bytes, "abc" with no NUL. A body without JSON leaves the first buffer empty, and then
  // the second one gets the NUL.
  struct Case {
    const char* name;
    const char* body;  // null: the catalogue's own
    std::string first, second;
  } cases[] = {
      {"the catalogue's", nullptr, std::string(R"({"news":[1,2]})") + '\0', ""},
      {"spaced JSON", "{ \"a\" : [ 1 , 2 ] }", std::string(R"({"a":[1,2]})") + '\0', ""},
      {"three bytes before", "abc[true]", std::string("[true]") + '\0', "abc"},
      {"no JSON", "plain text", "", std::string("plain text") + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mSim->Reset();
    if (c.body != nullptr) {
      // The body is quoted as a JSON string because it may contain quotes itself and need not be
      // JSON.
      mSim->Fixture(R"({"path":"/build-info/projects/client_data/.json","body":)" + JsonQuote(c.body) + "}");
    }
    Ended ended;
    TaskHandle handle = kNoTask;
    ASSERT_EQ(Manager().GetClientInfo(handle, &Ended::Record, &ended), EProductErrorCode_Success);
    EXPECT_EQ(ended.Wait(), EProductErrorCode_Success);
    EXPECT_EQ(ended.first, c.first);
    EXPECT_EQ(ended.second, c.second);
  }
  // A failed request ends the task with its code.
  mSim->Fault(R"({"path":"/build-info/projects/client_data/.json","status":500,"always":true})");
  mSim->Fault(R"({"path":"/rvn-user/projects/client_data/.json","status":500,"always":true})");
  Ended failed;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().GetClientInfo(handle, &Ended::Record, &failed), EProductErrorCode_Success);
  EXPECT_EQ(failed.Wait(), EProductErrorCode_ServerInternalError);
}

class BranchCreation : public ProductTasks {
 protected:
  // A kind-14 task: no submitter makes one, so it is set up here.
  EProductErrorCode Create(uint64_t product, const char* name, uint64_t build, Ended& ended) {
    // Every field is set between PrepareTask and QueueTask. Once queued, the task is run by the
    // scheduler thread, and a later write from here would race with it.
    RVNTaskManager* tasks = RVNTaskManager::GetInstance();
    const TaskHandle handle = tasks->CreateTask<ProductWorker>();
    std::shared_ptr<RVNTask> task =
        tasks->PrepareTask(handle, ERVNTaskType_CreateBranch, &Ended::Record, &ended, product);
    // The cast holds because CreateTask was asked for a ProductWorker.
    auto& worker = static_cast<ProductWorker&>(*task);
    worker.SetTaskParams(handle, product, 0, CoreFilters(), false);
    std::snprintf(worker.branch.name, sizeof worker.branch.name, "%s", name);
    worker.branch.build = build;
    worker.branch.branch_type = 2;
    worker.branch.diff_type = 1;
    worker.branch.preload = true;
    // Close to the top of the 64-bit range and distinct from the field's default, UINT64_MAX.
    // Written as a signed number or through a double, it would not come out with these digits.
    worker.entitlement_id = 18446744073709551000u;
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(tasks->QueueTask(handle), EProductErrorCode_Success);
    return ended.Wait();
  }
};

TEST_F(BranchCreation, PostsItsBodyAndStoresTheNewBranch) {
  SignIn();
  mSim->ClearLog();
  Ended ended;
  ASSERT_EQ(Create(7, "nightly", 0, ended), EProductErrorCode_Success);
  rapidjson::Document log = mSim->Log("/rvn-user/projects/7/branches/create/.json");
  ASSERT_EQ(log["entries"].Size(), 1u);
  EXPECT_STREQ(log["entries"][0]["method"].GetString(), "POST");
  // Compared as text, so field order and spacing count too. Build 0 is sent as an empty string,
  // not as 0.
  EXPECT_STREQ(log["entries"][0]["body"].GetString(),
               R"({"name":"nightly","branch_type":2,"entitlement_id":18446744073709551000,"build":"",)"
               R"("available":true,"preload":true,"diff_type":1})");
  // The test never sets an identifier; 900001 comes from the reply and has to reach both the
  // task's branch field and the catalogue.
  EXPECT_EQ(ended.params.branch_id, 900001u);
  BranchSpecification spec;
  ASSERT_TRUE(Manager().GetBranchSpecification(900001, spec));
  EXPECT_STREQ(spec.name, "nightly");
  EXPECT_EQ(spec.project, 7u);
  // SetUp entitled the user to 71, 72 and 73 only, so creating the branch must have added this
  // entitlement.
  EXPECT_TRUE(Manager().IsEntitledToBranch(900001, 7));

  // With a build, as a number.
  Ended withBuild;
  ASSERT_EQ(Create(7, "qa", 700, withBuild), EProductErrorCode_Success);
  log = mSim->Log("/rvn-user/projects/7/branches/create/.json");
  // The log was not cleared in between, so this request is entry 1. The pattern has no quotes
  // around 700, which tells the number from a string.
  EXPECT_NE(std::string(log["entries"][1]["body"].GetString()).find(R"("build":700,)"), std::string::npos);

  // One row for each refusal: no product, a product without entitlement, an empty name, and
  // "live", which branch 71 of the same product already bears.
  struct Case {
    uint64_t product;
    const char* name;
    EProductErrorCode result;
  } refusals[] = {
      {0, "x", EProductErrorCode_InvalidRequestForProduct},
      {9, "x", EProductErrorCode_NotEntitled},
      {7, "", EProductErrorCode_InvalidInputParameter},
      {7, "live", EProductErrorCode_BranchAlreadyCreated},
  };
  for (const Case& c : refusals) {
    Ended refused;
    EXPECT_EQ(Create(c.product, c.name, 0, refused), c.result) << c.name;
  }
  // A reply without a branch identifier is no success.
  mSim->Fixture(R"({"path":"/rvn-user/projects/7/branches/create/.json","method":"POST","json":{"ok":true}})");
  mSim->ClearLog();
  Ended odd;
  EXPECT_EQ(Create(7, "odd", 0, odd), EProductErrorCode_InvalidServerData);
  // Exactly one POST: the unusable reply must not make the worker send the creation again, which
  // could create a second branch.
  EXPECT_EQ(mSim->Log("/rvn-user/projects/7/branches/create/.json")["entries"].Size(), 1u);
}

TEST_F(ProductTasks, EntitlementRefreshThenBranchInformation) {
  SignIn();
  // Emptied first, so the entitlements checked below can come only from the refresh. The catalogue
  // grants entitlement 70, which both products carry.
  Entitle({}, {});
  Ended refreshed;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().RefreshEntitlements(handle, &Ended::Record, &refreshed), EProductErrorCode_Success);
  ASSERT_EQ(refreshed.Wait(), EProductErrorCode_Success);
  EXPECT_TRUE(Manager().IsEntitledToBranch(71, 7));
  EXPECT_TRUE(Manager().IsEntitledToBranch(81, 8));

  Ended info;
  ASSERT_EQ(Manager().GetBranchInfo(73, handle, true, &Ended::Record, &info, 7), EProductErrorCode_Success);
  ASSERT_EQ(info.Wait(), EProductErrorCode_Success);
  BranchSpecification spec;
  // This test stores no record of branch 73 itself; its name and build are those of the service's
  // reply.
  ASSERT_TRUE(Manager().GetBranchSpecification(73, spec));
  EXPECT_STREQ(spec.name, "beta");
  EXPECT_EQ(spec.build, 700u);
  EXPECT_EQ(GetRequestManager()->RequestCount(), 0u);
}

TEST(ProductWorkerRun, KindsItDoesNotRunLeaveTheStatus) {
  ProductWorker worker;
  for (ERVNTaskType kind : {ERVNTaskType_DownloadBranch, ERVNTaskType_AuthorizeUser, ERVNTaskType_RVSRequest}) {
    worker.kind.store(kind);
    // Set again for each kind, so a status changed in one round cannot go unnoticed or carry over
    // into the next.
    worker.SetStatus(EProductErrorCode_Pending);
    EXPECT_FALSE(worker.Run()) << kind;
    EXPECT_EQ(worker.Status(), EProductErrorCode_Pending);
  }
}

}  // namespace
}  // namespace Rovanel
