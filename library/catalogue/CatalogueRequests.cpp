/*
 * Fetches catalogue data over HTTP GET and turns the JSON replies into product, branch, build and
 * depot records and the user's entitlements. Single requests come in pairs: one function queues
 * and starts a request under a task, another is called until it stops returning Pending and then
 * stores the reply. The branch chain reads a branch and then its build trees one by one, while
 * entitlement mappings run in a loop that can add filter requests. Readers look at a task's newest
 * request, so a finished one is removed before the next starts. Where BuildsLock and DepotsLock
 * are both held, BuildsLock is taken first.
 */
#include "catalogue/CatalogueRequests.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "Logger.h"
#include "ProductManager.h"
#include "catalogue/CatalogueJson.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/JsonAccess.h"
#include "core/PerformanceCounter.h"
#include "net/NetworkSettings.h"
#include "tasks/TaskErrors.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

using Access = ProductManagerAccess;

// Service paths hold identifiers in decimal only: nothing of a reply is
// pasted into them.
std::string Decimal(uint64_t value) { return std::to_string(value); }

// Product 7 and branch 12 give "projects/7/branches/12/.json". ContinueBranchInfo recognises the
// branch step of its chain by the word "branches" in this path, so that part cannot change on its
// own.
std::string BranchPath(uint64_t product, uint64_t branch) {
  return "projects/" + Decimal(product) + "/branches/" + Decimal(branch) + "/.json";
}
std::string DepotListPath(uint64_t product, uint64_t branch) {
  return "projects/" + Decimal(product) + "/branches/" + Decimal(branch) + "/depots/.json";
}
// Must not contain "branches": ContinueBranchInfo takes a newest request without that word for a
// build tree.
std::string BuildTreePath(uint64_t product, uint64_t build) {
  return "projects/" + Decimal(product) + "/builds/" + Decimal(build) + "/tree/.json";
}
// Must not contain "filter", the word by which HandleFinishedMappings tells the filter replies
// from the mapping replies.
std::string MappingPath(uint64_t entitlement) {
  return "projects/get_from_entitlement/" + Decimal(entitlement) + "/.json";
}
// The product has to stay the second part of the path, as ReadEntitlementFilterReply reads it back
// from there; the reply itself is not asked which product it is about.
std::string FilterPath(uint64_t product) { return "projects/" + Decimal(product) + "/filter/.json"; }

// Callers pass their own __LINE__, so the recorded line is the place that failed and not this
// helper.
EProductErrorCode Record(TaskHandle task, EProductErrorCode code, unsigned line, const char* info = nullptr) {
  return SetTaskErrorInfo(task, code, 0, SourceFile_CatalogueSupport, line, info);
}

