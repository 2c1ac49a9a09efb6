// The install and switch-branch install stages of ProductWorker. Stage 0
// checks the branch, loads the depots marked for installation and moves the
// files the new build deletes aside into "__del"; stage 1 stages one file per
// step in "__tmp/" (the downloaded copy moved there, or the kept patch decoded
// against the installed file), commits the staging folder over the install
// folder in one folder move, and records the new build. Every failure up to
// and including the commit, an abort among them, puts the install folder back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "catalogue/CatalogueRecords.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "files/ContentHash.h"
#include "files/RVNFileInternal.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "vcdiff/Decoder.h"
#include "workers/ProductWorker.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {
namespace {

// The build lists no file modes (its platform has none): an installed file
// that is a program here (an ELF image or a "#!" script) is made executable
// for whoever may read it, so an installed launcher or game can be started.
// Through the open file: the file checked is the file marked.
void MarkProgramFile(int fd) {
  // The buffer starts as zeros and got says how much of it was filled, so a two-byte file can
  // still match "#!" while the ELF test needs four bytes. A failed read gives -1 and matches
  // neither. pread leaves the file position of the shared descriptor where it was.
  unsigned char head[4] = {};
  const ssize_t got = pread(fd, head, sizeof head, 0);
  struct stat info {};
  const bool program = (got >= 2 && head[0] == '#' && head[1] == '!') ||
                       (got == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
  if (program && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // The mask drops the file-type bits and keeps the permission and set-id bits. Execute then
    // follows read: 0640 becomes 0750, 0644 becomes 0755 and 0600 becomes 0700.
    mode_t mode = info.st_mode & 07777;
    mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    fchmod(fd, mode);
  }
}

void MarkProgramFile(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last part of the path, so the target of a link is not marked.
  // A file that cannot be opened is left with the mode it has, and the install goes on.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  MarkProgramFile(fd);
  close(fd);
}

// A folder (not a link) of this user or root that no other user may write; a
// group may write it only when the group is this user's own.
bool OnlyThisUserWrites(const std::string& folder) {
  struct stat info {};
  // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test. The path must
  // come without a trailing slash, since with one the system would resolve the link first.
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != geteuid() && info.st_uid != 0) return false;
  if ((info.st_mode & S_IWOTH) != 0) return false;
  // By example, 0755 passes, 0775 passes when the folder's group is the effective group of this
  // process, and 0777 was already refused by the line above.
  return (info.st_mode & S_IWGRP) == 0 || info.st_gid == getegid();
}


// Shared by the move of a single file and the commit of the staging folder, which both count in
// retry_count. The counter is raised before it is compared, so nine failures wait for another try
// and the tenth is reported.
constexpr uint32_t kMoveAttempts = 10;
// Bounds the buffer when a block of a patch is read, whatever size the table gives for it, and
// keeps the piece well inside the unsigned length that Read takes.
constexpr uint64_t kReadPiece = 1u << 20;
const char kCanceled[] = "User canceled install operation.";

std::string Decimal(uint64_t value) { return std::to_string(value); }

void Log(const std::string& text, Logger::LoggerLevel level) { Logger::Log("Install", text.c_str(), level); }

// Null when there is no manager. PrepareInstall and CheckSwitchInstall test for that before any
// later step goes through this pointer.
ProductManagerImpl* Impl() {
  ProductManager* manager = ProductManager::GetInstance();
  return manager != nullptr ? ProductManagerAccess::Impl(*manager) : nullptr;
}

RVNTaskManager* Tasks() { return RVNTaskManager::GetInstance(); }

bool Aborted(TaskHandle task) {
  RVNTaskManager* tasks = Tasks();
  // Without a task manager the task counts as not aborted, and in the same way as not paused
  // below, so work goes on.
  return tasks != nullptr && tasks->IsTaskAborted(task);
}

bool Paused(TaskHandle task) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr && tasks->IsTaskPaused(task);
}

uint32_t ReadU32(const uint8_t* p) {
  // Builds the value low byte first on any host: the bytes 01 02 00 00 give 513. Widening before
  // the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t ReadU64(const uint8_t* p) { return uint64_t{ReadU32(p)} | uint64_t{ReadU32(p + 4)} << 32; }

bool FileExists(const std::string& path) {
  uint64_t size = 0;
  // A file whose size cannot be read counts as absent, so callers take the same route for an
  // unreadable file as for one that is not there.
  return PlatformGetFileSize(path.c_str(), size) == 0;
}

// The block table of a local patch file: the u32 count at offset 4, then one
// u64 size per block, all inside the file. 0, else the read's error (1 at
// its end) or EINVAL for a table that does not fit the file.
int ReadBlockTable(RVNFile::ScopedFileHandle& file, uint64_t fileSize, std::vector<uint64_t>& table) {
  // The caller must already have read the four bytes before the count, because reading goes on
  // from the current position. On success the file stands at the first byte of the first block,
  // which is where both callers start reading block data.
  uint8_t count[4];
  int read = RVNFile::Read(file, count, sizeof count);
  if (read != 0) return read;
  const uint64_t blocks = ReadU32(count);
  // Dividing the room left by eight avoids a product that could overflow, and testing for eight
  // bytes first keeps the subtraction from wrapping. A 40-byte file has room for at most (40 - 8)
  // / 8 = 4 entries.
  if (fileSize < 8 || blocks > (fileSize - 8) / 8) return EINVAL;
  // The whole table is read in one call whose length is an unsigned, so a table of more than
  // 536870911 entries is refused rather than cut short by the cast.
  if (blocks * 8 > UINT32_MAX) return EINVAL;
  std::vector<uint8_t> raw(blocks * 8);
  if (blocks != 0 && (read = RVNFile::Read(file, raw.data(), static_cast<unsigned>(raw.size()))) != 0) return read;
  table.resize(blocks);
  uint64_t total = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    table[i] = ReadU64(raw.data() + i * 8);
    // Refusing an entry larger than the file before adding it keeps one huge value from wrapping
    // the sum round to a small total that would pass the last test.
    if (table[i] > fileSize) return EINVAL;
    total += table[i];
  }
  // The sizes must fit behind the header and the table. With two blocks in a 40-byte file 40 - 8 -
  // 16 = 16 bytes remain, so sizes 10 and 6 pass while 10 and 7 give EINVAL. Bytes left over after
  // the last block are accepted.
  return total <= fileSize - 8 - blocks * 8 ? 0 : EINVAL;
}

