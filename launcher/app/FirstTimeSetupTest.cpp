/*
 * Runs FirstTimeSetup against a scripted library and fake hooks, so message boxes, restarts and
 * quits are only recorded. The fixture lets the entitlement, branch info and install tasks succeed
 * by themselves, while the end of a download task is left to the test. Results are read from what
 * the hooks wrote, from the library's task list and from the marker file in a temporary folder.
 */
#include "app/FirstTimeSetup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/InstanceMutex.h"
#include "games/LauncherServices.h"
#include "games/OfflineMode.h"
#include "games/testing/ScriptedLibrary.h"
#include "os/TestFolder.h"

using namespace Rovanel;

namespace {

class FirstTimeSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.Path().empty());
    services_.library = &library_;
    services_.offline = &offline_;
    // Ends in '/' because Marker() and the expected "downloads/" path append to it directly.
    settings_.programFolder = folder_.Path() + "/";
    settings_.retryDelayMs = 1;
    settings_.mutexWaitMs = 10;
    // In the cancel test Run works on another thread, so the list of boxes is locked here and in
    // Boxes(). The restart flag and the quit count have no lock: the tests read them only after
    // Run has returned or its thread was joined.
    hooks_.messageBox = [this](const std::string& title, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      boxes_.push_back(title + " | " + text);
    };
    hooks_.setRestart = [this] { restart_ = true; };
    hooks_.quit = [this] { ++quits_; };
    // Branch 2 takes 300 bytes and another branch 700, so one of each needs 1000.
    hooks_.branchSize = [](const DownloadBranchParams& params) { return params.branch_id == 2 ? 300u : 700u; };
    hooks_.freeBytes = [this](const std::string&, uint64_t& bytes) {
      bytes = free_;
      return true;
    };
    hooks_.refreshClientInfo = [] { return EProductErrorCode_Success; };
    // DownloadBranch is not among these types, so a download stays open until a test scripts its
    // end. The cancel test depends on that.
    for (ERVNTaskType type :
         {ERVNTaskType_RefreshEntitlements, ERVNTaskType_GetBranchInfo, ERVNTaskType_InstallBranch}) {
      library_.AutoComplete(type, EProductErrorCode_Success);
    }
  }

  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  bool Marker() const { return std::filesystem::exists(settings_.programFolder + "update.ready"); }

  compat::TestFolder folder_;
  // Declared after folder_ because its initializer reads the folder's path. It puts the updater
  // mutex in the temporary folder, apart from one held by a real updater.
  compat::ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", folder_.Path()};
  ScriptedLibrary library_;
  OfflineMode offline_;
  LauncherServices services_;
  FirstTimeSetupSettings settings_;
  FirstTimeSetupHooks hooks_;
  std::mutex mutex_;
  std::vector<std::string> boxes_;
  bool restart_ = false;
  int quits_ = 0;
  // 1 GiB, far above the 1000 bytes the two branches need, so the space check passes unless a test
  // lowers it.
  uint64_t free_ = 1u << 30;
};

TEST_F(FirstTimeSetupTest, DownloadsTheLauncherInstallsTheUpdaterAndRestarts) {
  library_.AutoComplete(ERVNTaskType_DownloadBranch, EProductErrorCode_Success);
  FirstTimeSetup setup(services_, settings_, hooks_);
  setup.Run();
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(restart_);
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(Marker());
  EXPECT_EQ(setup.Step(), 5);
  std::vector<std::string> order;
  // Each entry becomes "type:product", so one comparison covers both the order of the tasks and
  // the product each was for.
  for (const auto& task : library_.Tasks()) {
    order.push_back(std::to_string(task.type) + ":" + std::to_string(task.product));
  }
  const std::string entitlements = std::to_string(ERVNTaskType_RefreshEntitlements) + ":0";
  const std::string info = std::to_string(ERVNTaskType_GetBranchInfo);
  const std::string download = std::to_string(ERVNTaskType_DownloadBranch);
  const std::string install = std::to_string(ERVNTaskType_InstallBranch);
  // Branch info is asked for product 2 first, downloads go the other way round, and only product 2
  // gets an install task.
  EXPECT_EQ(order, (std::vector<std::string>{entitlements, info + ":2", info + ":1", download + ":1", download + ":2",
                                             install + ":2"}));
  EXPECT_EQ(library_.intermediateFolder, settings_.programFolder + "downloads/");
  // The updater mutex was let go.
  EXPECT_TRUE(CreateUpdaterMutex("")->CreatedNew());
}

