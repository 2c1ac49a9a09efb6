#pragma once
// The task class of the product and branch tasks: the tasks of one stage that
// talk to the catalogue service (the branch-is-latest check, branch creation,
// product information, entitlement refresh, branch information and client
// data), and the install, switch-branch install and uninstall tasks of two
// stages each (InstallSteps.cpp, UninstallSteps.cpp). Each step
// runs on the scheduler thread; the requests it starts are pumped by later
// steps until they end. Failures are recorded on the task under the worker's
// source number (9).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProductErrorCodes.h"
#include "RVNFile.h"
#include "Records.h"
#include "catalogue/SideStores.h"
#include "net/RequestManager.h"
#include "tasks/RVNTask.h"

namespace Rovanel {

class Branch;

// One staged file of an install: where it came from (its downloaded copy, or
// the kept patch it was decoded from), where it goes, and its catalogue size
// and digest.
struct MoveLogEntry {
  std::string origin;
  std::string installed;
  uint64_t size = 0;
  std::string digest;
  // Decoded from a patch: a rollback deletes the staged result and leaves the
  // kept patch as it is.
  bool patched = false;
};

class ProductWorker : public RVNTask {
 public:
  ProductWorker();
  ~ProductWorker() override = default;

  // Back to the reset values below.
  void Reset();
  // What a submitter hands on; product is the task's (0 already became the
  // default product).
  void SetTaskParams(TaskHandle taskHandle, uint64_t productId, uint64_t branchId, const CoreFilters& checkFilters,
                     bool loadTrees);

  // One step of the kind's executor; its result goes into the status. False
  // for a kind this worker does not run.
  bool Run() override;
  bool IsStageComplete() override;
  // An install that ends before its commit (an abort included) puts the
  // install folder back as it was.
  void OnTaskEnd(EProductErrorCode status) override;

  // The switch-branch install's parameters; a non-empty folder is normalised.
  void SetSwitchBranchInstallParams(TaskHandle taskHandle, uint64_t toBranch, uint64_t fromBranch,
                                    uint64_t productId, const char* folder);

  // ---- the one-stage tasks ----
  // The answer goes into the task's result flag.
  EProductErrorCode BranchLatestCheck();
  // The new branch's identifier goes into the task's branch field.
  EProductErrorCode CreateBranch();
  EProductErrorCode GetProductInfo();
  EProductErrorCode RefreshEntitlements();
  EProductErrorCode GetBranchInfo();
  EProductErrorCode GetClientInfo();

  // ---- install and switch-branch install (two stages each) ----
  EProductErrorCode InstallBranch();
  EProductErrorCode SwitchBranchInstall();
  EProductErrorCode PrepareInstall();
  EProductErrorCode InstallStep();
  EProductErrorCode InstallFile(const std::string& depotFolder);
  EProductErrorCode CommitInstall(uint64_t build, bool moveStaging);
  void RollbackInstall();
  EProductErrorCode FinishInstall(EProductErrorCode result);
  EProductErrorCode MoveDeletedFilesAside(const std::string& folder, uint64_t build);
  EProductErrorCode CheckSwitchInstall();
  EProductErrorCode FinishSwitchInstall();
  static void CompleteBranchInstall(Branch& record);
  static void ClearBranchInstallState(Branch& record);
  static bool DownloadFiltersSet(const Branch& record);

  // ---- uninstall (two stages) ----
  EProductErrorCode UninstallBranch();
  EProductErrorCode CheckUninstall();
  EProductErrorCode UninstallStep();
  uint64_t NextUninstallBuild();
  EProductErrorCode PrepareUninstallBuild(uint64_t build);
  EProductErrorCode DeleteInstalledFiles();
  EProductErrorCode FinishUninstallDepot(uint64_t depot);

  // ---- the record (fields named as the tasks know them) ----
  TaskHandle handle = kNoTask;
  // The branch worked on. RVNTask::branch is the task's branch field.
  BranchSpecification branch;
  uint64_t entitlement_id = UINT64_MAX;
  // The product worked on (RVNTask::product is the one reported).
  uint64_t product = 0;
  CoreFilters filters;
  std::string install_folder;
  POSTAndGETRequestCommonParams request_options;
  std::vector<uint64_t> builds_to_load;
  bool load_trees = false;
  std::vector<DepotSpecification> depots;
  BuildSpecification build_spec;
  uint32_t depot_index = 0;
  std::vector<FileSpecification> files;
  std::set<std::string> folders;
  uint64_t total_bytes = 0;
  std::string staging_folder;
  bool commit_pending = false;
  uint32_t retry_count = 0;
  bool source_installed = false;
  uint64_t source_build = 0;
  uint64_t source_branch = 0;
  std::unordered_map<std::string, MoveLogEntry> move_log;
  std::map<std::string, RVNFile::ScopedFileHandle> open_files;
  uint32_t uninstall_state = 0;
  // Stage 0 of an install has changed the install folder, and the install has
  // not reached its end yet: the end hook must undo it.
  bool install_open = false;
  // An earlier install of this build was cut short (the process died): files
  // may already be staged or committed.
  bool resuming = false;

 private:
  EProductErrorCode Fail(EProductErrorCode code, unsigned line, const char* info = nullptr);
  // A GET to the build-info server, with the fall-back to the admin server.
  EProductErrorCode StartGet(const std::string& path);
  // The poll rule of the GET-based kinds: true with r to go on with once the
  // task's request has ended; false with the code to return meanwhile.
  bool PollRequest(EProductErrorCode& r);
  // Reads a finished branch reply into the catalogue and into branch.
  EProductErrorCode ReadBranchReply();
  // Whether the branch's installed content is what filters would install.
  EProductErrorCode CompareInstalledDepots(bool& latest);
  // The file step of an install: the front file of the current depot.
  EProductErrorCode InstallFileStep();
  EProductErrorCode ApplyPatch(const FileSpecification& file, const std::string& patchPath,
                               const std::string& stagedPath, const ServerFileDelta& delta);
  // Loads depots with the downloading build's depots; 0 or the recorded error.
  EProductErrorCode LoadInstallDepots();
  void SetStagingFolder();
  // Moves install_folder + "__del" back when it is there.
  void RestoreDeletedFiles();
  void CloseOpenFiles();
  // Puts back what a process that died inside a commit left: the replaced
  // files it kept join "__del", staged files caught between their moves go
  // back into the staging folder.
  void RecoverInterruptedCommit();
  // Whether the file's installed copy already is the new file.
  // 0 when the installed copy is the file, 50 while paused, else why not.
  EProductErrorCode AlreadyInstalled(const std::string& path, const FileSpecification& file);
};

}  // namespace Rovanel