// Whether the blocks of a kept patch hash to the delta's digest: 0 when they
// do, 32 when the task was aborted, 50 while it is paused (checked again once
// it runs), else 19 (unreadable or different).
EProductErrorCode VerifyKeptPatch(const std::string& path, const std::string& digest, TaskHandle task) {
  uint64_t size = 0;
  if (PlatformGetFileSize(path.c_str(), size) != 0) return EProductErrorCode_GenericFailure;
  RVNFile::ScopedFileHandle file;
  if (RVNFile::OpenFile(path.c_str(), "rb", file) != 0) return EProductErrorCode_GenericFailure;
  uint8_t magic[4];
  std::vector<uint64_t> table;
  // The first four bytes are read here just to bring the file to the count; ApplyPatch compares
  // their value. Neither they nor the table enter the hash, which starts with the first block.
  if (RVNFile::Read(file, magic, sizeof magic) != 0 || ReadBlockTable(file, size, table) != 0) {
    return EProductErrorCode_GenericFailure;
  }
  SHA224State state;
  if (!state.Start()) return EProductErrorCode_GenericFailure;
  std::vector<uint8_t> buffer;
  uint64_t done = 0;
  for (uint64_t block : table) {
    // Abort and pause are looked at once per block, so a block that has been started is read to
    // its end. A pause drops the hash built so far, and the next call starts again at the first
    // block.
    if (Aborted(task)) {
      Logger::Log("User canceled download operation.", Logger::Info);
      return EProductErrorCode_Aborted;
    }
    if (Paused(task)) return EProductErrorCode_Pending;
    for (uint64_t left = block; left > 0;) {
      const uint64_t piece = std::min(left, kReadPiece);
      buffer.resize(piece);
      if (RVNFile::Read(file, buffer.data(), static_cast<unsigned>(piece)) != 0) {
        return EProductErrorCode_GenericFailure;
      }
      state.Process(buffer.data(), piece);
      left -= piece;
    }
    done += block;
    Logger::Log("Reading",
                (Decimal(done / 1048576) + "/" + Decimal(size / 1048576) + " MB").c_str(), Logger::Debug);
  }
  char hex[kSHA224HexSize];
  if (!FinishSHA224Hex(state, hex, sizeof hex)) return EProductErrorCode_GenericFailure;
  // The digests are compared as text, so the delta's digest has to be written in the same letter
  // case as the computed one.
  return digest == hex ? EProductErrorCode_Success : EProductErrorCode_GenericFailure;
}

// The depots' intermediate folders of the branch's downloaded builds, with
// their contents, then the branch's list of downloaded builds.
void DeleteDownloadedBuildFolders(uint64_t branchId, const char* suffix) {
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  // With no intermediate folder configured nothing is deleted, and the branch keeps its list of
  // downloaded builds too, because this return comes before the list is cleared.
  if (manager == nullptr || impl == nullptr || impl->Intermediate().Get().empty()) return;
  Branch* record = impl->GetBranch(branchId);
  if (record == nullptr) return;
  std::vector<uint64_t> depots;
  // The depot ids are copied out first, so that the slow folder deletion below runs outside the
  // record's Read callback.
  record->Read([&](const BranchState& state) {
    for (const auto& [build, list] : state.downloadedBuilds) depots.insert(depots.end(), list.begin(), list.end());
    return 0;
  });
  for (uint64_t depot : depots) {
    // Cleared for each depot, so a call that fills in no path leaves an empty string and the
    // deletion is skipped, instead of working on the previous depot's folder.
    char folder[1024] = {};
    ProductManagerAccess::GetIntermediateDirectory(*manager, depot, folder, sizeof folder, suffix);
    if (folder[0] != '\0') PlatformDeleteDirectory(folder, true);
  }
  record->Write([](BranchState& state) {
    state.downloadedBuilds.clear();
    return 0;
  });
}

}  // namespace

// ---- parameters and the end hook ----

void ProductWorker::SetSwitchBranchInstallParams(TaskHandle taskHandle, uint64_t toBranch, uint64_t fromBranch,
                                                 uint64_t productId, const char* folder) {
  handle = taskHandle;
  request_options.task = taskHandle;
  // Just the id of the target branch is known here; CheckSwitchInstall fills in the rest of the
  // specification. It also looks up a folder when the one given here comes out empty.
  branch.id = toBranch;
  source_branch = fromBranch;
  product = productId;
  install_folder = NormalizedDirectoryPath(folder);
}

void ProductWorker::OnTaskEnd(EProductErrorCode status) {
  (void)status;
  // PrepareInstall sets the flag before its first change to the folder and FinishInstall clears
  // it. In between, the folder may be half changed and has to be put back here, whatever the
  // status says; outside that span there is nothing to undo.
  if (!install_open) return;
  // The step that would have restored the folder never came (an abort, or
  // the manager stopping under the task).
  Log("Install ended before its commit; restoring " + install_folder, Logger::Info);
  // The order matters. Open files are closed before they are moved, and the rollback takes
  // downloaded copies back out of "__tmp/" before that folder is deleted with its contents. The
  // other way round the downloads would be lost.
  CloseOpenFiles();
  RollbackInstall();
  if (!install_folder.empty()) PlatformDeleteDirectory((install_folder + "__tmp/").c_str(), true);
  RestoreDeletedFiles();
  install_open = false;
}

void ProductWorker::CloseOpenFiles() {
  // InstallStep calls this after each file step, so a patch that stopped halfway leaves no handle
  // behind and its next try opens the files afresh.
  for (auto& [path, file] : open_files) file.Close();
  open_files.clear();
}

void ProductWorker::RestoreDeletedFiles() {
  if (install_folder.empty()) return;
  const std::string kept = install_folder + "__del";
  if (!PlatformPathExists(kept.c_str())) return;
  Log("Moving the files kept in " + kept + " back into " + install_folder, Logger::Info);
  std::string error;
  // A failure here is just logged: the error that ended the install is the one the task keeps.
  if (RVNFile::MoveDirectoryWithBackup(kept, install_folder, error) != 0) Log(error, Logger::Warning);
}

// ---- the stage executors ----

EProductErrorCode ProductWorker::InstallBranch() {
  switch (stage.load()) {
    // Stage 0 runs as one call, while stage 1 is called again for file after file, so a success
    // from it does not by itself mean that the install is over.
    case 0: return PrepareInstall();
    case 1: return InstallStep();
    default: return Fail(EProductErrorCode_InvalidTaskHandle, __LINE__);
  }
}

EProductErrorCode ProductWorker::SwitchBranchInstall() {
  switch (stage.load()) {
    case 0: {
      // The check has to come first. It settles source_installed, which PrepareInstall consults
      // before it moves deleted files aside, and it finds the install folder when none was given.
      const EProductErrorCode checked = CheckSwitchInstall();
      return checked != EProductErrorCode_Success ? checked : PrepareInstall();
    }
    case 1: return FinishSwitchInstall();
    default: return Fail(EProductErrorCode_InvalidTaskHandle, __LINE__);
  }
}

