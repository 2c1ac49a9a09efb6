/*
 * Holds one product's install state and runs its operations one at a time. Update() is the motor:
 * it starts a requested operation, advances or settles the current one, and lets only an idle game
 * outside the queue look for updates and information. A finished operation names its successor;
 * downloads and verifies go back through the manager's queue, other types start directly. The
 * operation pointer and the last reported state name share stateMutex_, so the state can be asked
 * for while Update() runs. The lasting values go to the state file and back as JSON.
 */
#include "games/GameObject.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "RVNFile.h"
#include "games/DependenciesOperation.h"
#include "games/GameManager.h"
#include "games/InformationOperations.h"
#include "games/JsonFields.h"
#include "games/LaunchOperation.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/PathText.h"
#include "games/RecordText.h"
#include "games/TransferOperations.h"

using namespace Rovanel;

namespace {

// Lists the library hands over are sized by its counts; no account has this
// many branches.
constexpr unsigned kMaxBranches = 4096;

// Asks for the count first and then has the library fill a list of that size. Callers get an empty
// list both for no branches and for a failed call, and cannot tell the two apart.
std::vector<BranchSpecification> ActiveBranches(LibraryApi& library, uint64_t product) {
  unsigned count = library.GetUserActiveBranchCount(product);
  if (count == 0 || count > kMaxBranches) return {};
  std::vector<BranchSpecification> branches(count);
  if (!library.GetUserActiveBranchList(branches.data(), count, product)) return {};
  return branches;
}

const char* InstallKindName(int kind) {
  switch (kind) {
    case GameObject::kNone: return "None";
    case GameObject::kDownloaded: return "Downloaded";
    case GameObject::kPreloaded: return "Preloaded";
    case GameObject::kInstalled: return "Installed";
    default: return "Unknown";
  }
}

}  // namespace

GameObject::GameObject(GameManager& manager, uint64_t product)
    : productId(product), manager_(manager), platform_(manager.MakePlatform()) {
  startTime = manager.Now();
}

// Callbacks are stopped while all members still exist, because one of them may ask for the game's
// state and so need stateMutex_.
GameObject::~GameObject() {
  if (current_) current_->StopCallbacks();
}

// The lock covers reading the pointer only. The game keeps ownership, and the pointer is good
// until ReplaceOperation() swaps the operation out and the old one is dropped.
GameOperation* GameObject::CurrentOperation() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return current_.get();
}

// Swaps under the lock and hands the old operation to the caller. A caller that ignores the result
// destroys it on the spot, after its callbacks have stopped.
std::unique_ptr<GameOperation> GameObject::ReplaceOperation(std::unique_ptr<GameOperation> next) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::swap(current_, next);
  }
  // Outside the lock: a callback still finishing may ask for the game's state.
  if (next) next->StopCallbacks();
  return next;
}

// A pending switch wins over the main branch; 0 means that no switch is pending. With main branch
// 71 and target 72 the answer is 72.
uint64_t GameObject::GetEffectiveBranchId() const {
  uint64_t target = switchTarget.load();
  return target != 0 ? target : mainBranch.load();
}

