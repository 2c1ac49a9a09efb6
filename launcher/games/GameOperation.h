#pragma once
// One unit of work on one game: it starts library tasks, follows them through
// their completion callbacks and ends completed or failed. The game object
// owns at most one, calls Update on every tick, and when the operation has
// ended reports it to the page and asks which operation comes next and how
// the game's install kind changed.
//
// State machine: 0 new -> 1 running (Update started the work), 0 -> 2 or 3
// (nothing to do, offline, aborted before it started), 1 -> 0 (a callback asks
// for the next step), 1 -> 2 or 3 (done, failed or aborted). Callbacks wait on
// the state word until Update has handed over, and write it last, so what they
// stored before is complete when the game object sees the final state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"
#include "games/CallbackOwner.h"

class GameObject;
class GameManager;
struct LauncherServices;
class LibraryApi;

// The library's callbacks reach an operation through its callback key.
class GameOperation : public CallbackOwner {
 public:
  enum Type : int {
    kNone = 0,
    kGetInfo = 1,
    kCheckLatest = 2,
    kEULA = 3,
    kDownload = 4,
    kInstall = 5,
    kUninstall = 6,
    kLaunch = 7,
    kVerify = 8,
    kDependencies = 9,
    kSwitchBranchDownload = 10,
    kSwitchBranchInstall = 11,
  };
  enum State : int { kNew = 0, kRunning = 1, kCompleted = 2, kFailed = 3 };
  // GetInstallKind's "unchanged".
  static constexpr int kInstallKindUnchanged = 4;

  explicit GameOperation(GameObject& game);
  virtual ~GameOperation();
  GameOperation(const GameOperation&) = delete;
  GameOperation& operator=(const GameOperation&) = delete;

  virtual Type GetType() const = 0;
  virtual bool CanPause() const { return false; }
  virtual bool CanAbort() const { return false; }
  // The game state file keeps the running operation and starts it again.
  virtual bool IsPersistent() const { return false; }
  virtual void SetPaused(bool) {}
  virtual void Update() = 0;
  virtual void Abort() {}
  // Clean-up after an abort that asked for it.
  virtual void OnAborted() {}
  virtual Type GetNextOperation() const { return kNone; }
  virtual std::string GetResultJson() const { return "{}"; }
  virtual std::string GetStateName() const { return "invalid"; }
  virtual bool NeedsSave() const { return false; }
  virtual int GetInstallKind() const { return kInstallKindUnchanged; }

  int GetState() const { return state_.load(); }
  // Whether AbortTasks was called; a step that would start further work ends
  // failed instead.
  bool AbortWasRequested() const { return abortRequested_.load(); }
  Rovanel::TaskHandle GetTask() const { return task_.load(); }
  GameObject& Game() const { return game_; }

  // The shared abort step: an operation that has not started fails at once;
  // otherwise the text is logged and the task and the extra handles are
  // aborted (the library ends each with 32, and the callbacks settle).
  void AbortTasks(const char* text, const std::vector<Rovanel::TaskHandle>* extra);

 protected:
  // The state word, and a wake for callbacks waiting to take over; for the
  // threads that keep the operation alive (its updates, its abort).
  void SetState(int state);
  // The state word as a callback's very last touch of its operation: once it
  // is stored, the game may end and destroy the operation at any moment. No
  // callback ever waits for these changes, so none is woken.
  void StoreStateLast(int state) { state_.store(state); }
  // Callback hand-over: block until the operation has left state 0, or until
  // it has reached state 1.
  void WaitUntilStarted() const;
  void WaitUntilRunning() const;

  LauncherServices& Services() const;
  LibraryApi& Library() const;
  GameManager& Manager() const;
  uint64_t ProductId() const;

  // The launcher's offline test at the start of a step that needs the
  // services (it wakes the connection monitor while offline).
  bool IsOffline() const;
  // The pause of the operations that wait on one task: the flag, the task
  // paused or resumed, and the page told.
  void PauseTask(bool paused);

  GameObject& game_;
  std::atomic<int> state_{kNew};
  std::atomic<Rovanel::TaskHandle> task_{Rovanel::kNoTask};
  std::atomic<bool> abortRequested_{false};
  std::atomic<bool> paused_{false};
};

// The operation's name in the game description: "None", "Get Info", ...
const char* WriteOperationTypeName(int type);

// A small list of task handles that callbacks and the game's threads share.
class PendingTasks {
 public:
  void Add(Rovanel::TaskHandle handle);
  // True when the handle was listed. The removal of the last handle may end
  // the operation: it is a callback's last touch of its operation, and then
  // runs under the list's lock, after the removal.
  bool Remove(Rovanel::TaskHandle handle, const std::function<void()>& then = nullptr);
  // Runs look under the list's lock with whether the list is empty.
  void Inspect(const std::function<void(bool empty)>& look) const;
  bool Contains(Rovanel::TaskHandle handle) const;
  bool Empty() const;
  std::vector<Rovanel::TaskHandle> Copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Rovanel::TaskHandle> handles_;
};
