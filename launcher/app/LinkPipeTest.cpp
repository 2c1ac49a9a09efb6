/*
 * Tests the link pipe from its text helpers up to real processes. The plain tests call the helpers
 * and HandleUriAction without a pipe, against a RecordingTarget that turns each call into a
 * string. The PipeServerTest fixture runs UriPipeServer on a thread and sends to it from this
 * process and from a spawned second start. The last test puts the real LauncherUriTarget and game
 * manager behind the pipe. Actions arrive on the server's thread, so these tests wait for an
 * effect before they compare it.
 */
#include "app/LinkPipe.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/InstanceMutex.h"
#include "app/LauncherUriTarget.h"
#include "games/RVNManager.h"
#include "games/testing/GameTestSupport.h"
#include "os/MessagePipe.h"
#include "os/Process.h"
#include "os/TestFolder.h"

namespace {

// Records what the link actions reach; called on the pipe thread.
class RecordingTarget : public UriActionTarget {
 public:
  // Both flags are read without the lock, so set them before another thread uses the target.
  bool gameManager = true;
  bool signedIn = true;

  bool HasGameManager() override { return gameManager; }
  bool IsSignedIn() override { return signedIn; }
  void NotifyError(const std::string& key) override { Add("notice " + key); }
  void HandleInstallAction(uint64_t id, bool notified) override { Add(Call("install", id, notified)); }
  void HandleRunAction(uint64_t id, bool notified) override { Add(Call("run", id, notified)); }
  void HandleUninstallAction(uint64_t id, bool notified, bool confirmed) override {
    Add(Call("uninstall", id, notified) + (confirmed ? " confirmed" : ""));
  }
  void PostBringToForeground() override { Add("foreground"); }

  // Returns a copy, so a test can compare it while the pipe thread adds more.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Waits until count calls have come.
  bool WaitFor(size_t count, int timeoutMs = 5000) {
    // The count is the total since construction, not the number of new calls. The predicate is
    // tested before sleeping, so calls that came earlier are not missed; a timeout gives false.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_.size() >= count; });
  }

