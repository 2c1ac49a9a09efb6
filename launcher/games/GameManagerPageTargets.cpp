// The game manager's operations that the page calls, the resource manager,
// the link handler and the uninstall window reach directly. Writers hold the
// write lock for their whole duration; readers count themselves in and
// return copies.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Logger.h"
#include "games/ExtensionRequest.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "games/LauncherSettings.h"
#include "games/LibraryApi.h"
#include "games/PageClient.h"
#include "games/RecordText.h"
#include "games/TaskWaitContext.h"

using namespace Rovanel;

// Holds the handle of the branch uninstall that UninstallAllGames is waiting on, and kNoTask
// before, between and after those waits. It is atomic, so another thread can read it without the
// game manager's lock, which UninstallAllGames keeps for its whole run.
std::atomic<uint32_t> GameManager::sUninstallTask{kNoTask};

namespace {

// An installed list is sized by the library's count; a damaged catalogue
// cannot make it larger than this.
constexpr unsigned kMaxInstalled = 4096;

// With no page present the message is dropped, so callers must not count on the user having seen
// it.
void NotifyPageError(LauncherServices& services, uint64_t product, const char* key, bool showModal) {
  if (PageClient* page = services.page.Get()) page->NotifyError(product, key, showModal, "", false);
}

}  // namespace

// The check itself does not happen here: the call leaves flags on the game and returns. An unknown
// product is ignored.
void GameManager::CheckGameForUpdates(uint64_t productId) {
  WriteLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  if (!game) return;
  game->userRequestedCheck.store(true);
  game->checkRequested.store(true);
  game->informationRequested.store(false);
}

// Removes the shortcuts and system entries at once, but leaves the removal of the game itself as a
// request in requestedOperation. A game whose current operation is a launch is refused with a
// message before anything has been changed.
void GameManager::UninstallGame(uint64_t productId) {
  WriteLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  if (!game) return;
  if (GameOperation* operation = game->CurrentOperation();
      operation != nullptr && operation->GetType() == GameOperation::kLaunch) {
    NotifyPageError(services_, productId, "rvn.error.gameUninstall", true);
    return;
  }
  // The queue entry goes first, so a queued operation does not stay behind a game that is about to
  // be uninstalled. It is gone even if the helper then fails to start.
  RemoveFromQueue(game);
  StartHelper();
  // StartHelper reports its outcome through helperRunning_. Without the helper no uninstall is
  // requested, so the game is not removed while its shortcuts and registry entries stay behind.
  if (helperRunning_) {
    RemoveShortcutsAndFirewallRules(productId);
    game->requestedOperation = GameOperation::kUninstall;
  }
  StopHelper();
}

// The caller must have started the helper; otherwise this returns without doing anything. It takes
// the write lock again inside callers that already hold it, which the recursive mutex allows.
void GameManager::RemoveShortcutsAndFirewallRules(uint64_t productId) {
  WriteLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  if (!game || !helperRunning_) return;
  const GameManagerSettings::LaunchSetup& setup = settings_.launchSetup;
  // The true passed here and in the next two calls selects removal; LaunchGame passes false to the
  // first two when it sets a game up.
  setup.runInstallSetup(*game, true);
  setup.importRegistryFiles(*game, true);
  game->UpdateShortcuts(true);
  MarkDirty();
}

