#pragma once
// The operations that move a game's content, one library task per branch:
// Download into the intermediate folder, Install into the game's folder,
// Uninstall, Verify (check and repair), and the two halves of a branch
// switch. Around each task they send telemetry, report failures to the page,
// tell the page which optional-content branches are installed and show a tray
// notification when a whole install, update, repair or uninstall succeeded.
//
// A start the library refuses (52, 49) ends the operation as that failure.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Records.h"
#include "games/GameOperation.h"

// Common to the branch-by-branch operations: the list, its lock, and the
// outcome of a task for the callbacks of every kind.
class BranchTransferOperation : public GameOperation {
 protected:
  explicit BranchTransferOperation(GameObject& game) : GameOperation(game) {}

  bool FillBranches();
  bool TakeBranch(uint64_t& branch);
  bool BranchesLeft() const;
  void ClearBranches();
  // The product's name for telemetry, the tray and the log.
  std::string ProductName() const;
  // "patch_" in place of "install_" for an installed game.
  std::string InstallEventName(const char* suffix) const;
  void SendTaskEvent(const std::string& name, Rovanel::TaskHandle task, int code) const;
  // The page's error for a failed task (never for 32).
  void ReportError(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code, const char* fileAccess,
                   const char* serverFailure, const char* connection, const char* other) const;
  // The one library callback of every kind: the hand-over (rule of the
  // operation base), the offline update, then the kind's own end.
  static void OnTaskEnded(unsigned task, Rovanel::EProductErrorCode code, void* key);
  virtual void Finish(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code) = 0;

  // A task the kind asked the library for: running, with its start event, or
  // (refused) ended at once as that failure.
  void Started(Rovanel::EProductErrorCode started, Rovanel::TaskHandle handle, const std::string& startEvent);
  // The step of the kinds with one task per branch: the next branch (the list
  // made first when it is empty; none: completed), a preload branch passed
  // over when asked, then the task start gives.
  using StartBranch = std::function<Rovanel::EProductErrorCode(uint64_t branch, Rovanel::TaskHandle& handle)>;
  void StartNextBranch(bool skipPreload, const std::string& startEvent, const StartBranch& start);
  // The page is told when a running task's stage changes.
  void FollowStage(std::atomic<int>& stage);
  // A game flag changed by a callback tells the page when it changed.
  void SetGameFlag(std::atomic<bool>& flag, bool value);

  mutable std::mutex branchesMutex_;
  std::vector<uint64_t> branches_;
  std::atomic<uint64_t> branch_{0};
};

class DownloadOperation : public BranchTransferOperation {
 public:
  DownloadOperation(GameObject& game, bool preload);

  Type GetType() const override { return kDownload; }
  bool CanPause() const override { return true; }
  bool CanAbort() const override { return true; }
  void SetPaused(bool paused) override { PauseTask(paused); }
  void Update() override;
  void Abort() override;
  void OnAborted() override;
  Type GetNextOperation() const override { return static_cast<Type>(next_.load()); }
  std::string GetStateName() const override;
  bool NeedsSave() const override { return true; }
  int GetInstallKind() const override { return installKind_.load(); }

 private:
  void Finish(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code) override;
  void SendBusinessEvent(const char* result) const;

  Rovanel::EDepotLanguage language_ = Rovanel::Language_English;
  Rovanel::EDepotRegion region_ = Rovanel::Region_NorthAmerica;
  Rovanel::EDepotArchitecture architecture_ = Rovanel::Architecture_32bit;
  Rovanel::EDepotPlatform platform_ = Rovanel::Platform_Windows;
  std::atomic<int> next_{kNone};
  std::atomic<int> installKind_{kInstallKindUnchanged};
  bool firstFlag_ = true;
  bool preload_;
  std::atomic<int> stage_{-1};
};

class InstallOperation : public BranchTransferOperation {
 public:
  explicit InstallOperation(GameObject& game) : BranchTransferOperation(game) {}

  Type GetType() const override { return kInstall; }
  void Update() override;
  Type GetNextOperation() const override { return static_cast<Type>(next_.load()); }
  std::string GetStateName() const override;
  bool NeedsSave() const override { return true; }
  int GetInstallKind() const override { return installKind_.load(); }

 private:
  void Finish(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code) override;

  std::atomic<int> installKind_{kInstallKindUnchanged};
  std::atomic<int> next_{kNone};
};

class UninstallOperation : public BranchTransferOperation {
 public:
  explicit UninstallOperation(GameObject& game) : BranchTransferOperation(game) {}

  Type GetType() const override { return kUninstall; }
  bool IsPersistent() const override { return true; }
  void Update() override;
  std::string GetStateName() const override { return "uninstalling"; }
  bool NeedsSave() const override { return true; }
  int GetInstallKind() const override { return installKind_.load(); }

 private:
  void Finish(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code) override;
  void Complete(Rovanel::TaskHandle task);

  std::atomic<int> installKind_{kInstallKindUnchanged};
  // Some branch failed or was stopped: the uninstall as a whole did not succeed.
  std::atomic<bool> anyFailed_{false};
};

class VerifyOperation : public BranchTransferOperation {
 public:
  explicit VerifyOperation(GameObject& game) : BranchTransferOperation(game) {}

  Type GetType() const override { return kVerify; }
  bool CanPause() const override { return true; }
  bool CanAbort() const override { return true; }
  void SetPaused(bool paused) override { PauseTask(paused); }
  void Update() override;
  void Abort() override;
  Type GetNextOperation() const override { return static_cast<Type>(next_.load()); }
  std::string GetStateName() const override { return paused_.load() ? "verify_paused" : "verifying"; }

 private:
  void Finish(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code) override;

  std::atomic<int> next_{kNone};
};

class SwitchBranchDownloadOperation : public BranchTransferOperation {
 public:
  SwitchBranchDownloadOperation(GameObject& game, uint64_t fromBranch, uint64_t toBranch);

  Type GetType() const override { return kSwitchBranchDownload; }
  bool CanPause() const override { return true; }
  bool CanAbort() const override { return true; }
  void SetPaused(bool paused) override { PauseTask(paused); }
  void Update() override;
  void Abort() override;
  void OnAborted() override;
  Type GetNextOperation() const override { return static_cast<Type>(next_.load()); }
  std::string GetStateName() const override;
  bool NeedsSave() const override { return true; }
  int GetInstallKind() const override { return installKind_.load(); }

 private:
  void Finish(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code) override;

  uint64_t fromBranch_;
  uint64_t toBranch_;
  std::atomic<int> next_{kNone};
  std::atomic<int> installKind_{kInstallKindUnchanged};
  std::atomic<int> stage_{-1};
};

class SwitchBranchInstallOperation : public BranchTransferOperation {
 public:
  SwitchBranchInstallOperation(GameObject& game, uint64_t fromBranch, uint64_t toBranch);

  Type GetType() const override { return kSwitchBranchInstall; }
  void Update() override;
  std::string GetStateName() const override { return "installing"; }
  bool NeedsSave() const override { return true; }
  int GetInstallKind() const override { return installKind_.load(); }

 private:
  void Finish(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code) override;

  uint64_t fromBranch_;
  uint64_t toBranch_;
  std::atomic<int> installKind_{kInstallKindUnchanged};
};
