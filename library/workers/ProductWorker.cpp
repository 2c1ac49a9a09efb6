/*
 * Carries out the catalogue and account tasks of one worker, a step at a time. Run picks the step
 * for the task's kind and stores what it returns as the task's status. For most steps the request
 * held under the task's handle is the state between passes: without one the step checks its input
 * and sends, with one it polls and reads the reply. A finished request therefore has to be
 * removed, or the next pass would read the old reply again. Replies are merged into the
 * ProductManager's records, with the writes made under ProductsLock.
 */
#include "workers/ProductWorker.h"

#include <string>

#include "Logger.h"
#include "ProductManager.h"
#include "catalogue/CatalogueJson.h"
#include "catalogue/CatalogueRequests.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/JsonAccess.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "tasks/UserSession.h"
#include "workers/DownloadContext.h"

namespace Rovanel {
namespace {

constexpr size_t kReplyReserve = 40960;
constexpr size_t kCreateReplyReserve = 16384;

std::string Decimal(uint64_t value) { return std::to_string(value); }

// Exact equality of all four fields. BranchLatestCheck uses it as the short way to "latest";
// filters that differ may still select the same depots, which CompareInstalledDepots then decides.
bool SameFilters(const CoreFilters& a, const CoreFilters& b) {
  return a.architecture == b.architecture && a.platform == b.platform && a.language == b.language &&
         a.region == b.region;
}

}  // namespace

ProductWorker::ProductWorker() { Reset(); }

// The constructor runs this too, so a new worker and a reused one start from the same values.
// stage and resultFlag are not touched here; BranchLatestCheck clears resultFlag itself on its
// first pass.
void ProductWorker::Reset() {
  handle = kNoTask;
  branch = BranchSpecification();
  // Not 0 like the other identifiers: CreateBranch writes this field into its body as it stands,
  // so a value nobody set goes out as 18446744073709551615.
  entitlement_id = UINT64_MAX;
  product = 0;
  filters = CoreFilters();
  install_folder.clear();
  request_options = POSTAndGETRequestCommonParams();
  builds_to_load.clear();
  load_trees = false;
  depots.clear();
  build_spec = BuildSpecification();
  depot_index = 0;
  files.clear();
  folders.clear();
  total_bytes = 0;
  staging_folder.clear();
  commit_pending = false;
  retry_count = 0;
  source_installed = false;
  source_build = 0;
  source_branch = 0;
  move_log.clear();
  open_files.clear();
  uninstall_state = 0;
  install_open = false;
  resuming = false;
}

// Only the identifier of branch is filled in; the rest keeps what Reset or the caller put there.
// CreateBranch needs more than this, at least a branch name.
void ProductWorker::SetTaskParams(TaskHandle taskHandle, uint64_t productId, uint64_t branchId,
                                  const CoreFilters& checkFilters, bool loadTrees) {
  handle = taskHandle;
  request_options.task = taskHandle;
  product = productId;
  branch.id = branchId;
  filters = checkFilters;
  load_trees = loadTrees;
}

// Records the error for the task and hands back a code, so a step can fail in a single return
// statement. The line is a parameter because __LINE__ has to be expanded at the place of the
// failure.
EProductErrorCode ProductWorker::Fail(EProductErrorCode code, unsigned line, const char* info) {
  return SetTaskErrorInfo(handle, code, 0, SourceFile_ProductWorker, line, info);
}

// The return value tells whether the kind is handled here, not whether the step succeeded. For an
// unknown kind the status is left as it was; otherwise a failure reaches the task through
// SetStatus and the result is still true.
bool ProductWorker::Run() {
  EProductErrorCode result;
  switch (Kind()) {
    case ERVNTaskType_BranchLatestCheck: result = BranchLatestCheck(); break;
    case ERVNTaskType_CreateBranch: result = CreateBranch(); break;
    case ERVNTaskType_GetProductInfo: result = GetProductInfo(); break;
    case ERVNTaskType_RefreshEntitlements: result = RefreshEntitlements(); break;
    case ERVNTaskType_GetBranchInfo: result = GetBranchInfo(); break;
    case ERVNTaskType_GetClientInfo: result = GetClientInfo(); break;
    case ERVNTaskType_InstallBranch: result = InstallBranch(); break;
    case ERVNTaskType_UninstallBranch: result = UninstallBranch(); break;
    case ERVNTaskType_SwitchBranchInstall: result = SwitchBranchInstall(); break;
    default: return false;
  }
  SetStatus(result);
  return true;
}

// Kinds that only talk to a server are complete once no request is held for the handle. The
// install kinds work through depots in stage 1, so there the depot index decides, and their other
// stages do not hold the task up, except stage 0 of an uninstall, which waits for its request.
bool ProductWorker::IsStageComplete() {
  const uint32_t current = stage.load();
  RequestManager* requests = GetRequestManager();
  // A missing request manager counts as no request, so it cannot keep a stage open for good.
  const bool noRequest = requests == nullptr || !requests->HasRequest(handle);
  switch (Kind()) {
    case ERVNTaskType_InstallBranch:
      // The last depot alone is not enough: with 3 depots, depot_index 3 and commit_pending still
      // set, stage 1 stays open until the commit is done.
      return current != 1 || (depot_index >= depots.size() && !commit_pending);
    case ERVNTaskType_UninstallBranch:
      if (current == 0) return noRequest;
      return current != 1 || depot_index >= depots.size();
    case ERVNTaskType_SwitchBranchInstall:
      return current != 1 || depot_index >= depots.size();
    default:
      return noRequest;
  }
}

// Registers the request under the task's handle before sending it. That registration is what makes
// the step's next pass poll instead of starting again.
EProductErrorCode ProductWorker::StartGet(const std::string& path) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  if (requests->AddTaskRequest(handle, path, kReplyReserve) == nullptr) {
    return Fail(EProductErrorCode_OutOfMemory, __LINE__);
  }
  request_options.task = handle;
  // Kept in the worker's own options, so PollRequest passes the same setting on every later poll.
  request_options.buildInfoFallback = true;
  return requests->GetFromBuildInfoServer(request_options);
}