// Does any outstanding first-time setup while the caller waits, then leaves the launch as a
// request in requestedOperation. A game that is not fully installed is ignored without a message.
void GameManager::LaunchGame(uint64_t productId, int launchConfig) {
  WriteLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  if (!game || game->installKind.load() != GameObject::kInstalled) return;
  RemoveFromQueue(game);
  const GameManagerSettings::LaunchSetup& setup = settings_.launchSetup;
  GameManagerSettings::LaunchSetup::Dependencies missing = setup.missingDependencies(*game);
  // The helper is skipped when both setup checks pass and no installer for a missing dependency is
  // present. For example, with setupDone true, the launch config set up and a dependency missing
  // whose installer is absent, the launch goes ahead without it; if the installer is there, the
  // helper starts and installs it.
  bool helperNeeded =
      !(game->setupDone && setup.isSetupDoneForLaunchConfig(*game) && !setup.areInstallersPresent(*game, missing));
  bool succeeded = true;
  if (helperNeeded) {
    StartHelper();
    if (helperRunning_) {
      // A game already set up skips the install setup and counts as a success. The dependency
      // install that follows has no say in the result, while a failed setup keeps the registry
      // import from running.
      succeeded = game->setupDone || setup.runInstallSetup(*game, false);
      if (!missing.empty()) setup.installDependencies(*game, missing);
      if (succeeded && !setup.isSetupDoneForLaunchConfig(*game)) succeeded = setup.importRegistryFiles(*game, false);
      // Marked even when a step failed, since the steps before it may already have changed the
      // game's state.
      MarkDirty();
    } else {
      succeeded = false;
    }
    StopHelper();
  }
  if (!succeeded) {
    NotifyPageError(services_, productId, "rvn.error.firstTimeSetup", true);
    services_.telemetry.SendProductEvent("launch_error_fts_failed", architecture_, productId, platform_, region_, 60);
    return;
  }
  // Ownership is checked after setup, so setup may have been done for a product that is then not
  // launched. In that case telemetry is sent but the page gets no message.
  if (Library().IsEntitledToProduct(productId)) {
    // A negative launchConfig keeps the earlier selection: -1 changes nothing, while 0 selects
    // config 0.
    if (launchConfig >= 0) game->selectedLaunchConfig = static_cast<uint32_t>(launchConfig);
    game->requestedOperation = GameOperation::kLaunch;
  } else {
    services_.telemetry.SendProductEvent("launch_error", architecture_, productId, platform_, region_, 53);
  }
}

void GameManager::DownloadGame(uint64_t productId, bool desktopShortcut, bool startMenuShortcut,
                               const std::string& folder) {
  WriteLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  if (!game) return;
  // The options are stored before the shortcuts are updated and the download is queued, so both
  // steps find the new choices on the game.
  game->SetInstallOptions(desktopShortcut, startMenuShortcut, folder);
  game->UpdateShortcuts(false);
  QueueOperation(GameOperation::kDownload, game);
}

// Changes the language for the whole manager and flags each game that has some install for a
// language check. Choosing the language already in use returns early and flags nothing.
void GameManager::SetLanguage(unsigned index) {
  WriteLock lock(lock_);
  auto language = static_cast<EDepotLanguage>(LauncherSettings::GetDepotLanguageForIndex(index));
  if (language == language_) return;
  language_ = language;
  for (const auto& game : games_) {
    if (game->installKind.load() != GameObject::kNone) game->languageCheckRequested = true;
  }
}

void GameManager::FetchEula(uint64_t productId) {
  WriteLock lock(lock_);
  if (std::shared_ptr<GameObject> game = GetGame(productId)) game->requestedOperation = GameOperation::kEULA;
}

// Fills two parallel lists: names[i] belongs to ids[i]. Both are emptied first, so an unknown
// product leaves them empty rather than holding the caller's old contents.
size_t GameManager::GetLaunchConfigNames(uint64_t productId, std::vector<std::string>& names,
                                         std::vector<uint64_t>& ids) {
  ReadLock lock(lock_);
  names.clear();
  ids.clear();
  if (!GetGame(productId)) return 0;
  for (const LibraryApi::LaunchConfig& config :
       Library().GetLaunchConfigs(productId, platform_, architecture_, static_cast<EDepotRegion>(0))) {
    // A config named "Play" with the description "Windowed" is listed as "Play: Windowed"; without
    // a description it is just "Play".
    names.push_back(config.description.empty() ? config.name : config.name + ": " + config.description);
    ids.push_back(config.id);
  }
  return names.size();
}

std::vector<BranchSpecification> GameManager::GetOptionalContentInfo(uint64_t productId) {
  ReadLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  return game ? game->GetOptionalContentBranches() : std::vector<BranchSpecification>{};
}