// Does one step per call. needsSave is set only when an operation has just ended and says its
// result belongs in the state file.
void GameObject::Update(bool* needsSave) {
  *needsSave = false;
  // This also picks up an operation read from the state file. The request is cleared whatever
  // StartOperation() answers, so a refused one is not tried again.
  if (requestedOperation != GameOperation::kNone) {
    StartOperation(static_cast<GameOperation::Type>(requestedOperation), false);
    requestedOperation = GameOperation::kNone;
  }

  if (GameOperation* operation = CurrentOperation()) {
    // Carries out what RequestAbort() only noted. The operation stays current through the abort,
    // so its final state is read just below and settled in this same call.
    if (abortRequested) AbortOperation(true);
    int state = operation->GetState();
    if (state == GameOperation::kCompleted || state == GameOperation::kFailed) {
      // Everything needed from the operation is taken before ReplaceOperation(nullptr) destroys
      // it.
      int kind = operation->GetInstallKind();
      int next = operation->GetNextOperation();
      if (PageClient* page = manager_.Services().page.Get()) {
        page->NotifyOperationFinished(productId, operation->GetStateName(), state == GameOperation::kCompleted,
                                      operation->GetResultJson());
      }
      *needsSave = operation->NeedsSave();
      ReplaceOperation(nullptr);
      // The successor decides who starts it. Queued types wait their turn among all games; the
      // rest go on at once.
      switch (next) {
        case GameOperation::kNone:
          AbortOperation(false);
          // Only the end of the queue's own chain gives up the queue entry: a
          // game queued (or queued again) while something else ran keeps it.
          if (queueEntryStarted) {
            queuedOperation.store(GameOperation::kNone);
            queueEntryStarted = false;
          }
          requestedOperation = GameOperation::kNone;
          break;
        case GameOperation::kDownload:
          // Back through the queue, so that this game does not download beside the one at the
          // head.
          manager_.QueueDownload(productId);
          break;
        case GameOperation::kVerify:
          manager_.VerifyGame(productId);
          break;
        default:
          // The chain goes on without returning to the queue, as when an install follows its
          // download, and the game keeps its place meanwhile.
          StartOperation(static_cast<GameOperation::Type>(next), false);
          break;
      }
      // Values from kInstallKindUnchanged upwards mean that the operation leaves the kind alone.
      // Storing it before the notification lets the page hear the new name, such as "ready" after
      // an install.
      if (kind < GameOperation::kInstallKindUnchanged) installKind.store(kind);
      NotifyStateChanged(false);
      return;
    }
    operation->Update();
    return;
  }

  // A queued game waits for the manager to start it; checks and information stay back until the
  // entry is gone.
  if (queuedOperation.load() != GameOperation::kNone) return;
  int kind = installKind.load();
  if (kind == kPreloaded || kind == kInstalled) {
    // The exchange takes the request and clears it in one step, so one set from another thread is
    // neither lost nor served twice.
    if (checkRequested.exchange(false)) {
      if (!AbortOperation(false)) return;
      ReplaceOperation(std::make_unique<CheckLatestOperation>(*this, userRequestedCheck.load(), false));
      NotifyStateChanged(false);
      return;
    }
    if (languageCheckRequested) {
      // Cleared before the comparison, so a mismatch queues one download and not one on every
      // update.
      languageCheckRequested = false;
      if (!LanguageMatches()) {
        manager_.QueueDownload(productId);
        return;
      }
    }
  }
  // The exchange leaves the flag set, so the information is fetched once and not again until the
  // flag is cleared elsewhere.
  if (!informationRequested.exchange(true)) StartOperation(GameOperation::kGetInfo, false);
}

// Builds the operation for a type without making it current; that is left to StartOperation(). A
// null result means that there is nothing to start for the type.
std::unique_ptr<GameOperation> GameObject::CreateOperation(GameOperation::Type type, bool external) {
  const GameManagerSettings& settings = manager_.Settings();
  switch (type) {
    case GameOperation::kGetInfo:
      return std::make_unique<GetInfoOperation>(*this, installKind.load() == kInstalled);
    case GameOperation::kCheckLatest:
      return std::make_unique<CheckLatestOperation>(*this, userRequestedCheck.load(), false);
    case GameOperation::kEULA:
      return std::make_unique<EULAOperation>(*this, preloadAvailable.load());
    case GameOperation::kDownload:
    case GameOperation::kSwitchBranchDownload:
      // The pending target decides, not the type asked for. kDownload with main branch 71 and
      // target 72 builds a switch from 71 to 72, and kSwitchBranchDownload without a target builds
      // a plain download. The install types below follow the same rule.
      if (switchTarget.load() == 0) return std::make_unique<DownloadOperation>(*this, preloadAvailable.load());
      return std::make_unique<SwitchBranchDownloadOperation>(*this, mainBranch.load(), switchTarget.load());
    case GameOperation::kInstall:
    case GameOperation::kSwitchBranchInstall:
      if (switchTarget.load() == 0) return std::make_unique<InstallOperation>(*this);
      return std::make_unique<SwitchBranchInstallOperation>(*this, mainBranch.load(), switchTarget.load());
    case GameOperation::kUninstall:
      return std::make_unique<UninstallOperation>(*this);
    case GameOperation::kVerify:
      return std::make_unique<VerifyOperation>(*this);
    case GameOperation::kLaunch: {
      ProductSpecification product;
      bool known = manager_.Library().GetProductSpecification(product, productId);
      // A product that requires the latest version is checked before it launches, unless the
      // launch is external or the check was waived. Marking the check as the user's own makes
      // StateNameLocked() show it and not hide it as background work.
      if (!external && known && product.require_latest && !skipLaunchCheck.load()) {
        userRequestedCheck.store(true);
        return std::make_unique<CheckLatestOperation>(*this, true, true);
      }
      // The waiver is good for one launch; the next one is checked again.
      skipLaunchCheck.store(false);
      // When the settings supply a factory, it replaces the built-in launch and dependency
      // operations.
      if (settings.makeOperation) return settings.makeOperation(*this, type, external);
      return std::make_unique<LaunchOperation>(*this, external);
    }
    case GameOperation::kDependencies:
      if (settings.makeOperation) return settings.makeOperation(*this, type, external);
      return std::make_unique<DependenciesOperation>(*this);
    default:
      return nullptr;
  }
}