// True means the request has ended and its reply can be read, not that it succeeded: r may still
// be BadRequest or ResourceNotFound, and the caller has to look at it. On false, r is either
// Pending or the failure, ready to be returned as it is.
bool ProductWorker::PollRequest(EProductErrorCode& r) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) {
    r = Fail(EProductErrorCode_HttpInitializationError, __LINE__);
    return false;
  }
  request_options.task = handle;
  r = requests->PollGetRequest(request_options);
  const HTTPRequest* request = requests->GetRequest(handle);
  // Without a request there is no reply to read, so Success or Pending would mislead the caller
  // and becomes an error. A real error from the poll is kept.
  if (request == nullptr) {
    if (r == EProductErrorCode_Success || r == EProductErrorCode_Pending) {
      r = Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
    }
    return false;
  }
  // Has to come before the next test, which would turn this error into Pending and let the task
  // poll on.
  if (request->state == RequestState_Started && r != EProductErrorCode_Success && r != EProductErrorCode_Pending) {
    return false;
  }
  // Even a Success is reported as Pending until the request has ended, so no step parses a reply
  // that is still arriving.
  if (request->state != RequestState_Ended) {
    r = EProductErrorCode_Pending;
    return false;
  }
  return true;
}

// ---- branch-is-latest ----

EProductErrorCode ProductWorker::ReadBranchReply() {
  // The request is left in place on every path; BranchLatestCheck removes it after this returns.
  EProductErrorCode r;
  if (!PollRequest(r)) return r;
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  // A branch the service no longer knows goes, unless a build of it is on disk.
  if (r == EProductErrorCode_ResourceNotFound) return ForgetMissingBranch(*manager, handle, branch.id, product);
  // BadRequest goes on because its body is parsed for the server's own error.
  if (r != EProductErrorCode_Success && r != EProductErrorCode_BadRequest) return r;
  HTTPRequest* request = GetRequestManager()->GetRequest(handle);
  JsonDocument document;
  ParseJsonBuffer(request->reply, document);
  // ParseJsonBuffer has appended a NUL, which the view leaves out: a reply of 20 bytes is now 21
  // long and raw covers 20.
  const std::string_view raw(request->reply.data(), request->reply.size() - 1);
  if (r == EProductErrorCode_BadRequest) return ParseServerError(&document, raw, EProductErrorCode_BadRequest, handle);

  ProductManagerImpl& impl = *manager->mImpl;
  // The reply is read over the stored record if there is one, and over the worker's own copy
  // otherwise. BranchLatestCheck later takes the installed build and filters from the record
  // written here.
  BranchSpecification spec = branch;
  if (const Branch* known = impl.GetBranch(branch.id)) spec = known->GetSpecification();
  JsonReadStatus status;
  const bool read = ReadBranchJson(document, spec, status) && !status.Malformed();
  if (spec.id != branch.id) {
    // Stored under its own identifier it would overwrite another branch.
    return Fail(EProductErrorCode_InvalidServerData, __LINE__, "The reply names another branch");
  }
  if (spec.project == 0) spec.project = product;
  {
    // The lock covers the write alone and is released before the configuration is saved.
    ScopedWriteLock products(ProductsLock);
    impl.AddBranch(spec, true);
  }
  branch = spec;
  const EProductErrorCode saved = manager->SaveConfigInfo(handle);
  if (saved != EProductErrorCode_Success) return saved;
  // Reached after the record was stored and saved, so a reply that did not read cleanly affects
  // the result but does not undo the update.
  return read ? EProductErrorCode_Success : ParseServerError(&document, raw, EProductErrorCode_Success, handle);
}

