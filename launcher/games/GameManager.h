#pragma once
// The launcher's library of the signed-in player's games: one GameObject per
// product, the download queue that lets one game at a time download, verify
// or switch branch, the current user with what the launcher keeps for it, the
// depot filters of every download, the country code and the page's cached
// texts. The session thread ticks it; page calls on the browser's UI thread
// reach it directly. Its state lives in the two encrypted state files.
//
// Every change holds the write lock for its whole duration (the tick too);
// readers return copies. The write lock is never held while waiting for a
// library task, except by UninstallAllGames, which runs when nothing else
// may change the games.

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Records.h"
#include "games/GameManagerLock.h"
#include "games/GameObject.h"
#include "games/GamePlatformInterface.h"

struct LauncherServices;
class LibraryApi;

struct GameManagerSettings {
  // The game state file; relative to the working folder (the program folder).
  std::string gameStateFile = "clientgame.dat";
  // The launcher's per-user folder; "" : the platform's, for the label.
  std::string appDataFolder;
  // The launcher's and the updater's own products, never games.
  uint64_t clientProductId = 0;
  uint64_t updaterProductId = 0;
  // The launcher's language setting (0 to 6).
  unsigned languageIndex = 0;
  // The system is a 64-bit one (a 32-bit launcher would run under WOW64):
  // the 64-bit architecture. Empty: asked of the system.
  std::optional<bool> is64BitSystem;

  // Tests replace these; null: the launcher's own.
  // A new platform interface (the manager's own and each game's); null:
  // GamePlatformInterface_Win.
  std::function<std::unique_ptr<GamePlatformInterface>()> makePlatform;
  // Seconds since 1970; null: the system clock.
  std::function<int64_t()> now;
  // The Launch and Dependencies operations.
  std::function<std::unique_ptr<GameOperation>(GameObject& game, GameOperation::Type type, bool external)>
      makeOperation;
  // The dependency test after an install or a repair: dependencies are missing
  // and their installers are not all downloaded.
  std::function<bool(GameObject& game)> needsDependencyInstallers;
  // GameObject::OnProcessesStarted: the process scan's report to an
  // installed game.
  std::function<void(GameObject& game, const ProcessPathList& processes)> onProcessesStarted;

  // The set-up steps of a launch and an uninstall; null: the game object's
  // own, sending their commands through the manager's helper pipe.
  struct LaunchSetup {
    using Dependencies = std::vector<Rovanel::DependencySpecification>;
    std::function<Dependencies(GameObject& game)> missingDependencies;
    std::function<bool(GameObject& game)> isSetupDoneForLaunchConfig;
    std::function<bool(GameObject& game, const Dependencies& missing)> areInstallersPresent;
    std::function<bool(GameObject& game, bool remove)> runInstallSetup;
    std::function<bool(GameObject& game, bool remove)> importRegistryFiles;
    std::function<bool(GameObject& game, const Dependencies& missing)> installDependencies;
  };
  LaunchSetup launchSetup;
  // The launcher was started with a link (the uninstall link's close-after flag).
  bool startedByLink = false;
};

// A link action that waits for the page: 1 install, 2 uninstall, 3 run.
struct PendingLinkAction {
  uint64_t productId = 0;
  int action = 0;
};

class GameManager {
 public:
  GameManager(LauncherServices& services, GameManagerSettings settings = {});
  ~GameManager();
  GameManager(const GameManager&) = delete;
  GameManager& operator=(const GameManager&) = delete;

  // ---- lifecycle and tick (session thread) ----
  void LoadGameData();
  void Tick();
  void Shutdown();

  // ---- users ----
  void SetSignedInUser(const std::string& userName);
  void Logout();
  void RememberAccessToken();
  void SetOfflineCredentials(const std::string& name, const std::string& password);
  bool RefreshGames();
  std::vector<uint64_t> GetEntitlementIds();
  // The client information's list (replaces the manager's).
  void SetEntitlementIds(std::vector<uint64_t> ids);
  std::string LoadUserData();
  bool CheckOfflineLogin(const std::string& name, const std::string& password);
  void ReauthorizeFromOffline();
  // The sign-in calls say whether the current user signed in offline.
  void SetOfflineSignIn(bool offline);
  bool IsOfflineSignIn();
  bool IsReauthorizationPending();
  bool IsSignedIn();
  Rovanel::UserAccount GetCurrentUser();
  std::string GetAccessToken();
  std::string GetOfflineAuth();