// Makes a new operation current once the old one has been aborted. Returns false when the old one
// cannot be aborted or no operation can be made for the type. It may block, because the abort
// waits for the task to settle.
bool GameObject::StartOperation(GameOperation::Type type, bool external) {
  if (!AbortOperation(false)) return false;
  if (GameOperation* current = CurrentOperation(); current != nullptr && current->GetState() == GameOperation::kRunning) {
    return false;
  }
  // Relies on the order of the enumeration: a type added after kSwitchBranchInstall is refused
  // until this bound moves.
  if (type < GameOperation::kNone || type > GameOperation::kSwitchBranchInstall) return false;
  std::unique_ptr<GameOperation> operation;
  if (type != GameOperation::kNone) {
    operation = CreateOperation(type, external);
    // A launch or dependency install before that code is there.
    if (!operation) return false;
  }
  // For kNone the operation is null, which simply clears the current one.
  ReplaceOperation(std::move(operation));
  NotifyStateChanged(false);
  return true;
}

// Only notes the wish and returns at once; the waiting is done by the next Update(). False means
// that nothing runs or that it cannot be aborted now.
bool GameObject::RequestAbort() {
  GameOperation* operation = CurrentOperation();
  if (operation == nullptr || !operation->CanAbort()) return false;
  abortRequested = true;
  return true;
}

// Aborts and waits until the operation has settled, so it can block the calling thread. With
// nothing running it succeeds at once. The operation stays current afterwards; replacing it is up
// to the caller. cleanUp also gives up the queue entry and undoes what was set up for an
// unfinished install.
bool GameObject::AbortOperation(bool cleanUp) {
  GameOperation* operation = CurrentOperation();
  if (operation == nullptr) return true;
  if (!operation->CanAbort()) return false;
  operation->Abort();
  // The task's completion settles the state; a step that ended just before
  // the abort settles in the operation's next update.
  for (int state = operation->GetState();
       state == GameOperation::kRunning || (state == GameOperation::kNew && operation->AbortWasRequested());
       state = operation->GetState()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The operation has to be updated in here: the caller is usually the thread that would do it,
    // and a step that ended before the abort settles only this way.
    operation->Update();
  }
  if (cleanUp) {
    operation->OnAborted();
    // A game that is not installed loses its shortcuts. An installed one whose update was aborted
    // still works and keeps them.
    if (installKind.load() != kInstalled) UpdateShortcuts(true);
    queuedOperation.store(GameOperation::kNone);
    queueEntryStarted = false;
  }
  abortRequested = false;
  return true;
}

// With nothing running there is nothing to pause, and that counts as success; false means that the
// operation cannot be paused now.
bool GameObject::SetPaused(bool paused) {
  GameOperation* operation = CurrentOperation();
  if (operation == nullptr) return true;
  if (!operation->CanPause()) return false;
  operation->SetPaused(paused);
  return true;
}

