/*
 * Lets tests run the real game manager and read its effects as plain text. GameHarness points the
 * manager's services at its own members, so calls to the page, telemetry and tray end up as lines
 * that a test compares, while the scripted library plays the tasks. The manager is created at the
 * first call of Manager(), so services and settings are adjusted before that. Tests then move
 * things on by Update for one game, by Tick for the whole manager, or by advancing the clock.
 */
#pragma once
// Test support of the game management: a page client and a telemetry sink
// that record what reaches them, a platform interface that does nothing, a
// monitor clock the test moves, and a launcher made of them over the scripted
// library.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "games/ConnectionMonitor.h"
#include "games/ExtensionRequest.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "games/OfflineMode.h"
#include "games/PageClient.h"
#include "games/testing/ScriptedLibrary.h"

// What the page received, one line each: "state 7 downloading",
// "finished 7 downloading 0 {}", "error 7 rvn.error.x 1 <code> 0",
// "optional 71 1", "connection online", "install 7 <name>", "request <name>",
// "reply", "flush".
class RecordingPage : public PageClient {
 public:
  // Like most notifications here it only formats a line; Add does the locking and wakes waiting
  // tests.
  void NotifyGameStateChange(uint64_t product, const std::string& state) override {
    Add("state " + std::to_string(product) + " " + state);
  }
  void NotifyOperationFinished(uint64_t product, const std::string& operation, bool success,
                               const std::string& resultJson) override {
    Add("finished " + std::to_string(product) + " " + operation + " " + (success ? "1" : "0") + " " + resultJson);
  }
  void NotifyError(uint64_t product, const std::string& key, bool showModal, const std::string& extendedCode,
                   bool returnToLogin) override {
    // The angle brackets keep an empty extended code visible as "<>".
    Add("error " + std::to_string(product) + " " + key + " " + (showModal ? "1" : "0") + " <" + extendedCode +
        "> " + (returnToLogin ? "1" : "0"));
  }
  void NotifyOptionalContentBranchStateChange(uint64_t branch, bool installed) override {
    Add("optional " + std::to_string(branch) + " " + (installed ? "1" : "0"));
  }
  void NotifyConnectionStateChange(const std::string& state) override { Add("connection " + state); }
  void NotifyInstallRequest(uint64_t product, const std::string& name) override {
    Add("install " + std::to_string(product) + " " + name);
  }
  bool HandleExtensionRequest(const ExtensionRequest& request, bool) override {
    // Stores the request and its line under one lock, so both appear together. The message must
    // not be null, because its name goes into the line.
    std::lock_guard<std::mutex> lock(mutex_);
    requests.push_back(request);
    lines_.push_back("request " + request.message->GetName());
    return true;
  }
  // Wakes WaitForReplies, which counts the stored replies and not the "reply" lines.
  void SendExtensionReply(const std::shared_ptr<ExtensionMessage>& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    replies.push_back(message);
    lines_.push_back("reply");
    changed_.notify_all();
  }
  // Only counted; no line is added, so flushes do not disturb comparisons of whole line lists.
  void FlushPendingJavaScript() override { flushes.fetch_add(1); }
  // "dependency 7 9 Runtime 1/2", "dependency end 7 9".
  void NotifyDependencyStart(uint64_t product, uint64_t dependency, const std::string& name, int position,
                             int count) override {
    Add("dependency " + std::to_string(product) + " " + std::to_string(dependency) + " " + name + " " +
        std::to_string(position) + "/" + std::to_string(count));
  }
  void NotifyDependencyEnd(uint64_t product, uint64_t dependency) override {
    Add("dependency end " + std::to_string(product) + " " + std::to_string(dependency));
  }

  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // adding lines.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that begin with the prefix.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      // rfind with position 0 can match only at the start of the line, so the rest is not
      // searched.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  // Compares whole lines: "optional 71 1" is not found in "optional 71 10".
  bool Has(const std::string& line) const {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Empties the lines only. requests, replies and flushes keep counting from construction, which
  // matters for WaitForReplies.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Returns at once when enough replies are already there, and false when the time runs out. The
  // count is a total, not the number of new replies.
  bool WaitForReplies(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return replies.size() >= count; });
  }
  // Also finds a line recorded before the call, so a test that waits for a repeated line clears
  // the page first.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

  // Filled under mutex_ but read directly by tests, so read them when no further call can be
  // adding to them.
  std::vector<ExtensionRequest> requests;
  std::vector<std::shared_ptr<ExtensionMessage>> replies;
  std::atomic<int> flushes{0};

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Telemetry as lines: "task download_start 60", "bi download status=success full=1", "event name code",
// "product game_stop 2 7 1 4 60" (architecture, product, platform, region, code).
class TelemetryRecorder {
 public:
  // The callbacks capture this, so the recorder must stay in place and outlive every copy of the
  // sink.
  TelemetrySink Sink() {
    TelemetrySink sink;
    // The last two strings are left out of the line, so tests cannot see them here.
    sink.sendEvent = [this](const std::string& name, const std::string& code, const std::string&,
                            const std::string&) { Add("event " + name + " " + code); };
    sink.sendTaskEvent = [this](const std::string& name, uint32_t, int code) {
      Add("task " + name + " " + std::to_string(code));
    };
    sink.sendBIEvent = [this](const std::string& name, const std::string& key1, uint64_t, const std::string& value1,
                              const std::string& key2, const std::string& value2) {
      std::string line = "bi " + name + " " + key1 + "=" + value1;
      // The second pair appears only when it has a key: a preload gives "bi preload
      // status=success", a download adds " full=1".
      if (!key2.empty()) line += " " + key2 + "=" + value2;
      Add(line);
    };
    sink.sendProductEvent = [this](const std::string& name, int architecture, uint64_t product, int platform,
                                   int region, int code) {
      Add("product " + name + " " + std::to_string(architecture) + " " + std::to_string(product) + " " +
          std::to_string(platform) + " " + std::to_string(region) + " " + std::to_string(code));
    };
    return sink;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Answers are fixed: shortcut and start menu calls succeed, so code that depends on them goes on,
// while creating a process, running elevated and the helper pipe fail.
class NullPlatform : public GamePlatformInterface {
 public:
  void OpenProcess(uint32_t) override {}
  void OpenProcess(const ProcessPathEntry&) override {}
  bool IsProcessRunning() override { return processRunning; }
  ProcessPathList EnumerateProcesses() override { return {}; }
  ProcessPathList GetStartedProcessIds() override { return {}; }
  uint32_t HashProcessPath(const std::string&) override { return 0; }
  bool StartProcessWatch() override { return true; }
  void StopProcessWatch() override {}
  bool TerminateProcess() override { return true; }
  bool CreateProcess(const std::string&, const std::string&, const std::vector<std::string>&,
                     std::string&) override {
    // Fails without touching the error string.
    return false;
  }
  bool GetBinaryType(const std::string&, const std::string&) override { return true; }
  bool RunElevated(const std::string&, const std::vector<std::string>&) override { return false; }
  std::string GetDesktopFolder() override { return "/desktop"; }
  std::string GetAppDataFolder(const std::string&) override { return {}; }
  bool CreateShortcut(uint64_t, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {
    return true;
  }
  bool RemoveShortcut(uint64_t, const std::string&, const std::string&, const std::string&) override { return true; }
  bool CreateStartMenuFolder(uint64_t, const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  bool RemoveStartMenuFolder(uint64_t, const std::string&, const std::string&) override { return true; }
  bool CreateHelperPipe(const std::string&) override { return false; }
  bool SendHelperCommand(const std::string&) override { return false; }
  bool ReadHelperReply(std::string&) override { return false; }
  bool CloseHelperPipe() override { return true; }

  bool processRunning = false;
};

// A clock the test moves: waits end when the test has moved it past their
// time-out (or when they are woken).
class ManualMonitorClock : public MonitorClock {
 public:
  // Called with the lock held. Each short wait releases it and takes it back, so ready() runs
  // under the lock.
  void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
               std::optional<std::chrono::milliseconds> timeout, const std::function<bool()>& ready) override {
    // Read before waits_ goes up: a test that sees Waits() rise and then calls Advance knows that
    // the whole advance counts towards this wait.
    int64_t start = now_.load();
    waits_.fetch_add(1);
    while (!ready()) {
      // Without a time-out only ready() ends the wait. With 5000 ms, two advances of 3000 end it
      // after the second, because 6000 is not below 5000.
      if (timeout && now_.load() - start >= timeout->count()) return;
      // Real time passes here only to look again: Advance wakes nobody, so the new time is noticed
      // at the next round.
      wake.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  void Advance(std::chrono::milliseconds by) { now_.fetch_add(by.count()); }
  // Counts the waits begun, including those that ended at once because ready() already held.
  int Waits() const { return waits_.load(); }

 private:
  std::atomic<int64_t> now_{0};
  std::atomic<int> waits_{0};
};

// Polls a condition for up to a few seconds.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return condition();
}

// A launcher's game management over the scripted library, its state files in
// a folder of the test's.
struct GameHarness {
  // The settings assigned in the body replace those in extra; only the other fields of extra
  // survive. To change a replaced one, assign to settings before the first Manager() call.
  explicit GameHarness(const std::string& folder, GameManagerSettings extra = {}) {
    services.library = &library;
    services.offline = &offline;
    services.telemetry = telemetry.Sink();
    services.page.Set(&page);
    services.localize = [](const std::string& key) {
      // A single key has a text with the name placeholder; the others come back as the key, so
      // tests can compare keys.
      return key == "rvn.notifications.installedSuccessfully" ? std::string("__game__ is installed") : key;
    };
    services.showTrayMessage = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(trayMutex);
      tray.push_back(text);
    };
    // Paths are joined as plain text, so the folder is passed without a slash at its end.
    services.programFolder = folder + "/program/";
    settings = std::move(extra);
    settings.gameStateFile = folder + "/clientgame.dat";
    settings.appDataFolder = folder + "/user";
    settings.clientProductId = 900;
    settings.updaterProductId = 901;
    settings.makePlatform = [] { return std::make_unique<NullPlatform>(); };
    // Read anew at each call, so a test moves the manager's time by storing to now.
    settings.now = [this] { return now.load(); };
  }
  ~GameHarness() {
    // Done here and not left to the member destructors: trayMutex, tray and now are declared after
    // manager and would be gone before it. The library is drained last, when the manager no longer
    // uses it.
    if (manager) manager->Shutdown();
    library.Drain();
  }

  GameManager& Manager() {
    if (!manager) manager = std::make_unique<GameManager>(services, settings);
    return *manager;
  }
  // Signs a user in as the online sign-in leaves the library and the manager.
  void SignIn(const std::string& account = "acc-1", const std::string& name = "Player") {
    // Both sides need the user: the library as its current account, the manager as the signed-in
    // name.
    library.SetCurrentUser(account, name, name + "@example.com");
    Manager().SetSignedInUser(name);
  }
  // A product with its main branch that the account owns, as a game of the
  // manager (signed in first when nobody is).
  std::shared_ptr<GameObject> AddGame(uint64_t product, uint64_t branch, int installKind = GameObject::kNone,
                                      const std::string& name = "") {
    // The product and branch have to be in the library before RefreshGames, or GetGame below has
    // no game to return.
    library.AddProduct(product, name.empty() ? "Game " + std::to_string(product) : name, branch);
    library.AddBranch(product, branch);
    if (!Manager().IsSignedIn()) SignIn();
    Manager().RefreshGames();
    std::shared_ptr<GameObject> game = Manager().GetGame(product);
    // Set after the refresh, so the kind and main branch the test asked for replace what the
    // refresh left there.
    game->installKind.store(installKind);
    game->mainBranch.store(branch);
    // No information fetch unless a test asks for one.
    game->informationRequested.store(true);
    return game;
  }
  // Information tasks end well by themselves.
  void AnswerInformationTasks() {
    library.AutoComplete(Rovanel::ERVNTaskType_GetProductInfo, Rovanel::EProductErrorCode_Success);
    library.AutoComplete(Rovanel::ERVNTaskType_GetBranchInfo, Rovanel::EProductErrorCode_Success);
    library.AutoComplete(Rovanel::ERVNTaskType_BranchLatestCheck, Rovanel::EProductErrorCode_Success);
  }
  // One update of the game under the manager's lock.
  void Update(GameObject& game) {
    // Takes the manager's lock itself, so call it without holding that lock.
    WriteLock lock(Manager().Lock());
    bool save = false;
    // The save request is dropped: an update made this way does not write the state file from
    // here.
    game.Update(&save);
  }
  // Ticks until the condition holds (false after many ticks).
  template <typename Condition>
  bool TickUntil(Condition condition, int ticks = 500) {
    // Checks before each tick, so a condition that already holds costs no tick, and once more
    // after the last one.
    for (int i = 0; i < ticks; ++i) {
      if (condition()) return true;
      Manager().Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }
  std::vector<std::string> Tray() {
    std::lock_guard<std::mutex> lock(trayMutex);
    return tray;
  }

  ScriptedLibrary library;
  OfflineMode offline;
  RecordingPage page;
  TelemetryRecorder telemetry;
  LauncherServices services;
  GameManagerSettings settings;
  std::unique_ptr<GameManager> manager;
  std::atomic<int64_t> now{1000000};
  std::mutex trayMutex;
  std::vector<std::string> tray;
};