EProductErrorCode NotEntitled(TaskHandle task, uint64_t branch, uint64_t product, unsigned line) {
  const std::string text = "User is not entitled to branch " + Decimal(branch) + " on product " + Decimal(product);
  Logger::Log("Catalogue", text.c_str(), Logger::Warning);
  return Record(task, EProductErrorCode_NotEntitled, line, text.c_str());
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first element of an array member, when it is a string.
bool FirstText(const JsonValue& document, std::string_view key, bool& isArray, std::string_view& text) {
  // isArray is reported apart from the return value: ParseServerError stops at the first key that
  // holds an array, even when that array is empty or does not start with a string.
  const JsonValue* array = JsonFindArray(document, key);
  isArray = array != nullptr;
  if (array == nullptr || array->Empty() || !(*array)[0].IsString()) return false;
  text = JsonStringView((*array)[0]);
  return true;
}

// A storage address from a reply is kept only as a plain http(s) URL.
bool IsStorageUrl(std::string_view url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
  for (char c : url) {
    // Plain char may be signed. Without the cast a byte such as 0xC3 would be negative, fall below
    // 0x20 and be refused as a control character.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Tells FinishGet who is asking. It matters for a reply of "not found": the two readers that work
// on a branch then forget that branch, while a build tree request has no branch to forget.
enum class Reader { BuildTree, DepotList, Branch };

// A finished GET of the task, ready for its reader.
struct Reply {
  HTTPRequest* request = nullptr;
  JsonDocument document;
  // A view into the buffer of the request above, without the closing NUL. It must not be used once
  // that request has been removed or its reply cleared.
  std::string_view raw;
};

// The shared steps of the three readers: advance the transfer, then take the
// task's newest request. Returns true with the parsed reply to read, or
// false with the result to return (50 while the request is not done).
// The fallback for a reply its reader cannot take: not a success, and
// recorded as such unless the reply names its own error.
EProductErrorCode ServerErrorOr(const Reply& reply, EProductErrorCode code, TaskHandle task);

// When this returns true, result is left untouched and the finished request is still queued;
// removing it is up to the caller, as ContinueBranchInfo and DriveToEnd do. When it returns false,
// reply must not be read.
bool FinishGet(ProductManager& manager, POSTAndGETRequestCommonParams& options, Reader reader, uint64_t product,
               uint64_t branch, Reply& reply, EProductErrorCode& result) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) {
    result = Record(options.task, EProductErrorCode_HttpInitializationError, __LINE__);
    return false;
  }
  const EProductErrorCode step = requests->PollGetRequest(options);
  HTTPRequest* request = requests->GetRequest(options.task);
  // No request for the task although polling reported no failure means that nothing was started
  // for it, which is the caller's mistake. A failed poll keeps its own code instead.
  if (request == nullptr) {
    result = step == EProductErrorCode_Success || step == EProductErrorCode_Pending
                 ? Record(options.task, EProductErrorCode_InvalidInputParameter, __LINE__)
                 : step;
    return false;
  }
  if (request->state != RequestState_Ended) {
    // A request started again (a retry, the fall-back to the admin server)
    // is not done yet: that must not read as success.
    result = step == EProductErrorCode_Success ? EProductErrorCode_Pending : step;
    return false;
  }
  // The build tree reader passes branch 0, so its "not found" goes on to the next check and is
  // returned as it is.
  if (request->result == EProductErrorCode_ResourceNotFound && reader != Reader::BuildTree) {
    result = ForgetMissingBranch(manager, options.task, branch, product);
    return false;
  }
  // BadRequest is let through here because its body can name the reason as JSON; it is parsed
  // first and translated further down.
  if (request->result != EProductErrorCode_Success && request->result != EProductErrorCode_BadRequest) {
    result = request->result;
    return false;
  }
  reply.request = request;
  ParseJsonBuffer(request->reply, reply.document);  // appends the NUL
  // The size is at least 1 here, since parsing has just added the NUL, so the subtraction cannot
  // wrap. An empty reply gives an empty view.
  reply.raw = std::string_view(request->reply.data(), request->reply.size() - 1);
  if (request->result == EProductErrorCode_BadRequest) {
    result = ParseServerError(&reply.document, reply.raw, EProductErrorCode_BadRequest, options.task);
    return false;
  }
  return true;
}

EProductErrorCode ServerErrorOr(const Reply& reply, EProductErrorCode code, TaskHandle task) {
  // ParseServerError records an error only when it finds one other than the code passed in. An
  // unchanged code is therefore still unrecorded and is recorded here, while a changed one is not
  // recorded twice.
  const EProductErrorCode result = ParseServerError(&reply.document, reply.raw, code, task);
  return result == code ? Record(task, code, __LINE__) : result;
}

// ---- entitlement mappings ----

struct Mapping {
  std::vector<uint64_t> entitled;  // in arrival order
  // Branch ids by product id, without duplicates.
  std::unordered_map<uint64_t, std::vector<uint64_t>> branches;
  // Products the current mapping reply marked with check_filter. ReadEntitlementMappingReply
  // empties the list before it ends, so that the next reply does not ask about them again.
  std::vector<uint64_t> toCheck;
};

EProductErrorCode ResendMappingToAdminServer(RequestManager& requests, POSTAndGETRequestCommonParams& options,
                                             size_t index) {
  HTTPRequest* request = requests.RequestAt(index);
  // HandleEntitlementMappingReply reads the server from the body, so it has to change together
  // with the server: otherwise a later failure would be retried on the build info server. Setting
  // attempts to 0 gives the new server its own round of retries.
  request->body = GetAdminServerUrl();
  request->attempts = 0;
  return requests.RetryGetOnAdminServer(options, index);
}

EProductErrorCode RequestProjectsFromEntitlement(RequestManager& requests, POSTAndGETRequestCommonParams& options,
                                                 uint64_t entitlement) {
  HTTPRequest* request = requests.AddTaskRequest(options.task, MappingPath(entitlement), kLargeReplyReserve);
  if (request == nullptr) return Record(options.task, EProductErrorCode_OutOfMemory, __LINE__);
  // The body of a GET is never sent: it names the server the request went to.
  request->body = GetBuildInfoServerUrl();
  // The options' own fallback is switched off because this chain changes servers itself, here and
  // in HandleEntitlementMappingReply, where the body is updated along with it.
  options.buildInfoFallback = false;
  if (requests.GetFromBuildInfoServer(options) == EProductErrorCode_Success) return EProductErrorCode_Success;
  // The start on the build info server failed, so its curl handle is given back before the same
  // request is sent to the admin server. The request was just appended, which makes it the last in
  // the queue.
  requests.ReleaseCurlHandle(*request->handle);
  return ResendMappingToAdminServer(requests, options, requests.RequestCount() - 1);
}

EProductErrorCode RequestEntitlementFilter(RequestManager& requests, const std::vector<uint64_t>& products,
                                           POSTAndGETRequestCommonParams& options) {
  // Each request is started before the next is added, because the start is given only the options
  // and not the request it is meant for. If one fails, those already out stay queued until
  // InternalGetEntitlementMappings removes all requests of the task.
  for (uint64_t product : products) {
    if (requests.AddTaskRequest(options.task, FilterPath(product), kSmallReplyReserve) == nullptr) {
      return Record(options.task, EProductErrorCode_OutOfMemory, __LINE__);
    }
    const EProductErrorCode started = requests.GetFromAdminServer(options);
    if (started != EProductErrorCode_Success) return started;
  }
  return EProductErrorCode_Success;
}

EProductErrorCode ReadEntitlementMappingReply(ProductManager& manager, RequestManager& requests,
                                              POSTAndGETRequestCommonParams& options, HTTPRequest& request,
                                              Mapping& mapping) {
  ProductManagerImpl& impl = *Access::Impl(manager);
  JsonDocument document;
  ParseJsonBuffer(request.reply, document);
  const std::string_view raw(request.reply.data(), request.reply.size() - 1);
  const JsonValue* projects = JsonFindArray(document, "projects");
  const JsonValue* branches = JsonFindMember(document, "branches");
  // With neither member present the reply may be an error document. Success as the fallback means
  // that a reply without a known error text counts as an entitlement that maps to nothing.
  if (projects == nullptr && branches == nullptr) {
    return ParseServerError(&document, raw, EProductErrorCode_Success, options.task);
  }
  JsonReadStatus status;
  {
    // Held over both lists, since products and branches are added below, and released before any
    // filter request is started.
    ScopedWriteLock products(ProductsLock);
    if (projects != nullptr) {
      JsonForEachElement(*projects, [&](const JsonValue& element) {
        uint64_t id = 0;
        if (!JsonReadId(element, "id", id) || id == 0) return true;
        // Several entitlements can map to the same product, so the id is added only once.
        AppendUnique(mapping.entitled, id);
        bool check = false;
        // A flagged product is entered as entitled first and taken out again later if its check
        // fails; an absent or false flag needs no check.
        if (JsonReadBool(element, "check_filter", check) && check) mapping.toCheck.push_back(id);
        return true;
      });
    }
    if (branches != nullptr && branches->IsArray()) {
      JsonForEachElement(*branches, [&](const JsonValue& element) {
        uint64_t branchId = 0, productId = 0;
        JsonReadId(element, "id", branchId);
        JsonReadId(element, "project", productId);
        if (branchId == 0 || productId == 0) return true;
        // Noted before the product record is created, so the entitlement to the branch is kept
        // even when AddProduct gives no record.
        AppendUnique(mapping.branches[productId], branchId);
        Product* product = impl.AddProduct(productId);
        if (product == nullptr) return true;
        product->AddBranchId(branchId);
        BranchSpecification spec;
        // Reading starts from the stored specification, so that what this element does not mention
        // can keep its known value.
        if (const Branch* known = impl.GetBranch(branchId)) spec = known->GetSpecification();
        ReadBranchJson(element, spec, status);
        // Returning false ends the iteration. Branches stored before the malformed element stay
        // stored, though the reply as a whole is then refused.
        if (status.Malformed()) return false;
        // The ids checked above are put back after the reading, so the record is stored under the
        // same ids that went into the mapping.
        spec.id = branchId;
        spec.project = productId;
        impl.AddBranch(spec, true);
        return true;
      });
    }
  }
  if (status.Malformed()) {
    Logger::Log("Catalogue", ("Malformed entitlement mapping: " + status.Reason()).c_str(), Logger::Warning);
    return Record(options.task, EProductErrorCode_InvalidServerData, __LINE__);
  }
  UserSession* session = UserSession::GetInstance();
  if (session != nullptr && session->HasSessionToken()) {
    // A moved-from vector is valid but its content is unspecified, hence the explicit clear after
    // the move. The local copy is needed because the requests are built from it.
    const std::vector<uint64_t> check = std::move(mapping.toCheck);
    mapping.toCheck.clear();
    return RequestEntitlementFilter(requests, check, options);
  }
  // Without a session token no filter request is made, so a flagged product counts as not
  // entitled.
  for (uint64_t product : mapping.toCheck) {
    mapping.entitled.erase(std::remove(mapping.entitled.begin(), mapping.entitled.end(), product),
                           mapping.entitled.end());
  }
  mapping.toCheck.clear();
  return EProductErrorCode_Success;
}

EProductErrorCode HandleEntitlementMappingReply(ProductManager& manager, RequestManager& requests,
                                                POSTAndGETRequestCommonParams& options, size_t index,
                                                Mapping& mapping) {
  HTTPRequest& request = *requests.RequestAt(index);
  if (request.result == EProductErrorCode_Success) {
    return ReadEntitlementMappingReply(manager, requests, options, request, mapping);
  }
  const bool fromBuildInfo = request.body == GetBuildInfoServerUrl();
  // Retries stay on the server that failed until ShouldRetryRequest refuses. A build info request
  // then moves to the admin server with its attempts at 0, and only when the admin server is used
  // up as well does the error stand.
  if (ShouldRetryRequest(request.result, request.attempts)) {
    return fromBuildInfo ? requests.RetryGetOnBuildInfoServer(options, index)
                         : requests.RetryGetOnAdminServer(options, index);
  }
  if (fromBuildInfo) return ResendMappingToAdminServer(requests, options, index);
  return request.result;
}

EProductErrorCode ReadEntitlementFilterReply(RequestManager& requests, POSTAndGETRequestCommonParams& options,
                                             size_t index, Mapping& mapping) {
  HTTPRequest& request = *requests.RequestAt(index);
  if (request.result != EProductErrorCode_Success) {
    if (ShouldRetryRequest(request.result, request.attempts)) return requests.RetryGetOnAdminServer(options, index);
    return request.result;
  }
  JsonDocument document;
  ParseJsonBuffer(request.reply, document);
  const JsonValue* allowed = JsonFindMember(document, "allowed");
  // A missing "allowed" or a value of true leaves the product entitled. Any other value, such as
  // false or a string, goes on to remove it.
  if (allowed == nullptr || allowed->IsTrue()) return EProductErrorCode_Success;
  // The product is the path's second part, the decimal number this request was built with.
  const std::string& path = request.relativePath;
  // For "projects/42/filter/.json" first is 8 and second is 11, so the part taken starts at 9, has
  // 11 - 8 - 1 = 2 characters and reads "42".
  const size_t first = path.find('/');
  const size_t second = first == std::string::npos ? std::string::npos : path.find('/', first + 1);
  uint64_t product = 0;
  if (second == std::string::npos ||
      !ParseDecimalU64(std::string_view(path).substr(first + 1, second - first - 1), product)) {
    return EProductErrorCode_Success;
  }
  mapping.entitled.erase(std::remove(mapping.entitled.begin(), mapping.entitled.end(), product),
                         mapping.entitled.end());
  return EProductErrorCode_Success;
}

// The task's finished requests, handled by their path; the one handled and
// still done is removed. The first result other than 0 and 50.
EProductErrorCode HandleFinishedMappings(ProductManager& manager, RequestManager& requests,
                                         POSTAndGETRequestCommonParams& options, Mapping& mapping) {
  for (size_t i = 0; i < requests.RequestCount();) {
    // This pointer is read again after the handler, which may have appended requests, so it relies
    // on the queue not moving existing requests in memory.
    HTTPRequest* request = requests.RequestAt(i);
    if (request->owner != options.task || request->state != RequestState_Ended) {
      ++i;
      continue;
    }
    const EProductErrorCode result = Contains(request->relativePath, "filter")
                                         ? ReadEntitlementFilterReply(requests, options, i, mapping)
                                         : HandleEntitlementMappingReply(manager, requests, options, i, mapping);
    // Reading may append filter requests behind it; this one keeps its place.
    if (request->state == RequestState_Ended) {
      // The index is not advanced, because the next request slides into this place. A request that
      // its handler started again is no longer Ended, so it is kept and stepped over.
      requests.RemoveRequestAt(i);
    } else {
      ++i;
    }
    // The requests behind this one stay unhandled; the caller drops them all on an error.
    if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
  }
  return EProductErrorCode_Success;
}

// Milliseconds of the performance counter.
double NowMilliseconds() {
  const int64_t frequency = QueryPerformanceCountFrequency();
  if (frequency <= 0) return 0.0;
  // Converting to double before multiplying avoids an integer overflow on large counts and keeps
  // fractions. A count of 25,000,000 at a frequency of 10,000,000 gives 2500 ms.
  return static_cast<double>(QueryPerformanceCount()) * 1000.0 / static_cast<double>(frequency);
}

}  // namespace