// The caller must hold stateMutex_. current_ is read directly because CurrentOperation() would
// take the same non-recursive mutex again. A running operation comes first, then the queue entry,
// then the install kind.
std::string GameObject::StateNameLocked() const {
  if (current_) {
    int type = current_->GetType();
    // Fetching information and checks the user did not ask for stay out of sight: the game keeps
    // showing its queue or install state.
    if (type != GameOperation::kGetInfo && !(type == GameOperation::kCheckLatest && !userRequestedCheck.load())) {
      return current_->GetStateName();
    }
  }
  int kind = installKind.load();
  int queued = queuedOperation.load();
  if (queued == GameOperation::kDownload || queued == GameOperation::kSwitchBranchDownload) {
    // The same queue entry reads as an update for an installed game and as a download for any
    // other.
    return kind == kInstalled ? "update_queued" : "download_queued";
  }
  if (queued == GameOperation::kVerify) return "verify_queued";
  switch (kind) {
    case kDownloaded: return "downloaded";
    case kPreloaded: return "preloaded";
    case kInstalled: return updateAvailable.load() ? "update_available" : "ready";
    default: return preloadAvailable.load() ? "preload_available" : "no_data";
  }
}

std::string GameObject::GetStateName() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return StateNameLocked();
}

// Tells the page only when the name differs from the last one, unless forced. The page is called
// under the lock, which keeps reports from two threads in order; a page client that called
// GetStateName() from there would deadlock.
void GameObject::NotifyStateChanged(bool force) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::string text = StateNameLocked();
  if (text == lastStateText_ && !force) return;
  if (PageClient* page = manager_.Services().page.Get()) page->NotifyGameStateChange(productId, text);
  // Remembered even when no page was there to hear it, so a page that comes later learns the state
  // only from a forced call or the next change.
  lastStateText_ = text;
}

void GameObject::SetInstallOptions(bool desktop, bool startMenu, const std::string& folder) {
  desktopShortcut = desktop;
  startMenuShortcut = startMenu;
  installFolder = InstallFolder(folder);
}

std::string GameObject::GetProductName() const {
  ProductSpecification product;
  if (!manager_.Library().GetProductSpecification(product, productId)) return {};
  return FieldText(product.name);
}

std::string GameObject::GetIconPath() const {
  ProductSpecification product;
  if (!manager_.Library().GetProductSpecification(product, productId)) return {};
  std::string link = FieldText(product.icon_link);
  if (link.empty()) return {};
  std::string folder = CleanPath(manager_.Services().programFolder + "/icons/" + std::to_string(productId));
  bool hadSlash = false;
  std::string segment = LastLinkSegment(link, &hadSlash);
  if (!hadSlash) return folder + segment;
  // The file name comes from the catalogue: it stays one name in the folder.
  std::string path;
  // A name that the check refuses gives an empty path, the same answer as a product without an
  // icon.
  if (RVNFile::JoinCheckedPath(folder, segment, path) != 0) return {};
  return path;
}

// Creates or removes the shortcuts the user chose and leaves the others alone. The result is true
// only if every platform call succeeded.
bool GameObject::UpdateShortcuts(bool remove) {
  bool ok = true;
  std::string name = GetProductName();
  const std::string& label = manager_.Services().environmentLabel;
  // Removing needs no icon, so the catalogue is not asked for one.
  std::string icon = remove ? std::string() : GetIconPath();
  if (startMenuShortcut) {
    ok = (remove ? platform_->RemoveStartMenuFolder(productId, name, label)
                 : platform_->CreateStartMenuFolder(productId, name, icon, label)) &&
         ok;
  }
  if (desktopShortcut) {
    std::string folder = platform_->GetDesktopFolder() + "/";
    // The call stands before "&& ok" so that it is made even when the start menu step has failed;
    // the other way round it would be skipped.
    ok = (remove ? platform_->RemoveShortcut(productId, folder, name, label)
                 : platform_->CreateShortcut(productId, folder, name, icon, label)) &&
         ok;
  }
  return ok;
}