// Matches the depots of branch.build twice, once with the filters recorded for the branch and once
// with the task's, and compares the two selections. For three depots, 1,1,0 against 1,0,1 is not
// latest, while 1,1,0 from both is, even though the filters differ. On failure latest stays false.
EProductErrorCode ProductWorker::CompareInstalledDepots(bool& latest) {
  latest = false;
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  const unsigned count = manager->GetDepotCountForBuild(branch.build);
  // An error rather than an answer: two empty selections would compare equal and report the branch
  // as latest.
  if (count == 0) return Fail(EProductErrorCode_CacheError, __LINE__);
  std::vector<DepotSpecification> list(count);
  if (!manager->GetDepotList(branch.build, list.data(), count)) return Fail(EProductErrorCode_CacheError, __LINE__);
  std::vector<bool> installed(count), wanted(count);
  const CoreFilters& current = branch.current;
  if (!DownloadContext::MatchDepotFilters(list, current.architecture, current.platform, current.language,
                                          current.region, true, branch.preload, installed)) {
    return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  if (!DownloadContext::MatchDepotFilters(list, filters.architecture, filters.platform, filters.language,
                                          filters.region, true, branch.preload, wanted)) {
    return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  latest = installed == wanted;
  return EProductErrorCode_Success;
}

// The first pass checks the entitlement and sends the request; later passes poll, and the one that
// gets the reply decides. The answer is in resultFlag, while the returned code only tells whether
// the check itself worked.
EProductErrorCode ProductWorker::BranchLatestCheck() {
  RequestManager* requests = GetRequestManager();
  ProductManager* manager = ProductManager::GetInstance();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  EProductErrorCode result = EProductErrorCode_Success;
  if (!requests->HasRequest(handle)) {
    // The paths below that return Success without storing a flag rely on this to mean "not
    // latest".
    resultFlag.store(false);
    if (product == 0 || branch.id == 0) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
    if (!manager->IsEntitledToBranch(branch.id, product)) {
      const std::string text =
          "User is not entitled to branch " + Decimal(branch.id) + " on product " + Decimal(product);
      return Fail(EProductErrorCode_NotEntitled, __LINE__, text.c_str());
    }
    return StartGet("projects/" + Decimal(product) + "/branches/" + Decimal(branch.id) + "/.json");
  }
  result = ReadBranchReply();
  requests->RemoveCompletedRequest(handle);
  // While the reply is outstanding the result is Pending and the request stays for the next pass.
  // Past this line the branch has been updated and its request is gone.
  if (result != EProductErrorCode_Success || requests->HasRequest(handle)) return result;

  // Looked up again because ReadBranchReply also handles branches the service no longer knows, and
  // those may have been dropped.
  const Branch* record = manager->mImpl->GetBranch(branch.id);
  if (record == nullptr) return Fail(EProductErrorCode_BranchNotFound, __LINE__);
  branch = record->GetSpecification();
  if (!branch.download_enabled) {
    // The flag is set along with the error, so a caller that reads only the flag sees nothing to
    // download.
    resultFlag.store(true);
    return Fail(EProductErrorCode_BranchDownloadDisabled, __LINE__);
  }
  // A preload branch that names a preload product counts as latest without any comparison of
  // builds or filters.
  if (branch.preload && branch.preload_product_id != 0) {
    resultFlag.store(true);
    return EProductErrorCode_Success;
  }
  // With build 700 installed and 701 on the branch, the check succeeds and the flag stays false. A
  // current_build_id of 0 ends the same way, before the filters are looked at.
  if (branch.current_build_id == 0 || branch.current_build_id != branch.build) return EProductErrorCode_Success;
  if (SameFilters(branch.current, filters)) {
    resultFlag.store(true);
    return EProductErrorCode_Success;
  }
  bool latest = false;
  result = CompareInstalledDepots(latest);
  if (result != EProductErrorCode_Success) return result;
  resultFlag.store(latest);
  return EProductErrorCode_Success;
}

// ---- branch creation ----

EProductErrorCode ProductWorker::CreateBranch() {
  // Unlike the steps that poll, this one posts and waits inside a single call, so it never looks
  // for an earlier request and each call posts anew.
  if (product == 0) return Fail(EProductErrorCode_InvalidRequestForProduct, __LINE__);
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr || !manager->mImpl->Entitlements().IsEntitledToProduct(product)) {
    const std::string text = "User is not entitled to product " + Decimal(product);
    return Fail(EProductErrorCode_NotEntitled, __LINE__, text.c_str());
  }
  if (branch.name[0] == '\0') return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);

  JsonStringBuffer body;
  JsonWriter writer(body);
  writer.StartObject();
  writer.Key("name");
  writer.String(branch.name);
  writer.Key("branch_type");
  writer.Int(static_cast<int>(branch.branch_type));
  writer.Key("entitlement_id");
  writer.Uint64(entitlement_id);
  writer.Key("build");
  // No build is written as an empty string, not as the number 0.
  if (branch.build != 0) {
    writer.Uint64(branch.build);
  } else {
    writer.String("");
  }
  writer.Key("available");
  writer.Bool(branch.available);
  writer.Key("preload");
  writer.Bool(branch.preload);
  writer.Key("diff_type");
  writer.Int(static_cast<int>(branch.diff_type));
  writer.EndObject();

  HTTPRequest* request =
      requests->AddTaskRequest(handle, "projects/" + Decimal(product) + "/branches/create/.json", kCreateReplyReserve);
  if (request == nullptr) return Fail(EProductErrorCode_OutOfMemory, __LINE__);
  request->body.assign(body.GetString(), body.GetSize());
  const EProductErrorCode sent = requests->PostToAdminServerAndWait(handle);
  if (sent != EProductErrorCode_Success && sent != EProductErrorCode_BadRequest) return sent;

  // Fetched anew after the wait instead of trusting the earlier pointer; null covers a request
  // that is gone by now.
  request = requests->GetRequest(handle);
  if (request == nullptr) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  JsonDocument document;
  ParseJsonBuffer(request->reply, document);
  const std::string_view raw(request->reply.data(), request->reply.size() - 1);
  uint64_t created = 0;
  const JsonValue* id = JsonFindMember(document, "branch_id");
  if (sent == EProductErrorCode_BadRequest) return ParseServerError(&document, raw, sent, handle);
  // A missing identifier, one that does not convert and a 0 are all treated as a failed creation.
  if (id == nullptr || !JsonToId(*id, created) || created == 0) {
    // Not a success: no branch was made, and a task left with its request
    // would post the creation again on the next pass.
    const EProductErrorCode result = ParseServerError(&document, raw, EProductErrorCode_InvalidServerData, handle);
    // The explaining text is added only if the reply held no more specific error; otherwise that
    // error is returned untouched.
    return result == EProductErrorCode_InvalidServerData
               ? Fail(result, __LINE__, "The creation reply names no branch")
               : result;
  }
  // The base class's own branch, which holds just the identifier. The worker's branch member hides
  // it, hence the qualified name.
  RVNTask::branch.store(created);
  // The identifier and product go into a copy; the worker's own specification stays as it was
  // requested.
  BranchSpecification stored = branch;
  stored.id = created;
  stored.project = product;
  {
    ScopedWriteLock products(ProductsLock);
    manager->mImpl->AddBranch(stored, true);
  }
  manager->AddEntitledBranch(product, created);
  requests->RemoveNewestRequest();
  return EProductErrorCode_Success;
}