// The clock that the due times of retried requests are measured on, so a time compared with
// dueTime has to come from here.
double RequestClockMilliseconds() { return NowMilliseconds(); }

// ---- error replies ----

EProductErrorCode ParseServerError(const JsonValue* document, std::string_view raw, EProductErrorCode fallback,
                                   TaskHandle task) {
  // The fallback comes back unchanged when no known text is found, which lets a caller choose what
  // an unexplained reply means. With a fallback of BadRequest, {"name": ["Enter a valid name"]}
  // gives InvalidName.
  EProductErrorCode code = fallback;
  bool decided = false;
  if (document != nullptr && document->IsObject()) {
    std::string_view text;
    bool isArray = false;
    struct Rule {
      std::string_view key;
      std::vector<std::pair<std::string_view, EProductErrorCode>> texts;
    };
    // The order counts: the first of these keys that holds an array decides, and later ones are
    // not looked at. Built once, on first use; the views point at string literals, which live as
    // long as the program.
    static const Rule kRules[] = {
        {"non_field_errors",
         {{"Project could not be found", EProductErrorCode_InvalidRequestForProduct},
          {"Build already contains a depot", EProductErrorCode_DepotNameExists},
          {"Product already contains a Branch", EProductErrorCode_BranchAlreadyCreated},
          {"Branch could not be found", EProductErrorCode_BranchNotFound}}},
        {"build", {{"Invalid pk", EProductErrorCode_InvalidInputParameter}}},
        {"name", {{"Enter a valid", EProductErrorCode_InvalidName}}},
        {"description", {{"Ensure this value has at most ", EProductErrorCode_DescriptionTooLong}}},
    };
    for (const Rule& rule : kRules) {
      const bool hasText = FirstText(*document, rule.key, isArray, text);
      if (!isArray) continue;
      // An array under a known key settles the matter even if its text is unknown: {"build":
      // ["Something else"]} keeps the fallback, and the raw text is not searched.
      decided = true;
      if (hasText) {
        for (const auto& [part, mapped] : rule.texts) {
          if (Contains(text, part)) {
            code = mapped;
            break;
          }
        }
      }
      break;
    }
  }
  if (!decided) {
    // Reached when the reply is no JSON object or holds none of the arrays above, so these two
    // texts are looked for anywhere in the reply.
    if (Contains(raw, "Branch is not a member of Product") || Contains(raw, "Depot is not a member of Product")) {
      code = EProductErrorCode_InvalidInputParameter;
    }
  }
  // Only a code that differs is recorded. Callers rely on this: they compare the result with their
  // fallback and record the unchanged code themselves.
  if (code != fallback) Record(task, code, __LINE__);
  return code;
}

