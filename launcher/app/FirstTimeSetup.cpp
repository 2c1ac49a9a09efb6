/*
 * Runs the first-time set-up as one sequence on a worker thread: library queries, a check of free
 * space, the launcher's download, the updater's download and install under the updater mutex, then
 * the restart. Library tasks go through StartAndWait, which blocks until the task ends and
 * publishes its handle meanwhile. Other threads touch only the atomics: they read the step and the
 * task, and Cancel clears the keep-going flag. Within Run, r, g and u carry the latest result
 * forward and decide which stages still run.
 */
#include "app/FirstTimeSetup.h"

#include <chrono>
#include <memory>
#include <thread>

#include "Logger.h"
#include "ProductManager.h"
#include "RVNFile.h"
#include "app/InstanceMutex.h"
#include "app/ProductUpdater.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/TaskWaitContext.h"

using namespace Rovanel;

namespace {

// Each loop starts from a failure, so its first attempt runs.
constexpr EProductErrorCode kNotYet = EProductErrorCode_GenericFailure;

// An abort ends the attempts just as success does, so a cancelled task is not started again.
bool Retry(EProductErrorCode code) { return code != EProductErrorCode_Success && code != EProductErrorCode_Aborted; }

}  // namespace

// Keeps a reference to services, which must outlive this object. Only freeBytes gets a default;
// the other hooks may be empty and are tested before each call.
FirstTimeSetup::FirstTimeSetup(LauncherServices& services, FirstTimeSetupSettings settings, FirstTimeSetupHooks hooks)
    : services_(services), settings_(std::move(settings)), hooks_(std::move(hooks)) {
  if (!hooks_.freeBytes) hooks_.freeBytes = FolderFreeBytes;
}

void FirstTimeSetup::Cancel() {
  // The flag is cleared before the task is read, while StartAndWait publishes its task before it
  // reads the flag. Whichever side comes second sees the other, so a task starting at this moment
  // is still aborted. Swapping either pair would open a gap.
  keepGoing_.store(false);
  TaskHandle task = CurrentTask();
  if (task != kNoTask) services_.library->Abort(task);
}

// Used both for asking the sizes and for the downloads, so that the two describe the same build.
DownloadBranchParams FirstTimeSetup::Params(uint64_t branch) const {
  return DownloadBranchParams(branch, Architecture_32bit, Platform_Windows, settings_.language, Region_NorthAmerica,
                              settings_.programFolder.c_str(), false, false, kNoTask);
}