// ---- product information ----

EProductErrorCode ProductWorker::GetProductInfo() {
  // The product must already be in the catalogue, since the reply only fills in an existing
  // record. The first pass checks this and sends; the pass that finds the request ended stores the
  // details.
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  ProductManager* manager = ProductManager::GetInstance();
  if (!requests->HasRequest(handle)) {
    if (product == 0) return Fail(EProductErrorCode_InvalidRequestForProduct, __LINE__);
    if (manager == nullptr || !manager->mImpl->Entitlements().IsEntitledToProduct(product)) {
      const std::string text = "User is not entitled to product " + Decimal(product);
      return Fail(EProductErrorCode_NotEntitled, __LINE__, text.c_str());
    }
    bool known;
    {
      // Only the existence is tested under the read lock and no pointer is kept. The record is
      // looked up again under the write lock once the reply is in, as it may have gone in between.
      ScopedReadLock lock(ProductsLock);
      known = manager->mImpl->GetProduct(product) != nullptr;
    }
    if (!known) return Fail(EProductErrorCode_CacheError, __LINE__);
    return StartGet("projects/" + Decimal(product) + "/.json");
  }
  EProductErrorCode r;
  if (!PollRequest(r)) return r;
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  // The product goes; its branches with a build on disk stay, marked unavailable.
  if (r == EProductErrorCode_ResourceNotFound) return ForgetMissingProduct(*manager, handle, product);
  if (r != EProductErrorCode_Success && r != EProductErrorCode_BadRequest) return r;

  HTTPRequest* request = requests->GetRequest(handle);
  JsonDocument document;
  ParseJsonBuffer(request->reply, document);
  if (r == EProductErrorCode_BadRequest) {
    const std::string_view raw(request->reply.data(), request->reply.size() - 1);
    const EProductErrorCode result = ParseServerError(&document, raw, EProductErrorCode_BadRequest, handle);
    requests->RemoveRequest(handle);
    return result;
  }
  // Shared by both reads below, so ReadProductDetails also sees what went wrong in the dependency
  // list.
  JsonReadStatus status;
  std::vector<DependencySpecification> dependencies;
  ReadDependencyList(document, dependencies, status);
  manager->SetDependencyList(dependencies, true);
  manager->SetDestinationServerList({}, true);
  EProductErrorCode result;
  {
    ScopedWriteLock lock(ProductsLock);
    Product* record = manager->mImpl->GetProduct(product);
    if (record == nullptr) {
      result = Fail(EProductErrorCode_CacheError, __LINE__);
    } else {
      result = ReadProductDetails(*manager->mImpl, document, record, handle, status);
      // A reply without dependencies does not clear the identifiers the record already has.
      if (!dependencies.empty()) {
        record->dependencyIds.clear();
        for (const DependencySpecification& dependency : dependencies) record->dependencyIds.push_back(dependency.id);
      }
    }
  }
  // Done for success and failure alike, after the lock is released, so that another pass would ask
  // the server afresh.
  requests->RemoveRequest(handle);
  return result;
}