bool ProductWorker::DownloadFiltersSet(const Branch& record) {
  const CoreFilters filters = record.GetDownloadFilters();
  // One filter that is not set is enough to refuse the install, because CompleteBranchInstall
  // later copies the set as the branch's installed filters.
  return filters.architecture != kArchitectureNotSet && filters.platform != kPlatformNotSet &&
         filters.language != kLanguageNotSet && filters.region != kRegionNotSet;
}

void ProductWorker::CompleteBranchInstall(Branch& record) {
  record.Write([](BranchState& state) {
    BranchSpecification& spec = state.specification;
    // Values are copied before their sources are cleared, and the build id serves as the key for
    // the erase before it becomes zero. With build 5 installed and 7 downloading, the branch ends
    // with current 7, downloading 0 and no downloaded entry for 7.
    spec.current = state.downloadFilters;
    spec.current_build_id = spec.downloading_build_id;
    spec.preload_product_id = 0;
    state.downloadFilters.Reset();
    state.downloadedBuilds.erase(spec.downloading_build_id);
    spec.downloading_build_id = 0;
    return 0;
  });
}

void ProductWorker::ClearBranchInstallState(Branch& record) {
  record.Write([](BranchState& state) {
    BranchSpecification& spec = state.specification;
    // Leaves the branch as one with no build installed or on its way. The list of downloaded
    // builds is not touched, and a second call changes nothing, which matters because a switch
    // clears its source branch in two places.
    spec.current_build_id = 0;
    spec.preload_product_id = 0;
    spec.downloading_build_id = 0;
    spec.on_deck_downloaded_build_id = 0;
    spec.current.Reset();
    state.downloadFilters.Reset();
    return 0;
  });
}

// ---- stage 0 ----

EProductErrorCode ProductWorker::LoadInstallDepots() {
  ProductManager* manager = ProductManager::GetInstance();
  const uint64_t build = branch.downloading_build_id;
  const unsigned count = manager->GetDepotCountForBuild(build);
  // A build without depots is an error rather than an empty install, so a success from here leaves
  // at least one depot in the list.
  if (count == 0) {
    return SetTaskErrorInfo(handle, EProductErrorCode_CacheError, 0, SourceFile_ProductManager, __LINE__, nullptr);
  }
  // The list is sized first because GetDepotList fills a caller's array. This replaces whatever
  // the list held: InstallStep calls this method again before the commit to get back depots that
  // stage 0 had filtered out.
  depots.assign(count, DepotSpecification());
  if (!manager->GetDepotList(build, depots.data(), count)) return Fail(EProductErrorCode_CacheError, __LINE__);
  return EProductErrorCode_Success;
}

void ProductWorker::SetStagingFolder() {
  staging_folder.clear();
  // With no depot left to install there is no staging folder. Otherwise the base path of the first
  // depot serves for the whole list.
  if (depots.empty()) return;
  {
    ScopedReadLock lock(DepotsLock);
    if (const ServerDepot* record = Impl()->GetDepot(depots.front().id)) staging_folder = record->basePath;
  }
  // A base path is a folder in the one form (ends with "/", holds no quote).
  if (!staging_folder.empty()) staging_folder += "__tmp/";
}

EProductErrorCode ProductWorker::PrepareInstall() {
  if (product == 0) return Fail(EProductErrorCode_InvalidRequestForProduct, __LINE__);
  if (branch.id == 0) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  Branch* record = impl->GetBranch(branch.id);
  if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (!DownloadFiltersSet(*record)) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  // Takes the catalogue's current specification, from which the later steps get the build being
  // downloaded. It replaces what the task was started with.
  branch = record->GetSpecification();
  // A preload ends before the folder is touched and before install_open is set. InstallStep leaves
  // at once for it too, so neither a commit nor a restore takes place.
  if (branch.preload) return EProductErrorCode_Success;

  // A folder given by the caller is first written into the build's depots. The path is then read
  // back from the first depot below, so the recorded base path is the one used from there on.
  if (!install_folder.empty()) {
    const EProductErrorCode set = SetBuildDepotBasePaths(branch, handle, install_folder, false);
    if (set != EProductErrorCode_Success) return set;
  }
  EProductErrorCode result = LoadInstallDepots();
  if (result != EProductErrorCode_Success) return result;
  if (!depots.empty()) {
    ScopedReadLock lock(DepotsLock);
    const ServerDepot* first = impl->GetDepot(depots.front().id);
    if (first == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    install_folder = first->basePath;
  }
  // Every folder below is taken inside the install folder: without one they
  // would land relative to the working folder.
  if (install_folder.empty()) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__, "No install folder");
  // Set before the recovery and the moves below, since both change the folder. If one of the next
  // steps fails, the flag stays set and OnTaskEnd puts the files back.
  install_open = true;
  // Must be asked before MoveDeletedFilesAside, which itself creates "__del" and would make a
  // fresh install look like a resumed one. InstallFile uses the answer to look for files that are
  // already in place.
  resuming = PlatformPathExists((install_folder + "__tmp").c_str()) ||
             PlatformPathExists((install_folder + "__del").c_str());
  if (resuming) {
    Log("Resuming an install that was cut short in " + install_folder, Logger::Info);
    RecoverInterruptedCommit();
  }

  // A switch from a branch with no build installed leaves the files on the new build's delete list
  // where they are. Other installs move them aside without this test.
  if (Kind() != ERVNTaskType_SwitchBranchInstall || source_installed) {
    result = MoveDeletedFilesAside(install_folder, branch.downloading_build_id);
    if (result != EProductErrorCode_Success) return result;
  }
  {
    ScopedReadLock lock(DepotsLock);
    // Filtered after the recovery, which needs the file lists of the build's whole set of depots.
    // The total below therefore counts just the depots that still wait for installation.
    depots.erase(std::remove_if(depots.begin(), depots.end(),
                                [&](const DepotSpecification& depot) {
                                  const ServerDepot* r = impl->GetDepot(depot.id);
                                  return r == nullptr || !r->pendingInstall;
                                }),
                 depots.end());
  }
  total_bytes = 0;
  for (const DepotSpecification& depot : depots) total_bytes += depot.size_on_disk;
  // The stable sort keeps the catalogue's order among equal values: deployment orders 2, 1, 2 give
  // the second depot, then the first, then the third.
  std::stable_sort(depots.begin(), depots.end(), [](const DepotSpecification& a, const DepotSpecification& b) {
    return a.deployment_order < b.deployment_order;
  });
  SetStagingFolder();
  timer.Start(total_bytes);
  return EProductErrorCode_Success;
}

