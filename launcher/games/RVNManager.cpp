/*
 * Runs the session thread from start-up through its request loop to shutdown. Initialize builds
 * the single instance and starts the library; Run then loads the games, sets the first offline
 * state, starts the connection monitor and calls the start-up hooks. After that other threads only
 * queue requests, which the loop executes one by one, ticking the game manager when it finds none.
 * The queue and its wake-up share one mutex, while the static atomic flags carry the stop request
 * and progress between threads. Destroy may follow only after the thread has ended.
 */
#include "games/Caught.h"
#include "games/RVNManager.h"

#include "Logger.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/PageClient.h"

using namespace Rovanel;

RVNManager* RVNManager::sInstance = nullptr;
std::atomic<bool> RVNManager::sStopRequested{false};
std::atomic<bool> RVNManager::sRunning{false};
std::atomic<bool> RVNManager::sStartupComplete{false};

namespace {

// Called while the manager is still being constructed, so the hooks only capture references here;
// they run once the monitor is in use. The page is fetched anew on each notification because there
// may be none.
ConnectionMonitor::Hooks MonitorHooks(LauncherServices& services, RVNManager& manager) {
  ConnectionMonitor::Hooks hooks;
  hooks.library = services.library;
  hooks.offline = services.offline;
  hooks.gameRunning = [&manager] { return manager.GetGameManager().IsGameRunning(); };
  hooks.notifyConnectionState = [&services](const std::string& state) {
    if (PageClient* page = services.page.Get()) page->NotifyConnectionStateChange(state);
  };
  hooks.reauthorizeFromOffline = [&manager] { manager.GetGameManager().ReauthorizeFromOffline(); };
  return hooks;
}

}  // namespace

RVNManager::RVNManager(LauncherServices& services, Settings settings)
    : services_(services),
      hooks_(std::move(settings.hooks)),
      gameManager_(std::make_unique<GameManager>(services, std::move(settings.game))),
      monitor_(MonitorHooks(services, *this), settings.monitorClock),
      legalDocs_(services, [this] { return gameManager_->GetCountryCode(); }) {}

// The monitor's hooks call into the game manager, so the monitor is detached and stopped before
// that manager is released.
RVNManager::~RVNManager() {
  services_.offline->SetMonitor(nullptr);
  monitor_.Stop();
  gameManager_.reset();
  std::lock_guard<std::mutex> lock(queueMutex_);
  queue_.clear();
}

void RVNManager::Initialize(bool enableFileHashConfig, LauncherServices& services, Settings settings) {
  if (sInstance != nullptr) return;
  // The flags are static and outlive an instance. A stop left from an earlier run would end the
  // new loop at once.
  sStopRequested.store(false);
  sRunning.store(false);
  sStartupComplete.store(false);
  sInstance = new RVNManager(services, std::move(settings));
  services.library->EnableFileHashConfig(enableFileHashConfig);
  InitializeLibrary(services);
}

void RVNManager::Destroy() {
  delete sInstance;
  sInstance = nullptr;
}

void RVNManager::InitializeLibrary(LauncherServices& services) {
  char version[256] = {};
  services.library->GetVersionString(1, 17, 1, "", version, sizeof(version));
  services.library->Initialize(0, "Quorin Launcher", version, nullptr, nullptr, nullptr);
}

void RVNManager::Run(RVNManager* manager, char**, int) {
  if (manager != nullptr) manager->RunThread();
}

void RVNManager::WaitUntilRunning() {
  // The atomic wait sleeps while the value is still false; the loop checks again after each wake.
  for (bool running = sRunning.load(); !running; running = sRunning.load()) sRunning.wait(running);
}

void RVNManager::RequestStop() {
  sStopRequested.store(true);
  if (sInstance != nullptr) {
    // Taking the lock after setting the flag closes a gap: a loop that has just tested its
    // condition is either already waiting and gets the notice, or sees the flag on its next test.
    std::lock_guard<std::mutex> lock(sInstance->queueMutex_);
    sInstance->queueWake_.notify_all();
  }
}

