#pragma once
// The operations that only fetch information: GetInfo (the product's and its
// branches' records), CheckLatest (whether every branch is at its latest
// build, and what follows) and EULA (fresh records, the product's icon and its
// licence agreement, whose local path is the result).
//
// A failed task fails the whole operation: the other tasks are aborted and
// the operation ends failed, never completed.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Records.h"
#include "games/GameOperation.h"

class GetInfoOperation : public GameOperation {
 public:
  GetInfoOperation(GameObject& game, bool allBranches);

  Type GetType() const override { return kGetInfo; }
  bool CanAbort() const override { return true; }
  void Update() override;
  void Abort() override;

 private:
  static void OnProductInfo(unsigned task, Rovanel::EProductErrorCode code, void* key);
  static void OnBranchInfo(unsigned task, Rovanel::EProductErrorCode code, void* key);

  bool allBranches_;
  std::vector<uint64_t> branches_;
  // Set by the update that asks for the branches (the session thread's).
  bool branchesRequested_ = false;
  PendingTasks pending_;
  std::atomic<bool> productInfoDone_{false};
  std::atomic<int> resultState_{kCompleted};
};

class CheckLatestOperation : public GameOperation {
 public:
  CheckLatestOperation(GameObject& game, bool askedByPlayer, bool launchAfter);

  Type GetType() const override { return kCheckLatest; }
  bool CanAbort() const override { return true; }
  void Update() override;
  void Abort() override;
  Type GetNextOperation() const override { return static_cast<Type>(next_.load()); }
  std::string GetStateName() const override;

 private:
  static void OnChecked(unsigned task, Rovanel::EProductErrorCode code, void* key);

  std::vector<uint64_t> branches_;
  PendingTasks pending_;
  Rovanel::EDepotLanguage language_ = Rovanel::Language_English;
  Rovanel::EDepotRegion region_ = Rovanel::Region_NorthAmerica;
  Rovanel::EDepotArchitecture architecture_ = Rovanel::Architecture_32bit;
  Rovanel::EDepotPlatform platform_ = Rovanel::Platform_Windows;
  std::atomic<int> resultState_{kInstallKindUnchanged};
  bool askedByPlayer_;
  bool launchAfter_;
  std::atomic<int> next_{kNone};
};

class EULAOperation : public GameOperation {
 public:
  EULAOperation(GameObject& game, bool preload);

  Type GetType() const override { return kEULA; }
  bool CanAbort() const override { return true; }
  void Update() override;
  void Abort() override;
  std::string GetResultJson() const override;
  std::string GetStateName() const override { return preload_ ? "eula_preload" : "eula"; }

  // {"eulaPath": path}, written by a JSON writer.
  static std::string EulaResult(const std::string& path);

 private:
  static void OnProductInfo(unsigned task, Rovanel::EProductErrorCode code, void* key);
  static void OnBranchInfo(unsigned task, Rovanel::EProductErrorCode code, void* key);
  static void OnIcon(unsigned task, Rovanel::EProductErrorCode code, void* key);
  static void OnAgreement(unsigned task, Rovanel::EProductErrorCode code, void* key);
  void Fail();
  void FirstStep();
  void SecondStep();

  std::vector<uint64_t> branches_;
  PendingTasks pending_;
  mutable std::mutex resultMutex_;
  std::string resultJson_;
  bool preload_;
  std::atomic<bool> productInfoDone_{false};
  std::atomic<int> resultState_{kInstallKindUnchanged};
  std::atomic<bool> iconDone_{false};
  std::atomic<bool> agreementDone_{false};
  // The task of the product information is the operation's own; the icon and
  // agreement downloads are told apart by handle.
  std::atomic<Rovanel::TaskHandle> iconTask_{Rovanel::kNoTask};
};
