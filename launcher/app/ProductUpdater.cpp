/*
 * Keeps two products current from one background thread: the updater, which is downloaded and
 * installed, and the launcher, which is only downloaded and then announced through a marker file.
 * ThreadBody repeats Pass and sleeps in between until the interval ends or Wake is called. Pass is
 * a chain of library tasks, each run through StartAndWait, which turns an asynchronous task into a
 * blocking step. The running task's handle is shared through current_, so that Stop can abort it
 * from another thread before joining.
 */
#include "app/ProductUpdater.h"

#include <sys/statvfs.h>

#include <chrono>

#include "Logger.h"
#include "RVNFile.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/TaskWaitContext.h"

using namespace Rovanel;

bool FolderFreeBytes(const std::string& folder, uint64_t& freeBytes) {
  struct statvfs info {};
  if (folder.empty() || statvfs(folder.c_str(), &info) != 0) return false;
  // Counts the blocks open to ordinary users, not those reserved for root. The cast widens before
  // multiplying: 2000000 blocks of 4096 bytes are 8192000000 bytes, more than 32 bits hold. On
  // failure freeBytes is left untouched.
  freeBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  return true;
}

ProductUpdater::ProductUpdater(LauncherServices& services, ProductUpdateSettings settings, ProductUpdateHooks hooks)
    : services_(services), settings_(std::move(settings)), hooks_(std::move(hooks)) {
  // Held apart from the settings because Pass clears it after a successful verification.
  validate_.store(settings_.validateLauncher);
  if (!hooks_.freeBytes) hooks_.freeBytes = FolderFreeBytes;
}

// Destroying a std::thread that is still joinable would terminate the process.
ProductUpdater::~ProductUpdater() { Stop(); }

void ProductUpdater::Start() {
  if (thread_.joinable()) return;
  // Set before the thread exists; otherwise its loop could find the flag still false and end at
  // once.
  run_.store(true);
  thread_ = std::thread([this] { ThreadBody(); });
}

void ProductUpdater::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the mutex and kept until the next sleep, so a wake that arrives during a pass is not
  // lost: the following sleep ends immediately.
  woken_ = true;
  wake_.notify_all();
}

void ProductUpdater::Stop() {
  // Cleared before current_ is read. StartAndWait publishes the handle and then checks the flag,
  // so at least one side sees the other and aborts the task. Must not be called from a hook on the
  // updater thread, which would then join itself.
  run_.store(false);
  TaskHandle task = current_.load();
  if (task != kNoTask) services_.library->Abort(task);
  Wake();
  if (thread_.joinable()) thread_.join();
}

DownloadBranchParams ProductUpdater::Params(uint64_t branch) const {
  return DownloadBranchParams(branch, Architecture_32bit, Platform_Windows, settings_.language, Region_NorthAmerica,
                              settings_.programFolder.c_str(), false, false, kNoTask);
}

// Blocks until the task ends. A start that fails returns its code at once, with latest untouched.
// Without a callback there is no outcome to read, so any task that started counts as a success.
EProductErrorCode ProductUpdater::StartAndWait(
    const std::string& eventName, bool withCallback,
    const std::function<EProductErrorCode(TaskHandle& handle, TaskCallback callback, void* context)>& start,
    bool* latest) {
  TaskWaitContext context(services_, eventName);
  TaskHandle handle = kNoTask;
  EProductErrorCode started = withCallback ? start(handle, &TaskWaitContext::OnTaskDone, context.CallbackKey())
                                           : start(handle, nullptr, nullptr);
  if (started != EProductErrorCode_Success) return started;
  current_.store(handle);
  // A stop that came before the handle was published aborts it here.
  if (!Running()) services_.library->Abort(handle);
  TaskWaitContext::SendStartEvent(handle, context);
  services_.library->Wait(handle);
  // Cleared so that a later Stop does not abort a task that has already finished.
  current_.store(kNoTask);
  if (latest != nullptr) *latest = context.params.flag;
  return withCallback ? context.result : EProductErrorCode_Success;
}