  // ---- state files ----
  void SaveGameData();
  void SaveUserData();
  bool SelectSavedUser(const std::string& key, const std::string& value);
  std::string UserStateFilePath();

  // ---- queue ----
  void QueueOperation(GameOperation::Type type, const std::shared_ptr<GameObject>& game);
  void RemoveFromQueue(const std::shared_ptr<GameObject>& game);
  bool IsQueued(const GameObject& game);
  void QueueBranchSwitches();
  void QueueDownload(uint64_t productId);
  void VerifyGame(uint64_t productId);
  void SwitchGameToBranch(uint64_t productId, uint64_t branchId);
  // Page targets of the queue.
  void MoveQueueItem(int index, int places);
  void RemoveQueueItem(int index);
  std::vector<uint64_t> GetQueueList();
  // Set by the product update thread after its first check.
  void SetQueueEnabled(bool enabled);

  // ---- page targets (browser UI thread unless said otherwise) ----
  void CheckGameForUpdates(uint64_t productId);
  void UninstallGame(uint64_t productId);
  void LaunchGame(uint64_t productId, int launchConfig);
  void DownloadGame(uint64_t productId, bool desktopShortcut, bool startMenuShortcut, const std::string& folder);
  void SetLanguage(unsigned index);
  void FetchEula(uint64_t productId);
  // Display texts ("name: description") and identifiers; returns the count.
  size_t GetLaunchConfigNames(uint64_t productId, std::vector<std::string>& names, std::vector<uint64_t>& ids);
  std::vector<Rovanel::BranchSpecification> GetOptionalContentInfo(uint64_t productId);
  uint64_t GetProductUncompressedSize(uint64_t productId);
  void RemoveShortcutsAndFirewallRules(uint64_t productId);
  // The page's cached texts.
  bool CacheGameString(uint64_t productId, const std::string& key, const std::string& value);
  std::string GetCachedGameString(uint64_t productId, const std::string& key);
  std::map<std::string, std::string> GetAllCachedGameInfo(uint64_t productId);
  void CacheUserString(const std::string& key, const std::string& value);
  std::string GetCachedUserString(const std::string& key);
  std::map<std::string, std::string> GetAllCachedUserInfo();
  void CacheUserGameString(uint64_t productId, const std::string& key, const std::string& value);
  std::string GetCachedUserGameString(uint64_t productId, const std::string& key);
  std::map<std::string, std::string> GetAllCachedUserGameInfo(uint64_t productId);
  void CacheGlobalGameString(const std::string& key, const std::string& value);
  std::string GetCachedGlobalGameString(const std::string& key);
  std::map<std::string, std::string> GetAllCachedGlobalGameInfo();
  // The resource manager's cached page images (IO thread).
  void AddCachedUrls(const std::vector<std::string>& urls);
  void MarkUrlsCached(const std::vector<std::string>& urls);
  void RemoveCachedUrls(const std::vector<std::string>& urls);
  // Link actions (the link handler's thread); deferred ones run at OnUIReady.
  void HandleInstallAction(uint64_t productId, bool defer);
  void HandleUninstallAction(uint64_t productId, bool defer, bool startedByLink);
  void HandleRunAction(uint64_t productId, bool defer);
  // At the quit: an install link's wait for the entitlements ends at once,
  // and later ones start none, so the link thread can be joined.
  void StopLinkActions();
  void OnUIReady();
  std::vector<PendingLinkAction> GetPendingLinkActions();
  // The uninstall window's worker: every installed game but the launcher's
  // and the updater's own; label shows the window's text.
  void UninstallAllGames(const std::function<void(const std::string& text)>& label);
  // The uninstall that UninstallAllGames waits for (0xFFFFFFFF: none).
  static std::atomic<uint32_t> sUninstallTask;

