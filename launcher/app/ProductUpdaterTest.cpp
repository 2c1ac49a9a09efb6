/*
 * Drives the self-update thread against a scripted library and checks which tasks it starts, which
 * marker files it leaves and which hooks it calls. Each test first scripts the answers of the task
 * types it needs, then starts an updater and waits for a pass to show its effect. The hooks run on
 * the updater's thread, so what they record is atomic or guarded by the fixture's mutex. The pass
 * length is ten minutes, longer than any wait here, so a second pass happens only after Wake. A
 * task type left unscripted stays pending, which the abort test relies on.
 */
#include "app/ProductUpdater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "games/LauncherServices.h"
#include "games/OfflineMode.h"
#include "games/testing/ScriptedLibrary.h"
#include "os/TestFolder.h"

using namespace Rovanel;
using Clock = std::chrono::steady_clock;

namespace {

// The scripted library with installed builds on chosen branches.
class InstalledBranchesLibrary : public ScriptedLibrary {
 public:
  // Read from the updater's thread without a lock, so a test fills it before it starts the
  // updater.
  std::set<uint64_t> installed;
  // A branch in the set answers with a build id of ten times its own id, so branch 8 has build 80.
  // For any other branch it returns false and leaves the output untouched.
  bool GetBranchSpecification(uint64_t branch, BranchSpecification& out) override {
    if (!installed.count(branch)) return false;
    out = BranchSpecification();
    out.id = branch;
    out.current_build_id = branch * 10;
    return true;
  }
};

// The hooks capture the fixture by pointer. Each test holds its updater in a local variable, which
// goes before these members do, so no hook can run on a destroyed fixture.
class ProductUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.Path().empty());
    services_.library = &library_;
    services_.offline = &offline_;
    services_.telemetry.sendTaskEvent = [this](const std::string& name, uint32_t, int) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(name);
    };
    // The slash is required: marker names are appended to this string directly.
    settings_.programFolder = folder_.Path() + "/";
    // Passes only when a test wakes the thread.
    settings_.sleepMs = settings_.announcedSleepMs = 600000;
    // Reads the same object the services point to, so one SetOffline in a test changes both views.
    hooks_.isOffline = [this] { return offline_.IsInOfflineMode(); };
    hooks_.isSignedIn = [] { return false; };
    // Each branch needs 1000 bytes. The default of 1u << 30 free bytes is ample, and 999 is one
    // byte too few.
    hooks_.branchSize = [](const DownloadBranchParams&) { return uint64_t{1000}; };
    hooks_.freeBytes = [this](const std::string&, uint64_t& bytes) {
      bytes = freeBytes_.load();
      return true;
    };
    hooks_.notifyError = [this](const std::string& key) {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back(key);
    };
    hooks_.postUpdateReady = [this] { updateReady_.fetch_add(1); };
    hooks_.enableDownloadQueue = [this] { queueEnabled_.store(true); };
  }

  // Every check answers: the product given is at its latest build, the other not.
  void LatestProduct(uint64_t product) {
    // These three checks come before a download, and a pass would wait at the first one without an
    // answer. Product 0 matches neither product, so both count as out of date.
    library_.AutoComplete(ERVNTaskType_RefreshEntitlements, EProductErrorCode_Success);
    library_.AutoComplete(ERVNTaskType_GetBranchInfo, EProductErrorCode_Success);
    library_.AutoComplete(ERVNTaskType_BranchLatestCheck, EProductErrorCode_Success,
                          [product](ScriptedLibrary::Task& task) { task.latest = task.product == product; });
  }

  // Polls every 2 ms for at most 10 seconds and asks once more at the end, so a condition met
  // right at the deadline still counts. On a timeout it returns false, and the test fails instead
  // of hanging.
  static bool WaitUntil(const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  }

  // Counts per product because the launcher's and the updater's tasks land in the same list.
  size_t Count(ERVNTaskType type, uint64_t product) {
    size_t n = 0;
    for (const auto& task : library_.TasksOf(type)) n += task.product == product ? 1 : 0;
    return n;
  }

  compat::TestFolder folder_;
  InstalledBranchesLibrary library_;
  OfflineMode offline_;
  LauncherServices services_;
  ProductUpdateSettings settings_;
  ProductUpdateHooks hooks_;
  std::mutex mutex_;
  std::vector<std::string> notices_;
  std::vector<std::string> events_;
  std::atomic<uint64_t> freeBytes_{1u << 30};
  std::atomic<int> updateReady_{0};
  std::atomic<bool> queueEnabled_{false};
};

