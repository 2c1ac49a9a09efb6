// Task submission through the product manager: every kind is queued, filled
// and reported, the library's absence and its stop are told apart, and a
// sign-in ends the previous user's tasks.

#include <functional>
#include <string>

#include "catalogue/LibraryTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;
using testing_tasks::CallbackLog;
using testing_tasks::GateTask;

class TaskSubmission : public LibraryTest {
 protected:
  std::string ErrorInfo(TaskHandle task) {
    char text[64] = {}, info[512] = {};
    char* texts[] = {text};
    char* infos[] = {info};
    unsigned textSizes[] = {sizeof text}, infoSizes[] = {sizeof info};
    Manager().GetTaskErrorList(task, texts, textSizes, infos, infoSizes, 1);
    return info;
  }
};

// A submitter under test: it queues one task on the manager given and
// returns its result, with the handle written.
typedef std::function<EProductErrorCode(ProductManager&, TaskHandle&, TaskCallback, void*)> Submitter;

// Each row serves two tests, the normal run and the run without the library, so a submitter may
// use nothing but its arguments. The kind is compared with the task type seen in the callback and
// the branch with its branch field; a row that gives no branch expects 0.
struct Kind {
  ERVNTaskType kind;
  const char* added;  // the start of its "task added" line; null: none
  Submitter submit;
  uint64_t branch = 0;  // the task's branch field, which the conflict rule reads
};

// Builds the table afresh on each call. The rows use branch 12 as the task's own branch and 13 as
// the target of a switch, so a mix-up of the two shows in the branch check or in the log line.
std::vector<Kind> EveryKind() {
  // Static storage lets the captureless lambdas below name these arrays and keeps them valid after
  // this function has returned.
  static const HTTPRequestNameValuePair pairs[1];
  static const char* texts[] = {"line"};
  // The product info row passes product 0 and still expects "product 7", so the 0 must have been
  // replaced by the default product before the line was written. The rows that name product 5 must
  // keep it.
  return {
      {ERVNTaskType_AuthorizeUser, "Authorize User task added for user ann",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) { return m.AuthorizeUser("ann", "pw", h, c, l); }},
      {ERVNTaskType_AuthorizeUserWithAccessToken, "Authorize User with Token task added",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) {
         return m.AuthorizeUserWithAccessToken("tok", h, c, l);
       }},
      {ERVNTaskType_AuthorizeUserOnDevice, "Authorize User on Device task added for user ann",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) {
         return m.AuthorizeUserOnTheDevice("ann", "pw", "code", h, c, l);
       }},
      {ERVNTaskType_RefreshEntitlements, "Refresh Entitlements task added",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) { return m.RefreshEntitlements(h, c, l); }},
      {ERVNTaskType_GetProductInfo, "Get Product Info task added for product 7",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) { return m.GetProductInfo(h, c, l, 0); }},
      {ERVNTaskType_GetBranchInfo, "Get Branch Info task added for branch 12 on product 5",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) { return m.GetBranchInfo(12, h, true, c, l, 5); },
       12},
      {ERVNTaskType_GetClientInfo, "Get Client Info task added",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) { return m.GetClientInfo(h, c, l); }},
      {ERVNTaskType_BranchLatestCheck, "Check Latest task added for branch 12 on product 5",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) {
         return m.IsBranchLatest(12, Architecture_64bit, Platform_Windows, Language_English, Region_Europe, h, c, l,
                                 5);
       },
       12},
      {ERVNTaskType_DownloadBranch, "Branch Download task of type3 added for branch 12 from product 5",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) {
         // No install folder: the download's folder test would write there.
         DownloadBranchParams params(12, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                                     "", false, false, kNoTask);
         // This operation hands the handle back inside the params and not through a reference, so
         // the submitter copies it out to fit the common signature.
         const EProductErrorCode r = m.DownloadBranch(params, c, l, 5, false);
         h = params.task_handle;
         return r;
       },
       12},
      {ERVNTaskType_SwitchBranchDownload,
       "Switch Branch Download task added to switch to branch 13 from branch 12 for product 5",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) {
         // The params carry the branch switched to, 13, while the branch switched from, 12, is a
         // separate argument below. The task's branch field is expected to be 12.
         DownloadBranchParams params(13, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                                     "/games/x", false, false, kNoTask);
         const EProductErrorCode r = m.SwitchBranchDownload(params, 12, c, l, 5);
         h = params.task_handle;
         return r;
       },
       12},  // the branch switched from
      {ERVNTaskType_VerifyBranch, "Verify Branch task added for branch 12 on product 5",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) { return m.VerifyBranch(12, h, c, l, 5); },
       12},
      // A URL without a file name: refused before anything is fetched or made.
      {ERVNTaskType_DownloadFile, "Download File task added for URL https://host/files/ and saving to /tmp/x",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) {
         // The query string is there to be kept out of the log: the expected line ends the URL at
         // "files/", and the test also searches for the word "secret".
         return m.DownloadFile("https://host/files/?sig=secret", "/tmp/x", h, c, l);
       }},
      {ERVNTaskType_InstallBranch, "Install Branch task added for branch 12 on product 5",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) { return m.InstallBranch(12, h, c, l, 5); },
       12},
      {ERVNTaskType_SwitchBranchInstall, "Switch Branch Install task added for branch 13 for product 5",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) {
         // The target branch comes first and the branch switched from second, so the log line
         // names 13 while the branch field holds 12.
         return m.SwitchBranchInstall(13, 12, h, "/games/x", c, l, 5);
       },
       12},  // the branch switched from
      {ERVNTaskType_UninstallBranch, "Uninstall Branch task added for branch 12 for product 5",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) { return m.UnInstallBranch(12, h, c, l, 5); },
       12},
      {ERVNTaskType_RegisterError, "Register Error task added",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) { return m.RegisterError(1234, h, c, l); }},
      {ERVNTaskType_RegisterLog, nullptr,
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) {
         return m.RegisterLog(pairs, 1, h, c, l, texts, 1);
       }},
      {ERVNTaskType_RVSRequest, "Rvs Request task added for endpoint events/",
       [](ProductManager& m, TaskHandle& h, TaskCallback c, void* l) {
         return m.RequestRVS("events/", pairs, 1, HTTPRequestType_GET, h, c, l, true, 99, false);
       }},
  };
}