void ProductWorker::RecoverInterruptedCommit() {
  const std::string staging = install_folder + "__tmp/";
  const std::string backup = staging + "__backup/";
  std::vector<std::string> kept;
  // When the backup folder cannot be listed it is left alone, and the recovery goes on with the
  // half-moved files below.
  if (PlatformPathExists(backup.c_str()) && PlatformGetAllFilesInDirectory(backup.c_str(), kept) == 0) {
    bool all = true;
    // The old versions of files the commit had replaced: a rollback puts
    // them back with the deleted files, a finished install drops them.
    for (const std::string& name : kept) {
      if (RVNFile::FileMove((backup + name).c_str(), (install_folder + "__del/" + name).c_str()) != 0) all = false;
    }
    // One file that could not be moved keeps the whole backup folder, because deleting it would
    // destroy the last copy of that old version.
    if (all) PlatformDeleteDirectory(backup.c_str(), true);
  }
  for (const DepotSpecification& depot : depots) {
    std::vector<FileSpecification> list;
    // Recovery does as much as it can: a depot whose files cannot be listed, or a file whose path
    // cannot be built, is passed over without failing the install.
    if (GetDepotFileList(depot.id, list, handle) != EProductErrorCode_Success) continue;
    for (const FileSpecification& file : list) {
      std::string installed, staged;
      {
        ScopedReadLock lock(FilesLock);
        if (BuildFilePath(installed, file.file_id, install_folder) != EProductErrorCode_Success ||
            BuildFilePath(staged, file.file_id, staging) != EProductErrorCode_Success) {
          continue;
        }
      }
      // A file found beside its installed place with ".tmp" added goes back to its staging place.
      // It is not trusted for being there: InstallFile compares its digest before accepting it, or
      // decodes the patch over it.
      const std::string half = installed + ".tmp";
      if (FileExists(half)) RVNFile::FileMove(half.c_str(), staged.c_str());
    }
  }
}

EProductErrorCode ProductWorker::AlreadyInstalled(const std::string& path, const FileSpecification& file) {
  unsigned long long size = 0;
  // The cheap tests come first, so a file of the wrong length is ruled out without being read. A
  // missing file gives the same mismatch, which the callers take as "go on and install it".
  if (!FileExists(path) || RVNFile::GetFileSize(path.c_str(), size) != 0 || size != file.file_size)
    return EProductErrorCode_HashMismatch;
  // Hashed, not looked up: a run cut short after its commit and before its
  // save leaves the cache with the digest of the file this one replaced.
  const EProductErrorCode hashed = RVNFile::HashAndCompareFile(path.c_str(), handle, &timer, file.sha, size);
  // A pause or an abort during the hashing is passed on as it is. The digest goes into the cache
  // just after a full match.
  if (hashed != EProductErrorCode_Success) return hashed;
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerAccess::AddFileSha(*manager, path, size, file.sha);
  return EProductErrorCode_Success;
}