 private:
  // Id 12 with notified set becomes "install 12 notified", the form the expected lists use.
  static std::string Call(const char* name, uint64_t id, bool notified) {
    return std::string(name) + " " + std::to_string(id) + (notified ? " notified" : "");
  }
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

TEST(LinkPipeTest, ActionsByMessage) {
  // Each row holds a message, the signed-in state, the deferred flag and the expected calls in
  // order. The two long run ids are the greatest 64-bit value, which is kept, and one more, which
  // becomes 0. The rows without calls have an unknown verb, a wrong number of parts or no parts at
  // all.
  struct {
    const char* message;
    bool signedIn;
    bool deferred;
    std::vector<std::string> calls;
  } cases[] = {
      {"install//12", true, false, {"install 12"}},
      {"install/12", false, false, {"notice rvn.error.loggedInToInstallGames", "install 12 notified"}},
      {"install/12", false, true, {"install 12 notified"}},
      {"run/18446744073709551615", false, false,
       {"notice rvn.error.loggedInToPlayGames", "run 18446744073709551615 notified"}},
      {"uninstall/7", false, false, {"notice rvn.error.loggedInToUninstallGames", "uninstall 7 notified"}},
      {"run/abc", true, false, {"run 0"}},
      {"run/18446744073709551616", true, false, {"run 0"}},
      {"foreground", false, false, {"foreground"}},
      {"install", true, false, {}},
      {"install/1/2", true, false, {}},
      {"foreground/1", true, false, {}},
      {"erase/1", true, false, {}},
      {"", true, false, {}},
  };
  for (const auto& c : cases) {
    RecordingTarget target;
    target.signedIn = c.signedIn;
    HandleUriAction(SplitUriAction(c.message), c.deferred, target);
    EXPECT_EQ(target.Calls(), c.calls) << c.message;
  }
  RecordingTarget none;
  // With no game manager even a well-formed link is dropped.
  none.gameManager = false;
  HandleUriAction(SplitUriAction("install/1"), false, none);
  EXPECT_TRUE(none.Calls().empty());
}

TEST(LinkPipeTest, NamesAndLinks) {
  EXPECT_EQ(UriPipeName(""), "quorinuripipe");
  EXPECT_EQ(UriPipeName("Beta"), "quorinuripipebeta");
  std::string action;
  // Both links carry the Beta scheme; the first one wins.
  EXPECT_TRUE(FindLinkAction({"-usebetabranch", "quorinbeta://install/5", "quorinbeta://run/6"}, "Beta", action));
  EXPECT_EQ(action, "install/5");
  // The first argument has another scheme, and the second holds the Beta scheme but not at its
  // start.
  EXPECT_FALSE(FindLinkAction({"quorin://install/5", "x quorinbeta://run/1"}, "Beta", action));
}

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.Path().empty());
    quit_ = std::make_unique<compat::WakeEvent>();
  }
  void StartServer(const std::string& label) {
    // The label is copied because the thread outlives this call. The captured fixture lives long
    // enough, as TearDown joins the thread.
    server_ = std::thread([this, label] { UriPipeServer(label, target_, *quit_); });
    // The socket is there once a client can connect.
    const std::string path = compat::MessagePipePath(UriPipeName(label));
    std::unique_ptr<compat::MessagePipeConnection> probe;
    compat::PipeWait wait;
    wait.timeoutMs = 5000;
    // The probe closes unused when this helper returns, so the server gets no message from it and
    // records no call. A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(compat::ConnectMessagePipe(path, probe, {}, wait), compat::PipeResult::Ok);
  }
  void StopServer() {
    // A test may stop the server itself before TearDown does so again; the second call finds
    // nothing to join.
    if (!server_.joinable()) return;
    quit_->Signal();
    server_.join();
  }
  void TearDown() override { StopServer(); }

  // Runs the second-start program with the label and folder ahead of the test's own arguments. The
  // results -100 (not started) and -101 (still running after ten seconds) cannot be mistaken for
  // the exit codes 0 and 2 that the tests expect.
  int RunSecondInstance(const std::string& label, const std::vector<std::string>& arguments) {
    compat::SpawnRequest request;
    request.path = QUORIN_SECOND_INSTANCE;
    request.arguments = {label, folder_.Path() + "/"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    compat::ProcessHandle child;
    if (compat::SpawnProcess(request, child) != 0) return -100;
    if (!child.WaitForExit(10000)) return -101;
    return child.ExitStatus();
  }

  compat::TestFolder folder_;
  // Must stay below folder_, since members are built in declaration order and this one needs the
  // folder's path.
  compat::ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", folder_.Path()};
  std::unique_ptr<compat::WakeEvent> quit_;
  RecordingTarget target_;
  std::thread server_;
};

TEST_F(PipeServerTest, SecondInstanceHandsItsLinkToTheFirst) {
  // Held for the whole test in place of a running launcher, so a Beta start finds the mutex taken
  // and hands over its link.
  std::unique_ptr<InstanceMutex> mutex = CreateLauncherMutex("Beta");
  ASSERT_TRUE(mutex && mutex->CreatedNew());
  StartServer("Beta");

  EXPECT_EQ(RunSecondInstance("Beta", {"-usebetabranch", "quorinbeta://install/42"}), 0);
  // The child can exit before the server has acted on its message, so the call is waited for.
  ASSERT_TRUE(target_.WaitFor(1));
  EXPECT_EQ(target_.Calls(), std::vector<std::string>{"install 42"});

  // Without a link it asks for the foreground.
  EXPECT_EQ(RunSecondInstance("Beta", {}), 0);
  ASSERT_TRUE(target_.WaitFor(2));
  EXPECT_EQ(target_.Calls().back(), "foreground");

  // Another environment's launcher is not running: that start owns its mutex.
  EXPECT_EQ(RunSecondInstance("", {"quorin://run/1"}), 2);
  // Still the two earlier calls: the run link did not reach the Beta server.
  EXPECT_EQ(target_.Calls().size(), 2u);
}