// Each callback's params, read inside it.
struct Seen {
  // Guards params, which Record fills while the test may be running on another thread.
  std::mutex mutex;
  std::vector<RVNTaskParams> params;
  CallbackLog log;
  // Static so that it fits the plain callback type; self is the user data given at submission. The
  // Seen must outlive the callback, which is why the tests wait for the log count before it leaves
  // scope.
  static void Record(unsigned handle, EProductErrorCode result, void* self) {
    auto* seen = static_cast<Seen*>(self);
    RVNTaskParams params;
    // Asked before the lock is taken, so the mutex is not held across a call into the manager.
    ProductManager::sInstance->GetTaskParams(handle, params);
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->params.push_back(params);
    }
    // Recorded last, after the params are stored: once WaitForCount(n) has succeeded, the params
    // of those n callbacks are in the vector too.
    CallbackLog::Record(handle, result, &seen->log);
  }
};

TEST_F(TaskSubmission, EveryKindIsQueuedLoggedAndEndsThroughItsWorker) {
  // Drops what was logged before the first task, so that the searches below see only lines written
  // by this loop.
  DrainLog();
  for (const Kind& k : EveryKind()) {
    SCOPED_TRACE(ProductManager::GetTaskTypeString(k.kind));
    // A fresh record for each row, and the loop waits for its callback before going on, so one
    // row's results can't be counted for another.
    Seen seen;
    TaskHandle handle = 0xABCD;
    ASSERT_EQ(k.submit(Manager(), handle, &Seen::Record, &seen), EProductErrorCode_Success);
    // The marker 0xABCD is 43981, so this holds only if the submitter replaced it with a smaller
    // handle.
    EXPECT_LT(handle, 0xABCDu);
    ASSERT_TRUE(seen.log.WaitForCount(1));
    EXPECT_EQ(seen.log.Calls()[0].first, handle);
    // UnsupportedFeature is the result of UnavailableTask, so another code means that a worker
    // from the table took the task. Success is not required, since several rows give input their
    // worker refuses.
    EXPECT_NE(seen.log.Calls()[0].second, EProductErrorCode_UnsupportedFeature);
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      ASSERT_EQ(seen.params.size(), 1u);
      EXPECT_EQ(seen.params[0].task_type, static_cast<uint32_t>(k.kind));
      // For both switch kinds this is the branch switched from, 12, and not the target 13.
      EXPECT_EQ(seen.params[0].branch_id, k.branch);
    }
    const std::string lines = DrainLog();
    if (k.added != nullptr) {
      EXPECT_NE(lines.find(k.added), std::string::npos) << lines;
    }
    EXPECT_EQ(lines.find("task is not available"), std::string::npos);
    EXPECT_EQ(lines.find("pw"), std::string::npos);  // no password
    EXPECT_EQ(lines.find("secret"), std::string::npos);
  }
}