EProductErrorCode ProductWorker::MoveDeletedFilesAside(const std::string& folder, uint64_t build) {
  ProductManagerImpl* impl = Impl();
  struct Aside {
    std::string from, to;
  };
  std::vector<Aside> moves;
  {
    // The depots lock is taken before the files lock, as in FinishInstall. Keep that order, since
    // two threads taking them the opposite way round could block each other. The paths are
    // collected here and the files moved after both locks are released.
    ScopedReadLock depotsLock(DepotsLock);
    ScopedReadLock filesLock(FilesLock);
    const ServerBuild* record = impl->GetBuild(build);
    if (record == nullptr) {
      return SetTaskErrorInfo(handle, EProductErrorCode_CacheError, 0, SourceFile_TransferEngine, __LINE__, nullptr);
    }
    for (const auto& [file, depot] : record->toDelete) {
      if (impl->GetFile(file) == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
      Aside aside;
      // A name that leaves the folder was never ours to move.
      if (BuildFilePath(aside.from, file, folder) != EProductErrorCode_Success ||
          BuildFilePath(aside.to, file, folder + "__del") != EProductErrorCode_Success) {
        continue;
      }
      moves.push_back(std::move(aside));
    }
  }
  std::vector<std::string> emptied;
  for (const Aside& aside : moves) {
    // A file that is already gone, for example because an earlier run moved it, is not an error.
    // Its folder is still noted for pruning.
    if (FileExists(aside.from)) {
      const int moved = RVNFile::FileMove(aside.from.c_str(), aside.to.c_str());
      if (moved != 0) {
        // The target of the failed move may be incomplete, so it is deleted before the contents of
        // "__del" go back; otherwise it could land over the intact original. Moving the folder
        // back also undoes the moves made before this one.
        PlatformDeleteFile(aside.to.c_str());
        std::string error;
        RVNFile::MoveDirectoryWithBackup(folder + "__del", folder, error);
        return SetTaskErrorInfo(handle, EProductErrorCode_FileAccessError, static_cast<unsigned>(moved),
                                SourceFile_ProductWorker, __LINE__, error.c_str());
      }
    }
    // Keeps the folder with its slash: "/g/data/a.bin" gives "/g/data/". Pruning waits until the
    // moves are done, when a folder that lost several files can be seen to be empty.
    emptied.push_back(aside.from.substr(0, aside.from.find_last_of('/') + 1));
  }
  PruneEmptyFolders(emptied, folder);
  return EProductErrorCode_Success;
}

// ---- stage 1 ----

EProductErrorCode ProductWorker::InstallStep() {
  if (branch.preload) return EProductErrorCode_Success;
  EProductErrorCode result = EProductErrorCode_Success;
  // One file is handled per call. While files remain the step's result goes straight back to the
  // caller; when the last file is done, or a failure has set depot_index to the end, control falls
  // through to the commit or the rollback in the same call.
  while (depot_index < depots.size()) {
    result = InstallFileStep();
    CloseOpenFiles();
    if (depot_index < depots.size()) return result;
  }
  ProductManagerImpl* impl = Impl();
  // A commit that was put off is tried again directly, with the depots it had already selected.
  // Building the list anew is left to the first attempt.
  if (commit_pending && retry_count != 0) {
    result = CommitInstall(branch.downloading_build_id, true);
  } else if (result == EProductErrorCode_Success) {
    // Stage 0 kept just the depots with pending files, but the new build must also be recorded for
    // depots marked for completion that had none. The full list is loaded again and filtered by
    // that mark.
    result = LoadInstallDepots();
    if (result == EProductErrorCode_Success) {
      bool move = false;
      {
        ScopedReadLock lock(DepotsLock);
        depots.erase(std::remove_if(depots.begin(), depots.end(),
                                    [&](const DepotSpecification& depot) {
                                      const ServerDepot* r = impl->GetDepot(depot.id);
                                      // The predicate also answers whether staged files can exist:
                                      // move becomes true when a marked depot is still pending. If
                                      // none is, the commit leaves the folder alone and records
                                      // the build.
                                      if (r != nullptr && r->markInstallCompletion && r->pendingInstall) move = true;
                                      return r == nullptr || !r->markInstallCompletion;
                                    }),
                     depots.end());
      }
      std::stable_sort(depots.begin(), depots.end(), [](const DepotSpecification& a, const DepotSpecification& b) {
        return a.deployment_order < b.deployment_order;
      });
      SetStagingFolder();
      result = CommitInstall(branch.downloading_build_id, move);
    }
  } else {
    RollbackInstall();
    PlatformDeleteDirectory((install_folder + "__tmp/").c_str(), true);
  }
  // A commit waiting for its next try must not reach FinishInstall, which would clear install_open
  // and move the deleted files back in the middle of the install.
  if (result == EProductErrorCode_Pending) return result;
  // The list may have been replaced by one of another length, so the index is set to its new end.
  // FinishSwitchInstall reads this as "no files left".
  depot_index = static_cast<uint32_t>(depots.size());
  return FinishInstall(result);
}

EProductErrorCode ProductWorker::InstallFileStep() {
  const DepotSpecification& depot = depots[depot_index];
  // An empty list means that this depot has not been started. A depot with three files takes three
  // calls: the first loads the list and installs a file, and the third empties the list and moves
  // on to the next depot.
  if (files.empty()) {
    const EProductErrorCode listed = GetDepotFileList(depot.id, files, handle);
    if (listed != EProductErrorCode_Success) {
      // Jumping to the end of the depots is how a failure gets out of the loop in InstallStep; the
      // index alone would otherwise ask for another step.
      depot_index = static_cast<uint32_t>(depots.size());
      return listed;
    }
    if (files.empty()) {
      ++depot_index;
      return EProductErrorCode_Success;
    }
  }
  bool pending = false;
  {
    ScopedReadLock lock(FilesLock);
    const ServerFile* record = Impl()->GetFile(files.front().file_id);
    // A file removed from the catalogue meanwhile has nothing to install.
    pending = record != nullptr && record->pendingInstall;
  }
  if (pending) {
    char folder[1024] = {};
    ProductManager::GetInstance()->GetIntermediateDirectory(depot.id, folder, sizeof folder, "tmp");
    // Hashing adds to the progress while it runs. On a pause the count goes back to this value,
    // because the file is started from its beginning again and its bytes would be counted twice.
    const uint64_t noted = timer.Processed();
    const EProductErrorCode installed = InstallFile(folder);
    if (installed == EProductErrorCode_Pending) {
      timer.SetProcessed(noted);
      return installed;
    }
    if (installed != EProductErrorCode_Success) {
      depot_index = static_cast<uint32_t>(depots.size());
      return installed;
    }
  }
  // A file that needed no installing is counted here as well, so skipped files move the progress
  // on too.
  timer.SetProcessed(timer.Processed() + files.front().file_size);
  files.erase(files.begin());
  if (files.empty()) ++depot_index;
  return EProductErrorCode_Success;
}

EProductErrorCode ProductWorker::InstallFile(const std::string& depotFolder) {
  if (Aborted(handle)) {
    Log(kCanceled, Logger::Info);
    return EProductErrorCode_Aborted;
  }
  // The scheduler does not run a paused task: the file is installed once it
  // runs again.
  if (Paused(handle)) return EProductErrorCode_Pending;
  const FileSpecification file = files.front();
  if (RVNTaskManager* tasks = Tasks()) tasks->SetCurrentFileID(handle, file);
  const uint64_t depot = depots[depot_index].id;
  std::string staged, patch, installed;
  EProductErrorCode built;
  {
    ScopedReadLock lock(FilesLock);
    built = BuildFilePath(staged, file.file_id, staging_folder);
    if (built == EProductErrorCode_Success) built = BuildFilePath(installed, file.file_id, install_folder);
  }
  if (built != EProductErrorCode_Success) return Fail(built, __LINE__);
  {
    ScopedReadLock lock(FilesLock);
    // No path for a kept patch is not an error; an empty string sends the file down the whole-copy
    // route below.
    if (GetTempDiffPath(patch, file.file_id, depot) != EProductErrorCode_Success) patch.clear();
  }

  // A staged file that is missing in a resumed install may already have been moved into place. A
  // mismatch just means that it was not, and the file goes through the usual routes below.
  if (resuming && !FileExists(staged)) {
    const EProductErrorCode committed = AlreadyInstalled(installed, file);
    // Committed by the install that was cut short.
    if (committed == EProductErrorCode_Success || committed == EProductErrorCode_Pending) return committed;
  }
  // The patch is tried before the whole copy. No delta record, or a patch that fails its digest,
  // leads on to the downloaded file; an abort or a pause returns at once.
  if (!patch.empty() && FileExists(patch)) {
    ServerFileDelta delta;
    const std::string category = "Install file: " + Decimal(file.file_id) + " " + file.name;
    if (!ProductManager::GetInstance()->GetFileDiff(file.file_id, &delta)) {
      Logger::Log(category.c_str(),
                  "File delta cache data not found, hence attempt to install the complete downloaded file.",
                  Logger::Warning);
    } else {
      const EProductErrorCode verified = VerifyKeptPatch(patch, delta.sha, handle);
      if (verified == EProductErrorCode_Aborted) {
        Log(kCanceled, Logger::Info);
        return verified;
      }
      if (verified == EProductErrorCode_Pending) return verified;
      if (verified != EProductErrorCode_Success) {
        Log("File SHA mismatch for the patch file " + patch + ". Will attempt to install the complete downloaded file.",
            Logger::Warning);
      } else {
        const EProductErrorCode applied = ApplyPatch(file, patch, staged, delta);
        // This one code means that no from-file is known and nothing was written, so the whole
        // copy can still be tried. Any other result ends the step, failures included.
        if (applied != EProductErrorCode_InvalidServerData) {
          if (applied == EProductErrorCode_Success) {
            // Logged after success. A half-written result has no entry here and goes when "__tmp/"
            // is deleted. The last field tells RollbackInstall to drop the file instead of moving
            // it over the patch.
            move_log[staged] = {patch, installed, file.file_size, file.sha, true};
          }
          return applied;
        }
        // The file it was made from is not known: only the whole copy can serve.
      }
    }
  }

  std::string source;
  {
    ScopedReadLock lock(FilesLock);
    built = BuildFilePath(source, file.file_id, depotFolder);
  }
  if (built != EProductErrorCode_Success) return Fail(built, __LINE__);
  uint64_t size = 0;
  const int found = PlatformGetFileSize(source.c_str(), size);
  // With no downloaded copy, a staged file may be that copy, moved by an earlier run. It is
  // accepted on its digest alone, and one that differs is passed over in favour of the installed
  // file below.
  if (found != 0 && FileExists(staged)) {
    const EProductErrorCode stagedCheck =
        ProductManager::GetInstance()->CompareFileSHA(staged, file.sha, handle, &timer, true);
    if (stagedCheck == EProductErrorCode_Pending) return stagedCheck;
    if (stagedCheck == EProductErrorCode_Success) {
      // Staged already by an install that was cut short.
      move_log[staged] = {source, installed, file.file_size, file.sha, false};
      return EProductErrorCode_Success;
    }
  }
  if (found != 0) {
    // Last place to look before giving up: the installed file may already be the wanted one.
    // Unlike the test further up, this one does not depend on resuming.
    const EProductErrorCode committed = AlreadyInstalled(installed, file);
    if (committed == EProductErrorCode_Success || committed == EProductErrorCode_Pending) return committed;
  }
  if (found != 0) {
    return SetTaskErrorInfo(handle, EProductErrorCode_FileAccessError, static_cast<unsigned>(found),
                            SourceFile_ProductWorker, __LINE__,
                            ("Cannot find expected file for installation: " + source).c_str());
  }
  // The file is checked and moved as the one file it was opened as, from a
  // folder no other user may write: nobody can put another file in its place
  // between the check and the move.
  RVNFile::CreateDirectories(staged.substr(0, staged.rfind('/') + 1).c_str());
  // The slash is left off both paths on purpose, so that lstat in OnlyThisUserWrites sees a link
  // as a link. The staging folder has to exist by now, which is why it is created first.
  for (const std::string& folder : {source.substr(0, source.rfind('/')), staged.substr(0, staged.rfind('/'))}) {
    if (!OnlyThisUserWrites(folder)) {
      return SetTaskErrorInfo(handle, EProductErrorCode_FileAccessError, 0, SourceFile_ProductWorker, __LINE__,
                              ("Other users may write the folder " + folder + "; nothing is installed from it")
                                  .c_str());
    }
  }
  const int fd = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      (opened.st_uid != geteuid() && opened.st_uid != 0)) {
    // errno is read before close can change it. It has a meaning here just when open failed; a
    // file of the wrong kind or owner is reported with detail 0.
    const unsigned detail = fd < 0 ? static_cast<unsigned>(errno) : 0;
    if (fd >= 0) close(fd);
    return SetTaskErrorInfo(handle, EProductErrorCode_FileAccessError, detail, SourceFile_ProductWorker, __LINE__,
                            ("Cannot open the file for installation as a file of this user: " + source).c_str());
  }
  const EProductErrorCode compared =
      ProductManager::GetInstance()->CompareOpenFileSHA(fd, source, file.sha, handle, &timer, true);
  // From here the descriptor stays open on a match alone, because the move and the program check
  // below work through it. The failure returns that follow rely on this close.
  if (compared != EProductErrorCode_Success) close(fd);
  if (compared == EProductErrorCode_Aborted) {
    Log(kCanceled, Logger::Info);
    return compared;
  }
  if (compared == EProductErrorCode_Pending) return compared;
  if (compared != EProductErrorCode_Success) {
    return Fail(compared, __LINE__, ("Encountered SHA mismatch while installing file " + source).c_str());
  }
  // The descriptor goes along with the path, so the move can tell whether the path still leads to
  // the file that was hashed. ESTALE is reported as a changed file and is not tried again.
  const int moved = RVNFile::MoveOpenFile(fd, source.c_str(), staged.c_str());
  if (moved == 0) MarkProgramFile(fd);
  close(fd);
  if (moved == ESTALE) {
    return SetTaskErrorInfo(handle, EProductErrorCode_HashMismatch, static_cast<unsigned>(moved),
                            SourceFile_ProductWorker, __LINE__,
                            ("The file changed while it was installed: " + source).c_str());
  }
  if (moved != 0) {
    // The file stays at the front of the list while waiting, so the next step repeats it from the
    // top, digest check included.
    if (++retry_count < kMoveAttempts) return WaitPending();
    return SetTaskErrorInfo(handle, EProductErrorCode_FileAccessError, static_cast<unsigned>(moved),
                            SourceFile_ProductWorker, __LINE__,
                            ("Cannot move file from " + source + " to " + staged).c_str());
  }
  // Each file gets its full number of attempts, and the commit, which uses the same counter,
  // starts from zero after a successful move.
  retry_count = 0;
  move_log[staged] = {source, installed, file.file_size, file.sha, false};
  return EProductErrorCode_Success;
}