TEST_F(FirstTimeSetupTest, TooLittleSpaceShowsTheNeededBytes) {
  // One byte short of 300 + 700 = 1000, the nearest value that must fail. The box names the whole
  // need, 1000, not the missing byte.
  free_ = 999;
  FirstTimeSetup setup(services_, settings_, hooks_);
  setup.Run();
  EXPECT_EQ(Boxes(), std::vector<std::string>{"rvn.firstTimeSetup.errorHeader | "
                                              "rvn.firstTimeSetup.insufficientSpace1000 rvn.measurement.byte_plural."});
  EXPECT_TRUE(library_.TasksOf(ERVNTaskType_DownloadBranch).empty());
  EXPECT_FALSE(restart_);
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(Marker());
}

TEST_F(FirstTimeSetupTest, RunningUpdaterStopsTheSetUpWithTheErrorBox) {
  library_.AutoComplete(ERVNTaskType_DownloadBranch, EProductErrorCode_Success);
  // The handle lives until the test ends, so the setup's wait of 10 ms runs out while the mutex is
  // still held.
  std::unique_ptr<InstanceMutex> updater = CreateUpdaterMutex("");
  ASSERT_TRUE(updater && updater->CreatedNew());
  FirstTimeSetup setup(services_, settings_, hooks_);
  setup.Run();
  EXPECT_EQ(Boxes(), std::vector<std::string>{"rvn.firstTimeSetup.errorHeader | rvn.firstTimeSetup.errorMessage"});
  // The launcher was downloaded; the updater was not touched.
  ASSERT_EQ(library_.TasksOf(ERVNTaskType_DownloadBranch).size(), 1u);
  EXPECT_EQ(library_.TasksOf(ERVNTaskType_DownloadBranch)[0].product, 1u);
  EXPECT_TRUE(library_.TasksOf(ERVNTaskType_InstallBranch).empty());
  EXPECT_FALSE(restart_);
  EXPECT_FALSE(Marker());
}

TEST_F(FirstTimeSetupTest, FailedDownloadsAreRetriedThenReported) {
  library_.AutoComplete(ERVNTaskType_DownloadBranch, EProductErrorCode_GenericFailure);
  FirstTimeSetup setup(services_, settings_, hooks_);
  setup.Run();
  // Six download tasks but a single box: the failed attempts in between are not shown to the user.
  EXPECT_EQ(library_.TasksOf(ERVNTaskType_DownloadBranch).size(), 6u);
  EXPECT_EQ(Boxes().size(), 1u);
  EXPECT_FALSE(restart_);
}

TEST_F(FirstTimeSetupTest, CancelDuringTheDownloadEndsSilently) {
  FirstTimeSetup setup(services_, settings_, hooks_);
  // Run blocks on the open download, so it needs its own thread while this one cancels.
  std::thread worker([&] { setup.Run(); });
  // The library may know the task before the setup has stored its handle. The loop below waits for
  // the stored handle, so that Cancel finds this task to abort.
  TaskHandle download = library_.WaitForTask(ERVNTaskType_DownloadBranch);
  ASSERT_NE(download, kNoTask);
  while (setup.CurrentTask() != download) std::this_thread::yield();
  EXPECT_EQ(setup.Step(), 4);
  setup.Cancel();
  worker.join();
  // Exactly one abort and no second download: a cancel is not taken for a failure to retry. The
  // quit hook still runs once.
  EXPECT_EQ(library_.Aborted(), std::vector<TaskHandle>{download});
  EXPECT_EQ(library_.TasksOf(ERVNTaskType_DownloadBranch).size(), 1u);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_FALSE(restart_);
  EXPECT_EQ(quits_, 1);
}

}  // namespace
