#pragma once
// The launcher's session thread: it owns the content library's session for
// the launcher's lifetime, runs the page calls that must wait for the library
// one at a time from a first-in-first-out queue, and ticks the game manager
// whenever that queue is empty. Beside it runs the connection monitor, which
// keeps the offline flag.
//
// The start-up steps that belong to other parts of the launcher (client
// information, the product update thread, the country code, the queued calls
// themselves, the threads joined at shutdown) come in as hooks.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ProductErrorCodes.h"
#include "games/ConnectionMonitor.h"
#include "games/ExtensionRequest.h"
#include "games/GameManager.h"
#include "games/PendingLegalDocs.h"

struct LauncherServices;

// The platform's client information: crash-report settings, entitlement
// ids and the projects of the game-information cache.
struct ClientInfoSettings {
  // "gameinfo.cch" in the launcher's folder when empty.
  std::string cacheFile;
  // The cache's AES key and counter start (32 hexadecimal digits each).
  std::string cacheKey = "5e1a7c3f09d2b846e0c5a19f73b8d264";
  std::string cacheCounter = "c84f16e2a0b97d35f1e6c02a8d4b7391";
  // SetUpCrashReporting (database name) and SetCrashReportingMode.
  std::function<void(const std::string& database)> setUpCrashReporting;
  std::function<void(int mode, bool detectHangs)> setCrashReportingMode;
};

class RVNManager {
 public:
  struct Hooks {
    // The queued call's executor (RVNManager::ExecuteRequest): writes the
    // reply into the message and returns true, or false for a call it does
    // not serve (no reply is sent).
    std::function<bool(ExtensionMessage& message)> executeRequest;
    // RVNManager::RefreshClientInfo; waits for its task.
    std::function<Rovanel::EProductErrorCode()> refreshClientInfo;
    // QtClientApplication::StartProductUpdateThread, and at shutdown its wake
    // and join.
    std::function<void()> startProductUpdateThread;
    std::function<void()> stopProductUpdateThread;
    // RVNManager::RefreshCountryCode; waits for its task.
    std::function<Rovanel::EProductErrorCode()> refreshCountryCode;
    // The hardware-survey and diagnostics threads, cancelled and joined.
    std::function<void()> joinWorkerThreads;
  };

  struct Settings {
    GameManagerSettings game;
    Hooks hooks;
    // Null: the steady clock.
    MonitorClock* monitorClock = nullptr;
  };

  static RVNManager* sInstance;
  static std::atomic<bool> sStopRequested;
  static std::atomic<bool> sRunning;
  static std::atomic<bool> sStartupComplete;

  // Does nothing when the instance exists; otherwise makes it with its game
  // manager, sets the library's file-hash switch and starts the library.
  static void Initialize(bool enableFileHashConfig, LauncherServices& services, Settings settings);
  // The application destroys the instance after the thread has ended.
  static void Destroy();

  ~RVNManager();
  RVNManager(const RVNManager&) = delete;
  RVNManager& operator=(const RVNManager&) = delete;

  // "1.17.1" and the library's start as the launcher ("Quorin Launcher");
  // the first-time set-up starts the library alone this way.
  static void InitializeLibrary(LauncherServices& services);
  // The thread's body; argv and argc are not read.
  static void Run(RVNManager* manager, char** argv, int argc);
  // Blocks (without spinning) until the thread has loaded the game state.
  static void WaitUntilRunning();
  // The application's about-to-quit: the loop ends at its next pass.
  static void RequestStop();

  // From the browser's UI thread: queues a call that must wait; a duplicate
  // of a queued request is dropped. The reply comes from the session thread.
  void QueueRequest(const ExtensionRequest& request);
  bool ExecuteRequest(const std::shared_ptr<ExtensionMessage>& message);
  size_t QueuedRequestCount();

  static bool IsConnectionError(Rovanel::EProductErrorCode code);

  using ClientInfoSettings = ::ClientInfoSettings;
  // Fetches and applies it, waiting for the task; gameManager is null when no
  // session thread exists (the first-time set-up), and then the crash-report
  // settings and the manager's ids are left alone. Never call it holding the
  // game manager's lock.
  static Rovanel::EProductErrorCode RefreshClientInfo(LauncherServices& services, GameManager* gameManager,
                                                      const ClientInfoSettings& settings = {});
  // Its task callback (the library's callback thread): it never waits for the
  // game manager's lock; the waiting thread applies the ids after the wait.
  static void OnClientInfo(unsigned task, Rovanel::EProductErrorCode code, void* context);
  static bool IsCountryCodeReady() { return sStartupComplete.load(); }

  GameManager& GetGameManager() { return *gameManager_; }
  ConnectionMonitor& Monitor() { return monitor_; }
  PendingLegalDocs& LegalDocs() { return legalDocs_; }
  LauncherServices& Services() { return services_; }

 private:
  RVNManager(LauncherServices& services, Settings settings);
  void RunThread();
  void Loop();
  void ShutdownThread();

  LauncherServices& services_;
  Hooks hooks_;
  std::unique_ptr<GameManager> gameManager_;
  std::mutex queueMutex_;
  std::condition_variable queueWake_;
  std::deque<ExtensionRequest> queue_;
  ConnectionMonitor monitor_;
  PendingLegalDocs legalDocs_;
};