// ---- replies of branches that the service no longer knows ----

bool HasBuildOnDisk(const BranchSpecification& branch) {
  // A build still being downloaded and one downloaded on deck count too, not just the current one.
  return branch.current_build_id != 0 || branch.downloading_build_id != 0 || branch.on_deck_downloaded_build_id != 0;
}

namespace {

// True when the branch stays.
bool KeepOrDropBranch(ProductManagerImpl& impl, uint64_t branchId, uint64_t product) {
  // The two callers use the result differently: ForgetMissingProduct needs it to decide about the
  // product, ForgetMissingBranch ignores it.
  Branch* branch = impl.GetBranch(branchId);
  if (branch == nullptr || !HasBuildOnDisk(branch->GetSpecification())) {
    impl.DeleteBranchData(branchId, product);
    return false;
  }
  // One bad reply must not make an installed game vanish from the install state.
  branch->Write([](BranchState& state) { state.specification.available = false; });
  const std::string text = "Branch " + Decimal(branchId) + " of product " + Decimal(product) +
                           " is not known to the service; it stays, unavailable, as a build of it is on disk";
  Logger::Log("Catalogue", text.c_str(), Logger::Warning);
  return true;
}

}  // namespace

EProductErrorCode ForgetMissingBranch(ProductManager& manager, TaskHandle task, uint64_t branch, uint64_t product) {
  ProductManagerImpl& impl = *Access::Impl(manager);
  KeepOrDropBranch(impl, branch, product);
  const EProductErrorCode saved = impl.SaveConfigInfo(task);
  // Success is never returned: the cleanup may have worked, but the data asked for is still not
  // there. A failed save takes precedence over "not found".
  return saved != EProductErrorCode_Success ? saved : EProductErrorCode_ResourceNotFound;
}

EProductErrorCode ForgetMissingProduct(ProductManager& manager, TaskHandle task, uint64_t product) {
  ProductManagerImpl& impl = *Access::Impl(manager);
  std::vector<uint64_t> branches;
  {
    // The ids are copied under the lock and the lock is released before the loop, since
    // KeepOrDropBranch may delete branch data and must not do so while the product's own list is
    // being walked.
    ScopedReadLock lock(ProductsLock);
    if (const Product* record = impl.GetProduct(product)) branches = record->branchIds;
  }
  bool kept = false;
  // The call stands on the left of the || on purpose. The other way round, the first branch that
  // stays would short-circuit the rest, and they would be neither dropped nor marked unavailable.
  for (uint64_t branch : branches) kept = KeepOrDropBranch(impl, branch, product) || kept;
  // One branch with a build on disk is enough to keep the product record it belongs to.
  if (!kept) impl.DeleteProduct(product);
  const EProductErrorCode saved = impl.SaveConfigInfo(task);
  return saved != EProductErrorCode_Success ? saved : EProductErrorCode_ResourceNotFound;
}

// ---- branch information ----