TEST_F(PipeServerTest, RunningLauncherOfTheProgramFolderIsFound) {
  const std::string program = folder_.Path() + "/";
  // The folder has no such file yet, so the path cannot be resolved and the result is 0.
  EXPECT_EQ(BringRunningInstanceToFront(program), 0u);
  // The search looks only at the path of a process's image, so a copy of sleep serves as the
  // launcher.
  std::filesystem::copy_file("/bin/sleep", program + "QuorinLauncher");
  compat::SpawnRequest request;
  request.path = program + "QuorinLauncher";
  request.arguments = {"30"};
  compat::ProcessHandle launcher;
  ASSERT_EQ(compat::SpawnProcess(request, launcher), 0);
  uint32_t found = 0;
  // The new process may not show its image path right away, so the search is repeated for about
  // two seconds, 200 tries with 10 ms between them.
  for (int i = 0; i < 200 && found == 0; ++i) {
    found = BringRunningInstanceToFront(program);
    if (found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found, launcher.Id());
  launcher.Signal(SIGKILL);
  launcher.WaitForExit(5000);
}

TEST_F(PipeServerTest, OversizedMessageIsDroppedAndTheNextServed) {
  StartServer("");
  const std::string path = compat::MessagePipePath(UriPipeName(""));
  compat::PipeWait wait;
  wait.timeoutMs = 2000;

  std::unique_ptr<compat::MessagePipeConnection> big;
  ASSERT_EQ(compat::ConnectMessagePipe(path, big, {}, wait), compat::PipeResult::Ok);
  // The message is 8 + 600 + 1 = 609 bytes, more than the 511 the server accepts.
  std::string oversized = "install/" + std::string(600, '1');
  oversized.push_back('\0');
  big->Send(oversized, wait);
  big.reset();

  SendToRunningInstance("run/9", "");
  ASSERT_TRUE(target_.WaitFor(1));
  // Had the long message been cut instead of dropped, its id would overflow to 0 and "install 0"
  // would come first.
  EXPECT_EQ(target_.Calls(), std::vector<std::string>{"run 9"});
}

TEST_F(PipeServerTest, QuitEndsTheWaitForAClient) {
  StartServer("");
  // A client that connects and sends nothing keeps the server in its read.
  std::unique_ptr<compat::MessagePipeConnection> idle;
  compat::PipeWait wait;
  wait.timeoutMs = 2000;
  ASSERT_EQ(compat::ConnectMessagePipe(compat::MessagePipePath(UriPipeName("")), idle, {}, wait),
            compat::PipeResult::Ok);
  auto start = std::chrono::steady_clock::now();
  StopServer();
  // The limit is well below the server's receive timeout of 2000 ms, so a pass shows that the quit
  // ended the read, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(target_.Calls().empty());

  // Nobody listens now: the client gives up at once.
  start = std::chrono::steady_clock::now();
  SendToRunningInstance("foreground", "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// The launcher's own target over a session object: what comes through the
// pipe reaches the game manager's link actions, and the quit ends an
// install's wait for the entitlements on the pipe thread.
TEST(LinkToGameManagerTest, PipeLinksReachTheGameManager) {
  compat::TestFolder folder;
  compat::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", folder.Path()};
  GameHarness harness(folder.Path());
  harness.library.AddProduct(9, "Nine", 90);
  harness.library.SetEntitled(9, true);
  RVNManager::Initialize(false, harness.services, RVNManager::Settings{harness.settings, {}, nullptr});
  ASSERT_NE(RVNManager::sInstance, nullptr);
  GameManager& games = RVNManager::sInstance->GetGameManager();
  LauncherUriTarget target{GameManagerLinkTargets()};
  compat::WakeEvent quit;
  std::thread server([&] { UriPipeServer("", target, quit); });
  // The shutdown's order: the pipe's quit, the link actions stopped, the join.
  auto stop = [&] {
    quit.Signal();
    // The pipe thread may be inside an install that waits for entitlements. The quit event reaches
    // only the pipe's own waits, so without this call the join could block.
    games.StopLinkActions();
    // The test calls stop itself and atEnd calls it again, when the thread is already joined.
    if (server.joinable()) server.join();
  };
  // Runs on early returns from a failed assertion too, where destroying a joinable thread would
  // end the process. It is declared after the thread, the event and the harness, so it runs before
  // they are destroyed.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } atEnd{[&] {
    stop();
    // Comes after the join, because the pipe thread calls into the session.
    RVNManager::Destroy();
  }};
  ASSERT_TRUE(Eventually([] {
    std::unique_ptr<compat::MessagePipeConnection> probe;
    compat::PipeWait wait;
    // Each probe gives up at once and Eventually does the retrying.
    wait.timeoutMs = 0;
    return compat::ConnectMessagePipe(compat::MessagePipePath(UriPipeName("")), probe, {}, wait) ==
           compat::PipeResult::Ok;
  }));

  // Nobody signed in: the install is kept until the page is ready.
  SendToRunningInstance("install/12", "");
  ASSERT_TRUE(Eventually([&] { return games.GetPendingLinkActions().size() == 1; }));
  EXPECT_EQ(games.GetPendingLinkActions()[0].productId, 12u);
  EXPECT_EQ(games.GetPendingLinkActions()[0].action, 1);

  harness.library.SetCurrentUser("acc-1", "Player", "player@example.com");
  games.SetSignedInUser("Player");
  SendToRunningInstance("run/7", "");
  EXPECT_TRUE(Eventually([&] { return harness.page.Has("request ClientExtensionConfirmLaunch"); }));
  SendToRunningInstance("uninstall/8", "");
  EXPECT_TRUE(Eventually([&] { return harness.page.Has("request ClientExtensionConfirmUninstall"); }));

  // Signed in, an install asks the page once the entitlements are in.
  const size_t refreshes = harness.library.TasksOf(Rovanel::ERVNTaskType_RefreshEntitlements).size();
  SendToRunningInstance("install/9", "");
  Rovanel::TaskHandle refresh = harness.library.WaitForTask(Rovanel::ERVNTaskType_RefreshEntitlements, refreshes);
  ASSERT_NE(refresh, Rovanel::kNoTask);
  harness.library.Complete(refresh, Rovanel::EProductErrorCode_Success);
  EXPECT_TRUE(harness.page.WaitFor("install 9 Nine"));

  // The quit while an install waits: the wait is aborted and the thread ends.
  SendToRunningInstance("install/9", "");
  refresh = harness.library.WaitForTask(Rovanel::ERVNTaskType_RefreshEntitlements, refreshes + 1);
  ASSERT_NE(refresh, Rovanel::kNoTask);
  const auto start = std::chrono::steady_clock::now();
  // The test never completes this second refresh, so the install's wait can end only by being
  // aborted.
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(harness.library.Aborted(), std::vector<Rovanel::TaskHandle>{refresh});
  // Only the first install reached the page; the aborted one asked nothing.
  EXPECT_EQ(harness.page.With("install 9").size(), 1u);
  // Later installs start no wait at all.
  const size_t before = harness.library.TasksOf(Rovanel::ERVNTaskType_RefreshEntitlements).size();
  // Called directly, as the pipe's server has ended. An unchanged task count shows that no refresh
  // was started.
  games.HandleInstallAction(9, false);
  EXPECT_EQ(harness.library.TasksOf(Rovanel::ERVNTaskType_RefreshEntitlements).size(), before);
}

}  // namespace