bool ProductUpdater::EnoughSpace(const DownloadBranchParams& params) {
  const uint64_t needed = hooks_.branchSize ? hooks_.branchSize(params) : 0;
  uint64_t available = 0;
  // Unknown free space counts as none, so any branch of known size is refused. With no branchSize
  // hook the need is 0 and the check passes.
  if (!hooks_.freeBytes(settings_.programFolder, available)) available = 0;
  if (available >= needed) return true;
  if (hooks_.notifyError) hooks_.notifyError("rvn.error.insufficientDiskSpaceClient");
  return false;
}

void ProductUpdater::ThreadBody() {
  // A launcher whose updater came from the other branch is moved back with
  // switch downloads and a switch marker.
  BranchSpecification current;
  BranchSpecification other;
  const bool hasCurrent =
      services_.library->GetBranchSpecification(settings_.updaterBranchId, current) && current.current_build_id != 0;
  const bool hasOther = services_.library->GetBranchSpecification(settings_.updaterOtherBranchId, other) &&
                        other.current_build_id != 0;
  // Decided once for the thread's lifetime. Only the other branch being present means switching;
  // both or neither means ordinary updates. A build id of 0 counts as absent.
  switching_.store(!hasCurrent && hasOther);
  while (Running()) {
    Pass();
    passes_.fetch_add(1);
    if (!Running()) break;
    // Repeated after each later pass too, as announced_ stays set.
    if (announced_.load() && hooks_.postUpdateReady) hooks_.postUpdateReady();
    const int64_t sleepMs = announced_.load() ? settings_.announcedSleepMs : settings_.sleepMs;
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wake-ups and also ends the sleep when Stop has cleared
    // the run flag.
    wake_.wait_for(lock, std::chrono::milliseconds(sleepMs), [&] { return woken_ || !Running(); });
    woken_ = false;
  }
}

