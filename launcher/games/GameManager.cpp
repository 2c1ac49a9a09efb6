/*
 * Holds the signed-in account, the games and the queue of their pending operations, and moves them
 * on from Tick. Calls that change the queue only record work: Tick starts the entry at the head,
 * stops games taken out, lets each game advance and saves when something changed. One read-write
 * lock guards this state, with atomics for flags that are also read without it. Methods holding
 * the lock call others that take it again, for reading or writing, so it must admit its own
 * holder. The avatar download is waited for outside it.
 */
#include "games/GameManager.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>

#include "RVNFile.h"
#include "games/CallbackOwner.h"
#include "games/ExtensionRequest.h"
#include "games/GamePlatformInterface_Win.h"
#include "games/HelperCommands.h"
#include "games/LauncherServices.h"
#include "games/LauncherSettings.h"
#include "games/LauncherStateFiles.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/PageClient.h"
#include "games/RecordText.h"

using namespace Rovanel;

namespace {

// The account's product list is sized by the library's count.
constexpr unsigned kMaxProducts = 4096;

}  // namespace

GameManager::GameManager(LauncherServices& services, GameManagerSettings settings)
    : services_(services), settings_(std::move(settings)) {
  // The settings must be in place by now, because MakePlatform may use the factory they carry. The
  // hooks filled in below capture this object, so they must not be called after it is gone.
  platformInterface_ = MakePlatform();
  language_ = static_cast<EDepotLanguage>(LauncherSettings::GetDepotLanguageForIndex(settings_.languageIndex));
  bool is64Bit = settings_.is64BitSystem.value_or(false);
  if (!settings_.is64BitSystem) {
    struct utsname system {};
    // A setting given by the caller wins over this test. Machine names such as "x86_64" and
    // "aarch64" contain "64"; if uname fails, the system counts as 32-bit.
    is64Bit = ::uname(&system) == 0 && std::strstr(system.machine, "64") != nullptr;
  }
  architecture_ = is64Bit ? Architecture_64bit : Architecture_32bit;
  if (!settings_.needsDependencyInstallers) {
    settings_.needsDependencyInstallers = [this](GameObject& game) {
      std::vector<DependencySpecification> missing;
      // Installers are asked for only when the lookup returns true and those for the missing
      // dependencies are not already present.
      return game.GetMissingDependencies(missing, platform_, architecture_) && !game.AreInstallersPresent(missing);
    };
  }
  // The helper's commands go through the manager's own interface, on which
  // StartHelper opened the pipe.
  GameManagerSettings::LaunchSetup& setup = settings_.launchSetup;
  using Dependencies = GameManagerSettings::LaunchSetup::Dependencies;
  // Each launch step below is filled in only where the settings left it empty, so a caller can
  // replace single steps and keep the others.
  if (!setup.missingDependencies) {
    setup.missingDependencies = [this](GameObject& game) {
      Dependencies missing;
      game.GetMissingDependencies(missing, platform_, architecture_);
      return missing;
    };
  }
  if (!setup.isSetupDoneForLaunchConfig) {
    setup.isSetupDoneForLaunchConfig = [](GameObject& game) { return game.IsSetupDoneForLaunchConfig(); };
  }
  if (!setup.areInstallersPresent) {
    setup.areInstallersPresent = [](GameObject& game, const Dependencies& missing) {
      return game.AreInstallersPresent(missing);
    };
  }
  if (!setup.runInstallSetup) {
    setup.runInstallSetup = [this](GameObject& game, bool remove) {
      return game.RunInstallSetup(*platformInterface_, remove);
    };
  }
  if (!setup.importRegistryFiles) {
    setup.importRegistryFiles = [this](GameObject& game, bool remove) {
      return game.ImportRegistryFiles(*platformInterface_, architecture_, platform_, remove);
    };
  }
  if (!setup.installDependencies) {
    setup.installDependencies = [this](GameObject& game, const Dependencies& missing) {
      return game.InstallDependencies(missing, *platformInterface_);
    };
  }
}

