#pragma once
// The task class that brings a branch's build onto the disk: the branch
// download's ten stages (folder test and parameters, branch information,
// abandoned-build clean-up and target depots, content keys, depot selection
// and files to delete, reuse of files already right, the chunk plan, the
// patch list and storage location, sizing, and the transfer with its close).
// Each step runs on the scheduler thread and handles at most one file of a
// depot, so other tasks keep running; a stage that waits returns 50 without
// sleeping. Failures are recorded under the worker's source number (7).
// The same worker runs the switch-branch download: the branch download's
// stages around the checks of the two branches and the source build's tree.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "tasks/RVNTask.h"
#include "workers/ChunkTransfer.h"
#include "workers/DownloadContext.h"

namespace Rovanel {

class DownloadWorker : public RVNTask {
 public:
  DownloadWorker();
  ~DownloadWorker() override;

  // Filters, flag_a, flag_b and the branch into the context; the on-deck
  // switch and the source branch kept; then SetCommonParams.
  void SetDownloadParams(const DownloadBranchParams& params, bool onDeck, uint64_t sourceBranch, TaskHandle task,
                         uint64_t productId);
  void SetCommonParams(const char* installFolder, uint64_t productId, TaskHandle task);

  bool Run() override;
  bool IsStageComplete() override;
  void OnTaskEnd(EProductErrorCode status) override;

  // ---- the branch download, by stage ----
  EProductErrorCode DownloadBranch();
  EProductErrorCode PrepareDownloadDirectory();
  EProductErrorCode CheckEncryptionKeys();
  EProductErrorCode CollectFilesToDelete(uint64_t oldBuild, uint64_t newBuild);
  EProductErrorCode ReuseExistingFiles();
  EProductErrorCode CheckExistingFile();
  EProductErrorCode FinishReuse();
  EProductErrorCode PlanChunks();
  EProductErrorCode InstallDepots();
  // One file of a build fetched earlier as a preload: its kept chunks in
  // "pre" decoded, checked and written into "tmp". 14 or 18 when they cannot
  // be read, decoded or do not match their digests (the file is then fetched).
  EProductErrorCode ProcessPreloadedFile(const DepotSpecification& depot);
  EProductErrorCode FinishDownload();

  bool IsDownloadIdle() const;

  // ---- the switch-branch download, by stage ----
  EProductErrorCode SwitchBranchDownload();
  EProductErrorCode CheckSwitchBranches();
  EProductErrorCode LoadSourceBuildTree();

  // ---- the record ----
  bool firstPass = true;
  uint64_t sourceBranch = 0;
  uint64_t sourceBuild = 0;
  bool sourceInstalled = false;
  bool depotAllPresent = false;
  bool depotStaged = false;
  DownloadContext context;
  // Tests tune the transfer's internals through it.
  ChunkTransfer& Transfer() { return *mTransfer; }

 private:
  EProductErrorCode Fail(EProductErrorCode code, unsigned line, const char* info = nullptr, unsigned detail = 0);
  void MarkFilePresent(uint64_t file);
  std::string Folder(uint64_t depot, const char* suffix) const;
  // The front file of the queue on the plain path: a present file is passed
  // over (FinishFile), any other goes to TransferFile.
  EProductErrorCode DownloadNextFile(const DepotSpecification& depot);
  EProductErrorCode TransferFile(const DepotSpecification& depot);
  EProductErrorCode PreloadedPath();
  // The kept copy cannot serve: the file is fetched into "tmp" instead.
  EProductErrorCode FetchInstead(const DepotSpecification& depot, uint64_t file);
  EProductErrorCode BranchStage(uint32_t index);
  bool IsSwitchStageComplete();
  // Files set aside in "<install folder>__del" go back into the install folder.
  void RestoreSetAsideFiles();

  std::unique_ptr<ChunkTransfer> mTransfer;
  std::set<uint64_t> mFetchInstead;
  bool mPreloadedPlan = false;
  bool mPatchListDone = false;
  bool mStorageSet = false;
  double mRetryDue = 0.0;
  uint64_t mProgressTotal = 0;
  bool mSetAsideRestored = false;
};

}  // namespace Rovanel