// Type 3 is left out in any case; type 2 and the main branch are always listed, other types only
// with includeAll. Take main branch 71, 72 of type 2, 73 of type 3 and 74 of another type: the
// result is {71, 72}, and {71, 72, 74} with includeAll.
std::vector<uint64_t> GameObject::GetBranchIds(bool includeAll) {
  LibraryApi& library = manager_.Library();
  // The main branch is filled in from the catalogue on first use and then stays, even if the
  // catalogue's default changes later.
  if (mainBranch.load() == 0) {
    ProductSpecification product;
    if (library.GetProductSpecification(product, productId)) mainBranch.store(product.default_branch);
  }
  std::vector<uint64_t> ids;
  uint64_t main = mainBranch.load();
  for (const BranchSpecification& branch : ActiveBranches(library, productId)) {
    if (branch.branch_type == 3) continue;
    if (includeAll || branch.branch_type == 2 || branch.id == main) ids.push_back(branch.id);
  }
  return ids;
}

std::vector<uint64_t> GameObject::GetDownloadBranches(bool includeAll) {
  std::vector<uint64_t> ids;
  for (uint64_t id : GetBranchIds(includeAll)) {
    BranchSpecification branch;
    // Only a known specification with downloads switched off drops a branch; one the library
    // cannot describe stays in the list.
    if (manager_.Library().GetBranchSpecification(id, branch) && !branch.download_enabled) continue;
    ids.push_back(id);
  }
  return ids;
}

// Includes type 3, which GetBranchIds() leaves out.
std::vector<BranchSpecification> GameObject::GetOptionalContentBranches() const {
  std::vector<BranchSpecification> optional;
  for (const BranchSpecification& branch : ActiveBranches(manager_.Library(), productId)) {
    if (branch.branch_type == 2 || branch.branch_type == 3) optional.push_back(branch);
  }
  return optional;
}

// Only branches with a valid current entry are compared. A game without any matches, so it does
// not trigger a download from Update().
bool GameObject::LanguageMatches() const {
  for (const BranchSpecification& branch : ActiveBranches(manager_.Library(), productId)) {
    if (branch.current.Valid() && branch.current.language != manager_.Language()) return false;
  }
  return true;
}

// Returns whether anything changed. Storing an empty text under a new key counts as a change,
// although GetCachedValue() answers the same for a missing key.
bool GameObject::SetCachedValue(const std::string& key, const std::string& value) {
  auto it = cachedValues_.find(key);
  if (it != cachedValues_.end() && it->second == value) return false;
  cachedValues_[key] = value;
  return true;
}

std::string GameObject::GetCachedValue(const std::string& key) const {
  auto it = cachedValues_.find(key);
  return it == cachedValues_.end() ? std::string() : it->second;
}

