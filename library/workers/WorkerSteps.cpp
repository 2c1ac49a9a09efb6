/*
 * Gives the tasks their shared operations on the catalogue and on the install folder. Most steps
 * reach the catalogue through Impl(), copy or change records under the catalogue's locks and
 * report failures through Record(). Where several locks are held they are taken in the order
 * builds, depots, files; a new step must keep that order or two tasks can block each other. The
 * path builders stack: GetTempDiffPath picks the folder, GetDiffPath adds the suffix and
 * BuildFilePath does the checked join. They take no lock themselves.
 */
#include "workers/WorkerSteps.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "RVNFile.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "net/NetworkSettings.h"
#include "net/RequestManager.h"
#include "tasks/TaskErrors.h"

namespace Rovanel {
namespace {

EProductErrorCode Record(TaskHandle task, EProductErrorCode code, unsigned line, unsigned detail = 0,
                         const char* info = nullptr) {
  return SetTaskErrorInfo(task, code, detail, SourceFile_CatalogueSupport, line, info);
}

// Null while there is no ProductManager, so callers test it before any look-up.
ProductManagerImpl* Impl() {
  ProductManager* manager = ProductManager::GetInstance();
  return manager != nullptr ? ProductManagerAccess::Impl(*manager) : nullptr;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A storage address is used only as a plain http(s) URL.
bool IsContentUrl(const std::string& url) {
  if (!StartsWith(url, "https://") && !StartsWith(url, "http://")) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character; the cast keeps it at 195, so only real control characters, the space and DEL are
    // refused.
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

int TestInstallDirAccess(const std::string& folder) {
  if (folder.empty()) return 0;
  std::string path = folder;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.back() != '/') path.push_back('/');
  path += "InstallDirAccessTest.tmp";
  static const char kTest[] = "test";
  const int written = RVNFile::FileWrite(path.c_str(), kTest, sizeof kTest, "wb", false);
  // Nothing is deleted after a failed write; the write's error goes back as it is. A failed delete
  // also counts as a failed test.
  if (written != 0) return written;
  return PlatformDeleteFile(path.c_str());
}

EProductErrorCode BuildFilePath(std::string& out, uint64_t file, const std::string& base) {
  if (base.empty()) return EProductErrorCode_InvalidInputParameter;
  ProductManagerImpl* impl = Impl();
  const ServerFile* record = impl != nullptr ? impl->GetFile(file) : nullptr;
  if (record == nullptr) return EProductErrorCode_CacheError;
  // The join goes to a local string, so out changes only once the path has been accepted.
  std::string joined;
  if (RVNFile::JoinCheckedPath(base, record->specification.name, joined) != 0) {
    Logger::Log("Worker Steps", ("File " + std::to_string(file) + " has a path that leaves its folder").c_str(),
                Logger::Warning);
    return EProductErrorCode_InvalidServerData;
  }
  out = std::move(joined);
  return EProductErrorCode_Success;
}

EProductErrorCode GetDiffPath(std::string& out, uint64_t file, const std::string& base) {
  std::string path;
  const EProductErrorCode built = BuildFilePath(path, file, base);
  if (built != EProductErrorCode_Success) return built;
  out = path + "_diff_" + std::to_string(file);
  return EProductErrorCode_Success;
}

EProductErrorCode GetTempDiffPath(std::string& out, uint64_t file, uint64_t depot) {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr || ProductManagerAccess::Impl(*manager)->Intermediate().Get().empty()) {
    return EProductErrorCode_InvalidInputParameter;
  }
  char folder[1024] = {};
  ProductManagerAccess::GetIntermediateDirectory(*manager, depot, folder, sizeof folder, "tmp");
  // The buffer starts zeroed, so an empty string here means that no folder was given.
  if (folder[0] == '\0') return EProductErrorCode_InvalidInputParameter;
  return GetDiffPath(out, file, folder);
}

EProductErrorCode GetBuildSpecificationAndUrl(uint64_t build, BuildSpecification& out, TaskHandle task,
                                              POSTAndGETRequestCommonParams& options) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Record(task, EProductErrorCode_CacheError, __LINE__);
  std::string storage;
  {
    // Specification and address are copied inside this scope, so the checks below work without the
    // record and without the lock. The specification is filled in even when the address is then
    // refused.
    ScopedReadLock lock(BuildsLock);
    const ServerBuild* record = impl->GetBuild(build);
    if (record == nullptr) return Record(task, EProductErrorCode_CacheError, __LINE__);
    out = record->specification;
    storage = record->storageUrl;
  }
  if (out.build_type == 1) {
    // Chunk paths are appended straight to the address.
    if (!IsContentUrl(storage)) {
      return Record(task, EProductErrorCode_InvalidServerData, __LINE__, 0,
                    ("Build " + std::to_string(build) + " has no usable storage address").c_str());
    }
    if (storage.back() != '/') storage.push_back('/');
    options.serverBaseUrl = storage;
    return EProductErrorCode_Success;
  }
  // For other build types the build's own storage address is ignored. The options are overwritten
  // before the test, so error 2 leaves them with an empty address.
  options.serverBaseUrl = GetTCSServerUrl();
  if (options.serverBaseUrl.empty()) return Record(task, EProductErrorCode_InvalidTCSURL, __LINE__);
  return EProductErrorCode_Success;
}

bool IsBuildTreeLoaded(bool chunksRequired, uint64_t build) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return false;
  ScopedReadLock builds(BuildsLock);
  ScopedReadLock depots(DepotsLock);
  ScopedReadLock files(FilesLock);
  const ServerBuild* record = impl->GetBuild(build);
  // A build without depots, or a depot without files, counts as not loaded rather than as an empty
  // tree.
  if (record == nullptr || record->depotIds.empty()) return false;
  for (uint64_t depotId : record->depotIds) {
    const ServerDepot* depot = impl->GetDepot(depotId);
    if (depot == nullptr || depot->fileIds.empty()) return false;
    for (uint64_t fileId : depot->fileIds) {
      const ServerFile* file = impl->GetFile(fileId);
      if (file == nullptr) return false;
      // A file of size 0 has no content to fetch, so its lack of chunks does not make the tree
      // incomplete.
      if (chunksRequired && file->specification.file_size > 0 && file->chunks.empty()) return false;
    }
  }
  return true;
}