GameManager::~GameManager() {
  // Games first: their platform interfaces and operations go before the
  // manager's own interface.
  removed_.clear();
  queue_.clear();
  games_.clear();
}

LibraryApi& GameManager::Library() const { return *services_.library; }

std::unique_ptr<GamePlatformInterface> GameManager::MakePlatform() const {
  if (settings_.makePlatform) return settings_.makePlatform();
  return std::make_unique<GamePlatformInterface_Win>();
}

int64_t GameManager::Now() const {
  // Whole seconds, which the hourly update check and the once-a-second process scan both count on;
  // a replacement clock must use the same unit.
  return settings_.now ? settings_.now() : static_cast<int64_t>(std::time(nullptr));
}

// ---- lifecycle and tick ----

void GameManager::Tick() {
  WriteLock lock(lock_);
  // The first byte of the account id tells whether somebody is signed in. Without a user, or while
  // closing, unsaved data is still written, but neither the queue nor the update checks run.
  if (user_.id[0] == '\0' || closing_) {
    if (dirty_.load()) SaveGameData();
    // No game advances while nobody is signed in.
    for (auto& game : games_) game->AbortOperation(false);
    return;
  }
  // Comes before the games are updated, so the requests it sets are already there for this tick's
  // updates.
  CheckForUpdatesHourly();
  WatchProcesses();

  if (queueEnabled_.load()) {
    if (!queue_.empty()) {
      // This copy keeps the game alive after pop_front has dropped the queue's own reference.
      std::shared_ptr<GameObject> head = queue_.front();
      GameOperation* operation = head->CurrentOperation();
      bool launching = operation != nullptr && operation->GetType() == GameOperation::kLaunch;
      if (head->queuedOperation.load() == GameOperation::kNone) {
        // An entry whose operation is back to none is finished and leaves the queue; the next game
        // becomes the head and is started on the next tick.
        queue_.pop_front();
      } else if (!head->queueEntryStarted && !launching) {
        // Handed over once per entry, which queueEntryStarted records. A head that is busy
        // launching is left waiting and looked at again on the next tick.
        head->requestedOperation = head->queuedOperation.load();
        head->queueEntryStarted = true;
      }
    }
    // Done before the update loop, so that a game taken out of the queue is asked to stop before
    // it advances again.
    ProcessRemovedGames();
  }

  bool needsSave = false;
  bool launching = false;
  for (auto& game : games_) {
    // Each game reports through its own flag, so a later game that has nothing to save can't
    // cancel an earlier one's request.
    bool save = false;
    game->Update(&save);
    needsSave = needsSave || save;
    GameOperation* operation = game->CurrentOperation();
    if (operation != nullptr && operation->GetType() == GameOperation::kLaunch) launching = true;
  }
  // The last game stopped: while offline this makes the monitor re-test now.
  if (gameRunning_.load() && !launching) services_.offline->IsInOfflineMode();
  // Stored only after the comparison above, which needs the value of the previous tick to notice
  // that the last launch has ended.
  gameRunning_.store(launching);
  // Must follow the store above, because the sign-in is handed to the page only while no game is
  // running.
  if (reauthorizationPending_) ReauthorizeFromOffline();
  if (needsSave || dirty_.load()) SaveGameData();
}

void GameManager::ProcessRemovedGames() {
  for (auto& game : removed_) {
    if (!game->AbortOperation(false)) continue;
    // Without this reset, a game that was queued again would count as started, and Tick would
    // never hand over its new operation.
    game->queueEntryStarted = false;
    // A game queued again since keeps its new entry and starts anew when it
    // is the head again.
    if (!IsQueued(*game)) game->queuedOperation.store(GameOperation::kNone);
  }
  removed_.clear();
}