void RVNManager::RunThread() {
  LibraryApi& library = *services_.library;
  library.SetIntermediateProductDir((services_.programFolder + "downloads/").c_str());
  gameManager_->LoadGameData();
  // Set only after the game data is loaded, which is what WaitUntilRunning promises. The hooks
  // below may still take a while.
  sRunning.store(true);
  sRunning.notify_all();

  // The monitor hears offline checks from here on, also before its thread
  // runs: a wake that comes first is kept for its first pass.
  services_.offline->SetMonitor(&monitor_);
  services_.offline->SetOffline(!library.TestHeartbeatConnection(true));
  monitor_.Start();

  services_.telemetry.SendEvent("launcher_startup", "");
  if (hooks_.refreshClientInfo) hooks_.refreshClientInfo();
  Logger::Log("Starting product update thread", Logger::Info);
  if (hooks_.startProductUpdateThread) hooks_.startProductUpdateThread();
  if (hooks_.refreshCountryCode) hooks_.refreshCountryCode();
  // The refresh hooks have returned by now, so readers of this flag find their results in place.
  sStartupComplete.store(true);

  Loop();
  ShutdownThread();
}

void RVNManager::Loop() {
  while (!sStopRequested.load()) {
    ExtensionRequest request;
    bool taken = false;
    {
      // The lock covers only taking the request. It is executed outside, so a long call does not
      // block QueueRequest.
      std::unique_lock<std::mutex> lock(queueMutex_);
      if (!queue_.empty()) {
        request = queue_.front();
        queue_.pop_front();
        taken = true;
      } else {
        // A request queued before or during the wait ends it at once.
        queueWake_.wait_for(lock, std::chrono::milliseconds(200),
                            [this] { return !queue_.empty() || sStopRequested.load(); });
      }
    }
    if (taken) {
      // A request taken after the stop is dropped without a reply.
      if (sStopRequested.load()) break;
      // The stop flag is read again because the call may have run for long; a reply also needs the
      // request's marker.
      if (ExecuteRequest(request.message) && !sStopRequested.load() && request.marker == kExtensionRequestMarker) {
        if (PageClient* page = services_.page.Get()) page->SendExtensionReply(request.message);
      }
    } else {
      // Reached after each wait, whether it timed out or a request ended it, so that request is
      // taken on the next pass, after one tick.
      gameManager_->Tick();
    }
    if (PageClient* page = services_.page.Get()) page->FlushPendingJavaScript();
  }
}

// The order matters: the game manager and the helper threads finish while the library still works,
// and the library is shut down last.
void RVNManager::ShutdownThread() {
  sRunning.store(false);
  gameManager_->Shutdown();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.clear();
  }
  if (hooks_.stopProductUpdateThread) hooks_.stopProductUpdateThread();
  services_.offline->SetMonitor(nullptr);
  monitor_.Stop();
  if (hooks_.joinWorkerThreads) hooks_.joinWorkerThreads();
  TaskHandle shutdownEvent = services_.telemetry.SendEventForTask("launcher_shutdown");
  // The shutdown event is itself a library task, so it is waited for before the library goes.
  services_.library->Wait(shutdownEvent);
  services_.library->Shutdown();
}

void RVNManager::QueueRequest(const ExtensionRequest& request) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    bool duplicate = false;
    // Compares only with requests still waiting. One already taken by the loop no longer counts,
    // so the same call can be queued again while it runs.
    for (const ExtensionRequest& queued : queue_) {
      if (request.IsDuplicateOf(queued)) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) queue_.push_back(request);
  }
  queueWake_.notify_all();
}

// A missing message, a missing hook and an exception all give false, so no reply is sent. Catching
// here keeps a failing call from ending the session thread.
bool RVNManager::ExecuteRequest(const std::shared_ptr<ExtensionMessage>& message) {
  if (!message || !hooks_.executeRequest) return false;
  try {
    return hooks_.executeRequest(*message);
  } catch (...) {
    LogCaught("Extension Request");
    return false;
  }
}

size_t RVNManager::QueuedRequestCount() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

// Also counts two answers that a server did send, resource not found and internal error, as
// connection trouble.
bool RVNManager::IsConnectionError(EProductErrorCode code) {
  switch (code) {
    case EProductErrorCode_TimedOut:
    case EProductErrorCode_ConnectionFailure:
    case EProductErrorCode_HostNotResolved:
    case EProductErrorCode_ResourceNotFound:
    case EProductErrorCode_ServerInternalError:
      return true;
    default:
      return false;
  }
}