// 11 (nothing recorded) when the delta's from-file is not known, so that the
// caller falls back to the whole copy.
EProductErrorCode ProductWorker::ApplyPatch(const FileSpecification& file, const std::string& patchPath,
                                            const std::string& stagedPath, const ServerFileDelta& delta) {
  // The dictionary is the installed from-file. A copy kept in "__del" is its
  // old version (moved aside because the new build deletes it, or kept by a
  // commit cut short), so it is taken first.
  std::string from;
  {
    ScopedReadLock lock(FilesLock);
    // A from-file id of 0 means that the delta names none. This is decided before any file is
    // opened, so the fallback finds the staging place untouched.
    if (delta.fromFile == 0 || BuildFilePath(from, delta.fromFile, install_folder) != EProductErrorCode_Success) {
      Log("The file patch " + patchPath + " names no installed file. Will attempt to install the complete "
          "downloaded file.", Logger::Warning);
      return EProductErrorCode_InvalidServerData;
    }
    std::string aside;
    if (BuildFilePath(aside, delta.fromFile, install_folder + "__del") == EProductErrorCode_Success &&
        FileExists(aside)) {
      from = aside;
    }
  }
  // The handles live in open_files rather than in this function, so whichever return is taken,
  // CloseOpenFiles in InstallStep releases them.
  RVNFile::ScopedFileHandle& patchFile = open_files[patchPath];
  RVNFile::ScopedFileHandle& fromFile = open_files[from];
  RVNFile::ScopedFileHandle& stagedFile = open_files[stagedPath];
  EProductErrorCode opened = RVNFile::OpenFileReattempt(patchPath, patchFile, handle, "rb");
  if (opened == EProductErrorCode_Success) opened = RVNFile::OpenFileReattempt(from, fromFile, handle, "rb");
  // Opening for writing empties the staged file, so an attempt that was cut off halfway leaves
  // nothing in front of the new output.
  if (opened == EProductErrorCode_Success) opened = RVNFile::OpenFileReattempt(stagedPath, stagedFile, handle, "wb");
  if (opened != EProductErrorCode_Success) return opened;

  const std::string unreadable = "Unable to read delta file " + patchPath;
  auto fail = [&](EProductErrorCode code, int detail, const std::string& text) {
    return SetTaskErrorInfo(handle, code, static_cast<unsigned>(detail), SourceFile_ProductWorker, __LINE__,
                            text.c_str());
  };
  uint64_t patchSize = 0;
  PlatformGetFileSize(patchPath.c_str(), patchSize);
  uint8_t magic[4];
  int read = RVNFile::Read(patchFile, magic, sizeof magic);
  if (read != 0) return fail(EProductErrorCode_FileAccessError, read, unreadable);
  if (std::memcmp(magic, "CFD\1", 4) != 0) {
    return fail(EProductErrorCode_DeltaPatchError, 0, "File delta header is invalid for file " + patchPath);
  }
  std::vector<uint64_t> table;
  read = ReadBlockTable(patchFile, patchSize, table);
  // EINVAL stands for a table that contradicts the file's size and is reported as a bad patch. Any
  // other error is a failed read and is reported as file access.
  if (read == EINVAL) {
    return fail(EProductErrorCode_DeltaPatchError, 0, "File delta header is invalid for file " + patchPath);
  }
  if (read != 0) return fail(EProductErrorCode_FileAccessError, read, unreadable);
  uint64_t fromSize = 0;
  const int sized = PlatformGetFileSize(from.c_str(), fromSize);
  if (sized != 0) {
    return fail(EProductErrorCode_FileAccessError, sized,
                "Unable to get file size of source file even though it could be opened successfully" + from);
  }
  const std::string undecodable = "Error patching file " + from + " with delta " + patchPath;
  const uint64_t blockSize = delta.serverBlockSize;
  // A block size of zero would give every block an empty dictionary at offset 0, so it is refused
  // before the loop.
  if (blockSize == 0) return fail(EProductErrorCode_DeltaPatchError, 0, undecodable);

  SHA224State digest;
  digest.Start();
  int written = 0;
  vcdiff::DecoderLimits limits;
  // Both limits are the block size, so that a damaged patch cannot make the decoder build an
  // output far larger than the block it stands for.
  limits.maxTargetFileSize = blockSize;
  limits.maxTargetWindowSize = blockSize;
  vcdiff::Decoder decoder(limits);
  std::vector<uint8_t> dictionary, piece;
  for (size_t k = 0; k < table.size(); ++k) {
    if (Aborted(handle)) {
      Log(kCanceled, Logger::Info);
      return EProductErrorCode_Aborted;
    }
    // The block was made against the same window of the from-file; past its
    // end the window is empty.
    const uint64_t start = uint64_t{k} * blockSize;
    // With a block size of 1048576 and a from-file of 2500000 bytes, blocks 0 and 1 get full
    // windows, block 2 starts at 2097152 and gets 402848 bytes, and block 3 starts past the end
    // and gets none. Testing start first keeps the subtraction from wrapping.
    const uint64_t length = start < fromSize ? std::min(fromSize - start, blockSize) : 0;
    dictionary.resize(length);
    if (length != 0) {
      read = RVNFile::Seek(fromFile, start);
      if (read == 0) read = RVNFile::Read(fromFile, dictionary.data(), static_cast<unsigned>(length));
      if (read != 0) return fail(EProductErrorCode_FileAccessError, read, "Unable to read source file " + from);
    }
    // The decoder hands its output to this callback. Returning false stops it after a failed
    // write, and the error stays in written. The digest takes in the same bytes as the file and
    // runs on across the blocks.
    decoder.Start(dictionary.data(), dictionary.size(), [&](const uint8_t* data, size_t size) {
      written = RVNFile::Write(stagedFile, data, static_cast<unsigned>(size));
      if (written != 0) return false;
      digest.Process(data, size);
      return true;
    });
    for (uint64_t left = table[k]; left > 0;) {
      const uint64_t size = std::min(left, kReadPiece);
      piece.resize(size);
      read = RVNFile::Read(patchFile, piece.data(), static_cast<unsigned>(size));
      if (read != 0) return fail(EProductErrorCode_FileAccessError, read, unreadable);
      // Leaving the loop early reports nothing by itself. The write error is looked at first
      // below, since a full disk would otherwise be blamed on the patch; after that Finish decides
      // whether the block decoded.
      if (!decoder.Feed(piece.data(), piece.size())) break;
      left -= size;
    }
    if (written != 0) {
      return fail(EProductErrorCode_FileAccessError, written, "Unable to write destination file " + stagedPath);
    }
    if (!decoder.Finish()) return fail(EProductErrorCode_DeltaPatchError, 0, undecodable);
    // Progress grows by the bytes read from the old file, so a block past its end adds nothing.
    timer.AddBytes(length);
  }
  // Buffered output may fail as late as the close, so its result counts as a write error. Closing
  // here also means that the whole file is written before it is marked by path further down.
  if (stagedFile.Close() != 0) {
    return fail(EProductErrorCode_FileAccessError, EIO, "Unable to write destination file " + stagedPath);
  }
  // The decoded file goes into the file-hash cache as the file itself: it must be it.
  char hex[kSHA224HexSize];
  if (!FinishSHA224Hex(digest, hex, sizeof hex) || std::strcmp(hex, file.sha) != 0) {
    // The next download fetches the whole file instead.
    ProductManager::GetInstance()->RemoveFileDiff(file.file_id);
    return fail(EProductErrorCode_HashMismatch, 0,
                "Patched file " + stagedPath + " does not match its digest; its delta is forgotten");
  }
  MarkProgramFile(stagedPath);
  return EProductErrorCode_Success;
}