  // ---- helper program ----
  void StartHelper();
  void StopHelper();
  bool IsHelperRunning();

  // ---- other ----
  GameObject* FindGame(uint64_t productId);
  std::shared_ptr<GameObject> GetGame(uint64_t productId);
  void ShowGameNotification(const std::string& gameName, const std::string& key);
  std::string GetGamesDiagnosticText();
  bool IsGameRunning() const { return gameRunning_.load(); }
  void SetForceCheck();
  void MarkDirty() { dirty_.store(true); }
  bool IsDirty() const { return dirty_.load(); }
  std::string GetCountryCode();
  void SetCountryCode(const std::string& code);
  std::vector<std::shared_ptr<GameObject>> GetGames();

  // The depot filters of every download (read under the lock).
  Rovanel::EDepotLanguage Language() const { return language_; }
  Rovanel::EDepotRegion Region() const { return region_; }
  Rovanel::EDepotArchitecture Architecture() const { return architecture_; }
  Rovanel::EDepotPlatform DepotPlatform() const { return platform_; }
  void SetLanguageFilter(Rovanel::EDepotLanguage language) { language_ = language; }

  GameManagerLock& Lock() { return lock_; }
  LauncherServices& Services() const { return services_; }
  LibraryApi& Library() const;
  const GameManagerSettings& Settings() const { return settings_; }
  GamePlatformInterface& ManagerPlatform() { return *platformInterface_; }
  std::unique_ptr<GamePlatformInterface> MakePlatform() const;
  int64_t Now() const;

 private:
  void ParseGameData(const rapidjson::Value& data);
  void CheckForUpdatesHourly();
  void WatchProcesses();
  void ProcessRemovedGames();
  std::string AvatarPathFor(const std::string& url) const;

  LauncherServices& services_;
  GameManagerSettings settings_;
  GameManagerLock lock_;
  std::unique_ptr<GamePlatformInterface> platformInterface_;
  std::vector<std::shared_ptr<GameObject>> games_;
  std::deque<std::shared_ptr<GameObject>> queue_;
  std::vector<std::shared_ptr<GameObject>> removed_;
  std::atomic<bool> gameRunning_{false};
  std::string accessToken_;
  std::string offlineAuth_;
  std::string userName_;
  std::string password_;
  Rovanel::UserAccount user_;
  std::map<std::string, std::string> globalStrings_;
  std::map<std::string, std::string> userStrings_;
  std::map<uint64_t, std::map<std::string, std::string>> userGameStrings_;
  std::vector<uint64_t> entitlementIds_;
  Rovanel::EDepotLanguage language_ = Rovanel::Language_English;
  Rovanel::EDepotRegion region_ = Rovanel::Region_NorthAmerica;
  Rovanel::EDepotArchitecture architecture_ = Rovanel::Architecture_32bit;
  Rovanel::EDepotPlatform platform_ = Rovanel::Platform_Windows;
  std::string countryCode_ = "us";
  int64_t lastUpdateCheck_ = 0;
  int64_t lastProcessScan_ = 0;
  bool processWatchStarted_ = false;
  std::atomic<bool> dirty_{false};
  bool closing_ = false;
  bool forceCheck_ = false;
  bool helperRunning_ = false;
  std::atomic<bool> queueEnabled_{false};
  bool offlineSignIn_ = false;
  bool reauthorizationPending_ = false;
  std::vector<PendingLinkAction> pendingLinkActions_;
  void KeepLinkAction(uint64_t productId, int action);
  // The entitlement refreshes that install links wait for (any thread);
  // guarded by linkTasksMutex_, never by the manager's lock.
  std::mutex linkTasksMutex_;
  std::vector<Rovanel::TaskHandle> linkTasks_;
  bool linkActionsStopped_ = false;

 public:
  // The page resources the launcher has cached, and whether each is in the
  // cache pack.
  std::map<std::string, bool> cachedUrls;
  std::map<std::string, std::string>& GlobalStrings() { return globalStrings_; }
  std::map<std::string, std::string>& UserStrings() { return userStrings_; }
  std::map<uint64_t, std::map<std::string, std::string>>& UserGameStrings() { return userGameStrings_; }
};