TEST_F(ProductUpdaterTest, NewerLauncherIsDownloadedAndAnnouncedOnce) {
  LatestProduct(settings_.updaterProductId);
  library_.AutoComplete(ERVNTaskType_DownloadBranch, EProductErrorCode_Success);
  ProductUpdater updater(services_, settings_, hooks_);
  updater.Start();
  ASSERT_TRUE(WaitUntil([&] { return updateReady_.load() == 1; }));
  EXPECT_TRUE(updater.IsAnnounced());
  EXPECT_TRUE(queueEnabled_.load());
  EXPECT_TRUE(std::filesystem::exists(settings_.programFolder + "update.ready"));
  EXPECT_EQ(Count(ERVNTaskType_DownloadBranch, settings_.updaterProductId), 0u);
  // An assertion that ends the test, since the next line indexes the list and must not run on an
  // empty one.
  ASSERT_EQ(Count(ERVNTaskType_DownloadBranch, settings_.clientProductId), 1u);
  EXPECT_EQ(library_.TasksOf(ERVNTaskType_DownloadBranch)[0].installFolder, settings_.programFolder);

  // The next pass skips the launcher and announces again.
  updater.Wake();
  ASSERT_TRUE(WaitUntil([&] { return updateReady_.load() == 2; }));
  // One check for the launcher against two for the updater proves that the second pass left out
  // the announced launcher but still looked after the updater program.
  EXPECT_EQ(Count(ERVNTaskType_BranchLatestCheck, settings_.clientProductId), 1u);
  EXPECT_EQ(Count(ERVNTaskType_BranchLatestCheck, settings_.updaterProductId), 2u);
  updater.Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  // Searched for one by one, so further events in the list do not fail the test.
  for (const char* event : {"update_download_branch_start", "update_download_branch_complete"}) {
    EXPECT_NE(std::find(events_.begin(), events_.end(), event), events_.end()) << event;
  }
}

TEST_F(ProductUpdaterTest, UpdaterIsUpdatedInPlaceAndVerifiedOnlyWhenNotUpdated) {
  LatestProduct(settings_.clientProductId);
  library_.AutoComplete(ERVNTaskType_DownloadBranch, EProductErrorCode_Success);
  library_.AutoComplete(ERVNTaskType_InstallBranch, EProductErrorCode_Success);
  library_.AutoComplete(ERVNTaskType_VerifyBranch, EProductErrorCode_Success);
  settings_.validateLauncher = true;
  ProductUpdater updater(services_, settings_, hooks_);
  updater.Start();
  ASSERT_TRUE(WaitUntil([&] { return updater.PassCount() == 1; }));
  // A fresh installation takes the place of the verification in this pass, yet the request stays
  // set, so the next pass can still honour it.
  EXPECT_EQ(Count(ERVNTaskType_InstallBranch, settings_.updaterProductId), 1u);
  EXPECT_EQ(library_.TasksOf(ERVNTaskType_VerifyBranch).size(), 0u);
  EXPECT_TRUE(updater.IsValidating());
  EXPECT_FALSE(updater.IsAnnounced());
  EXPECT_EQ(updateReady_.load(), 0);

  // Now the updater is at its latest: it is verified once.
  library_.AutoComplete(ERVNTaskType_BranchLatestCheck, EProductErrorCode_Success,
                        [](ScriptedLibrary::Task& task) { task.latest = true; });
  updater.Wake();
  ASSERT_TRUE(WaitUntil([&] { return updater.PassCount() == 2; }));
  EXPECT_EQ(library_.TasksOf(ERVNTaskType_VerifyBranch).size(), 1u);
  EXPECT_FALSE(updater.IsValidating());
  // The second pass used the request up, so the third one must not add another verification.
  updater.Wake();
  ASSERT_TRUE(WaitUntil([&] { return updater.PassCount() == 3; }));
  EXPECT_EQ(library_.TasksOf(ERVNTaskType_VerifyBranch).size(), 1u);
}

TEST_F(ProductUpdaterTest, TooLittleSpaceOrOfflineDownloadsNothing) {
  LatestProduct(0);  // neither is at its latest
  library_.AutoComplete(ERVNTaskType_DownloadBranch, EProductErrorCode_Success);
  freeBytes_.store(999);
  {
    ProductUpdater updater(services_, settings_, hooks_);
    updater.Start();
    ASSERT_TRUE(WaitUntil([&] { return updater.PassCount() == 1; }));
  }
  EXPECT_TRUE(library_.TasksOf(ERVNTaskType_DownloadBranch).empty());
  EXPECT_FALSE(std::filesystem::exists(settings_.programFolder + "update.ready"));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Neither product is current, so the pass meets the shortage twice, once for each, and reports
    // the same key both times.
    EXPECT_EQ(notices_, (std::vector<std::string>{"rvn.error.insufficientDiskSpaceClient",
                                                  "rvn.error.insufficientDiskSpaceClient"}));
  }

  offline_.SetOffline(true);
  settings_.validateLauncher = true;
  // The library keeps the tasks of the first updater, so the offline half compares with the count
  // taken here. Not even the entitlement refresh may start.
  const size_t before = library_.Tasks().size();
  {
    ProductUpdater updater(services_, settings_, hooks_);
    updater.Start();
    ASSERT_TRUE(WaitUntil([&] { return updater.PassCount() == 1; }));
  }
  EXPECT_EQ(library_.Tasks().size(), before);
  EXPECT_TRUE(queueEnabled_.load());
}