void GameManager::Shutdown() {
  WriteLock lock(lock_);
  // From here on Tick only saves and aborts, and FindGame finds nothing.
  closing_ = true;
  for (auto& game : games_) game->AbortOperation(false);
  SaveGameData();
}

void GameManager::CheckForUpdatesHourly() {
  // Returning before the time is recorded keeps an overdue check due, so it runs on the first tick
  // after the game has stopped.
  if (gameRunning_.load()) return;
  int64_t now = Now();
  // With the last check at 10000, a call at 13599 does nothing and one at 13600 checks. A forced
  // check skips this wait but not the running-game test above.
  if (now - lastUpdateCheck_ < 3600 && !forceCheck_) return;
  lastUpdateCheck_ = now;
  forceCheck_ = false;
  for (auto& game : games_) {
    game->checkRequested.store(true);
    game->informationRequested.store(false);
  }
}

void GameManager::SetForceCheck() {
  WriteLock lock(lock_);
  forceCheck_ = true;
}

void GameManager::WatchProcesses() {
  int64_t now = Now();
  // Limits the scan to once per second, however often Tick is called.
  if (now <= lastProcessScan_) return;
  lastProcessScan_ = now;
  ProcessPathList processes;
  // The first scan takes all the processes already running, and later ones only those started
  // since. If the watch could not be started, the flag stays false and the next scan lists
  // everything again.
  if (!processWatchStarted_) {
    processes = platformInterface_->EnumerateProcesses();
    processWatchStarted_ = platformInterface_->StartProcessWatch();
  } else {
    processes = platformInterface_->GetStartedProcessIds();
  }
  for (auto& game : games_) {
    if (game->installKind.load() != GameObject::kInstalled) continue;
    // A hook in the settings takes the place of the game's own handling; the two are not both
    // called.
    if (settings_.onProcessesStarted) {
      settings_.onProcessesStarted(*game, processes);
    } else {
      game->OnProcessesStarted(processes, architecture_, platform_);
    }
  }
}

// ---- users ----