// ---- entitlements ----

EProductErrorCode ProductWorker::RefreshEntitlements() {
  // Nothing is remembered between calls: each one loads the stored entitlements, then fetches
  // entitlements and mappings in that order. The first result other than Success ends the call.
  ProductManager* manager = ProductManager::GetInstance();
  RequestManager* requests = GetRequestManager();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  const UserSession* session = UserSession::GetInstance();
  // Without a session the entitlements are loaded for a default account's identifier.
  const UserAccount account = session != nullptr ? session->Account() : UserAccount();
  manager->LoadUserEntitlements(account.id);
  EProductErrorCode result = manager->InternalGetEntitlements(handle);
  if (result != EProductErrorCode_Success) return result;
  // Both fetches use the same handle, so the first one's request has to go before the mappings are
  // asked for.
  requests->RemoveRequest(handle);
  result = manager->InternalGetEntitlementMappings(handle);
  if (result != EProductErrorCode_Success) return result;
  // Saved only when both fetches succeeded, so a half refreshed state is not written from here.
  return manager->SaveEntitlementInfo(handle);
}

// ---- branch information ----

EProductErrorCode ProductWorker::GetBranchInfo() {
  // The first pass sends the request and goes straight on to UpdateBranchInfo in the same call;
  // later passes enter there directly. A request that has not completed stays and marks the work
  // as under way.
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  if (!requests->HasRequest(handle)) {
    request_options.task = handle;
    const EProductErrorCode started = RequestBranchInfo(handle, product, branch.id, request_options);
    if (started != EProductErrorCode_Success) return started;
  }
  const EProductErrorCode result =
      UpdateBranchInfo(handle, product, branch, request_options, builds_to_load, load_trees);
  requests->RemoveCompletedRequest(handle);
  return result;
}