EProductErrorCode ProductWorker::CommitInstall(uint64_t build, bool moveStaging) {
  // Nothing staged is left when a commit cut short had moved everything.
  if (moveStaging && PlatformPathExists((install_folder + "__tmp").c_str())) {
    std::string error;
    const int moved = RVNFile::MoveDirectoryWithBackup(install_folder + "__tmp/", install_folder, error);
    if (moved != 0) {
      if (++retry_count < kMoveAttempts) {
        // The flag sends the next step straight back here. The move log is kept meanwhile, so an
        // abort while waiting can still be rolled back.
        commit_pending = true;
        return WaitPending();
      }
      commit_pending = false;
      const EProductErrorCode failed = SetTaskErrorInfo(handle, EProductErrorCode_FileAccessError,
                                                        static_cast<unsigned>(moved), SourceFile_ProductWorker,
                                                        __LINE__, error.c_str());
      // The last attempt has failed: the downloaded copies go back to their origins first, and
      // what then remains in "__tmp/" is deleted.
      RollbackInstall();
      PlatformDeleteDirectory((install_folder + "__tmp/").c_str(), true);
      return failed;
    }
  }
  commit_pending = false;
  retry_count = 0;
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  for (const DepotSpecification& depot : depots) {
    {
      // The write lock covers just the change of this record and is released before
      // ClearDepotPendingInstall and the folder deletions.
      ScopedWriteLock lock(DepotsLock);
      if (ServerDepot* record = impl->GetDepot(depot.id)) {
        record->specification.current_build_id = build;
        record->specification.preload_build_id = 0;
      }
    }
    ClearDepotPendingInstall(depot.id, false);
    char folder[1024] = {};
    manager->GetIntermediateDirectory(depot.id, folder, sizeof folder, "tmp");
    if (folder[0] != '\0') PlatformDeleteDirectory(folder, true);
    // The buffer is used twice. Clearing it keeps a second call that fills in nothing from
    // pointing the next deletion at the "tmp" path again.
    folder[0] = '\0';
    manager->GetIntermediateDirectory(depot.id, folder, sizeof folder, "");
    if (folder[0] != '\0') PlatformDeleteDirectory(folder, false);
  }
  for (const auto& [staged, entry] : move_log) {
    // The digest is already known from the check or the decoding, so the cache gets it without
    // another read. The origin path no longer needs an entry.
    manager->AddFileSha(entry.installed, entry.size, entry.digest);
    manager->DeleteFileSha(entry.origin);
  }
  // Committed: nothing is to be moved back any more.
  move_log.clear();
  return EProductErrorCode_Success;
}