EProductErrorCode GetDepotFileList(uint64_t depot, std::vector<FileSpecification>& out, TaskHandle task) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr || depot == 0) return EProductErrorCode_Success;
  ScopedReadLock depots(DepotsLock);
  ScopedReadLock files(FilesLock);
  const ServerDepot* record = impl->GetDepot(depot);
  if (record == nullptr || record->fileIds.empty()) return EProductErrorCode_Success;
  // The list is sized before the files are looked up, so after a 16 it is only partly filled; use
  // it only on success. The early returns above leave out as it was.
  out.resize(record->fileIds.size());
  for (size_t i = 0; i < record->fileIds.size(); ++i) {
    const ServerFile* file = impl->GetFile(record->fileIds[i]);
    if (file == nullptr) return Record(task, EProductErrorCode_CacheError, __LINE__);
    out[i] = file->specification;
  }
  return EProductErrorCode_Success;
}

EProductErrorCode GetDepotFileList(uint64_t depot, std::deque<FileSpecification>& out, TaskHandle task) {
  std::vector<FileSpecification> listed;
  const EProductErrorCode result = GetDepotFileList(depot, listed, task);
  // Unlike the vector form, this one replaces out in every case: depot 0 or an absent depot
  // empties it.
  out.assign(listed.begin(), listed.end());
  return result;
}

EProductErrorCode ClearDepotPendingInstall(uint64_t depot, bool markCompletion) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return EProductErrorCode_Success;
  {
    // The depot is changed under its write lock, which is then given up for a read lock while the
    // files change. The depot can go in between, so it is looked up again below.
    ScopedWriteLock depots(DepotsLock);
    ServerDepot* record = impl->GetDepot(depot);
    if (record == nullptr) return EProductErrorCode_Success;
    record->pendingInstall = false;
    record->markInstallCompletion = markCompletion;
  }
  ScopedReadLock depots(DepotsLock);
  ScopedWriteLock files(FilesLock);
  const ServerDepot* record = impl->GetDepot(depot);
  if (record == nullptr) return EProductErrorCode_Success;
  for (uint64_t fileId : record->fileIds) {
    // A listed file that the catalogue does not have is skipped, not reported.
    if (ServerFile* file = impl->GetFile(fileId)) {
      file->present = false;
      file->pendingInstall = false;
    }
  }
  return EProductErrorCode_Success;
}

EProductErrorCode SetBuildDepotBasePaths(const BranchSpecification& branch, TaskHandle task,
                                         const std::string& folder, bool installedBuild) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Record(task, EProductErrorCode_CacheError, __LINE__);
  const uint64_t build = installedBuild ? branch.current_build_id : branch.build;
  ScopedReadLock builds(BuildsLock);
  const ServerBuild* record = impl->GetBuild(build);
  if (record == nullptr || record->depotIds.empty()) return Record(task, EProductErrorCode_CacheError, __LINE__);
  ScopedWriteLock depots(DepotsLock);
  for (uint64_t depot : record->depotIds) {
    // The depots are changed one by one: when one fails, those before it keep the new folder.
    if (!impl->SetDepotBasePath(depot, folder.c_str())) return Record(task, EProductErrorCode_CacheError, __LINE__);
  }
  return EProductErrorCode_Success;
}

// One call handles one file, so a list of four entries takes four calls. The file is deleted
// before its entry is dropped, and a failed delete returns in between, so the same entry comes up
// again on the next call.
EProductErrorCode DeleteNextListedFile(const std::string& base, const std::string& relative, TaskHandle task,
                                       std::set<std::string>& folders, std::vector<FileSpecification>& list,
                                       uint32_t& counter) {
  // Relative to "/" or to the working folder nothing is the library's to delete.
  if (base.empty()) {
    return Record(task, EProductErrorCode_InvalidInputParameter, __LINE__, 0, "No folder to delete files from");
  }
  std::string path;
  if (RVNFile::JoinCheckedPath(base, relative, path) != 0) {
    Logger::Log("Worker Steps", ("Not deleting a file whose path leaves " + base).c_str(), Logger::Warning);
  } else if (PlatformPathExists(path.c_str())) {
    const int deleted = PlatformDeleteFile(path.c_str());
    if (deleted != 0) {
      return Record(task, EProductErrorCode_FileAccessError, __LINE__, static_cast<unsigned>(deleted),
                    ("Unable to delete file " + path).c_str());
    }
    if (ProductManager* manager = ProductManager::GetInstance()) ProductManagerAccess::DeleteFileSha(*manager, path);
    // Only folders that really lost a file are collected, each once: deleting "/g/dir/a.txt" adds
    // "/g/dir".
    folders.insert(path.substr(0, path.find_last_of('/')));
  }
  if (!list.empty()) {
    list.erase(list.begin());
    // The counter moves only when this call removes the last entry; a call with an already empty
    // list leaves it alone.
    if (list.empty()) ++counter;
  }
  return EProductErrorCode_Success;
}

EProductErrorCode WaitPending() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return EProductErrorCode_Pending;
}

}  // namespace Rovanel