EProductErrorCode RequestBranchInfo(TaskHandle task, uint64_t product, uint64_t branch,
                                    POSTAndGETRequestCommonParams& options) {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return EProductErrorCode_InvalidTaskType;
  if (product == 0 || branch == 0) return Record(task, EProductErrorCode_InvalidInputParameter, __LINE__);
  // Checked before anything is queued, so a refusal leaves no request behind that would need
  // removing.
  if (!manager->IsEntitledToBranch(branch, product)) return NotEntitled(task, branch, product, __LINE__);
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(task, EProductErrorCode_HttpInitializationError, __LINE__);
  if (requests->AddTaskRequest(task, BranchPath(product, branch), kLargeReplyReserve) == nullptr) {
    return Record(task, EProductErrorCode_OutOfMemory, __LINE__);
  }
  // The task has to be in the options before the start, which is told through them alone whose
  // request to send.
  options.task = task;
  options.buildInfoFallback = true;
  return requests->GetFromBuildInfoServer(options);
}

EProductErrorCode ParseBranchReply(TaskHandle task, uint64_t product, BranchSpecification& branch,
                                   POSTAndGETRequestCommonParams& options) {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return EProductErrorCode_InvalidTaskType;
  ProductManagerImpl& impl = *Access::Impl(*manager);
  options.task = task;
  Reply reply;
  EProductErrorCode result = EProductErrorCode_Success;
  // The caller must have set branch.id, as the reply is checked against it. On every early return
  // branch stays as it was passed in; it is overwritten only at the very end.
  if (!FinishGet(*manager, options, Reader::Branch, product, branch.id, reply, result)) return result;

  BranchSpecification spec = branch;
  // What is already stored goes before the caller's copy as the starting point for the fields of
  // the reply.
  if (const Branch* known = impl.GetBranch(branch.id)) spec = known->GetSpecification();
  JsonReadStatus status;
  if (!ReadBranchJson(reply.document, spec, status) || status.Malformed()) {
    return ServerErrorOr(reply, EProductErrorCode_InvalidServerData, task);
  }
  if (spec.id != branch.id) {
    // A reply about another branch is not taken for this one.
    return Record(task, EProductErrorCode_InvalidServerData, __LINE__, "The reply names another branch");
  }
  if (spec.project == 0) spec.project = product;
  {
    // Adding the branch and reading its state happen under one lock, so nobody taking the lock
    // sees the record between the two. The specification is then read back so that the caller gets
    // what was really stored.
    ScopedWriteLock products(ProductsLock);
    if (Branch* stored = impl.AddBranch(spec, true)) {
      ReadBranchState(*stored, reply.document, status);
      spec = stored->GetSpecification();
    }
  }
  std::string storage;
  // The storage address is optional. If it is missing or refused, the builds below are still
  // added, with an empty address.
  if (const JsonValue* url = JsonFindString(reply.document, "storage_url")) {
    const std::string_view text = JsonStringView(*url);
    if (IsStorageUrl(text)) {
      storage.assign(text);
    } else if (!text.empty()) {
      Logger::Log("Catalogue", ("Branch " + Decimal(spec.id) + " names a storage address that is not used").c_str(),
                  Logger::Warning);
    }
  }
  // Holds at most two ids. Build 5 with on-deck build 5 gives one entry, 5 and 6 give two, and 0
  // stands for no build.
  std::vector<uint64_t> builds;
  if (spec.build != 0) builds.push_back(spec.build);
  if (spec.on_deck_build != 0 && spec.on_deck_build != spec.build) builds.push_back(spec.on_deck_build);
  for (uint64_t buildId : builds) {
    BuildSpecification build;
    Access::GetBuildSpecification(*manager, buildId, build);
    // Set after the lookup, so the ids are right whether or not a specification of this build was
    // already known.
    build.product_id = product;
    build.id = buildId;
    Access::AddBuild(*manager, build, storage, true);
  }
  branch = spec;
  return EProductErrorCode_Success;
}

EProductErrorCode ContinueBranchInfo(TaskHandle task, uint64_t product, BranchSpecification& branch,
                                     POSTAndGETRequestCommonParams& options, std::vector<uint64_t>& pendingBuilds,
                                     bool fetchBuildTrees) {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return EProductErrorCode_InvalidTaskType;
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(task, EProductErrorCode_HttpInitializationError, __LINE__);
  options.task = task;
  // One call advances the chain by one step. With build 5 and on-deck build 6, the first finished
  // reply fills pendingBuilds with {5, 6} and starts the tree of 5, the second leaves {6} and
  // starts the tree of 6, and the third leaves it empty with no request queued, which
  // UpdateBranchInfo takes as the end.
  const HTTPRequest* newest = requests->GetRequest(task);
  if (newest == nullptr) return EProductErrorCode_Success;
  EProductErrorCode result;
  if (Contains(newest->relativePath, "branches")) {
    result = ParseBranchReply(task, product, branch, options);
    if (result != EProductErrorCode_Success) return result;
    // The finished branch request has to go before a tree request is added; if it stayed after the
    // last step, UpdateBranchInfo would never see the chain as ended.
    requests->RemoveCompletedRequest(task);
    if (fetchBuildTrees) {
      if (branch.build != 0) AppendUnique(pendingBuilds, branch.build);
      if (branch.on_deck_build != 0 && branch.on_deck_build != branch.build) {
        AppendUnique(pendingBuilds, branch.on_deck_build);
      }
    }
  } else {
    if (pendingBuilds.empty()) return EProductErrorCode_Success;
    // The front of pendingBuilds is the build whose tree is being fetched. It is removed only once
    // the tree has been stored, so a Pending result finds the same build at the front next time.
    result = Access::VerifyEnumerateFileListForSetBuild(*manager, product, pendingBuilds.front(), options);
    if (result != EProductErrorCode_Success) return result;
    requests->RemoveCompletedRequest(task);
    pendingBuilds.erase(pendingBuilds.begin());
  }
  if (!pendingBuilds.empty()) {
    result = Access::InitEnumerateFileListForSetBuild(*manager, product, pendingBuilds.front(), options);
  }
  return result;
}

