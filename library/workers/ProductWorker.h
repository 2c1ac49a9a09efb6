#pragma once
// The task class of the product and branch tasks: the tasks of one stage that
// talk to the catalogue service (the branch-is-latest check, branch creation,
// product information, entitlement refresh, branch information and client
// data), and the record the install and uninstall stages work on. Each step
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
#include "net/RequestManager.h"
#include "tasks/RVNTask.h"

namespace Rovanel {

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

  // ---- the one-stage tasks ----
  // The answer goes into the task's result flag.
  EProductErrorCode BranchLatestCheck();
  // The new branch's identifier goes into the task's branch field.
  EProductErrorCode CreateBranch();
  EProductErrorCode GetProductInfo();
  EProductErrorCode RefreshEntitlements();
  EProductErrorCode GetBranchInfo();
  EProductErrorCode GetClientInfo();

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
  std::unordered_map<std::string, std::string> move_log;
  std::map<std::string, RVNFile::ScopedFileHandle> open_files;
  uint32_t uninstall_state = 0;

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
};

}  // namespace Rovanel
