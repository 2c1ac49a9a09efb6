/*
 * Carries one updater run from the marker files to the launcher's start. RunUpdater fills a Run
 * and takes the updater mutex; the install and verification phases then each wait for the
 * launcher's mutex, start the library and queue their tasks through RunTask. OnTaskComplete stores
 * a task's result in the Run and raises gTaskDone, and RunTask reads the result once its wait is
 * over. A phase that fails does not end the run, which goes on to start the launcher.
 */
#include "UpdaterRun.h"

#include <chrono>
#include <memory>
#include <thread>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "ProgressWindow.h"
#include "Tesselcore.h"
#include "app/InstanceMutex.h"
#include "app/LauncherConfig.h"
#include "games/LauncherSettings.h"
#include "games/Shortcuts.h"
#include "os/CommandLine.h"
#include "os/Process.h"
#include "os/XdgFolders.h"

using Rovanel::EProductErrorCode;
using Rovanel::Logger;
using Rovanel::ProductManager;
using Rovanel::TaskHandle;

namespace {

std::atomic<UpdaterStageHook> gStageHook{nullptr};

void Stage(const char* name) {
  if (UpdaterStageHook hook = gStageHook.load()) hook(name);
}

void Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A code no task gives, so a result never read is never taken for success.
constexpr int kNoResult = Rovanel::EProductErrorCode_UnsupportedFeature;

// Everything one run owns.
struct Run {
  // Ends in '/' once RunUpdater has set it, so file names are appended to it directly.
  std::string programFolder;
  std::vector<std::string> arguments;
  std::string commandLine;
  std::string label;
  UpdaterArguments switches;
  // The markers found at the start. Several can be true at once; the code tests update first, then
  // beta, and takes main as what remains.
  bool update = false, beta = false, main = false;
  uint64_t productId = 1, branchId = 1, betaBranchId = 7;
  bool libraryStarted = false;
  // Tasks write here through their userData pointer, so the Run has to outlive every task it
  // queues.
  int result = kNoResult;
};

float ReadProgress(unsigned task) {
  ProductManager* manager = ProductManager::GetInstance();
  return manager != nullptr ? manager->GetProgress(task) : 0.0f;
}

ProductManager* Manager() { return ProductManager::GetInstance(); }

// Runs the task that start queues, waits for it (with the bar when asked)
// and returns its result; a task the library refused is its refusal.
template <typename Start>
int RunTask(Run& run, bool withProgress, Start start) {
  ProductManager* manager = Manager();
  if (manager == nullptr) return Rovanel::EProductErrorCode_InvalidTaskType;
  // Reset before the task is queued, because the task may end and store its result before start
  // has even returned.
  run.result = kNoResult;
  TaskHandle handle = Rovanel::kNoTask;
  EProductErrorCode queued = start(*manager, handle);
  if (queued != Rovanel::EProductErrorCode_Success) {
    gTaskDone.store(false);
    return queued;
  }
  if (withProgress) {
    PumpTaskProgress(handle);
  } else {
    manager->Wait(handle);
  }
  // OnTaskComplete raises the flag whichever way the task was awaited. Left set, it would end the
  // next PumpTaskProgress before its own task is done.
  gTaskDone.store(false);
  return run.result;
}

// The first id is the branch to switch to, the second the one to leave: with ids 1 and 7 the beta
// marker passes 7, 1 and the main marker 1, 7.
int RunInstallTask(Run& run, bool withProgress) {
  return RunTask(run, withProgress, [&](ProductManager& manager, TaskHandle& handle) {
    if (run.update) return manager.InstallBranch(run.branchId, handle, OnTaskComplete, &run.result, 0);
    if (run.beta) {
      return manager.SwitchBranchInstall(run.betaBranchId, run.branchId, handle, nullptr, OnTaskComplete, &run.result,
                                         0);
    }
    return manager.SwitchBranchInstall(run.branchId, run.betaBranchId, handle, nullptr, OnTaskComplete, &run.result, 0);
  });
}

// Each phase calls this, and one earlier log is kept. A run with both phases therefore ends with
// the install's log as the previous one and the verification's as the current one.
void StartUpdaterLogging(Run& run) {
  const std::string logs = run.programFolder + "logs/";
  Rovanel::PlatformCreateDirectory(logs.c_str());
  const std::string current = logs + "UpdaterLog.log";
  const std::string previous = logs + "UpdaterLog.previous.log";
  Rovanel::PlatformDeleteFile(previous.c_str());
  Rovanel::PlatformRenameFile(current.c_str(), previous.c_str());
  Logger::SetDefaultLogFilePath(current.c_str());
  char version[256] = {};
  Rovanel::GetVersionString(1, 17, 1, "", version, sizeof(version));
  Rovanel::Initialize(run.productId, "Quorin Updater", version, nullptr, nullptr, nullptr);
  Logger::Log(std::string(79, '=').c_str(), Logger::Info);
  Logger::Log((std::string("Updater Version: ") + version).c_str(), Logger::Info);
  Logger::Log(("Updater Arguments: " + run.commandLine).c_str(), Logger::Info);
  run.libraryStarted = true;
}

// The launcher's language for the label's per-user settings.
unsigned LauncherLanguage(const std::string& label) {
  // The label picks the settings folder: "Beta" reads "Quorin Launcher - Beta/settings.dat" under
  // the data home, no label reads "Quorin Launcher/settings.dat". Without a data home the language
  // index is 0.
  std::string data = compat::DataHomeFolder();
  if (data.empty()) return 0;
  std::string folder = data + "/Quorin Launcher";
  if (!label.empty()) folder += " - " + label;
  LauncherSettings settings(folder + "/settings.dat", label);
  return settings.GetLanguage();
}

void ShowWindow(const Run& run, const char* key) {
  ShowProgressWindow(LauncherLanguage(run.label), key, run.programFolder + "loc.dch");
}

// Refreshes the entitlements, downloads and installs, each step only when the one before gave 0. A
// failure is logged and not returned, so the caller goes on to the markers either way.
void DownloadFallback(Run& run) {
  ProductManager* manager = Manager();
  if (manager == nullptr) return;
  const std::string downloads = run.programFolder + "downloads/";
  // The last install attempt left the program folder set, so the staging folder is chosen again
  // before the download.
  manager->SetIntermediateProductDir(downloads.c_str());
  ShowWindow(run, "rvn.firstTimeSetup.stepUpdateClient");
  Stage("fallback");
  int result = RunTask(run, false, [&](ProductManager& m, TaskHandle& handle) {
    return m.RefreshEntitlements(handle, OnTaskComplete, &run.result);
  });
  if (result == 0) {
    Rovanel::DownloadBranchParams params(run.branchId, Rovanel::Architecture_32bit, Rovanel::Platform_Windows,
                                         Rovanel::Language_English, Rovanel::Region_NorthAmerica,
                                         run.programFolder.c_str(), false, false, Rovanel::kNoTask);
    result = RunTask(run, true, [&](ProductManager& m, TaskHandle& handle) {
      EProductErrorCode queued;
      if (run.update) {
        queued = m.DownloadBranch(params, OnTaskComplete, &run.result, 0, false);
      } else if (run.beta) {
        params.branch_id = run.betaBranchId;
        queued = m.SwitchBranchDownload(params, run.branchId, OnTaskComplete, &run.result, 0);
      } else {
        queued = m.SwitchBranchDownload(params, run.betaBranchId, OnTaskComplete, &run.result, 0);
      }
      // The download calls hand their task back in params, while RunTask waits on handle, so it is
      // copied across.
      handle = params.task_handle;
      return queued;
    });
    if (result == 0) {
      Stage("fallback-install");
      result = RunInstallTask(run, true);
    }
  }
  if (result != 0) {
    Logger::Log(("Unable to update the launcher: " + std::string(ProductManager::GetErrorDescription(
                                                        static_cast<EProductErrorCode>(result))))
                    .c_str(),
                Logger::Warning);
  }
  CloseProgressWindow();
}

void InstallPhase(Run& run) {
  // Lives as long as the phase, so this handle is gone before RunUpdater starts the launcher.
  std::unique_ptr<InstanceMutex> launcherMutex = CreateLauncherMutex(run.label);
  if (!WaitForInstanceMutex(launcherMutex.get(), run.switches)) return;  // the markers stay
  Stage("install-mutex");
  Sleep(1000);
  // The switch redirects a plain update only: with ids 1 and 7 it installs 7. The beta and main
  // markers need both ids as configured, since they switch from one to the other. Set before the
  // loop, it holds for the download fallback too.
  if (run.update && run.switches.useBetaBranch) run.branchId = run.betaBranchId;
  StartUpdaterLogging(run);
  ProductManager* manager = Manager();
  int result = kNoResult;
  const std::string downloads = run.programFolder + "downloads/";
  // Up to three attempts, after pauses of 0, 300 and 600 ms. Each tries the staging folder and, if
  // that fails, the program folder, so a build that never installs costs six tasks.
  const int delays[] = {0, 300, 600};
  for (int delay : delays) {
    Sleep(delay);
    Stage("install-attempt");
    if (manager == nullptr) break;
    manager->SetIntermediateProductDir(downloads.c_str());
    result = RunInstallTask(run, false);
    if (result != 0) {
      manager->SetIntermediateProductDir(run.programFolder.c_str());
      result = RunInstallTask(run, false);
    }
    if (result == 0) break;
  }
  if (result != 0) DownloadFallback(run);
  Stage("markers");
  // All three go, not just the one acted on, or a marker that lost to a stronger one would start
  // another install next time. They go last, so a run killed during the install finds its marker
  // again.
  for (const char* marker : {kUpdateMarker, kBetaMarker, kMainMarker}) {
    Rovanel::PlatformDeleteFile((run.programFolder + marker).c_str());
  }
  Stage("markers-deleted");
}

void VerificationPhase(Run& run) {
  std::unique_ptr<InstanceMutex> launcherMutex = CreateLauncherMutex(run.label);
  if (!WaitForInstanceMutex(launcherMutex.get(), run.switches)) return;
  ShowWindow(run, "rvn.firstTimeSetup.stepVerifyClient");
  Sleep(1000);
  StartUpdaterLogging(run);
  const uint64_t branch = VerificationBranch(run.switches, run.branchId, run.betaBranchId);
  const std::string downloads = run.programFolder + "downloads/";
  const int delays[] = {0, 300, 600};
  for (int delay : delays) {
    Sleep(delay);
    Stage("verify-attempt");
    ProductManager* manager = Manager();
    if (manager == nullptr) break;
    int result = 0;
    // Entitlements are refreshed only when the branch is not already entitled. A failed refresh
    // skips the check itself and uses up this attempt.
    if (!manager->IsEntitledToBranch(branch, 0)) {
      result = RunTask(run, false, [&](ProductManager& m, TaskHandle& handle) {
        return m.RefreshEntitlements(handle, OnTaskComplete, &run.result);
      });
    }
    if (result == 0) {
      manager->SetIntermediateProductDir(downloads.c_str());
      result = RunTask(run, true, [&](ProductManager& m, TaskHandle& handle) {
        return m.VerifyBranch(branch, handle, OnTaskComplete, &run.result, 0);
      });
    }
    if (result == 0) break;
  }
  CloseProgressWindow();
}

}  // namespace