// Submits three tasks without waiting in between, one with product 0, one with no product argument
// and one with product 5, to show that each callback reads the params of its own task.
TEST_F(TaskSubmission, CallbacksSeeTheirKindProductAndBranch) {
  Seen seen;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().GetProductInfo(handle, &Seen::Record, &seen, 0), EProductErrorCode_Success);
  ASSERT_EQ(Manager().RefreshEntitlements(handle, &Seen::Record, &seen), EProductErrorCode_Success);
  ASSERT_EQ(Manager().InstallBranch(12, handle, &Seen::Record, &seen, 5), EProductErrorCode_Success);
  ASSERT_TRUE(seen.log.WaitForCount(3));
  std::lock_guard<std::mutex> lock(seen.mutex);
  // The callbacks may arrive in a different order from the submissions, so the entries are sorted
  // by type. The install task has to come first; the other two both expect the default product, so
  // their order doesn't matter.
  std::sort(seen.params.begin(), seen.params.end(),
            [](const RVNTaskParams& a, const RVNTaskParams& b) { return a.task_type < b.task_type; });
  EXPECT_EQ(seen.params[0].task_type, static_cast<uint32_t>(ERVNTaskType_InstallBranch));
  EXPECT_EQ(seen.params[0].product_id, 5u);
  EXPECT_EQ(seen.params[0].branch_id, 12u);
  EXPECT_EQ(seen.params[1].product_id, kDefaultProduct);  // 0: the default product
  EXPECT_EQ(seen.params[2].product_id, kDefaultProduct);  // no product argument: the default one
  // The install worker finds no branch 12 in the catalogue.
  EXPECT_EQ(std::string(seen.params[0].error_text).rfind("1.16.0.4.9.", 0), 0u);
}

