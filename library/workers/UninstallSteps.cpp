// The uninstall stages of ProductWorker. Stage 0 makes sure the catalogue
// holds the trees of every build the branch has on disk and picks the first
// one; stage 1 removes them one after another: the installed build one file
// per step, the downloading and the on-deck downloaded builds one depot
// folder per step. The branch's build fields are cleared only at the end.

#include <algorithm>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "catalogue/CatalogueRecords.h"
#include "catalogue/CatalogueRequests.h"
#include "catalogue/ProductManagerImpl.h"
#include "catalogue/SideStores.h"
#include "tasks/TaskErrors.h"
#include "workers/ProductWorker.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {
namespace {

std::string Decimal(uint64_t value) { return std::to_string(value); }

// "game//" becomes "game", while "/" and "///" become empty, which DeleteInstalledFiles relies on
// to refuse a root folder.
std::string WithoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// Both stages share uninstall_state, which names the kind of build in hand: 1 for installed or
// preloaded, 2 for downloading, 3 for on-deck downloaded. Stage 0 must have filled depots before
// stage 1 runs, since an empty list reads as a finished build.
EProductErrorCode ProductWorker::UninstallBranch() {
  switch (stage.load()) {
    case 0: return CheckUninstall();
    case 1: return UninstallStep();
    default: return Fail(EProductErrorCode_InvalidTaskHandle, __LINE__);
  }
}

// Called again while requests are under way. Without a request it decides whether anything must be
// fetched; with one it feeds the replies in. Only when the task holds no more requests does it
// pick the first build.
EProductErrorCode ProductWorker::CheckUninstall() {
  RequestManager* requests = GetRequestManager();
  ProductManager* manager = ProductManager::GetInstance();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  ProductManagerImpl* impl = manager->mImpl;
  auto treesMissing = [&](const BranchSpecification& spec, std::vector<uint64_t>* list) {
    bool missing = false;
    for (uint64_t build : {spec.current_build_id, spec.preload_product_id, spec.downloading_build_id,
                           spec.on_deck_downloaded_build_id}) {
      // An id of 0 is an empty slot. The search keeps a build that fills two slots, say 700 as
      // both installed and downloading, from being listed twice; a null list only asks whether
      // anything is missing.
      if (build == 0 || IsBuildTreeLoaded(false, build)) continue;
      missing = true;
      if (list != nullptr && std::find(list->begin(), list->end(), build) == list->end()) list->push_back(build);
    }
    return missing;
  };

  EProductErrorCode result = EProductErrorCode_Success;
  if (!requests->HasRequest(handle)) {
    request_options.task = handle;
    const Branch* record = impl->GetBranch(branch.id);
    // An unknown branch is fetched before its builds can be known. A known one is fetched only
    // when a tree is missing, so otherwise control goes straight on to choosing a build.
    bool fetch = record == nullptr;
    if (record != nullptr) {
      branch = record->GetSpecification();
      builds_to_load.clear();
      fetch = treesMissing(branch, &builds_to_load);
    }
    if (fetch) {
      result = RequestBranchInfo(handle, product, branch.id, request_options);
      if (result != EProductErrorCode_Success) return result;
    }
  }
  if (requests->HasRequest(handle)) {
    result = UpdateBranchInfo(handle, product, branch, request_options, builds_to_load, false);
    const bool removed = requests->RemoveCompletedRequest(handle);
    if (removed || !requests->HasRequest(handle)) {
      const Branch* record = impl->GetBranch(branch.id);
      if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
      // Read again, because the replies may have changed the record since the copy was taken.
      branch = record->GetSpecification();
      // A tree still missing after its fetch ends the task; asking again could repeat for ever.
      if (treesMissing(branch, nullptr)) return Fail(EProductErrorCode_CacheError, __LINE__);
    }
    if (requests->HasRequest(handle)) return result;
    if (result != EProductErrorCode_Success) return result;
  }
  const uint64_t build = NextUninstallBuild();
  if (build == 0) {
    Logger::Log(("Branch " + Decimal(branch.id) + " has not been installed/downloaded").c_str(), Logger::Warning);
    return Fail(EProductErrorCode_BranchNotDownloaded, __LINE__);
  }
  return PrepareUninstallBuild(build);
}

// Moves the state on before returning, so the state describes the build just handed out. With
// nothing installed or preloaded and build 701 downloading, the first call passes from 0 to 1,
// finds no build, loops, and returns 701 with state 2. The next call, with nothing on deck, runs
// through 3 to 4 and returns 0, as does every later one.
uint64_t ProductWorker::NextUninstallBuild() {
  for (;;) {
    uint64_t build = 0;
    switch (uninstall_state) {
      case 0:
        build = branch.current_build_id;
        // A preloaded build takes the first slot only when no build is installed.
        if (build == 0 && branch.preload) build = branch.preload_product_id;
        uninstall_state = 1;
        break;
      case 1:
        build = branch.downloading_build_id;
        uninstall_state = 2;
        break;
      case 2:
        build = branch.on_deck_downloaded_build_id;
        uninstall_state = 3;
        break;
      case 3:
        uninstall_state = 4;
        return 0;
      default:
        return 0;
    }
    if (build != 0) return build;
  }
}

EProductErrorCode ProductWorker::PrepareUninstallBuild(uint64_t build) {
  ProductManager* manager = ProductManager::GetInstance();
  const unsigned count = manager->GetDepotCountForBuild(build);
  // With no depots the step would treat the build as done and go on to clear the branch while its
  // files were still on disk.
  if (count == 0) {
    Logger::Log(("Uninstall branch error for branch " + Decimal(branch.id) + ", with build id: " + Decimal(build) +
                 ". Depot count is 0")
                    .c_str(),
                Logger::Warning);
    return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  // Sized beforehand, as GetDepotList fills a buffer of count entries. depot_index is not reset
  // here; UninstallStep does that before it prepares a further build.
  depots.assign(count, DepotSpecification());
  if (!manager->GetDepotList(build, depots.data(), count)) return Fail(EProductErrorCode_CacheError, __LINE__);
  // An empty list is what makes DeleteInstalledFiles load the depot's files, so nothing of an
  // earlier build may remain.
  files.clear();
  install_folder.clear();
  if (uninstall_state == 1 && !depots.empty()) {
    ScopedReadLock lock(DepotsLock);
    const ServerDepot* first = manager->mImpl->GetDepot(depots.front().id);
    if (first == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    // Only the first slot needs an install folder, and the first depot's path stands for all
    // depots of the build.
    install_folder = first->basePath;
  }
  return GetBuildSpecificationAndUrl(build, build_spec, handle, request_options);
}

EProductErrorCode ProductWorker::UninstallStep() {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  if (depot_index < depots.size()) {
    const uint64_t depot = depots[depot_index].id;
    EProductErrorCode result = EProductErrorCode_Success;
    if (uninstall_state == 1) {
      result = branch.preload ? FinishUninstallDepot(depot) : DeleteInstalledFiles();
    } else if (uninstall_state == 2) {
      bool pending;
      {
        // The lock ends with this block, so it is not held while FinishUninstallDepot deletes the
        // folder and updates the depot.
        ScopedReadLock lock(DepotsLock);
        const ServerDepot* record = manager->mImpl->GetDepot(depot);
        if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
        pending = record->pendingInstall;
      }
      if (pending) {
        result = FinishUninstallDepot(depot);
      } else {
        ++depot_index;  // not downloaded: its folder is not this build's
      }
    } else {
      result = FinishUninstallDepot(depot);
    }
    if (result != EProductErrorCode_Success) return result;
  }
  // Ends the call while depots remain. The step that handles the last depot falls through instead
  // and prepares the next build in the same call.
  if (depot_index < depots.size()) return EProductErrorCode_Success;

  const uint64_t build = NextUninstallBuild();
  if (build != 0) {
    // Must precede the new depot list, or the next step would take that build's depots as already
    // done.
    depot_index = 0;
    return PrepareUninstallBuild(build);
  }
  // Reached only when no slot is left. A step that fails earlier leaves the record naming its
  // builds, so they can still be found by another uninstall.
  if (Branch* record = manager->mImpl->GetBranch(branch.id)) ClearBranchInstallState(*record);
  // Uses the task's own copy of the branch, which keeps the build id after the record has been
  // cleared.
  manager->RemoveDeleteList(branch.current_build_id);
  // The configuration is written only once the file hashes have been saved.
  const EProductErrorCode saved = manager->SaveFileHashConfigInfo(handle);
  if (saved != EProductErrorCode_Success) return saved;
  return manager->SaveConfigInfo(handle);
}

EProductErrorCode ProductWorker::DeleteInstalledFiles() {
  ProductManager* manager = ProductManager::GetInstance();
  // Every path below is taken inside the install folder; without one, or
  // with "/" alone, deletes would land relative to the root or the working folder.
  if (WithoutTrailingSlashes(install_folder).empty()) {
    return Fail(EProductErrorCode_InvalidInputParameter, __LINE__, "No install folder to uninstall from");
  }
  // The list is loaded once per depot and then worked off over later calls. The loading call also
  // deletes the first file, and a depot without files is passed over at once.
  if (files.empty()) {
    const EProductErrorCode listed = GetDepotFileList(depots[depot_index].id, files, handle);
    if (listed != EProductErrorCode_Success) return listed;
    install_folder = WithoutTrailingSlashes(install_folder);
    if (files.empty()) ++depot_index;
  }
  if (!files.empty()) {
    // Copied, because the call below is also given the list that holds this name.
    const std::string relative = files.front().name;
    const EProductErrorCode deleted =
        DeleteNextListedFile(install_folder, relative, handle, folders, files, depot_index);
    if (deleted != EProductErrorCode_Success) return deleted;
  }
  // The clean-up below waits for the last depot, since the depots share one folder.
  if (depot_index < depots.size()) return EProductErrorCode_Success;

  for (const DepotSpecification& depot : depots) {
    {
      // Scoped to the one write, so the lock is released before the pending state is cleared and
      // before any folder is touched.
      ScopedWriteLock lock(DepotsLock);
      if (ServerDepot* record = manager->mImpl->GetDepot(depot.id)) record->specification.current_build_id = 0;
    }
    ClearDepotPendingInstall(depot.id, false);
  }
  const std::string root = WithoutTrailingSlashes(install_folder);
  PruneEmptyFolders(std::vector<std::string>(folders.begin(), folders.end()), root);
  folders.clear();
  // The slash is put back so that file names can be appended: "game" gives "game/rvnprod.int".
  install_folder = root + "/";
  // Deleted by name, as the loop over the depots removes only files that a depot lists.
  PlatformDeleteFile((install_folder + "rvnprod.int").c_str());
  PlatformDeleteFile((install_folder + "rvnent.int").c_str());
  PlatformDeleteDirectory(install_folder.c_str(), false);
  manager->SaveConfigInfo(handle);
  return EProductErrorCode_Success;
}

// Serves preloaded, downloading and on-deck builds alike. The state decides which mark on the
// depot is cleared; for an on-deck build no depot record is changed and nothing is saved here.
EProductErrorCode ProductWorker::FinishUninstallDepot(uint64_t depot) {
  ProductManager* manager = ProductManager::GetInstance();
  char folder[1024] = {};
  manager->GetIntermediateDirectory(depot, folder, sizeof folder, "");
  // Without an intermediate folder the text would be relative: nothing to delete.
  if (folder[0] != '\0' && !manager->mImpl->Intermediate().Get().empty()) PlatformDeleteDirectory(folder, true);
  if (uninstall_state == 1) {
    {
      ScopedWriteLock lock(DepotsLock);
      if (ServerDepot* record = manager->mImpl->GetDepot(depot)) record->specification.preload_build_id = 0;
    }
    manager->SaveConfigInfo(handle);
  } else if (uninstall_state == 2) {
    ClearDepotPendingInstall(depot, false);
    manager->SaveConfigInfo(handle);
  }
  // Advances even when there was no folder to delete, otherwise the task would repeat this depot
  // for ever.
  ++depot_index;
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