void ProductWorker::RollbackInstall() {
  // Results are not checked, so one file that cannot be moved does not keep the others from going
  // back. The log is emptied afterwards, which makes a second rollback do nothing.
  for (const auto& [staged, entry] : move_log) {
    // The kept patch stays as it is: the decoded result is simply dropped.
    if (entry.patched) {
      PlatformDeleteFile(staged.c_str());
    } else {
      RVNFile::FileMove(staged.c_str(), entry.origin.c_str());
    }
  }
  move_log.clear();
}

EProductErrorCode ProductWorker::FinishInstall(EProductErrorCode result) {
  // From here this method does the restoring itself; the cleared flag keeps OnTaskEnd from doing
  // it a second time.
  install_open = false;
  // Stopped with its numbers kept: the callback reads the whole as done.
  timer.PauseStopwatch();
  timer.SetProcessed(timer.Total());
  if (result != EProductErrorCode_Success) {
    RestoreDeletedFiles();
    return result;
  }
  // The point of no return for the files set aside: they can no longer be brought back, so this
  // must come after the commit has succeeded.
  PlatformDeleteDirectory((install_folder + "__del").c_str(), true);
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  ProductManagerImpl* impl = manager->mImpl;
  const uint64_t build = branch.downloading_build_id;
  std::vector<std::string> forgotten;
  {
    ScopedReadLock depotsLock(DepotsLock);
    ScopedReadLock filesLock(FilesLock);
    const ServerBuild* record = impl->GetBuild(build);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    // The delete list is read before RemoveDeleteList drops it further down. The paths are
    // gathered under the locks, and the cache entries are removed once these are released.
    for (const auto& [file, depot] : record->toDelete) {
      std::string path;
      if (BuildFilePath(path, file, install_folder) == EProductErrorCode_Success) forgotten.push_back(path);
    }
  }
  for (const std::string& path : forgotten) manager->DeleteFileSha(path);
  manager->DeleteBuildDiffs(build);
  if (Branch* record = impl->GetBranch(branch.id)) CompleteBranchInstall(*record);
  // A switch forgets the branch it left in the same save that records the
  // new one: a death between two saves would leave both installed in one folder.
  if (Kind() == ERVNTaskType_SwitchBranchInstall && source_installed) {
    if (Branch* source = impl->GetBranch(source_branch)) ClearBranchInstallState(*source);
  }
  manager->RemoveDeleteList(build);
  // The saves run in this order and stop at the first failure. The new files stay in place then,
  // and the download folders are kept because their deletion comes after this.
  EProductErrorCode saved = manager->SaveFileHashConfigInfo(handle);
  if (saved == EProductErrorCode_Success) saved = manager->SaveConfigInfo(handle);
  if (saved == EProductErrorCode_Success) saved = manager->SaveEntitlementInfo(handle);
  if (saved != EProductErrorCode_Success) return saved;
  DeleteDownloadedBuildFolders(branch.id, "tmp");
  return EProductErrorCode_Success;
}

// ---- switch-branch install ----

EProductErrorCode ProductWorker::CheckSwitchInstall() {
  if (product == 0) return Fail(EProductErrorCode_InvalidRequestForProduct, __LINE__);
  // Its end forgets the branch switched from: to the same branch, that would
  // forget what was just installed.
  if (source_branch == branch.id) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  source_installed = true;
  source_build = 0;
  uint64_t sourceProduct = 0;
  BranchSpecification source;
  // An unknown source branch is not an error: both values stay 0, source_installed becomes false
  // below, and the switch goes on as a first install.
  if (manager->GetBranchSpecification(source_branch, source)) {
    source_build = source.current_build_id;
    sourceProduct = source.project;
  }
  if (source_build == 0) source_installed = false;

  BranchSpecification target;
  if (!manager->GetBranchSpecification(branch.id, target)) {
    Log("Unable to find information for branch " + Decimal(branch.id), Logger::Info);
    return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  // Replaces the specification that so far held just the id. PrepareInstall reads it again later,
  // so what is taken here serves the checks in this method.
  branch = target;
  if (branch.build == 0) {
    Log("Branch " + Decimal(branch.id) + " has no build assigned", Logger::Info);
    return Fail(EProductErrorCode_NoActiveBuild, __LINE__);
  }
  // A switch has to stay within one product. When the source branch is not known its product is 0
  // and the comparison is skipped.
  if (sourceProduct != 0 && sourceProduct != branch.project) {
    return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  }
  // With no folder given, the switch installs where the first depot of the target's assigned build
  // is based.
  if (install_folder.empty()) {
    const unsigned count = manager->GetDepotCountForBuild(branch.build);
    if (count == 0) {
      return SetTaskErrorInfo(handle, EProductErrorCode_CacheError, 0, SourceFile_ProductManager, __LINE__, nullptr);
    }
    std::vector<DepotSpecification> list(count);
    if (!manager->GetDepotList(branch.build, list.data(), count)) return Fail(EProductErrorCode_CacheError, __LINE__);
    ScopedReadLock lock(DepotsLock);
    const ServerDepot* first = impl->GetDepot(list.front().id);
    if (first == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    install_folder = first->basePath;
  }
  return EProductErrorCode_Success;
}

EProductErrorCode ProductWorker::FinishSwitchInstall() {
  const EProductErrorCode result = InstallStep();
  // Success alone may mean that one more file is done, so the index must have reached the end and
  // no commit may be waiting before the source branch is forgotten.
  if (result != EProductErrorCode_Success || depot_index < depots.size() || commit_pending) return result;
  ProductManager* manager = ProductManager::GetInstance();
  if (source_installed) {
    // FinishInstall has done this already when the commit ran through it. Doing it again writes
    // the same zeros and reset filters.
    if (Branch* record = manager->mImpl->GetBranch(source_branch)) ClearBranchInstallState(*record);
  }
  return manager->SaveConfigInfo(handle);
}

}  // namespace Rovanel