TEST_F(TaskSubmission, WithoutTheLibraryNothingIsQueuedAndNothingTouched) {
  Shutdown();
  ASSERT_EQ(ProductManager::GetInstance(), nullptr);
  // An object beside the missing singleton: its members look at sInstance.
  ProductManager* manager = ProductManagerAccess::Construct();
  // Callback and user data are null here, as no task is created that could call back.
  for (const Kind& k : EveryKind()) {
    TaskHandle handle = 0x1234;
    // InvalidTaskType stands for an absent library, while the next test expects InvalidTask from
    // one that is stopping. Callers can tell the two apart by this code.
    EXPECT_EQ(k.submit(*manager, handle, nullptr, nullptr), EProductErrorCode_InvalidTaskType);
    // The two download submitters copy the handle out of params they set to kNoTask, so for them
    // kNoTask is the untouched value. The other rows keep the marker 0x1234.
    EXPECT_EQ(handle, k.kind == ERVNTaskType_DownloadBranch || k.kind == ERVNTaskType_SwitchBranchDownload ? kNoTask
                                                                                                          : 0x1234u);
  }
  DownloadBranchParams params;
  params.task_handle = 77;
  EXPECT_EQ(manager->DownloadBranch(params, nullptr, nullptr), EProductErrorCode_InvalidTaskType);
  EXPECT_EQ(params.task_handle, 77u);  // untouched
  // Without the library the stage is 0, whereas a running library answers kNoStage for a handle it
  // doesn't know.
  EXPECT_EQ(manager->GetTaskStage(3), 0u);
  EXPECT_EQ(manager->GetProgress(3), 0.0f);
  // Must return and not block, although no task will ever finish.
  manager->Wait(3);
  FileSpecification file;
  file.file_id = 9;
  manager->GetCurrentFileSpec(file, 3);
  // The caller's struct keeps its 9 here. With the library running, an unknown handle clears the
  // field to 0, as the last test checks.
  EXPECT_EQ(file.file_id, 9u);
  EXPECT_EQ(manager->GetDefaultProductID(), 0u);
  manager->SetDefaultProductID(5);
  // The setter had no effect: the 5 given above is not kept anywhere the getter looks.
  EXPECT_EQ(manager->GetDefaultProductID(), 0u);
  EXPECT_EQ(manager->GetCurrentUserAccessToken(), nullptr);
  EXPECT_FALSE(manager->LoadUserEntitlements("user-1"));
  manager->DeleteDownloadedBranchFiles(71);
  EXPECT_EQ(manager->GetUserProductsCount(), 0u);
  EXPECT_EQ(manager->GetInstalledProductsCount(), 0u);
  EXPECT_FALSE(manager->GetLaunchConfigList(nullptr, 0, Platform_All, Architecture_All, Region_All));
  EXPECT_FALSE(manager->GetFileList(nullptr, 0, 1));
  unsigned count = 3;
  EXPECT_FALSE(manager->GetDepotCount(1, count));
  uint64_t size = 4;
  EXPECT_FALSE(manager->GetDepotUncompressedSize(1, size));
  // The size is cleared from 4 to 0 although the call fails, so this output is written on both
  // paths.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(manager->GetBranchUncompressedSize(DownloadBranchParams()), 0u);
  // Pairs with Construct above. The object was made beside the singleton, so the test has to end
  // it itself.
  ProductManagerAccess::Destroy(manager);
}

TEST_F(TaskSubmission, WhileTheLibraryStopsSubmissionsAreRefusedAndTheHandleReturns) {
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  // Stops only the task manager; the product manager stays in place, so submissions get past the
  // check for an absent library and are refused further down.
  tasks->Stop();
  TaskHandle handle = 5;
  EXPECT_EQ(Manager().RefreshEntitlements(handle, nullptr, nullptr), EProductErrorCode_InvalidTask);
  // Unlike the run without the library, the caller's 5 is overwritten, so no one is left holding
  // the number of a task that was not queued.
  EXPECT_EQ(handle, kNoTask);
  DownloadBranchParams params;
  params.task_handle = 3;
  EXPECT_EQ(Manager().DownloadBranch(params, nullptr, nullptr), EProductErrorCode_InvalidTask);
  EXPECT_EQ(params.task_handle, kNoTask);
  // Set back to a marker, as the first refusal left kNoTask here and the check below would pass
  // without any write.
  handle = 5;
  // AddGetClientInfoTask creates, queues and releases its handle by itself, unlike the other
  // submit operations, so this kind gets a check of its own.
  EXPECT_EQ(Manager().GetClientInfo(handle, nullptr, nullptr), EProductErrorCode_InvalidTask);
  EXPECT_EQ(handle, kNoTask);
  // The refused handles are the next ones handed out.
  const TaskHandle again = tasks->CreateTask<testing_tasks::CountingTask>();
  // If the three refusals above had each kept a handle, the next free number would be higher than
  // this.
  EXPECT_LE(again, 1u);
  // This task was created but not queued, so no run will give its handle back.
  tasks->ReleaseTaskHandle(again);
}