UpdaterArguments ParseUpdaterArguments(const std::vector<std::string>& arguments,
                                       const std::string& environmentLabel) {
  UpdaterArguments out;
  const std::string scheme = GetUriScheme(environmentLabel);
  for (const std::string& argument : arguments) {
    if (argument == "-usebetabranch") out.useBetaBranch = true;
    if (argument == "-validatelauncher") out.validateLauncher = true;
    if (argument.find(scheme) != std::string::npos) out.startedByLink = true;
  }
  return out;
}

uint64_t VerificationBranch(const UpdaterArguments& arguments, uint64_t branch, uint64_t betaBranch) {
  return arguments.useBetaBranch ? betaBranch : branch;
}

void OnTaskComplete(unsigned, EProductErrorCode result, void* userData) {
  // The result has to be stored before the flag is raised: the waiting thread may go on as soon as
  // it sees the flag and read the result at once.
  if (userData != nullptr) *static_cast<int*>(userData) = result;
  gTaskDone.exchange(true);
}

bool WaitForInstanceMutex(InstanceMutex* mutex, const UpdaterArguments& arguments) {
  if (mutex == nullptr) return false;
  return mutex->Wait(arguments.startedByLink ? 1000 : 10000);
}

bool StartLauncher(const std::string& launcherPath, const std::vector<std::string>& arguments) {
  compat::SpawnRequest request;
  request.path = launcherPath;
  request.arguments = arguments;
  compat::ProcessHandle child;
  if (compat::SpawnProcess(request, child) != 0) return false;
  // The child is not waited for, as the launcher is meant to outlive the updater.
  child.Reset();
  return true;
}

