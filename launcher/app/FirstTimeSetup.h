#pragma once
// The launcher's first-time set-up, run when one of its required files is
// missing: the worker downloads the launcher's build, downloads and installs
// the updater, fetches the client information, writes "update.ready" and
// asks for a restart through the updater, which then installs the launcher.
// The set-up window reads the step and the current task; closing it cancels.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "ProductErrorCodes.h"
#include "Records.h"

struct LauncherServices;

struct FirstTimeSetupSettings {
  std::string programFolder;  // ends in '/'
  std::string environmentLabel;
  // The current branches, already swapped for "-usebetabranch".
  uint64_t clientProductId = 1, clientBranchId = 1;
  uint64_t updaterProductId = 2, updaterBranchId = 2;
  Rovanel::EDepotLanguage language = Rovanel::Language_English;
  // The 1-second pauses (between attempts, before the updater's install),
  // and the wait for the updater mutex per attempt.
  int retryDelayMs = 1000;
  int mutexWaitMs = 1000;
};

struct FirstTimeSetupHooks {
  // A top-most message box without owner (title, text).
  std::function<void(const std::string& title, const std::string& text)> messageBox;
  // The application's restart flag, then QCoreApplication::quit.
  std::function<void()> setRestart;
  std::function<void()> quit;
  // ProductManager::GetBranchUncompressedSize.
  std::function<uint64_t(const Rovanel::DownloadBranchParams& params)> branchSize;
  // The free bytes of the folder's volume; false when it is not ready.
  std::function<bool(const std::string& folder, uint64_t& freeBytes)> freeBytes;
  // RVNManager::RefreshClientInfo.
  std::function<Rovanel::EProductErrorCode()> refreshClientInfo;
};

class FirstTimeSetup {
 public:
  // What the window shows: 1 preparing, 2 downloading the updater, 3
  // installing the updater, 4 downloading the launcher, 5 finishing.
  static constexpr const char* kStepKeys[6] = {
      "", "rvn.firstTimeSetup.stepFirst", "rvn.firstTimeSetup.stepDownloadUpdater",
      "rvn.firstTimeSetup.stepInstallUpdater", "rvn.firstTimeSetup.stepDownloadClient", "rvn.firstTimeSetup.stepFinal"};

  FirstTimeSetup(LauncherServices& services, FirstTimeSetupSettings settings, FirstTimeSetupHooks hooks);

  // The worker's body (on the application's worker thread).
  void Run();
  // At shutdown: keep-going cleared, the current task aborted.
  void Cancel();

  int Step() const { return step_.load(); }
  Rovanel::TaskHandle CurrentTask() const { return static_cast<Rovanel::TaskHandle>(current_.load()); }
  bool KeepGoing() const { return keepGoing_.load(); }

 private:
  Rovanel::EProductErrorCode StartAndWait(
      const std::string& eventName,
      const std::function<Rovanel::EProductErrorCode(Rovanel::TaskHandle& handle, Rovanel::TaskCallback callback,
                                                     void* context)>& start);
  Rovanel::DownloadBranchParams Params(uint64_t branch) const;
  void Pause(int ms);
  void Finish();

  LauncherServices& services_;
  FirstTimeSetupSettings settings_;
  FirstTimeSetupHooks hooks_;
  std::atomic<bool> keepGoing_{true};
  std::atomic<uint64_t> current_{Rovanel::kNoTask};
  std::atomic<int> step_{1};
};