// Compares the two sign-ins while a task of the current user is running: the one on the device
// leaves that task and the access token alone, the one with credentials aborts the task and signs
// the user out.
TEST_F(TaskSubmission, SignInEndsThePreviousUsersTasks) {
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  for (bool onDevice : {true, false}) {
    SCOPED_TRACE(onDevice ? "on the device" : "with credentials");
    // Done in each round, so that both start from a signed-in user with a token whatever the round
    // before left behind.
    SignIn("user-1", "token-1");
    CallbackLog running;
    const TaskHandle gate =
        testing_tasks::Submit<GateTask>(*tasks, ERVNTaskType_DownloadBranch, 12, &running, kDefaultProduct);
    // The task has to be running, not just queued, when the sign-in comes; otherwise the test
    // would show only what happens to waiting tasks.
    ASSERT_TRUE(testing_tasks::As<GateTask>(*tasks, gate).WaitForRuns(1));
    CallbackLog signIn;
    TaskHandle handle = kNoTask;
    if (onDevice) {
      ASSERT_EQ(Manager().AuthorizeUserOnTheDevice("ann", "pw", "code", handle, &CallbackLog::Record, &signIn),
                EProductErrorCode_Success);
      ASSERT_TRUE(signIn.WaitForCount(1));
      EXPECT_EQ(running.Count(), 0u);  // the running task goes on
      EXPECT_NE(Manager().GetCurrentUserAccessToken(), nullptr);
      // The gate is opened only after the sign-in has finished, so the Success below belongs to a
      // task that ran right through it.
      testing_tasks::As<GateTask>(*tasks, gate).Open();
      ASSERT_TRUE(running.WaitForCount(1));
      EXPECT_EQ(running.Calls()[0].second, EProductErrorCode_Success);
    } else {
      ASSERT_EQ(Manager().AuthorizeUser("ann", "pw", handle, &CallbackLog::Record, &signIn),
                EProductErrorCode_Success);
      // The gate is not opened in this branch, so the task can end only because the sign-in aborts
      // it.
      ASSERT_TRUE(running.WaitForCount(1));
      EXPECT_EQ(running.Calls()[0].second, EProductErrorCode_Aborted);
      EXPECT_EQ(Manager().GetCurrentUserAccessToken(), nullptr);  // signed out first
      // Also keeps signIn alive until its callback has written to it, before the round ends and
      // the log goes out of scope.
      ASSERT_TRUE(signIn.WaitForCount(1));
    }
  }
}

TEST_F(TaskSubmission, QueriesOfHandlesThatAreNotRunning) {
  Manager().Wait(kNoTask);  // at once
  EXPECT_EQ(Manager().GetTaskStage(kNoTask), kNoStage);
  EXPECT_EQ(Manager().GetTaskStage(40), kNoStage);
  FileSpecification file;
  // Set to a value other than 0 so that the check below proves the field was cleared.
  file.file_id = 9;
  Manager().GetCurrentFileSpec(file, 40);
  EXPECT_EQ(file.file_id, 0u);
  bool active = true;
  unsigned position = 7;
  EXPECT_FALSE(Manager().GetStatus(40, active, position));
  EXPECT_FALSE(Manager().MoveTaskToTop(40));
  CallbackLog log;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().VerifyBranch(12, handle, &CallbackLog::Record, &log), EProductErrorCode_Success);
  Manager().Wait(handle);
  EXPECT_EQ(log.Count(), 1u);  // Wait returns once the callback has run
}

}  // namespace
}  // namespace Rovanel
