#pragma once
// Operation 9: downloads the installers of the game's missing dependencies
// into the dependencies folder, one library task each, the last listed first,
// over https only, and keeps the SHA-256 digest of each file fetched. It runs
// none of them: the helper does that before a launch, given that digest.

#include <atomic>
#include <mutex>
#include <optional>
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
  // The digests of the installers fetched go into the game state file.
  bool NeedsSave() const override { return true; }

 private:
  void Finish(Rovanel::TaskHandle task, Rovanel::EProductErrorCode code) override;

  std::mutex listMutex_;
  std::vector<Rovanel::DependencySpecification> dependencies_;
  // The dependency being fetched; once fetched, the one whose digest the next
  // update records (written by the callback before it hands the state back).
  Rovanel::DependencySpecification current_{};
  std::optional<Rovanel::DependencySpecification> fetched_;
  bool allFetched_ = false;
  Rovanel::TaskHandle lastTask_ = Rovanel::kNoTask;
};

// The application-wide "no installer runs" flag; the launcher-update window
// keeps its apply button off while it is clear.
std::atomic<bool>& InstallersIdle();