void GameManager::SetSignedInUser(const std::string& userName) {
  // Offline, the saved user is looked up by name, since the library is not asked for an account;
  // online, the account id is used.
  if (services_.offline->IsInOfflineMode()) {
    SelectSavedUser("name", userName);
  } else {
    UserAccount account;
    Library().GetCurrentUser(account);
    SelectSavedUser("account", FieldText(account.id));
    std::string avatarUrl;
    std::string avatarPath;
    {
      // Held only while the account is copied and the avatar path worked out, then released before
      // the download.
      WriteLock lock(lock_);
      std::memcpy(user_.id, account.id, sizeof(user_.id));
      std::memcpy(user_.email_address, account.email_address, sizeof(user_.email_address));
      std::memcpy(user_.username, account.username, sizeof(user_.username));
      std::memcpy(user_.avatar, account.avatar, sizeof(user_.avatar));
      avatarUrl = FieldText(account.avatar);
      // Worked out after the user name was copied, because the file is named after it.
      if (!avatarUrl.empty()) avatarPath = AvatarPathFor(avatarUrl);
    }
    if (!avatarUrl.empty()) {
      // The download is waited for without the lock; the path is taken after.
      struct AvatarDownload : CallbackOwner {
        AvatarDownload(LibraryApi& l, std::string p) : library(&l), path(std::move(p)) {}
        // Stops callbacks while the members still exist. The object lives on this function's
        // stack, so a reply arriving later would otherwise reach memory that is gone.
        ~AvatarDownload() { StopCallbacks(); }
        LibraryApi* library;
        std::string path;
        bool written = false;
      } download(Library(), avatarPath);
      auto onDownloaded = [](unsigned task, EProductErrorCode code, void* key) {
        CallbackOwner::Reach<AvatarDownload>(key, "Avatar Download", [&](AvatarDownload& owner) {
          AvatarDownload* avatar = &owner;
          if (code != EProductErrorCode_Success || avatar->path.empty()) return;
          RVNTaskParams params;
          avatar->library->GetTaskParams(task, params);
          // An avatar is a small picture; a reply this large is not one.
          constexpr uint32_t kMaxAvatar = 16u << 20;
          if (params.first_reply_size == 0 || params.first_reply_size > kMaxAvatar) return;
          std::string bytes(static_cast<size_t>(params.first_reply_size) + 1, '\0');
          avatar->library->GetHTTPResponse(task, bytes.data(), static_cast<unsigned>(bytes.size()), nullptr, 0);
          bytes.resize(params.first_reply_size);
          size_t slash = avatar->path.find_last_of('/');
          // The avatar folder may not exist yet on a first sign-in, so it is made before the file
          // is written.
          if (slash == std::string::npos || RVNFile::CreateDirectories(avatar->path.substr(0, slash).c_str()) != 0) {
            return;
          }
          avatar->written =
              RVNFile::WriteFileSafely(avatar->path.c_str(), bytes.data(), static_cast<unsigned>(bytes.size())) == 0;
        });
      };
      TaskHandle handle = kNoTask;
      // An empty path means that no acceptable file name could be formed, and nothing is
      // downloaded then.
      if (!download.path.empty() &&
          Library().DownloadFile(avatarUrl.c_str(), nullptr, handle, onDownloaded, download.CallbackKey()) ==
              EProductErrorCode_Success) {
        // Waiting here keeps the download object alive for its callback and makes its result ready
        // to read below.
        Library().Wait(handle);
      }
      WriteLock lock(lock_);
      // Until now the avatar field held the web address; it becomes the local path, or empty when
      // the picture was not written.
      std::string path = download.written ? download.path : std::string();
      std::memset(user_.avatar, 0, sizeof(user_.avatar));
      // The strict comparison leaves room for the end byte, which the memset has already put
      // there. A path that is too long leaves the field empty.
      if (path.size() < sizeof(user_.avatar)) std::memcpy(user_.avatar, path.data(), path.size());
    }
  }
  // Done for offline and online users alike, after the saved user has been selected.
  QueueBranchSwitches();
}