void ProductUpdater::Pass() {
  const uint64_t updaterProduct = settings_.updaterProductId;
  const uint64_t clientProduct = settings_.clientProductId;
  LibraryApi& library = *services_.library;
  const bool switching = switching_.load();
  const bool offline = hooks_.isOffline && hooks_.isOffline();
  // True means that no further step is wanted, either because one failed or because nothing is
  // left to do.
  bool stop = offline;
  bool updated = false;

  // The updater.
  if (!stop && Running() && !(hooks_.isSignedIn && hooks_.isSignedIn())) {
    stop = StartAndWait("update_refresh_entitlements", true, [&](TaskHandle& h, TaskCallback cb, void* c) {
             return library.RefreshEntitlements(h, cb, c);
           }) != EProductErrorCode_Success;
  }
  // A switch skips this question, since the move is due whatever the answer.
  if (!stop && Running() && !switching) {
    bool latest = false;
    EProductErrorCode code = StartAndWait(
        "update_branch_latest", true,
        [&](TaskHandle& h, TaskCallback cb, void* c) {
          return library.IsBranchLatest(settings_.updaterBranchId, Architecture_32bit, Platform_Windows,
                                        settings_.language, Region_NorthAmerica, h, cb, c, updaterProduct);
        },
        &latest);
    stop = code != EProductErrorCode_Success || latest;
  }
  if (!stop && Running()) {
    // The result is ignored; only the space check decides whether to go on.
    StartAndWait("update_branch_info", false, [&](TaskHandle& h, TaskCallback, void*) {
      return library.GetBranchInfo(settings_.updaterBranchId, h, true, nullptr, nullptr, updaterProduct);
    });
    stop = !EnoughSpace(Params(settings_.updaterBranchId));
  }
  if (!stop && Running()) {
    DownloadBranchParams params = Params(settings_.updaterBranchId);
    EProductErrorCode code = StartAndWait(
        switching ? "update_switch_download_branch" : "update_download_branch", true,
        [&](TaskHandle& h, TaskCallback cb, void* c) {
          EProductErrorCode queued =
              switching ? library.SwitchBranchDownload(params, settings_.updaterOtherBranchId, cb, c, updaterProduct)
                         : library.DownloadBranch(params, cb, c, updaterProduct, false);
          // The download calls hand back their task through params, so it is copied to where
          // StartAndWait publishes and waits on it.
          h = params.task_handle;
          return queued;
        });
    stop = code != EProductErrorCode_Success;
  }
  if (!stop && Running()) {
    EProductErrorCode code = StartAndWait(
        switching ? "update_switch_install_branch" : "update_install_branch", true,
        [&](TaskHandle& h, TaskCallback cb, void* c) {
          return switching ? library.SwitchBranchInstall(settings_.updaterBranchId, settings_.updaterOtherBranchId,
                                                          h, nullptr, cb, c, updaterProduct)
                            : library.InstallBranch(settings_.updaterBranchId, h, cb, c, updaterProduct);
        });
    updated = code == EProductErrorCode_Success;
  }
  // Also after a failed step, but an offline pass does nothing at all.
  if (!offline && Running() && !updated && validate_.load()) {
    EProductErrorCode code = StartAndWait("update_verify_branch", true, [&](TaskHandle& h, TaskCallback cb, void* c) {
      return library.VerifyBranch(settings_.updaterBranchId, h, cb, c, updaterProduct);
    });
    if (code == EProductErrorCode_Success) validate_.store(false);
  }

  // The launcher, until an update was announced.
  if (!announced_.load()) {
    // Starts afresh, so a failed or already current updater does not hold back the launcher. The
    // offline state is asked again because the steps above may have taken long.
    stop = hooks_.isOffline && hooks_.isOffline();
    if (!stop && Running() && !switching) {
      bool latest = false;
      EProductErrorCode code = StartAndWait(
          "update_branch_latest", true,
          [&](TaskHandle& h, TaskCallback cb, void* c) {
            return library.IsBranchLatest(settings_.clientBranchId, Architecture_32bit, Platform_Windows,
                                          settings_.language, Region_NorthAmerica, h, cb, c, clientProduct);
          },
          &latest);
      stop = code != EProductErrorCode_Success || latest;
    }
    if (!stop && Running()) {
      StartAndWait("update_branch_info", false, [&](TaskHandle& h, TaskCallback, void*) {
        return library.GetBranchInfo(settings_.clientBranchId, h, true, nullptr, nullptr, clientProduct);
      });
      stop = !EnoughSpace(Params(settings_.clientBranchId));
    }
    if (!stop && Running()) {
      // Unlike the updater, the launcher gets no install step here; the marker below is the last
      // thing done for it.
      DownloadBranchParams params = Params(settings_.clientBranchId);
      EProductErrorCode code = StartAndWait(
          switching ? "update_switch_download_branch" : "update_download_branch", true,
          [&](TaskHandle& h, TaskCallback cb, void* c) {
            EProductErrorCode queued =
                switching ? library.SwitchBranchDownload(params, settings_.clientOtherBranchId, cb, c, clientProduct)
                           : library.DownloadBranch(params, cb, c, clientProduct, false);
            h = params.task_handle;
            return queued;
          });
      if (code == EProductErrorCode_Success && Running()) {
        // When switching, the name tells which branch is the target: main.ready if the client
        // branch is the main one, otherwise beta.ready.
        const char* marker = !switching ? "update.ready"
                             : settings_.clientBranchId == settings_.clientMainBranchId ? "main.ready"
                                                                                         : "beta.ready";
        const std::string path = settings_.programFolder + marker;
        RVNFile::ScopedFileHandle file;
        // Opening for writing creates an empty file, and its presence is the whole message. If it
        // cannot be opened nothing is announced, and the next pass goes through the launcher steps
        // again.
        if (RVNFile::OpenFile(path.c_str(), "w", file) == 0) {
          file.Close();
          announced_.store(true);
        }
      }
    }
  }
  // Reached at the end of every pass, including offline and failed ones.
  if (hooks_.enableDownloadQueue) hooks_.enableDownloadQueue();
}
