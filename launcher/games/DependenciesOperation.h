#pragma once
// Operation 9: downloads the installers of the game's missing dependencies
// into the dependencies folder, one library task each, the last listed first.
// It runs none of them: the helper does that before a launch.

#include <atomic>
#include <mutex>
#include <vector>

#include "Records.h"
#include "games/TransferOperations.h"

class DependenciesOperation : public BranchTransferOperation {
 public:
  explicit DependenciesOperation(GameObject& game);

  Type GetType() const override { return kDependencies; }
  bool CanPause() const override { return true; }
  bool CanAbort() const override { return true; }
  void SetPaused(bool paused) override { PauseTask(paused); }
  void Update() override;
  void Abort() override;
  std::string GetStateName() const override { return paused_.load() ? "dependency_paused" : "dependencies"; }

 private:
  static void OnDownloaded(unsigned task, Rovanel::EProductErrorCode code, void* self);
  void Finish(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code);

  std::mutex listMutex_;
  std::vector<Rovanel::DependencySpecification> dependencies_;
};

// The application-wide "no installer runs" flag; the launcher-update window
// keeps its apply button off while it is clear.
std::atomic<bool>& InstallersIdle();