// Returns early on a cancel without saying so; callers look at keepGoing_ themselves.
void FirstTimeSetup::Pause(int ms) {
  // Short steps, so a cancel is not held up.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (keepGoing_.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

EProductErrorCode FirstTimeSetup::StartAndWait(
    const std::string& eventName,
    const std::function<EProductErrorCode(TaskHandle& handle, TaskCallback callback, void* context)>& start) {
  TaskWaitContext context(services_, eventName);
  TaskHandle handle = kNoTask;
  EProductErrorCode started = start(handle, &TaskWaitContext::OnTaskDone, context.CallbackKey());
  // The task did not start, so there is nothing to wait for and current_ stays at kNoTask.
  if (started != EProductErrorCode_Success) return started;
  current_.store(handle);
  if (!keepGoing_.load()) services_.library->Abort(handle);
  TaskWaitContext::SendStartEvent(handle, context);
  services_.library->Wait(handle);
  current_.store(kNoTask);
  // The task's own outcome; started told only whether it could be started.
  return context.result;
}

// Each way out of Run ends here, so the application is asked to quit after a failure too.
void FirstTimeSetup::Finish() {
  if (hooks_.quit) hooks_.quit();
}

void FirstTimeSetup::Run() {
  LibraryApi& library = *services_.library;
  step_.store(1);
  Logger::Log("Event", "Performing first time setup.", Logger::Info);
  library.SetIntermediateProductDir((settings_.programFolder + "downloads/").c_str());

  EProductErrorCode r = StartAndWait("fts_refresh_entitlements", [&](TaskHandle& h, TaskCallback cb, void* c) {
    return library.RefreshEntitlements(h, cb, c);
  });
  // Only an abort or a cancel breaks this chain. After any other failure the next query still runs
  // and replaces r, so the last one decides whether the launcher is downloaded.
  if (keepGoing_.load() && r != EProductErrorCode_Aborted) {
    r = StartAndWait("fts_branch_info", [&](TaskHandle& h, TaskCallback cb, void* c) {
      return library.GetBranchInfo(settings_.updaterBranchId, h, true, cb, c, settings_.updaterProductId);
    });
  }
  if (keepGoing_.load() && r != EProductErrorCode_Aborted) {
    r = StartAndWait("fts_branch_info", [&](TaskHandle& h, TaskCallback cb, void* c) {
      return library.GetBranchInfo(settings_.clientBranchId, h, true, cb, c, settings_.clientProductId);
    });
  }

  // Space, whatever came before.
  uint64_t needed = 0;
  // Without the hook needed stays 0 and the check below passes.
  if (hooks_.branchSize) {
    needed = hooks_.branchSize(Params(settings_.updaterBranchId)) + hooks_.branchSize(Params(settings_.clientBranchId));
  }
  uint64_t available = 0;
  // A volume that cannot be read counts as having no free space, which fails the check as soon as
  // anything is needed.
  if (!hooks_.freeBytes(settings_.programFolder, available)) available = 0;
  if (available < needed) {
    if (hooks_.messageBox) {
      hooks_.messageBox(services_.Localize("rvn.firstTimeSetup.errorHeader"),
                        services_.Localize("rvn.firstTimeSetup.insufficientSpace") + std::to_string(needed) + " " +
                            services_.Localize("rvn.measurement.byte_plural") + ".");
    }
    Finish();
    return;
  }

  EProductErrorCode g = r;
  if (r == EProductErrorCode_Success) {
    // Step numbers name the texts of the window, not the order of work: a full run shows 1, 4, 2,
    // 3, 5.
    step_.store(4);
    Logger::Log("Downloading Quorin Launcher", Logger::Info);
    g = kNotYet;
    // At most six attempts with a pause before each but the first. The same pattern serves the
    // updater below.
    for (int attempt = 0; attempt < 6 && keepGoing_.load() && Retry(g); ++attempt) {
      if (attempt > 0) Pause(settings_.retryDelayMs);
      DownloadBranchParams params = Params(settings_.clientBranchId);
      g = StartAndWait("fts_download_branch", [&](TaskHandle& h, TaskCallback cb, void* c) {
        EProductErrorCode queued = library.DownloadBranch(params, cb, c, settings_.clientProductId, false);
        // The handle comes back in params, so it is read after the call and handed to
        // StartAndWait.
        h = params.task_handle;
        return queued;
      });
    }
  }

  std::unique_ptr<InstanceMutex> updaterMutex;
  if (keepGoing_.load()) {
    bool taken = false;
    // With the default second for each wait and each pause, six waits and five pauses give up
    // after about 11 seconds.
    for (int attempt = 0; attempt < 6 && !updaterMutex; ++attempt) {
      if (attempt > 0) Pause(settings_.retryDelayMs);
      std::unique_ptr<InstanceMutex> handle = CreateUpdaterMutex(settings_.environmentLabel);
      if (handle && handle->Wait(settings_.mutexWaitMs)) updaterMutex = std::move(handle);
    }
    if (updaterMutex) {
      // Held, but taken only when nobody held it when it was asked for.
      taken = updaterMutex->CreatedNew();
      if (taken) {
        Pause(settings_.retryDelayMs);
      } else {
        updaterMutex.reset();
      }
    }
    if (!taken) {
      Logger::Log("Unable to get updater mutex.", Logger::Warning);
      // Replaces the result of the launcher's download, so the updater stage is skipped.
      g = EProductErrorCode_GenericFailure;
    }
  }

  if (keepGoing_.load() && g == EProductErrorCode_Success) {
    EProductErrorCode u = kNotYet;
    for (int attempt = 0; attempt < 6 && keepGoing_.load() && Retry(u); ++attempt) {
      if (attempt > 0) Pause(settings_.retryDelayMs);
      // Set on each attempt, because a failed install starts again from the download and the
      // window goes back from step 3 to 2.
      step_.store(2);
      Logger::Log("Downloading Quorin Updater", Logger::Info);
      DownloadBranchParams params = Params(settings_.updaterBranchId);
      u = StartAndWait("fts_download_branch", [&](TaskHandle& h, TaskCallback cb, void* c) {
        EProductErrorCode queued = library.DownloadBranch(params, cb, c, settings_.updaterProductId, false);
        h = params.task_handle;
        return queued;
      });
      if (u == EProductErrorCode_Success && keepGoing_.load()) {
        Pause(settings_.retryDelayMs);
        step_.store(3);
        Logger::Log("Installing Quorin Updater", Logger::Info);
        // The install's result takes the place of the download's, so the loop repeats unless both
        // succeeded or one was aborted.
        u = StartAndWait("fts_install_branch", [&](TaskHandle& h, TaskCallback cb, void* c) {
          return library.InstallBranch(settings_.updaterBranchId, h, cb, c, settings_.updaterProductId);
        });
      }
    }
    g = u;
  }
  // Let go before the finishing stage, so that it is no longer held when the application is asked
  // to quit.
  updaterMutex.reset();

  if (g == EProductErrorCode_Success) {
    step_.store(5);
    Logger::Log("Getting product info.", Logger::Info);
    // A missing hook counts as success.
    g = hooks_.refreshClientInfo ? hooks_.refreshClientInfo() : EProductErrorCode_Success;
    if (g == EProductErrorCode_Success) {
      Logger::Log("Finalizing update and restarting.", Logger::Info);
      RVNFile::ScopedFileHandle marker;
      // The marker is an empty file, opened for writing and closed at once, before the restart is
      // asked for.
      if (RVNFile::OpenFile((settings_.programFolder + "update.ready").c_str(), "w", marker) == 0) marker.Close();
      if (hooks_.setRestart) hooks_.setRestart();
      Finish();
      return;
    }
  }
  // A cancelled or aborted set-up quits without a message. Otherwise the log gets the particular
  // error and the user a general text.
  if (keepGoing_.load() && g != EProductErrorCode_Aborted) {
    const char* description = ProductManager::GetErrorDescription(g);
    Logger::Log(description != nullptr ? description : "Unknown error", Logger::Critical);
    if (hooks_.messageBox) {
      hooks_.messageBox(services_.Localize("rvn.firstTimeSetup.errorHeader"),
                        services_.Localize("rvn.firstTimeSetup.errorMessage"));
    }
  }
  Finish();
}