// ---- client data ----

EProductErrorCode ProductWorker::GetClientInfo() {
  // Hands the reply to the task in two parts: first is the JSON written out again, second is raw
  // text from the start of the reply. Either may be empty.
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  if (!requests->HasRequest(handle)) return StartGet("projects/client_data/.json");
  EProductErrorCode r;
  if (!PollRequest(r)) return r;
  if (r != EProductErrorCode_Success) return r;

  HTTPRequest* request = requests->GetRequest(handle);
  // Taken before parsing, because the appended NUL makes the reply one byte longer and would spoil
  // the comparison with before.
  const size_t length = request->reply.size();
  JsonDocument document;
  const int32_t before = ParseJsonBuffer(request->reply, document);  // appends the NUL
  std::string first, second;
  if (before >= static_cast<int32_t>(length)) {
    // No JSON at all: the whole reply, with its NUL, for the caller to read.
    second.assign(request->reply.data(), request->reply.size());
  } else {
    // For a reply of 20 bytes, before = 3 copies four bytes into second and a negative value
    // leaves it empty; 20 or more took the branch above.
    if (before >= 0) second.assign(request->reply.data(), static_cast<size_t>(before) + 1);
    // JSON that does not parse leaves first empty, and the task still succeeds.
    if (!document.HasParseError()) {
      JsonStringBuffer text;
      JsonWriter writer(text);
      document.Accept(writer);
      first.assign(text.GetString(), text.GetSize() + 1);  // with its NUL
    }
  }
  // The sizes passed on include the closing NULs, so an empty part has size 0. Without a task
  // manager the response is dropped and the result is still Success.
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) {
    tasks->SetHTTPResponse(handle, first.data(), static_cast<unsigned>(first.size()), second.data(),
                           static_cast<unsigned>(second.size()));
  }
  requests->RemoveRequest(handle);
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