EProductErrorCode UpdateBranchInfo(TaskHandle task, uint64_t product, BranchSpecification& branch,
                                   POSTAndGETRequestCommonParams& options, std::vector<uint64_t>& pendingBuilds,
                                   bool fetchBuildTrees) {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return EProductErrorCode_InvalidTaskType;
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(task, EProductErrorCode_HttpInitializationError, __LINE__);
  // Meant to be called again for as long as it returns Pending, with the same branch, options and
  // pendingBuilds, as the chain keeps its place in them between calls.
  const EProductErrorCode result = ContinueBranchInfo(task, product, branch, options, pendingBuilds, fetchBuildTrees);
  if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) {
    requests->RemoveRequest(task);
    return result;
  }
  // The configuration is saved once, when the whole chain is through, and not after each reply.
  if (!requests->HasRequest(task)) return Access::SaveConfigInfo(*manager, task);
  // Requests of the chain are still out: this is no end yet.
  return EProductErrorCode_Pending;
}

// ---- the product manager's request members ----

EProductErrorCode ProductManager::InitEnumerateFileListForSetBuild(uint64_t product, uint64_t build,
                                                                   POSTAndGETRequestCommonParams& options) {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  if (product == 0 || build == 0) return Record(options.task, EProductErrorCode_InvalidInputParameter, __LINE__);
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(options.task, EProductErrorCode_HttpInitializationError, __LINE__);
  HTTPRequest* request = requests->AddTaskRequest(options.task, BuildTreePath(product, build), kLargeReplyReserve);
  if (request == nullptr) return Record(options.task, EProductErrorCode_OutOfMemory, __LINE__);
  // Build trees get a bound of their own, and it has to be on the request before the transfer
  // starts.
  request->replyBound = kBuildTreeReplyBound;
  options.buildInfoFallback = true;
  return requests->GetFromBuildInfoServer(options);
}

EProductErrorCode StoreBuildTreeReply(ProductManager& manager, const JsonValue& document, std::string_view raw,
                                      uint64_t product, uint64_t build, TaskHandle task) {
  ProductManagerImpl& impl = *Access::Impl(manager);
  BuildSpecification spec;
  Access::GetBuildSpecification(manager, build, spec);
  // Set before reading, so a reply that names no id passes the check below, while one that names a
  // different build is refused.
  spec.id = build;
  std::string storage;
  JsonReadStatus status;
  ReadBuildJson(document, spec, storage, status);
  if (status.Malformed() || spec.id != build) {
    Logger::Log("Catalogue", ("The tree of build " + Decimal(build) + " is not that build's").c_str(),
                Logger::Warning);
    // An error named by the reply itself is preferred to the general InvalidServerData, which is
    // recorded here only if nothing better was found.
    const EProductErrorCode result = ParseServerError(&document, raw, EProductErrorCode_InvalidServerData, task);
    return result == EProductErrorCode_InvalidServerData ? Record(task, result, __LINE__) : result;
  }
  if (spec.build_type > 3) return Record(task, EProductErrorCode_InvalidServerData, __LINE__, "Unknown build type");
  if (spec.product_id == 0) spec.product_id = product;
  // A storage address that is not a plain URL is dropped without refusing the tree that came with
  // it.
  if (!storage.empty() && !IsStorageUrl(storage)) storage.clear();

  // Read first, off the locks; then stored in one short step.
  StagedBuildTree tree;
  const EProductErrorCode read = tree.Read(impl, document, build, task);
  {
    // BuildsLock before DepotsLock, as in VerifyEnumerateDepotListOfBranch; taking them in
    // opposite orders on two threads could deadlock. Both are held across the commit, so the build
    // and its depots change together for others who take the locks.
    ScopedWriteLock builds(BuildsLock);
    ServerBuild* stored = impl.AddBuild(spec, storage, true);
    ScopedWriteLock depots(DepotsLock);
    tree.Commit(impl, stored);
  }
  // Commit has been called whatever Read returned; a reading error is passed on only now, after
  // the locks are released.
  if (read != EProductErrorCode_Success) return ParseServerError(&document, raw, read, task);
  return EProductErrorCode_Success;
}

EProductErrorCode ProductManager::VerifyEnumerateFileListForSetBuild(uint64_t product, uint64_t build,
                                                                     POSTAndGETRequestCommonParams& options) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  Reply reply;
  EProductErrorCode result = EProductErrorCode_Success;
  if (!FinishGet(*this, options, Reader::BuildTree, product, 0, reply, result)) return result;
  return StoreBuildTreeReply(*this, reply.document, reply.raw, product, build, options.task);
} catch (const std::bad_alloc&) {
  // In the handler of a function try block the parameters can still be used but the locals are
  // gone, so the task is taken from options.
  return Record(options.task, EProductErrorCode_OutOfMemory, __LINE__);
}

EProductErrorCode ProductManager::InitEnumerateDepotListOfBranch(uint64_t product, uint64_t branch,
                                                                 POSTAndGETRequestCommonParams& options) {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  if (product == 0 || branch == 0) return Record(options.task, EProductErrorCode_InvalidInputParameter, __LINE__);
  if (!IsEntitledToBranch(branch, product)) return NotEntitled(options.task, branch, product, __LINE__);
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(options.task, EProductErrorCode_HttpInitializationError, __LINE__);
  if (requests->AddTaskRequest(options.task, DepotListPath(product, branch), kLargeReplyReserve) == nullptr) {
    return Record(options.task, EProductErrorCode_OutOfMemory, __LINE__);
  }
  return requests->GetFromAdminServer(options);
}

