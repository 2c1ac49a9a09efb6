// The file layer against a real task manager: abort, progress and error records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files/RVNFileInternal.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TestTasks.h"

namespace Rovanel {
namespace {

namespace fs = std::filesystem;

class RVNFileTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folder. Tests
    // within one process share the name, which works because TearDown deletes the folder.
    dir_ = fs::path(::testing::TempDir()) / ("rvnfile-task-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    RVNTaskManager::CreateInstance();
    manager_ = RVNTaskManager::GetInstance();
    ASSERT_NE(manager_, nullptr);
    handle_ = manager_->CreateTask<testing_tasks::CountingTask>();
    task_ = manager_->PrepareTask(handle_, ERVNTaskType_VerifyBranch, nullptr, nullptr, 1);
    ASSERT_NE(task_, nullptr);
  }
  void TearDown() override {
    // The fixture's own reference to the task goes first, so that it doesn't outlive the manager
    // that created the task.
    task_.reset();
    RVNTaskManager::DestroyInstance();
    fs::remove_all(dir_);
  }
  std::string Put(const std::string& name, size_t size) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
    return path;
  }

  fs::path dir_;
  RVNTaskManager* manager_ = nullptr;
  TaskHandle handle_ = kNoTask;
  std::shared_ptr<RVNTask> task_;
};

TEST_F(RVNFileTaskTest, HashingCountsBytesAndStopsWhenAborted) {
  std::string path = Put("f.bin", 100000);
  TaskTimer timer;
  timer.Start(100000);
  std::string digest;
  ASSERT_EQ(RVNFile::HashWholeFile(path.c_str(), handle_, &timer, digest, 100000), EProductErrorCode_Success);
  EXPECT_EQ(timer.Processed(), 100000u);

  // A memo hit still reports the file's size as progress.
  FileDigestMemo memo;
  // A SHA-224 digest is 56 hex digits, and the 57th byte holds the terminator.
  char out[57];
  // This call fills the memo and gets no timer, so it adds nothing to the count. The next one is
  // answered from the memo and adds 100000 to the 100000 already counted, giving 200000.
  ASSERT_EQ(RVNFile::CalculateFileSHA(memo, path.c_str(), out, sizeof(out), handle_, nullptr), EProductErrorCode_Success);
  ASSERT_EQ(RVNFile::CalculateFileSHA(memo, path.c_str(), out, sizeof(out), handle_, &timer), EProductErrorCode_Success);
  EXPECT_EQ(timer.Processed(), 200000u);

  task_->aborted.store(true);
  EXPECT_EQ(RVNFile::HashWholeFile(path.c_str(), handle_, &timer, digest, 100000), EProductErrorCode_Aborted);
}

TEST_F(RVNFileTaskTest, ReattemptedOpenRecordsItsError) {
  std::string path = (dir_ / "never.bin").string();
  RVNFile::ScopedFileHandle handle;
  // With nine failures already on the handle, the next one is the tenth and ends in an error
  // instead of another pending round.
  handle.SetReattempts(9);  // the nine waiting rounds are covered elsewhere
  EXPECT_EQ(RVNFile::OpenFileReattempt(path, handle, handle_, "rb"), EProductErrorCode_FileAccessError);
  ASSERT_EQ(task_->errorList.size(), 1u);
  EXPECT_EQ(task_->errorList[0].second, "Unable to open file " + path);
  // A search that may only match at position 0 is a prefix test, so the rest of the text is left
  // open.
  EXPECT_EQ(task_->errorText.rfind("1.14.2.5.11.", 0), 0u) << task_->errorText;
}

}  // namespace
}  // namespace Rovanel