void SetUpdaterStageHook(UpdaterStageHook hook) { gStageHook.store(hook); }

int RunUpdater(const std::string& programFolder, const std::vector<std::string>& arguments) {
  Run run;
  run.programFolder = programFolder;
  if (!run.programFolder.empty() && run.programFolder.back() != '/') run.programFolder += '/';
  // Without its folder the updater finds neither its configuration nor the
  // launcher: nothing is done.
  if (run.programFolder.empty()) return -1;
  const LauncherConfig config = LoadLauncherConfig(run.programFolder);
  run.label = config.environmentLabel;
  run.arguments = arguments;
  run.commandLine = compat::JoinCommandLine(arguments);
  // Parsed before the first mutex wait, whose length depends on startedByLink.
  run.switches = ParseUpdaterArguments(arguments, run.label);

  std::unique_ptr<InstanceMutex> updaterMutex = CreateUpdaterMutex(run.label);
  if (!WaitForInstanceMutex(updaterMutex.get(), run.switches)) return -1;  // the handle lets go as it goes
  Stage("updater-mutex");

  // The markers are looked up only with the updater mutex held, so one that an earlier updater has
  // just consumed is not acted on again.
  run.update = Rovanel::PlatformPathExists((run.programFolder + kUpdateMarker).c_str());
  run.beta = Rovanel::PlatformPathExists((run.programFolder + kBetaMarker).c_str());
  run.main = Rovanel::PlatformPathExists((run.programFolder + kMainMarker).c_str());
  run.productId = config.clientProductId;
  run.branchId = config.clientBranchId;
  run.betaBranchId = config.clientBetaBranchId;
  SetTaskProgressReader(ReadProgress);

  // One start can run both phases. The install comes first, so the verification checks the files
  // it left.
  if (run.update || run.beta || run.main) InstallPhase(run);
  if (run.switches.validateLauncher) VerificationPhase(run);

  if (run.libraryStarted) {
    Rovanel::Shutdown();
    run.libraryStarted = false;
  }
  Stage("start-launcher");
  const bool started = StartLauncher(run.programFolder + kLauncherProgram, run.arguments);
  // Held until the launcher has been started, so no other updater of this label begins work in
  // between.
  updaterMutex.reset();
  return started ? 0 : -1;
}