// Adds up the branches for the current language, region, platform and architecture, so the result
// can change after SetLanguage. An unknown product gives 0.
uint64_t GameManager::GetProductUncompressedSize(uint64_t productId) {
  ReadLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  if (!game) return 0;
  uint64_t total = 0;
  for (uint64_t branch : game->GetBranchIds(false)) {
    BranchSpecification record;
    // A branch with no record or with downloads disabled adds nothing: with sizes 100 and 50 and a
    // disabled branch of 30, the total is 150.
    if (!Library().GetBranchSpecification(branch, record) || !record.download_enabled) continue;
    DownloadBranchParams params(branch, architecture_, platform_, language_, region_, nullptr, false, false, kNoTask);
    total += Library().GetBranchUncompressedSize(params);
  }
  return total;
}

// ---- cached texts ----

bool GameManager::CacheGameString(uint64_t productId, const std::string& key, const std::string& value) {
  WriteLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  if (!game) return false;
  // The result tells whether the product is known, not whether the text changed. An unchanged
  // value still returns true but does not mark the state for saving.
  if (game->SetCachedValue(key, value)) MarkDirty();
  return true;
}

std::string GameManager::GetCachedGameString(uint64_t productId, const std::string& key) {
  ReadLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  // An absent key and an unknown product are meant to be read as an empty text, so a caller cannot
  // tell either from a stored empty one.
  return game ? game->GetCachedValue(key) : std::string();
}

std::map<std::string, std::string> GameManager::GetAllCachedGameInfo(uint64_t productId) {
  ReadLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  return game ? game->CachedValues() : std::map<std::string, std::string>{};
}