EProductErrorCode ProductManager::VerifyEnumerateDepotListOfBranch(uint64_t product, uint64_t branch,
                                                                   POSTAndGETRequestCommonParams& options) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  Reply reply;
  EProductErrorCode result = EProductErrorCode_Success;
  if (!FinishGet(*this, options, Reader::DepotList, product, branch, reply, result)) return result;
  if (!reply.document.IsArray()) {
    // Where a list is due, anything else is not a success.
    return ServerErrorOr(reply, EProductErrorCode_InvalidServerData, options.task);
  }
  {
    ScopedWriteLock products(ProductsLock);
    // The depot list can arrive before the branch itself was ever read. In that case a record with
    // just the two ids is added; a known branch is left alone.
    if (mImpl->GetBranch(branch) == nullptr) {
      BranchSpecification spec;
      spec.id = branch;
      spec.project = product;
      mImpl->AddBranch(spec, false);
    }
  }
  size_t read = 0;
  JsonReadStatus status;
  {
    // Builds are only looked up here, so a read lock is enough, while depots are written. The
    // order of the two locks matches StoreBuildTreeReply.
    ScopedReadLock builds(BuildsLock);
    ScopedWriteLock depots(DepotsLock);
    JsonForEachElement(reply.document, [&](const JsonValue& element) {
      uint64_t buildId = 0, depotId = 0;
      JsonReadId(element, "build", buildId);
      JsonReadId(element, "id", depotId);
      ServerBuild* build = mImpl->GetBuild(buildId);
      // A depot of a build that is not known is passed over without an error and is not counted in
      // read.
      if (build == nullptr) return true;
      if (ReadDepotJson(*mImpl, element, depotId, true, build, status)) ++read;
      return !status.Malformed();
    });
  }
  if (status.Malformed()) {
    Logger::Log("Catalogue", ("Malformed depot list: " + status.Reason()).c_str(), Logger::Warning);
    return Record(options.task, EProductErrorCode_InvalidServerData, __LINE__);
  }
  // Nothing was taken over: the list was empty, or none of its depots could be used. Success as
  // the fallback means an empty list is no error unless the text of the reply names one.
  if (read == 0) return ParseServerError(&reply.document, reply.raw, EProductErrorCode_Success, options.task);
  return EProductErrorCode_Success;
} catch (const std::bad_alloc&) {
  return Record(options.task, EProductErrorCode_OutOfMemory, __LINE__);
}

namespace {

// The synchronous form of a request pair: start it, read it to its end on
// this thread, then drop the request it made.
template <typename Start, typename Verify>
EProductErrorCode DriveToEnd(TaskHandle task, Start start, Verify verify) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(task, EProductErrorCode_HttpInitializationError, __LINE__);
  POSTAndGETRequestCommonParams options(task);
  // The count shows whether start added a request at all. It may fail before that, for instance on
  // a missing entitlement, and then the last request in the queue is someone else's and must not
  // be removed.
  const size_t before = requests->RequestCount();
  EProductErrorCode result = start(options);
  HTTPRequest* made = requests->RequestCount() > before ? requests->RequestAt(requests->RequestCount() - 1) : nullptr;
  if (result == EProductErrorCode_Success) {
    do {
      result = verify(options);
    } while (result == EProductErrorCode_Pending);
  }
  if (made != nullptr) {
    // Looked up again by its address, because the request may have changed place or been removed
    // while the loop ran; a negative index means it is gone already.
    const int index = requests->IndexOf(made);
    if (index >= 0) requests->RemoveRequestAt(static_cast<size_t>(index));
  }
  return result;
}

}  // namespace

EProductErrorCode ProductManager::InternalEnumerateFileListForSetBuild(uint64_t product, uint64_t build,
                                                                       TaskHandle task) {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  return DriveToEnd(
      task, [&](POSTAndGETRequestCommonParams& o) { return InitEnumerateFileListForSetBuild(product, build, o); },
      [&](POSTAndGETRequestCommonParams& o) { return VerifyEnumerateFileListForSetBuild(product, build, o); });
}

EProductErrorCode ProductManager::InternalEnumerateDepotListOfBranch(uint64_t product, uint64_t branch,
                                                                     TaskHandle task) {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  return DriveToEnd(
      task, [&](POSTAndGETRequestCommonParams& o) { return InitEnumerateDepotListOfBranch(product, branch, o); },
      [&](POSTAndGETRequestCommonParams& o) { return VerifyEnumerateDepotListOfBranch(product, branch, o); });
}

// ---- entitlements ----

EProductErrorCode ProductManager::InternalGetEntitlements(TaskHandle task) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  UserSession* session = UserSession::GetInstance();
  // Without a session there is nobody to ask for. That counts as success, and the stored
  // entitlements are left as they are.
  if (session == nullptr || !session->HasSessionToken()) return EProductErrorCode_Success;
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(task, EProductErrorCode_HttpInitializationError, __LINE__);
  HTTPRequest* request = requests->AddTaskRequest(task, "entitlement_ids/.json", kSmallReplyReserve);
  if (request == nullptr) return Record(task, EProductErrorCode_OutOfMemory, __LINE__);
  EProductErrorCode result = requests->GetFromAdminServerAndWait(task);
  if (result == EProductErrorCode_Success) {
    JsonDocument document;
    ParseJsonBuffer(request->reply, document);
    if (document.IsArray()) {
      std::vector<uint64_t> ids;
      JsonForEachElement(document, [&](const JsonValue& element) {
        uint64_t id = 0;
        // Elements that are not an id, or are 0, are skipped instead of failing the whole list.
        if (JsonToId(element, id) && id != 0) ids.push_back(id);
        return true;
      });
      // The list is handed over as a whole, so a reply of an empty array sets an empty list of
      // entitlements.
      mImpl->Entitlements().SetEntitlements(std::move(ids));
    } else {
      // A reply that is not the list leaves the entitlements as they were and says so.
      const std::string_view raw(request->reply.data(), request->reply.size() - 1);
      result = ParseServerError(&document, raw, EProductErrorCode_InvalidServerData, task);
      // Any other code was already recorded by ParseServerError.
      if (result == EProductErrorCode_InvalidServerData) Record(task, result, __LINE__);
    }
  }
  // Done only after the reply has been read, since document and raw are taken from this request's
  // buffer. It applies to success and failure alike.
  const int index = requests->IndexOf(request);
  if (index >= 0) requests->RemoveRequestAt(static_cast<size_t>(index));
  return result;
} catch (const std::bad_alloc&) {
  return Record(task, EProductErrorCode_OutOfMemory, __LINE__);
}

