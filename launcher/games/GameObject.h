#pragma once
// Everything the launcher knows about one product of the signed-in account:
// where it is installed, how far it got, which branch it is on, the player's
// choices, the operation that runs on it and the texts the page caches for it.
// The game manager owns one per product and calls Update on every tick.
//
// Members are called with the game manager's lock held. Task callbacks of the
// game's operations write a few fields without that lock (they must never wait
// for it: AbortOperation holds it while it waits for them); those fields are
// atomics, and the operation pointer and the last state text have a small lock
// of their own.

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Records.h"
#include "games/GameOperation.h"
#include "games/GamePlatformInterface.h"
#include "games/InstallFolder.h"

class GameManager;

class GameObject {
 public:
  enum InstallKind : int { kNone = 0, kDownloaded = 1, kPreloaded = 2, kInstalled = 3 };
  // The version of the game values the launcher writes.
  static constexpr int kGameValuesVersion = 14;

  GameObject(GameManager& manager, uint64_t productId);
  ~GameObject();
  GameObject(const GameObject&) = delete;
  GameObject& operator=(const GameObject&) = delete;

  // One tick; needsSave tells whether a finished operation changed what the
  // game state file keeps.
  void Update(bool* needsSave);
  bool StartOperation(GameOperation::Type type, bool external);
  bool RequestAbort();
  bool AbortOperation(bool cleanUp);
  bool SetPaused(bool paused);
  std::string GetStateName() const;
  void NotifyStateChanged(bool force);

  void SetInstallOptions(bool desktopShortcut, bool startMenuShortcut, const std::string& folder);
  std::string GetProductName() const;
  std::string GetIconPath() const;
  bool UpdateShortcuts(bool remove);

  std::vector<uint64_t> GetBranchIds(bool includeAll);
  std::vector<uint64_t> GetDownloadBranches(bool includeAll);
  std::vector<Rovanel::BranchSpecification> GetOptionalContentBranches() const;
  bool LanguageMatches() const;

  bool SetCachedValue(const std::string& key, const std::string& value);
  std::string GetCachedValue(const std::string& key) const;
  const std::map<std::string, std::string>& CachedValues() const { return cachedValues_; }

  bool ReadGameValues(const rapidjson::Value& object);
  void WriteGameValues(rapidjson::Value& object, rapidjson::Document::AllocatorType& allocator) const;
  std::string Describe() const;

  uint64_t GetEffectiveBranchId() const;

  // The current operation's task figures from the library; 0 without an
  // operation or when the operation has no task.
  float GetOperationProgress() const;
  uint64_t GetOperationTotalSize() const;
  uint64_t GetOperationSpeed() const;
  uint64_t GetOperationTimeRemaining() const;

  // ---- the object's parts ----
  GameManager& Manager() const { return manager_; }
  GamePlatformInterface& Platform() const { return *platform_; }
  // The current operation; null when idle. Stays valid while the game
  // manager's lock is held.
  GameOperation* CurrentOperation() const;

  // ---- launching and play time ----
  // The library's own records of the product's launch configurations for the
  // platform and architecture (region 0); true when there is at least one.
  bool GetLaunchConfigs(Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture,
                        std::vector<Rovanel::LaunchConfigSpecification*>& configs);
  // The selected configuration (the first one when none is selected), or null.
  Rovanel::LaunchConfigSpecification* ChooseLaunchConfig(Rovanel::EDepotArchitecture architecture,
                                                         Rovanel::EDepotPlatform platform, bool* anyListed = nullptr);
  // The chosen configuration's program is a 64-bit one.
  bool IsIncompatible(Rovanel::EDepotArchitecture architecture, Rovanel::EDepotPlatform platform);
  bool StartGame(Rovanel::EDepotArchitecture architecture, Rovanel::EDepotPlatform platform);
  // The process scan's newly started processes: a game's program among them
  // is watched as an external start.
  void OnProcessesStarted(const ProcessPathList& processes, Rovanel::EDepotArchitecture architecture,
                          Rovanel::EDepotPlatform platform);
  std::string FormatPlayTime(int64_t now) const;

  // ---- dependencies and set-up steps (the helper runs them) ----
  bool GetMissingDependencies(std::vector<Rovanel::DependencySpecification>& missing,
                              Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture);
  bool AreInstallersPresent(const std::vector<Rovanel::DependencySpecification>& dependencies) const;
  std::string GetDependenciesFolder() const;
  // The installer file of a dependency in the dependencies folder; "" when
  // its link names no usable file.
  std::string GetInstallerPath(const Rovanel::DependencySpecification& dependency) const;
  bool InstallDependencies(const std::vector<Rovanel::DependencySpecification>& dependencies,
                           GamePlatformInterface& helper);
  // The SHA-256 digest taken of each installer when it was fetched, by its
  // file name: the helper runs an installer only with the digest it is given,
  // and an installer without one counts as not there (it is fetched again).
  // Kept in the game state file.
  void RecordInstallerDigest(const Rovanel::DependencySpecification& dependency);
  std::string GetInstallerDigest(const Rovanel::DependencySpecification& dependency) const;
  void ForgetInstallerDigest(const Rovanel::DependencySpecification& dependency);
  bool RunInstallSetup(GamePlatformInterface& helper, bool uninstall);
  bool ImportRegistryFiles(GamePlatformInterface& helper, Rovanel::EDepotArchitecture architecture,
                           Rovanel::EDepotPlatform platform, bool remove);
  bool IsSetupDoneForLaunchConfig() const;

  // ---- fields (the game manager and the operations set them directly) ----
  int64_t startTime = 0;
  InstallFolder installFolder;
  std::string firewallProgram;
  std::string firewallRuleName;
  uint64_t productId = 0;
  std::atomic<uint64_t> mainBranch{0};
  std::atomic<uint64_t> switchTarget{0};
  bool desktopShortcut = false;
  bool startMenuShortcut = false;
  bool setupDone = false;
  bool firewallDone = false;
  std::atomic<bool> informationRequested{false};
  std::atomic<bool> updateAvailable{false};
  std::atomic<bool> preloadAvailable{false};
  std::atomic<bool> checkRequested{false};
  bool languageCheckRequested = false;
  bool autoUpdate = true;
  bool queueEntryStarted = false;
  std::atomic<bool> skipLaunchCheck{false};
  std::atomic<bool> userRequestedCheck{false};
  bool abortRequested = false;
  std::vector<uint32_t> setupLaunchConfigs;
  uint32_t selectedLaunchConfig = 0;
  std::atomic<int> installKind{kNone};
  // Read by the state text, which callbacks compute too.
  std::atomic<int> queuedOperation{GameOperation::kNone};
  int requestedOperation = GameOperation::kNone;

 private:
  mutable std::mutex installerDigestsMutex_;
  std::map<std::string, std::string> installerDigests_;
  std::unique_ptr<GameOperation> CreateOperation(GameOperation::Type type, bool external);
  // Replaces the current operation under the state lock; returns the old one.
  std::unique_ptr<GameOperation> ReplaceOperation(std::unique_ptr<GameOperation> next);
  std::string StateNameLocked() const;

  GameManager& manager_;
  std::unique_ptr<GamePlatformInterface> platform_;
  // Guards the operation pointer against the callbacks' state queries, and
  // the last state text.
  mutable std::mutex stateMutex_;
  std::unique_ptr<GameOperation> current_;
  std::map<std::string, std::string> cachedValues_;
  std::string lastStateText_;
};