namespace {

// Stores the text when the key is absent or holds another; true when it did.
bool StoreText(std::map<std::string, std::string>& map, const std::string& key, const std::string& value) {
  auto it = map.find(key);
  // An empty value under an absent key is still stored and reported as a change; storing it a
  // second time returns false, which spares the callers a needless save.
  if (it != map.end() && it->second == value) return false;
  map[key] = value;
  return true;
}

std::string FindText(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

void GameManager::CacheUserString(const std::string& key, const std::string& value) {
  WriteLock lock(lock_);
  if (StoreText(userStrings_, key, value)) MarkDirty();
}

std::string GameManager::GetCachedUserString(const std::string& key) {
  ReadLock lock(lock_);
  return FindText(userStrings_, key);
}

std::map<std::string, std::string> GameManager::GetAllCachedUserInfo() {
  ReadLock lock(lock_);
  // The copy is made before the read lock is released, because the return value is built before
  // local objects are destroyed.
  return userStrings_;
}

void GameManager::CacheUserGameString(uint64_t productId, const std::string& key, const std::string& value) {
  WriteLock lock(lock_);
  // The index creates the product's map on first use. StoreText then finds the key absent and
  // fills it, so no empty map is left behind.
  if (StoreText(userGameStrings_[productId], key, value)) MarkDirty();
}

std::string GameManager::GetCachedUserGameString(uint64_t productId, const std::string& key) {
  ReadLock lock(lock_);
  // Looks the product up with find, because the index operator would insert a map while other
  // readers may be walking the same container under their own read locks.
  auto it = userGameStrings_.find(productId);
  return it == userGameStrings_.end() ? std::string() : FindText(it->second, key);
}

std::map<std::string, std::string> GameManager::GetAllCachedUserGameInfo(uint64_t productId) {
  ReadLock lock(lock_);
  auto it = userGameStrings_.find(productId);
  return it == userGameStrings_.end() ? std::map<std::string, std::string>{} : it->second;
}

void GameManager::CacheGlobalGameString(const std::string& key, const std::string& value) {
  WriteLock lock(lock_);
  if (StoreText(globalStrings_, key, value)) MarkDirty();
}

std::string GameManager::GetCachedGlobalGameString(const std::string& key) {
  ReadLock lock(lock_);
  return FindText(globalStrings_, key);
}

std::map<std::string, std::string> GameManager::GetAllCachedGlobalGameInfo() {
  ReadLock lock(lock_);
  return globalStrings_;
}

// ---- cached page images ----

void GameManager::AddCachedUrls(const std::vector<std::string>& urls) {
  WriteLock lock(lock_);
  // A URL already marked as cached goes back to false when it is added again, so it needs another
  // MarkUrlsCached.
  for (const std::string& url : urls) cachedUrls[url] = false;
  MarkDirty();
}

void GameManager::MarkUrlsCached(const std::vector<std::string>& urls) {
  WriteLock lock(lock_);
  // Also enters URLs that were not added before.
  for (const std::string& url : urls) cachedUrls[url] = true;
  MarkDirty();
}

void GameManager::RemoveCachedUrls(const std::vector<std::string>& urls) {
  WriteLock lock(lock_);
  for (const std::string& url : urls) cachedUrls.erase(url);
  MarkDirty();
}

// ---- link actions ----

void GameManager::KeepLinkAction(uint64_t productId, int action) {
  WriteLock lock(lock_);
  // A product keeps one pending action, the latest: action 1 for product 7 followed by action 3
  // for product 7 leaves just {7, 3}, at the end of the list. The numbers must match the switch in
  // OnUIReady.
  std::erase_if(pendingLinkActions_, [&](const PendingLinkAction& pending) { return pending.productId == productId; });
  pendingLinkActions_.push_back({productId, action});
}

std::vector<PendingLinkAction> GameManager::GetPendingLinkActions() {
  ReadLock lock(lock_);
  return pendingLinkActions_;
}

// Refreshes the entitlements, waits for the result, and then asks the page to offer the install or
// shows an error. It does not take lock_ on this path, so the wait by itself holds up no other
// user of the game manager.
void GameManager::HandleInstallAction(uint64_t productId, bool defer) {
  if (defer) {
    KeepLinkAction(productId, 1);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(linkTasksMutex_);
    if (linkActionsStopped_) return;
  }
  TaskHandle task = kNoTask;
  // If the refresh cannot be started, the answer below rests on the entitlements the library
  // already has.
  if (Library().RefreshEntitlements(task, nullptr, nullptr) == EProductErrorCode_Success) {
    bool stopped = false;
    {
      // StopLinkActions may have run since the first check. Testing the flag and listing the task
      // under one hold of the mutex leaves no gap: either StopLinkActions finds the task in the
      // list, or this thread sees the flag and aborts the task itself.
      std::lock_guard<std::mutex> guard(linkTasksMutex_);
      stopped = linkActionsStopped_;
      if (!stopped) linkTasks_.push_back(task);
    }
    if (stopped) Library().Abort(task);
    // An aborted task is waited for as well. The mutex is free during the wait, so StopLinkActions
    // can get in and abort it.
    Library().Wait(task);
    std::lock_guard<std::mutex> guard(linkTasksMutex_);
    std::erase(linkTasks_, task);
    // Once link actions are stopped, the page is left alone.
    if (linkActionsStopped_) return;
  }
  // Fetched after the wait, since the page may have come or gone in the meantime.
  PageClient* page = services_.page.Get();
  if (Library().IsEntitledToProduct(productId)) {
    ProductSpecification product;
    std::string name = Library().GetProductSpecification(product, productId) ? FieldText(product.name) : std::string();
    if (page != nullptr) page->NotifyInstallRequest(productId, name);
  } else {
    NotifyPageError(services_, productId, "rvn.error.accessGame", false);
  }
}

namespace {

// A request the launcher makes itself: no request number, never answered.
void RunNativeRequest(LauncherServices& services, const char* name, std::vector<ExtensionValue> arguments) {
  PageClient* page = services.page.Get();
  if (page == nullptr) return;
  ExtensionRequest request;
  request.message = std::make_shared<ExtensionMessage>(name, std::move(arguments));
  page->HandleExtensionRequest(request, false);
}

}  // namespace

void GameManager::HandleUninstallAction(uint64_t productId, bool defer, bool startedByLink) {
  if (defer) {
    KeepLinkAction(productId, 2);
    return;
  }
  // Nothing is uninstalled here: the page is asked to confirm first. If there is no page, the
  // request is dropped.
  RunNativeRequest(services_, "ClientExtensionConfirmUninstall",
                   {ExtensionValue(), ExtensionValue(std::to_string(productId)), ExtensionValue(startedByLink)});
}

void GameManager::HandleRunAction(uint64_t productId, bool defer) {
  if (defer) {
    KeepLinkAction(productId, 3);
    return;
  }
  RunNativeRequest(services_, "ClientExtensionConfirmLaunch",
                   {ExtensionValue(), ExtensionValue(std::to_string(productId))});
}

// Ends the waits in HandleInstallAction and turns away later installs. The flag is set in the same
// hold of the mutex as the copy, so a task missing from the copy is aborted by the thread that
// started it.
void GameManager::StopLinkActions() {
  std::vector<TaskHandle> waiting;
  {
    std::lock_guard<std::mutex> guard(linkTasksMutex_);
    linkActionsStopped_ = true;
    waiting = linkTasks_;
  }
  // Aborts from the copy with the mutex released, so the waiting threads can take it to remove
  // their tasks.
  for (TaskHandle task : waiting) Library().Abort(task);
}

void GameManager::OnUIReady() {
  // Taken out first, so that an action that arrives while these run waits for
  // the next ready page instead of being dropped with them.
  std::vector<PendingLinkAction> actions;
  {
    WriteLock lock(lock_);
    actions.swap(pendingLinkActions_);
  }
  // The write lock is released by now, because an install action waits for a library task. Passing
  // false for defer keeps the actions from going straight back into the list.
  for (const PendingLinkAction& pending : actions) {
    switch (pending.action) {
      case 1: HandleInstallAction(pending.productId, false); break;
      case 2: HandleUninstallAction(pending.productId, false, settings_.startedByLink); break;
      case 3: HandleRunAction(pending.productId, false); break;
      default: break;
    }
  }
}

// ---- the uninstall window ----

void GameManager::UninstallAllGames(const std::function<void(const std::string& text)>& label) {
  WriteLock lock(lock_);
  unsigned count = Library().GetInstalledProductsCount();
  if (count == 0) return;
  StartHelper();
  // A count of 5000 becomes 4096, and products beyond that are not handled in this run.
  count = std::min(count, kMaxInstalled);
  std::vector<ProductSpecification> products(count);
  // A failed listing empties the vector, so the loop is skipped and StopHelper is still reached.
  if (!Library().GetInstalledProductsList(products.data(), count)) products.clear();
  for (const ProductSpecification& product : products) {
    if (product.id == settings_.clientProductId || product.id == settings_.updaterProductId) continue;
    std::string text = services_.Localize("rvn.uninstallgames.uninstall");
    // The 8 is the length of "__game__". "Removing __game__" becomes "Removing Chess" for a
    // product named Chess; a text without the marker is shown unchanged.
    if (size_t at = text.find("__game__"); at != std::string::npos) text.replace(at, 8, FieldText(product.name));
    if (label) label(text);
    RemoveShortcutsAndFirewallRules(product.id);
    unsigned branches = std::min(Library().GetInstalledBranchesCount(product.id), kMaxInstalled);
    std::vector<BranchSpecification> installed(branches);
    if (branches == 0 || !Library().GetInstalledBranchesList(installed.data(), branches, product.id)) continue;
    for (const BranchSpecification& branch : installed) {
      // The callback is given this object's key, so the context must stay alive until Wait
      // returns. Each branch gets its own.
      TaskWaitContext context(services_);
      TaskHandle task = kNoTask;
      if (Library().UnInstallBranch(branch.id, task, &TaskWaitContext::OnTaskDone, context.CallbackKey(), product.id) !=
          EProductErrorCode_Success) {
        // A branch that cannot be started is passed over, and the others are still uninstalled.
        continue;
      }
      // The handle is published just for the length of the wait, so a reader does not pick up a
      // task that has already been dealt with.
      sUninstallTask.store(task);
      Library().Wait(task);
      sUninstallTask.store(kNoTask);
    }
  }
  StopHelper();
}
