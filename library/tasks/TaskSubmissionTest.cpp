/*
 * Checks the log texts for added tasks, the trimming of URLs for those texts, and how a manager
 * prepares a task. The message builders and UrlForLog are called directly and their results
 * compared. The last test uses a real RVNTaskManager: CreateTask gives a handle, a Prepare call
 * fills in that task, and LogTaskAdded writes a line that LogCapture reads back. No task is queued
 * here.
 */
#include "tasks/TaskSubmission.h"

#include <gtest/gtest.h>

#include "tasks/TestTasks.h"

namespace Rovanel {
namespace {

using namespace testing_tasks;
namespace M = TaskAddedMessage;

// The rows pin wording and argument order: SwitchBranchDownload takes the target branch first,
// then the current one. A null user name leaves the text ending after "user ", and a null
// destination drops the "and saving to" part.
TEST(TaskSubmissionTest, Messages) {
  struct Case {
    std::string actual;
    const char* expected;
  } cases[] = {
      {M::BranchDownload(ERVNTaskType_DownloadBranch, 12, 5),
       "Branch Download task of type3 added for branch 12 from product 5"},
      {M::SwitchBranchDownload(9, 5, 18446744073709551615ull),
       "Switch Branch Download task added to switch to branch 9 from branch 5 for product 18446744073709551615"},
      {M::AuthorizeUser("alice"), "Authorize User task added for user alice"},
      {M::AuthorizeUserOnDevice(nullptr), "Authorize User on Device task added for user "},
      {M::GetBranchInfo(3, 4), "Get Branch Info task added for branch 3 on product 4"},
      {M::UninstallBranch(3, 4), "Uninstall Branch task added for branch 3 for product 4"},
      {M::SwitchBranchInstall(9, 4), "Switch Branch Install task added for branch 9 for product 4"},
      {M::DownloadFile("https://cdn.example/a/b.zip", nullptr), "Download File task added for URL https://cdn.example/a/b.zip"},
      {M::DownloadFile("https://cdn.example/b.zip?sig=SECRET&exp=1", "/tmp/x/"),
       "Download File task added for URL https://cdn.example/b.zip and saving to /tmp/x/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(TaskSubmissionTest, UrlsLoseWhatMayBeSecret) {
  EXPECT_EQ(UrlForLog("https://h/p?token=abc#frag"), "https://h/p");
  EXPECT_EQ(UrlForLog("https://user:pw@h:8443/p/q"), "https://h:8443/p/q");
  EXPECT_EQ(UrlForLog("https://h/p/a@b"), "https://h/p/a@b");  // an @ in the path is kept
  EXPECT_EQ(UrlForLog("h/p#x"), "h/p");
  EXPECT_EQ(UrlForLog(nullptr), "");
}

TEST(TaskSubmissionTest, PrepareAndLog) {
  LogCapture capture;
  RVNTaskManager manager;
  TaskHandle handle = manager.CreateTask<CountingTask>();
  RVNTaskManager::SetDefaultProductHook([]() -> uint64_t { return 77; });
  std::shared_ptr<RVNTask> task =
      manager.PrepareBranchTask(handle, ERVNTaskType_SwitchBranchDownload, 5, nullptr, nullptr, 0);
  // The hook is cleared before the first ASSERT, which would leave the test early and let the hook
  // reach later tests.
  RVNTaskManager::SetDefaultProductHook(nullptr);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->kind, ERVNTaskType_SwitchBranchDownload);
  EXPECT_EQ(task->branch, 5u);
  EXPECT_EQ(task->product, 77u);  // 0 means the default product
  EXPECT_EQ(task->stageCount, 12u);
  EXPECT_EQ(task->Status(), EProductErrorCode_Pending);
  // Without a product manager there is no default product.
  TaskHandle other = manager.CreateTask<CountingTask>();
  EXPECT_EQ(manager.PrepareTask(other, ERVNTaskType_GetClientInfo, nullptr, nullptr, 0)->product, 0u);
  EXPECT_EQ(manager.GetTask(other)->stageCount, 1u);
  // No task has handle 999, so the result is an empty pointer.
  EXPECT_FALSE(manager.PrepareTask(999, ERVNTaskType_GetClientInfo, nullptr, nullptr, 0));
  // Discards what was logged so far, so the next Take starts with the download message.
  capture.Take();
  LogTaskAdded(M::DownloadFile("https://h/f?sig=1", nullptr));
  const std::string log = capture.Take();
  // The newline right after the path proves that the query was cut.
  EXPECT_NE(log.find("{Info} Download File task added for URL https://h/f\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("sig"), std::string::npos);
}

}  // namespace
}  // namespace Rovanel