// Fills the game from its entry in the state file. Without a usable id it returns false but still
// reads the other fields; a wrong version is refused before anything is touched.
bool GameObject::ReadGameValues(const rapidjson::Value& object) {
  if (!object.IsObject()) return false;
  const rapidjson::Value* version = JsonMember(object, "version");
  if (version == nullptr || !version->IsInt() || (version->GetInt() != 13 && version->GetInt() != 14)) return false;
  if (version->GetInt() == 14) {
    installFolder = InstallFolder(JsonTextMember(object, "install_dir"));
  } else {
    // Version 13 kept the folder in two parts that are joined as they stand, with no separator
    // added: "C:\Games\" and "Seven" give "C:\Games\Seven".
    installFolder = InstallFolder(JsonTextMember(object, "root_dir") + JsonTextMember(object, "relative_dir"));
  }

  bool valid = true;
  const rapidjson::Value* id = JsonMember(object, "id");
  if (id != nullptr && JsonHoldsUint64(*id)) {
    productId = JsonUint64(*id);
    const rapidjson::Value* state = JsonMember(object, "state");
    if (state != nullptr && state->IsInt()) installKind.store(state->GetInt());
  } else {
    valid = false;
    // With no id the kind must not stay at downloaded, or the end of this method would queue a
    // product that is not known.
    installKind.store(kNone);
  }

  // These four turn false when the member is missing. The later ones, such as auto_update, keep
  // the value they had.
  startMenuShortcut = JsonIsTrue(object, "shortcut_start");
  desktopShortcut = JsonIsTrue(object, "shortcut_desktop");
  setupDone = JsonIsTrue(object, "has_run_install_setup");
  firewallDone = JsonIsTrue(object, "has_installed_firewalls");
  if (const rapidjson::Value* configs = JsonMember(object, "fts_launch_configs"); configs != nullptr && configs->IsArray()) {
    for (const rapidjson::Value& config : configs->GetArray()) {
      if (config.IsInt64() || config.IsUint64()) setupLaunchConfigs.push_back(static_cast<uint32_t>(JsonUint64(config)));
    }
  }

  if (const rapidjson::Value* digests = JsonMember(object, "installer_digests"); digests != nullptr && digests->IsObject()) {
    std::lock_guard<std::mutex> lock(installerDigestsMutex_);
    installerDigests_.clear();
    for (const auto& member : digests->GetObject()) {
      // Entries that are not texts of exactly 64 characters are skipped one by one; the rest of
      // the list is still taken.
      if (!member.value.IsString() || member.value.GetStringLength() != 64) continue;
      installerDigests_[std::string(member.name.GetString(), member.name.GetStringLength())] =
          std::string(member.value.GetString(), member.value.GetStringLength());
    }
  }

  bool operationRead = false;
  if (const rapidjson::Value* value = JsonMember(object, "operation"); value != nullptr && value->IsInt()) {
    // Not started here: the first Update() picks it up.
    requestedOperation = value->GetInt();
    operationRead = true;
  }
  if (const rapidjson::Value* value = JsonMember(object, "queue_operation"); value != nullptr && value->IsInt()) {
    queuedOperation.store(value->GetInt());
  }
  if (JsonMember(object, "auto_update") != nullptr) autoUpdate = JsonIsTrue(object, "auto_update");
  if (const rapidjson::Value* value = JsonMember(object, "main_branch"); value != nullptr && JsonHoldsUint64(*value)) {
    mainBranch.store(JsonUint64(*value));
  }
  if (const rapidjson::Value* value = JsonMember(object, "switch_branch"); value != nullptr && JsonHoldsUint64(*value)) {
    switchTarget.store(JsonUint64(*value));
  }
  if (JsonMember(object, "preload_available") != nullptr) preloadAvailable.store(JsonIsTrue(object, "preload_available"));
  if (JsonMember(object, "update_available") != nullptr) updateAvailable.store(JsonIsTrue(object, "update_available"));
  if (const rapidjson::Value* values = JsonMember(object, "game_values"); values != nullptr && values->IsObject()) {
    cachedValues_.clear();
    for (const auto& member : values->GetObject()) {
      if (!member.value.IsString()) continue;
      cachedValues_[std::string(member.name.GetString(), member.name.GetStringLength())] =
          std::string(member.value.GetString(), member.value.GetStringLength());
    }
  }

  // A downloaded game with no saved operation would otherwise sit idle, so its chain is queued
  // again. This has to come last, since it needs the id, the kind and the switch target read
  // above.
  if (!operationRead && installKind.load() == kDownloaded) {
    if (switchTarget.load() != 0) {
      manager_.SwitchGameToBranch(productId, switchTarget.load());
    } else {
      manager_.QueueDownload(productId);
    }
  }
  return valid;
}