TEST_F(ProductUpdaterTest, UpdaterFromTheOtherBranchMovesBothProductsOver) {
  // In the first case the swap makes 7 the launcher's current branch, which differs from
  // clientMainBranchId 1 and gives "beta.ready". Without the swap it is 1, hence "main.ready".
  struct {
    bool beta;  // "-usebetabranch": the pairs are swapped
    const char* marker;
  } cases[] = {{true, "beta.ready"}, {false, "main.ready"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    ProductUpdateSettings settings = settings_;
    if (c.beta) {
      std::swap(settings.updaterBranchId, settings.updaterOtherBranchId);
      std::swap(settings.clientBranchId, settings.clientOtherBranchId);
    }
    // The updater's build is on its other branch only.
    library_.installed = {settings.updaterOtherBranchId};
    for (ERVNTaskType type : {ERVNTaskType_RefreshEntitlements, ERVNTaskType_GetBranchInfo,
                              ERVNTaskType_SwitchBranchDownload, ERVNTaskType_SwitchBranchInstall}) {
      library_.AutoComplete(type, EProductErrorCode_Success);
    }
    // Both cases share one library, so only tasks from this index on belong to the current case.
    const size_t before = library_.Tasks().size();
    {
      ProductUpdater updater(services_, settings, hooks_);
      updater.Start();
      ASSERT_TRUE(WaitUntil([&] { return updater.PassCount() == 1; }));
      EXPECT_TRUE(updater.IsSwitching());
    }
    std::vector<std::string> switches;
    std::vector<ScriptedLibrary::Task> tasks = library_.Tasks();
    for (size_t i = before; i < tasks.size(); ++i) {
      const auto& t = tasks[i];
      // No latest checks while switching.
      EXPECT_NE(t.type, ERVNTaskType_BranchLatestCheck);
      if (t.type == ERVNTaskType_SwitchBranchDownload || t.type == ERVNTaskType_SwitchBranchInstall) {
        // Writes a switch as type:product:to<from. With the beta pair the updater's download ends
        // in ":2:8<2", with the main pair in ":2:2<8".
        switches.push_back(std::to_string(t.type) + ":" + std::to_string(t.product) + ":" + std::to_string(t.branch) +
                           "<" + std::to_string(t.fromBranch));
      }
    }
    const std::string download = std::to_string(ERVNTaskType_SwitchBranchDownload);
    const std::string install = std::to_string(ERVNTaskType_SwitchBranchInstall);
    auto pair = [](uint64_t to, uint64_t from) { return std::to_string(to) + "<" + std::to_string(from); };
    // The order matters: the updater program is downloaded and installed first, then the launcher
    // is only downloaded, because its installation waits for the restart.
    EXPECT_EQ(switches, (std::vector<std::string>{
                            download + ":2:" + pair(settings.updaterBranchId, settings.updaterOtherBranchId),
                            install + ":2:" + pair(settings.updaterBranchId, settings.updaterOtherBranchId),
                            download + ":1:" + pair(settings.clientBranchId, settings.clientOtherBranchId)}));
    EXPECT_TRUE(std::filesystem::exists(settings.programFolder + c.marker));
    EXPECT_FALSE(std::filesystem::exists(settings.programFolder + "update.ready"));
    // Removed so that the second case starts in a folder without a marker.
    std::filesystem::remove(settings.programFolder + c.marker);
  }
}

TEST_F(ProductUpdaterTest, StopAbortsTheDownloadItWaitsFor) {
  LatestProduct(settings_.updaterProductId);
  ProductUpdater updater(services_, settings_, hooks_);
  updater.Start();
  // The download has no scripted answer, so the thread is waiting inside it when Stop is called.
  TaskHandle download = library_.WaitForTask(ERVNTaskType_DownloadBranch);
  ASSERT_NE(download, kNoTask);
  auto start = Clock::now();
  updater.Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Comparing the whole list also shows that nothing but the download was aborted.
  EXPECT_EQ(library_.Aborted(), std::vector<TaskHandle>{download});
  EXPECT_FALSE(updater.IsAnnounced());
  EXPECT_FALSE(std::filesystem::exists(settings_.programFolder + "update.ready"));
}

}  // namespace
