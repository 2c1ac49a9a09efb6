#pragma once
// The state of one branch transfer, owned by a download worker, and the
// operations that prepare it before anything is transferred: the parameter
// check, the branch information, the clean-up of an abandoned build, the
// target depots, the depot selection by filters (with the deletion of
// installed depots no longer wanted) and the storage location of the build's
// content. Everything runs on the scheduler thread inside the owning task's
// stage; the operations return an EProductErrorCode (50: call again on the
// next pass) and record failures on the task under the transfer engine's
// source number (13).
//
// The record is copied member-wise where a stage must run an operation
// without changing the task's own context.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProductErrorCodes.h"
#include "RVNFile.h"
#include "Records.h"
#include "catalogue/SideStores.h"
#include "net/RequestManager.h"

namespace Rovanel {

// A file fetched as a patch: the delta's blocks into a local patch file.
struct PatchRecord {
  uint32_t blockTableOffset = 8;
  uint32_t headerSize = 8;
  uint32_t piecesDone = 0;
  std::string sha;
  std::vector<uint64_t> blockSizes;
  uint64_t targetDepot = 0;
  uint64_t patchSize = 0;
  uint32_t blockCount = 0;
  std::string storageKey;
  std::string patchFilePath;
  std::unordered_map<uint32_t, DeltaChunk> pieces;
};

// An intermediate copy held open while its chunks arrive.
struct OpenFileEntry {
  uint64_t fileId = 0;
  RVNFile::ScopedFileHandle handle;
  uint32_t writeRetries = 0;
};

class DownloadContext {
 public:
  DownloadContext() = default;

  // Filters unset, flag_a off and flag_b on, branch and build records at
  // their defaults, request options at theirs, every list, table and text
  // empty, every counter and index 0.
  void Reset();

  // The build an operation works on: the on-deck build of an on-deck
  // download, else the branch's build.
  uint64_t TargetBuild() const;
  // A preload branch, or an on-deck download: content kept encoded under "pre".
  bool IsPreloadTransfer() const;

  // ---- the planning operations ----
  // 5 for product 0; 1 for target branch 0 or a filter of 0 (the "not set"
  // values pass).
  EProductErrorCode CheckDownloadParams();
  // The branch's information and build trees. 1 for a branch the catalogue
  // does not have or one without a build once the reply is in; 40 while the
  // branch's download is disabled.
  EProductErrorCode FetchBranchInfo();
  // Deletes the intermediate folders of the depots of a build whose download
  // was given up (the previous downloading build, when the branch moved on),
  // fetching that build's tree first when the catalogue does not know its
  // depots. Nothing without an intermediate folder.
  EProductErrorCode DropAbandonedBuild();
  // Room for the target build's depots (16 when it has none), the branch's
  // download filters reset, and the depots' base paths set to the install
  // folder when there is one.
  EProductErrorCode PrepareTargetDepots();
  // The target build's depots filtered by the download's filters: the
  // selected ones stay in the target list and count towards the totals, an
  // installed depot of the branch's build that is no longer selected is
  // deleted from the install folder. Marks the branch's build as the one
  // downloading.
  EProductErrorCode SelectDepots();
  // The depot's files deleted from the install folder, its installed build
  // cleared, the file-hash cache and the install state saved.
  EProductErrorCode DeleteDepotFiles(const DepotSpecification& depot);
  // The build's specification and where its content is served from; the
  // request options then carry that address and every flag of a content
  // transfer (no pins, no account or session headers, no fingerprint).
  EProductErrorCode SetStorageLocation();

  // The file queue of the depot: the files listed for it after a failed
  // patch, else all its files.
  EProductErrorCode RefillFileQueue(uint64_t depot);

  // Selects depots by the filters: one entry of selection per depot (else
  // false, nothing selected). Streaming depots only with admitStreaming,
  // executables never in a preload; a depot matches when each of its
  // architecture and platform is 0 or the filter's and each of its language
  // and region is 0 or shares a bit with the filter's. When no selected depot
  // has a language (a region), the last admitted one marked
  // "default_language" ("default_region") is selected as well.
  static bool MatchDepotFilters(const std::vector<DepotSpecification>& depots, EDepotArchitecture architecture,
                                EDepotPlatform platform, uint64_t language, EDepotRegion region,
                                bool admitStreaming, bool preload, std::vector<bool>& selection);

  // ---- the record ----
  uint64_t productId = 0;
  uint64_t totalDownloadBytes = 0;
  uint64_t totalSizeOnDisk = 0;
  uint64_t previousDownloadingBuild = 0;
  uint64_t currentPropertiesId = 0;
  bool onDeck = false;
  CoreFilters filters;
  bool flag_a = false;
  bool flag_b = true;
  uint64_t targetBranch = 0;
  BranchSpecification branch;
  POSTAndGETRequestCommonParams requestOptions;
  BuildSpecification buildSpec;
  // Consecutive failures of a retried step: the folder test of the first
  // stage, the pre-allocations.
  uint32_t retryCount = 0;
  // Per-file transfer state: 0 new file, 1 launching, 2 pumping, 3 draining.
  uint32_t transferState = 0;
  uint32_t depotIndex = 0;        // the transfer's
  uint32_t prepareDepotIndex = 0; // the pre-allocation's
  TaskHandle taskHandle = kNoTask;
  std::string installFolder;  // '/'-separated, ends with '/'
  std::string intermediateFolder;
  std::vector<DepotSpecification> targetDepots;
  std::vector<uint64_t> downloadedDepots;
  // The front is the current file; a deque, as files leave from the front
  // (a vector would move the whole rest for each).
  std::deque<FileSpecification> fileQueue;
  std::map<uint64_t, PatchRecord> patches;   // by file id
  std::unordered_map<uint64_t, std::vector<uint64_t>> depotFileLists;
  std::deque<OpenFileEntry> openFiles;  // oldest first
  uint32_t bytesRequested = 0;
  uint32_t nextChunkIndex = 0;
  uint32_t chunkCount = 0;
  uint32_t batchSize = 0;
  bool useCatalogueSizes = false;
  uint32_t presentChunkCount = 0;
  std::vector<uint64_t> branchExtras;
  // chunk digest -> file id -> the file's chunk indexes with that digest
  std::unordered_map<std::string, std::map<uint64_t, std::vector<uint32_t>>> sharedChunks;

 private:
  EProductErrorCode Fail(EProductErrorCode code, unsigned line, const char* info = nullptr);
  // Copies the catalogue's record of the target branch; false when absent.
  bool ReloadBranch();
  // Deletes each depot's whole intermediate folder.
  void DeleteIntermediateFolders(const std::vector<uint64_t>& depots);
};

}  // namespace Rovanel