// Writes the members that ReadGameValues() looks for, in the current layout with a single
// install_dir. Texts are copied into the allocator, so the document does not depend on the game
// afterwards.
void GameObject::WriteGameValues(rapidjson::Value& object, rapidjson::Document::AllocatorType& allocator) const {
  object.SetObject();
  object.AddMember("version", kGameValuesVersion, allocator);
  object.AddMember("id", rapidjson::Value(static_cast<uint64_t>(productId)), allocator);
  object.AddMember("state", installKind.load(), allocator);
  object.AddMember("install_dir", rapidjson::Value(installFolder.CStr(), allocator), allocator);
  object.AddMember("shortcut_start", startMenuShortcut, allocator);
  object.AddMember("shortcut_desktop", desktopShortcut, allocator);
  object.AddMember("has_run_install_setup", setupDone, allocator);
  object.AddMember("has_installed_firewalls", firewallDone, allocator);
  object.AddMember("auto_update", autoUpdate, allocator);
  object.AddMember("main_branch", rapidjson::Value(static_cast<uint64_t>(mainBranch.load())), allocator);
  // Left out when no switch is pending; the reader then leaves the target as it is.
  if (switchTarget.load() != 0) {
    object.AddMember("switch_branch", rapidjson::Value(static_cast<uint64_t>(switchTarget.load())), allocator);
  }
  rapidjson::Value configs(rapidjson::kArrayType);
  for (uint32_t config : setupLaunchConfigs) configs.PushBack(config, allocator);
  object.AddMember("fts_launch_configs", configs, allocator);
  {
    std::lock_guard<std::mutex> lock(installerDigestsMutex_);
    if (!installerDigests_.empty()) {
      rapidjson::Value digests(rapidjson::kObjectType);
      for (const auto& [name, digest] : installerDigests_) {
        digests.AddMember(rapidjson::Value(name.c_str(), allocator), rapidjson::Value(digest.c_str(), allocator),
                          allocator);
      }
      object.AddMember("installer_digests", digests, allocator);
    }
  }
  // Only an operation that calls itself persistent is written. After a restart it comes back as
  // the requested operation.
  if (GameOperation* operation = CurrentOperation(); operation != nullptr && operation->IsPersistent()) {
    object.AddMember("operation", static_cast<int>(operation->GetType()), allocator);
  }
  int queued = queuedOperation.load();
  // A queued verify is not saved, so it does not come back after a restart.
  if (queued != GameOperation::kNone && queued != GameOperation::kVerify) {
    object.AddMember("queue_operation", queued, allocator);
  }
  object.AddMember("preload_available", preloadAvailable.load(), allocator);
  object.AddMember("update_available", updateAvailable.load(), allocator);
  rapidjson::Value values(rapidjson::kObjectType);
  for (const auto& [key, value] : cachedValues_) {
    // Written with explicit lengths, as they are read, so a key or value with a zero character
    // inside is not cut short.
    values.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), allocator),
                     rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator),
                     allocator);
  }
  object.AddMember("game_values", values, allocator);
}

// Gives a readable summary with CRLF line ends, closed by two blank lines so that several games
// can be strung together. A game with nothing on disk gives an empty text.
std::string GameObject::Describe() const {
  int kind = installKind.load();
  if (kind != kDownloaded && kind != kPreloaded && kind != kInstalled) return {};
  auto flag = [](bool value) { return value ? "1" : "0"; };
  std::string text;
  auto line = [&text](const std::string& part) { text += part + "\r\n"; };
  line(GetProductName());
  line("------------------------------");
  line("ID: " + std::to_string(productId));
  line(std::string("State: ") + InstallKindName(kind));
  line("Install Directory: " + installFolder.Text());
  line(std::string("Start Menu Shortcut: ") + flag(startMenuShortcut));
  line(std::string("Desktop Shortcut: ") + flag(desktopShortcut));
  line(std::string("Run Install Setup: ") + flag(setupDone));
  line(std::string("Installed Firewalls: ") + flag(firewallDone));
  line(std::string("Auto Update: ") + flag(autoUpdate));
  line("Main Branch: " + std::to_string(mainBranch.load()));
  line("Switch Branch: " + std::to_string(switchTarget.load()));
  line(std::string("Preload Available: ") + flag(preloadAvailable.load()));
  line(std::string("Update Available: ") + flag(updateAvailable.load()));
  GameOperation* operation = CurrentOperation();
  line(std::string("Operation: ") + (operation != nullptr ? WriteOperationTypeName(operation->GetType()) : "None"));
  line(std::string("Queued Operation: ") + WriteOperationTypeName(queuedOperation.load()));
  text += "\r\n\r\n";
  return text;
}
