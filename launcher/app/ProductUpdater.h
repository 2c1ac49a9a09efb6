#pragma once
// The launcher's self-update thread. In passes it keeps the updater program
// current (downloading and installing it in place) and downloads a newer
// launcher build, which it only announces: a marker file in the program
// folder tells the updater which branch operation to perform at the next
// restart. Passes are 3 hours apart, 12 once an update was announced, or
// sooner when woken.
//
// Every task the thread waits for is published, so quitting aborts it and
// never waits for a long download.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ProductErrorCodes.h"
#include "Records.h"

struct LauncherServices;

struct ProductUpdateSettings {
  std::string programFolder;  // ends in '/'
  // The current and the other branch of each product, already swapped for
  // "-usebetabranch".
  uint64_t clientProductId = 1, clientBranchId = 1, clientOtherBranchId = 7;
  uint64_t updaterProductId = 2, updaterBranchId = 2, updaterOtherBranchId = 8;
  // The configured main branch of the launcher ("ClientBranchId:"): a switch
  // to it is announced with "main.ready", any other with "beta.ready".
  uint64_t clientMainBranchId = 1;
  Rovanel::EDepotLanguage language = Rovanel::Language_English;
  bool validateLauncher = false;  // "-validatelauncher"
  // Pass lengths, in milliseconds.
  int64_t sleepMs = 10800000;
  int64_t announcedSleepMs = 43200000;
};

struct ProductUpdateHooks {
  // QtClientApplication::IsInOfflineMode.
  std::function<bool()> isOffline;
  // The game manager's account id is not empty.
  std::function<bool()> isSignedIn;
  // ProductManager::GetBranchUncompressedSize.
  std::function<uint64_t(const Rovanel::DownloadBranchParams& params)> branchSize;
  // The free bytes of the folder's volume; false when it is not ready.
  std::function<bool(const std::string& folder, uint64_t& freeBytes)> freeBytes;
  // ClientHandler::NotifyError with product 0, the key, modal.
  std::function<void(const std::string& key)> notifyError;
  // Posts event 1000 (QtClientEventUpdateReady).
  std::function<void()> postUpdateReady;
  // GameManager::SetQueueEnabled(true).
  std::function<void()> enableDownloadQueue;
};

// Free bytes of the folder's file system (statvfs).
bool FolderFreeBytes(const std::string& folder, uint64_t& freeBytes);

class ProductUpdater {
 public:
  ProductUpdater(LauncherServices& services, ProductUpdateSettings settings, ProductUpdateHooks hooks);
  ~ProductUpdater();
  ProductUpdater(const ProductUpdater&) = delete;
  ProductUpdater& operator=(const ProductUpdater&) = delete;

  // QtClientApplication::StartProductUpdateThread: sets the run flag and
  // starts the thread when it does not run.
  void Start();
  // QtClientApplication::WakeProductUpdateThread: a sleeping pass ends now.
  void Wake();
  // The shutdown: clears the run flag, aborts the task being waited for,
  // wakes the thread and joins it.
  void Stop();

  bool IsAnnounced() const { return announced_.load(); }
  bool IsSwitching() const { return switching_.load(); }
  bool IsValidating() const { return validate_.load(); }
  int PassCount() const { return passes_.load(); }

 private:
  void ThreadBody();
  void Pass();
  // Starts a task, publishes its handle, waits, and unpublishes it.
  Rovanel::EProductErrorCode StartAndWait(const std::string& eventName, bool withCallback,
                                          const std::function<Rovanel::EProductErrorCode(
                                              Rovanel::TaskHandle& handle, Rovanel::TaskCallback callback,
                                              void* context)>& start,
                                          bool* latest = nullptr);
  Rovanel::DownloadBranchParams Params(uint64_t branch) const;
  bool EnoughSpace(const Rovanel::DownloadBranchParams& params);
  bool Running() const { return run_.load(); }

  LauncherServices& services_;
  ProductUpdateSettings settings_;
  ProductUpdateHooks hooks_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::atomic<bool> run_{true};
  std::atomic<Rovanel::TaskHandle> current_{Rovanel::kNoTask};
  std::atomic<bool> announced_{false};
  std::atomic<bool> validate_{false};
  std::atomic<int> passes_{0};
  std::atomic<bool> switching_{false};
};