EProductErrorCode ProductManager::InternalGetEntitlementMappings(TaskHandle task) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(task, EProductErrorCode_HttpInitializationError, __LINE__);
  POSTAndGETRequestCommonParams options(task);
  // The mapping is collected aside and handed over only at the end, so a failure halfway leaves
  // the earlier entitlement mappings in place.
  Mapping mapping;
  EProductErrorCode result = EProductErrorCode_Success;
  for (uint64_t entitlement : mImpl->Entitlements().GetMappingFilterIds()) {
    result = RequestProjectsFromEntitlement(*requests, options, entitlement);
    if (result != EProductErrorCode_Success) break;
  }
  // HasRequest is asked anew each round because handling a mapping reply can add filter requests.
  // The loop ends when no request of the task is left.
  while (result == EProductErrorCode_Success && requests->HasRequest(task)) {
    const EProductErrorCode pumped = requests->Pump(options);
    if (pumped != EProductErrorCode_Success && pumped != EProductErrorCode_Pending) {
      result = pumped;
      break;
    }
    result = HandleFinishedMappings(*this, *requests, options, mapping);
  }
  if (result != EProductErrorCode_Success) {
    // One failure gives up the whole round, so requests still out for other entitlements are
    // dropped too.
    requests->RemoveTaskRequests(task);
    return result;
  }
  {
    ScopedWriteLock products(ProductsLock);
    // Has to come before the hand-over below, which moves the list out of mapping. Products
    // refused by their filter are already gone from it.
    for (uint64_t product : mapping.entitled) mImpl->AddProduct(product);
  }
  mImpl->Entitlements().SetEntitlementMappings(std::move(mapping.entitled), std::move(mapping.branches));
  return EProductErrorCode_Success;
} catch (const std::bad_alloc&) {
  return Record(task, EProductErrorCode_OutOfMemory, __LINE__);
}

// ---- the retry schedule of failed requests ----

RetrySchedule& RequestRetrySchedule() {
  // Created on first use and shared by all callers; the reference lets them change the schedule.
  static RetrySchedule schedule;
  return schedule;
}

EProductErrorCode RetryFailedRequests(POSTAndGETRequestCommonParams& options, TaskHandle task) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(task, EProductErrorCode_HttpInitializationError, __LINE__);
  // Copied, so one pass works with the same limit and base time throughout.
  const RetrySchedule schedule = RequestRetrySchedule();
  // Runs from the back, so that removing or requeueing an entry shifts only places already
  // visited. The test comes before the decrement, which makes it right for an unsigned index: a
  // count of 3 visits 2, 1, 0, and a count of 0 visits nothing.
  for (size_t i = requests->RequestCount(); i-- > 0;) {
    HTTPRequest* request = requests->RequestAt(i);
    if (request == nullptr || request->owner != task) continue;
    if (request->state == RequestState_Consumed) {
      requests->RemoveRequestAt(i);
      continue;
    }
    if (request->state != RequestState_WaitingRetry) continue;
    // The first failure is retried at once; later ones wait for a due time. With an attemptLimit
    // of 3, and nothing else changing the count, a request gets one immediate retry and two
    // delayed ones, and the next failure ends it.
    if (request->attempts == 0) {
      const EProductErrorCode started = requests->LaunchGetRequest(options, i);
      if (started != EProductErrorCode_Success) return started;
    } else if (request->attempts >= schedule.attemptLimit) {
      // The pump clears the result of a request it keeps for a retry: a
      // spent request must not end its download as a success.
      if (request->result != EProductErrorCode_Success) return request->result;
      return Record(task, EProductErrorCode_DownloadFailed, __LINE__, request->relativePath.c_str());
    } else {
      request->reply.clear();
      // Back in the Created state, the request is not sent here but by StartDueRequests once its
      // due time has passed. The old reply is cleared first so that the new one does not mix with
      // it.
      request->state = RequestState_Created;
      // The wait grows with the logarithm of the attempts. With a base of 1000 ms it is about 693
      // ms at 1 attempt, 1099 at 2 and 1386 at 3. Without the + 1 the logarithm of 1 would be 0
      // and the first delayed retry would not wait at all.
      request->dueTime =
          NowMilliseconds() + schedule.baseMilliseconds * std::log(static_cast<double>(request->attempts) + 1.0);
      // A waiting request moves behind the others; the last one is there already. The pointer is
      // still used for the count below, so requeueing must not move the request in memory.
      if (i + 1 != requests->RequestCount()) requests->RequeueRequest(i);
    }
    ++request->attempts;
  }
  return EProductErrorCode_Success;
}

EProductErrorCode StartDueRequests(POSTAndGETRequestCommonParams& options, TaskHandle task) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Record(task, EProductErrorCode_HttpInitializationError, __LINE__);
  const int first = requests->FindIdleRequest(task);
  if (first < 0) return EProductErrorCode_Success;
  // Read once, so all requests of this pass are judged against the same moment.
  const double now = NowMilliseconds();
  auto due = [&](size_t index) {
    const HTTPRequest* request = requests->RequestAt(index);
    return request->owner == task && request->state == RequestState_Created && request->dueTime <= now;
  };
  for (size_t i = static_cast<size_t>(first); i < requests->RequestCount();) {
    // Neighbouring due requests are launched in one call. For four entries of which the third is
    // not due, the first pass launches two from index 0, i becomes 3, the second launches one from
    // index 3, and i becomes 5, which ends the loop.
    size_t run = 0;
    while (i + run < requests->RequestCount() && due(i + run)) ++run;
    if (run != 0) {
      const EProductErrorCode started = requests->LaunchGetRequests(options, i, run);
      if (started != EProductErrorCode_Success) return started;
    }
    i += run + 1;  // past the entry that ended the run
  }
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
