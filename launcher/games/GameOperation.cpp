/*
 * Supplies what the concrete operations share: the state word that callbacks wait on, the abort
 * and pause steps, access to the manager's services, and a locked list of task handles. Updates
 * and aborts change the state and wake the waiters, while library callbacks block until the
 * hand-over is done. Aborting a running operation only asks the library to end its tasks; the
 * final state is then left to the callbacks.
 */
#include "games/GameOperation.h"

#include <algorithm>

#include "Logger.h"
#include "games/GameManager.h"
#include "games/GameObject.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"

using namespace Rovanel;

GameOperation::GameOperation(GameObject& game) : game_(game) {}

GameOperation::~GameOperation() = default;

void GameOperation::SetState(int state) {
  // The new value is stored before the wake, since a woken waiter reads the state again and would
  // go back to sleep on the old one.
  state_.exchange(state);
  state_.notify_all();
}

void GameOperation::WaitUntilStarted() const {
  // The wait returns when the value is no longer the one passed in; the loop then reads the state
  // afresh.
  for (int state = state_.load(); state == kNew; state = state_.load()) state_.wait(state);
}

void GameOperation::WaitUntilRunning() const {
  for (int state = state_.load(); state != kRunning; state = state_.load()) {
    // An operation that ended without its task (a refused start) has no
    // callback to hand over to; one that did start always passes state 1.
    if (state == kCompleted || state == kFailed) return;
    state_.wait(state);
  }
}

void GameOperation::AbortTasks(const char* text, const std::vector<TaskHandle>* extra) {
  // Set before the state is looked at, so that a step running at the same moment can see the
  // request before it starts more work.
  abortRequested_.store(true);
  // Without a running task no callback would come to settle the operation, so its end is stored
  // here.
  if (state_.load() != kRunning) {
    SetState(kFailed);
    return;
  }
  if (text != nullptr) Logger::Log(text, Logger::Info);
  TaskHandle task = task_.load();
  // An operation may be running with no main task and only the extra handles.
  if (task != kNoTask) Library().Abort(task);
  if (extra != nullptr) {
    for (TaskHandle handle : *extra) Library().Abort(handle);
  }
}

LauncherServices& GameOperation::Services() const { return game_.Manager().Services(); }
LibraryApi& GameOperation::Library() const { return game_.Manager().Library(); }
GameManager& GameOperation::Manager() const { return game_.Manager(); }
uint64_t GameOperation::ProductId() const { return game_.productId; }

bool GameOperation::IsOffline() const { return Services().offline->IsInOfflineMode(); }

void GameOperation::PauseTask(bool paused) {
  // The flag is stored before the page is told, so a state text built from it is already the new
  // one.
  paused_.store(paused);
  if (paused) {
    Library().Pause(task_.load());
  } else {
    Library().Resume(task_.load());
  }
  game_.NotifyStateChanged(false);
}

// Some names differ from the enumerators: kEULA is "Get Install Info" and kVerify is "Validate".
// Any number outside the list gives "Unknown".
const char* WriteOperationTypeName(int type) {
  switch (type) {
    case GameOperation::kNone: return "None";
    case GameOperation::kGetInfo: return "Get Info";
    case GameOperation::kCheckLatest: return "Check Latest";
    case GameOperation::kEULA: return "Get Install Info";
    case GameOperation::kDownload: return "Download";
    case GameOperation::kInstall: return "Install";
    case GameOperation::kUninstall: return "Uninstall";
    case GameOperation::kLaunch: return "Launch";
    case GameOperation::kVerify: return "Validate";
    case GameOperation::kDependencies: return "Get Dependencies";
    case GameOperation::kSwitchBranchDownload: return "Switch Branch Download";
    case GameOperation::kSwitchBranchInstall: return "Switch Branch Install";
    default: return "Unknown";
  }
}

void PendingTasks::Add(TaskHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  handles_.push_back(handle);
}

// The callback runs even when the handle was not listed. It must not call this list again: the
// mutex is held and is not recursive.
bool PendingTasks::Remove(TaskHandle handle, const std::function<void()>& then) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(handles_.begin(), handles_.end(), handle);
  bool listed = it != handles_.end();
  if (listed) handles_.erase(it);
  if (then) then();
  return listed;
}

void PendingTasks::Inspect(const std::function<void(bool empty)>& look) const {
  std::lock_guard<std::mutex> lock(mutex_);
  look(handles_.empty());
}

bool PendingTasks::Contains(TaskHandle handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
}

bool PendingTasks::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.empty();
}

// The caller gets its own snapshot and can walk it while other threads add or remove handles.
std::vector<TaskHandle> PendingTasks::Copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_;
}