// For the URL path "/a/pic.png?s=2" and the user "Jo/e", the result is "avatar/Jo_e.png" inside
// the data folder. An empty result tells the caller to skip the download. It reads the account, so
// the caller holds the lock.
std::string GameManager::AvatarPathFor(const std::string& url) const {
  // The extension is the URL path's, letters and digits only.
  std::string pathPart = url.substr(0, url.find_first_of("?#"));
  // Only the part after the last slash is searched, so a dot in a folder or host name is not taken
  // for the start of an extension.
  std::string segment = pathPart.substr(pathPart.find_last_of('/') == std::string::npos
                                            ? 0
                                            : pathPart.find_last_of('/') + 1);
  size_t dot = segment.find_last_of('.');
  if (dot == std::string::npos) return {};
  std::string extension = segment.substr(dot + 1);
  if (extension.empty() || extension.size() > 5 ||
      !std::all_of(extension.begin(), extension.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
    return {};
  }
  // The user name names the file but can place it nowhere else.
  std::string name;
  {
    std::string user = FieldText(user_.username);
    for (unsigned char c : user) {
      // Bytes from 0x80 up are kept, so names with letters beyond ASCII stay whole in UTF-8;
      // slashes and dots become underscores.
      bool keep = c >= 0x80 || std::isalnum(c) != 0 || c == '-' || c == '_' || c == ' ';
      name += keep ? static_cast<char>(c) : '_';
    }
  }
  if (name.empty()) name = "_";
  std::string folder = settings_.appDataFolder.empty()
                           ? platformInterface_->GetAppDataFolder(services_.environmentLabel)
                           : settings_.appDataFolder;
  if (folder.empty()) return {};
  std::string path;
  if (RVNFile::JoinCheckedPath(folder + "/avatar", name + "." + extension, path) != 0) return {};
  return path;
}

void GameManager::Logout() {
  WriteLock lock(lock_);
  // The token goes before the save and the account after it, so the save runs with the account
  // still set but without its token.
  accessToken_.clear();
  SaveGameData();
  user_.Reset();
  offlineAuth_.clear();
  userStrings_.clear();
  userGameStrings_.clear();
  platformInterface_->StopProcessWatch();
  // Makes the next scan list all running processes again, as the watch has been stopped.
  processWatchStarted_ = false;
  // A signed-out player is never signed in again by the connection monitor.
  offlineSignIn_ = false;
  reauthorizationPending_ = false;
  // Clearing a string only resets its length, so the characters are overwritten first.
  std::fill(password_.begin(), password_.end(), '\0');
  password_.clear();
}

void GameManager::RememberAccessToken() {
  WriteLock lock(lock_);
  const char* token = Library().GetCurrentUserAccessToken();
  // A null or empty token leaves the one remembered earlier in place.
  if (token != nullptr && token[0] != '\0') accessToken_ = token;
  SaveGameData();
}

void GameManager::SetOfflineCredentials(const std::string& name, const std::string& password) {
  WriteLock lock(lock_);
  offlineAuth_ = HashOfflineCredentials(Library(), name, password, OfflineHashForm::kPlain);
  userName_ = name;
  // The password itself is kept beside its hash because ReauthorizeFromOffline has to pass it to
  // the page; Logout erases it.
  password_ = password;
}

bool GameManager::RefreshGames() {
  WriteLock lock(lock_);
  // A count above the limit is not read at all: the games stay as they are and the result is
  // false.
  unsigned count = Library().GetUserProductsCount();
  bool read = false;
  std::vector<ProductSpecification> products;
  if (count == 0) {
    // The library refuses an empty list; an account without products has none.
    read = true;
  } else if (count <= kMaxProducts) {
    products.resize(count);
    read = Library().GetUserProductsList(products.data(), count);
  }
  if (read) {
    for (const ProductSpecification& product : products) {
      // Zero entries and the launcher's own two products are not games.
      if (product.id == 0 || product.id == settings_.clientProductId || product.id == settings_.updaterProductId) {
        continue;
      }
      // Known games keep their objects and with them any operation under way; this also drops a
      // product that the library lists twice. Games missing from the new list are not removed
      // here.
      if (GetGame(product.id)) continue;
      games_.push_back(std::make_shared<GameObject>(*this, product.id));
    }
  }
  SaveGameData();
  return read;
}

std::vector<uint64_t> GameManager::GetEntitlementIds() {
  ReadLock lock(lock_);
  return entitlementIds_;
}

void GameManager::SetEntitlementIds(std::vector<uint64_t> ids) {
  WriteLock lock(lock_);
  entitlementIds_ = std::move(ids);
}

void GameManager::ReauthorizeFromOffline() {
  WriteLock lock(lock_);
  // Logout clears this flag, so a sign-in still pending from before ends here.
  if (!offlineSignIn_) return;
  PageClient* page = services_.page.Get();
  // Without a page, or during a game, the request is only marked as pending, and Tick tries again
  // until both conditions are met.
  if (page != nullptr && !gameRunning_.load()) {
    reauthorizationPending_ = false;
    ExtensionRequest request;
    // The empty first entry stands where a page's request number would be, because the launcher
    // makes this call itself.
    request.message = std::make_shared<ExtensionMessage>(
        "ClientExtensionAuthorizeUserFromOffline",
        std::vector<ExtensionValue>{ExtensionValue(), ExtensionValue(userName_), ExtensionValue(password_)});
    page->HandleExtensionRequest(request, false);
  } else {
    reauthorizationPending_ = true;
  }
}

void GameManager::SetOfflineSignIn(bool offline) {
  WriteLock lock(lock_);
  offlineSignIn_ = offline;
}

bool GameManager::IsOfflineSignIn() {
  ReadLock lock(lock_);
  return offlineSignIn_;
}

bool GameManager::IsReauthorizationPending() {
  ReadLock lock(lock_);
  return reauthorizationPending_;
}

bool GameManager::IsSignedIn() {
  ReadLock lock(lock_);
  return user_.id[0] != '\0';
}

UserAccount GameManager::GetCurrentUser() {
  ReadLock lock(lock_);
  return user_;
}

std::string GameManager::GetAccessToken() {
  ReadLock lock(lock_);
  return accessToken_;
}

std::string GameManager::GetOfflineAuth() {
  ReadLock lock(lock_);
  return offlineAuth_;
}

// ---- queue ----

void GameManager::QueueOperation(GameOperation::Type type, const std::shared_ptr<GameObject>& game) {
  if (!game) return;
  WriteLock lock(lock_);
  // A game whose process is running is not queued, and an entry it already has stays untouched.
  if (game->Platform().IsProcessRunning()) return;
  // Keeps one entry per game: queuing again moves it to the end with the new operation. The old
  // entry's work is stopped on a later tick, and ProcessRemovedGames leaves the new operation
  // alone because the game is queued again.
  RemoveFromQueue(game);
  game->queuedOperation.store(type);
  game->NotifyStateChanged(false);
  queue_.push_back(game);
}

void GameManager::RemoveFromQueue(const std::shared_ptr<GameObject>& game) {
  WriteLock lock(lock_);
  auto it = std::find(queue_.begin(), queue_.end(), game);
  if (it == queue_.end()) return;
  // Only noted here; the running operation is aborted when Tick works through this list. A game
  // that is not queued is ignored.
  removed_.push_back(*it);
  queue_.erase(it);
}

bool GameManager::IsQueued(const GameObject& game) {
  ReadLock lock(lock_);
  return std::any_of(queue_.begin(), queue_.end(), [&](const auto& entry) { return entry.get() == &game; });
}

void GameManager::QueueBranchSwitches() {
  WriteLock lock(lock_);
  for (auto& game : games_) {
    // Games that are not installed have nothing to switch, and a queued game keeps the operation
    // it is waiting for.
    if (game->installKind.load() == GameObject::kNone || IsQueued(*game)) continue;
    uint64_t target = game->switchTarget.load();
    // Without a target, or with the target already the main branch, only the language is checked;
    // any other target queues a switch.
    if (target == 0 || target == game->mainBranch.load()) {
      game->languageCheckRequested = true;
    } else {
      QueueOperation(GameOperation::kSwitchBranchDownload, game);
    }
  }
}

void GameManager::QueueDownload(uint64_t productId) {
  WriteLock lock(lock_);
  // An unknown id gives an empty pointer, which QueueOperation ignores.
  QueueOperation(GameOperation::kDownload, GetGame(productId));
}

void GameManager::VerifyGame(uint64_t productId) {
  WriteLock lock(lock_);
  QueueOperation(GameOperation::kVerify, GetGame(productId));
}

void GameManager::SwitchGameToBranch(uint64_t productId, uint64_t branchId) {
  WriteLock lock(lock_);
  std::shared_ptr<GameObject> game = GetGame(productId);
  if (!game) return;
  if (branchId != game->mainBranch.load()) game->switchTarget.store(branchId);
  QueueOperation(GameOperation::kSwitchBranchDownload, game);
}

void GameManager::MoveQueueItem(int index, int places) {
  WriteLock lock(lock_);
  if (index < 0 || static_cast<size_t>(index) >= queue_.size()) return;
  std::shared_ptr<GameObject> game = queue_[static_cast<size_t>(index)];
  // A moved game may no longer be the head, so its operation is paused where it can be.
  if (GameOperation* operation = game->CurrentOperation(); operation != nullptr && operation->CanPause()) {
    operation->SetPaused(true);
  }
  queue_.erase(queue_.begin() + index);
  // A move past the head stops at the head, one past the end at the end.
  int64_t target = static_cast<int64_t>(index) - static_cast<int64_t>(places);
  // The entry has already been taken out, so the size is the position behind the last remaining
  // game.
  target = std::clamp<int64_t>(target, 0, static_cast<int64_t>(queue_.size()));
  queue_.insert(queue_.begin() + target, game);
}

void GameManager::RemoveQueueItem(int index) {
  WriteLock lock(lock_);
  if (index < 0 || static_cast<size_t>(index) >= queue_.size()) return;
  // Must come before the erase, which would shift another game to this index.
  removed_.push_back(queue_[static_cast<size_t>(index)]);
  queue_.erase(queue_.begin() + index);
}

std::vector<uint64_t> GameManager::GetQueueList() {
  ReadLock lock(lock_);
  std::vector<uint64_t> ids;
  for (const auto& game : queue_) ids.push_back(game->productId);
  return ids;
}

// While disabled, Tick neither starts the head nor works through removed games, but operations
// already under way still advance.
void GameManager::SetQueueEnabled(bool enabled) { queueEnabled_.store(enabled); }

// ---- helper program ----

void GameManager::StartHelper() {
  WriteLock lock(lock_);
  const std::string& label = services_.environmentLabel;
  // The pipe has to exist before the program starts, since its name is passed on the command line.
  helperRunning_ = platformInterface_->CreateHelperPipe(label);
  if (!helperRunning_) return;
  helperRunning_ = platformInterface_->RunElevated(
      kHelperProgramFile, HelperCommandLine(platformInterface_->GetHelperPipeName(), label));
}

void GameManager::StopHelper() {
  WriteLock lock(lock_);
  // A reply is awaited only if the command could be sent; otherwise there would be nothing to
  // read.
  if (helperRunning_ && platformInterface_->SendHelperCommand(kHelperKillCommand)) {
    std::string reply;
    platformInterface_->ReadHelperReply(reply);
  }
  // Closed even if no helper is running, because StartHelper leaves the pipe open when the program
  // could not be started.
  platformInterface_->CloseHelperPipe();
  helperRunning_ = false;
}

bool GameManager::IsHelperRunning() {
  ReadLock lock(lock_);
  return helperRunning_;
}

// ---- other ----

GameObject* GameManager::FindGame(uint64_t productId) {
  ReadLock lock(lock_);
  if (closing_) return nullptr;
  for (const auto& game : games_) {
    // A plain pointer without ownership, valid only while the game stays in the list; GetGame
    // shares ownership instead.
    if (game->productId == productId) return game.get();
  }
  return nullptr;
}

std::shared_ptr<GameObject> GameManager::GetGame(uint64_t productId) {
  // Takes no lock of its own; the methods here that call it already hold one.
  for (const auto& game : games_) {
    if (game->productId == productId) return game;
  }
  return {};
}

std::vector<std::shared_ptr<GameObject>> GameManager::GetGames() {
  ReadLock lock(lock_);
  // A copy that shares ownership, so the caller can go through the games after the lock is
  // released.
  return games_;
}

void GameManager::ShowGameNotification(const std::string& gameName, const std::string& key) {
  std::string text = services_.Localize(key);
  size_t at = text.find("__game__");
  // Replaces the first placeholder, whose length is 8; a text without one is shown unchanged.
  if (at != std::string::npos) text.replace(at, 8, gameName);
  services_.ShowTrayMessage(text);
}

std::string GameManager::GetGamesDiagnosticText() {
  ReadLock lock(lock_);
  std::string text;
  for (const auto& game : games_) text += game->Describe();
  return text;
}

std::string GameManager::GetCountryCode() {
  ReadLock lock(lock_);
  return countryCode_;
}

void GameManager::SetCountryCode(const std::string& code) {
  WriteLock lock(lock_);
  countryCode_ = code;
}
