// The request manager: network start and stop, the request list, launches, the
// pump, the retry rule and the named service operations.

#include "net/RequestManager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "Logger.h"
#include "Quor.h"
#include "core/Allocator.h"
#include "core/JsonBuffer.h"
#include "net/NetworkSettings.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "tasks/TaskTimer.h"

namespace Rovanel {
namespace {

// Major, minor and patch, compared in this order by ParseServerVersionReply.
constexpr uint32_t kMinimumVersion[3] = {1, 23, 0};
constexpr int kPumpWaitMilliseconds = 100;
// Idle connections and reset easy handles kept for the next transfers: as many
// as the transfer engine keeps requests at once.
constexpr long kCachedConnections = 64;
constexpr size_t kIdleHandles = 64;
const char kGateFailure[] = "Unable to contact or unsupported server version encountered!";

// The network holder: the request manager and the multi handle live here.
RequestManager* gManager = nullptr;
// Kept apart from gManager: it guards the one-time part of InitializeNetwork and tells
// ShutdownNetwork whether there is anything of libcurl and Quor to stop.
bool gCurlStarted = false;

void Pause100ms() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

RVNTaskManager* Tasks() { return RVNTaskManager::GetInstance(); }

// libcurl's allocation hooks on top of the library's: an 8-byte header holds
// the block's size so that realloc can copy it.
void* CurlMalloc(size_t size) {
  // A request for 10 bytes takes 18: the size goes into the first 8 and the caller gets the
  // address after them. CurlFree and CurlRealloc step back by the same 8, so the three must change
  // together.
  unsigned char* block = static_cast<unsigned char*>(LibAlloc(size + 8));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof(size));
  return block + 8;
}

void CurlFree(void* pointer) {
  if (pointer != nullptr) LibFree(static_cast<unsigned char*>(pointer) - 8);
}

// Moves to a new block each time. When that block can't be had, the old one stays valid and owned
// by the caller, as realloc promises.
void* CurlRealloc(void* pointer, size_t size) {
  if (pointer == nullptr) return CurlMalloc(size);
  if (size == 0) {
    CurlFree(pointer);
    return nullptr;
  }
  void* grown = CurlMalloc(size);
  if (grown == nullptr) return nullptr;
  size_t old;
  std::memcpy(&old, static_cast<unsigned char*>(pointer) - 8, sizeof(old));
  // Growing from 16 to 64 bytes copies 16, shrinking from 64 to 16 copies 16 as well; copying by
  // the new size alone would read past the old block.
  std::memcpy(grown, pointer, std::min(old, size));
  CurlFree(pointer);
  return grown;
}

char* CurlStrdup(const char* text) {
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(CurlMalloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void* CurlCalloc(size_t count, size_t size) {
  if (count == 0 || size == 0) return nullptr;
  // Tested by division because count * size could wrap round to a small number and yield a block
  // that is too short.
  if (size > SIZE_MAX / count) return nullptr;
  void* block = CurlMalloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

// Leaves out unchanged when the value is not an unsigned integer, so the caller's preset stands.
bool ReadUint(const JsonValue& value, uint32_t& out) {
  if (!value.IsUint()) return false;
  out = value.GetUint();
  return true;
}

}  // namespace

RequestManager* GetRequestManager() { return gManager; }

// A later call while the network is started goes no further than the program folder; its
// clientName and sessionId are then ignored until ShutdownNetwork has run.
void InitializeNetwork(const char* clientName, const char* sessionId) {
  EnsureProgramFolder();
  if (gManager == nullptr) gManager = LibNew<RequestManager>();
  if (gManager == nullptr || gCurlStarted) return;
  gCurlStarted = true;
  curl_global_init_mem(CURL_GLOBAL_ALL, &CurlMalloc, &CurlFree, &CurlRealloc, &CurlStrdup, &CurlCalloc);
  // The order matters: the defaults first, then the caller's identifier, then the configuration
  // file, which is applied over both. Quor starts after them because it is given the resulting RVS
  // address.
  ResetServerDefaults();
  if (sessionId != nullptr) SetSessionId(sessionId);
  ReadConfigurationFile(clientName);
  quor::SetLogSink([](int level, const char* message) {
    // A level outside the Logger's range becomes Warning, so that the cast below yields a declared
    // level.
    if (level < Logger::Critical || level > Logger::Trace) level = Logger::Warning;
    Logger::Log("Quor", message, static_cast<Logger::LoggerLevel>(level));
  });
  // Requests made while Quor starts see an empty fingerprint; afterwards it is the device text, or
  // "0" when Quor returns none.
  SetFingerprint("");
  std::string device = quor::InitializeQuorSDK(clientName != nullptr ? clientName : "", GetRVSServerUrl().c_str());
  SetFingerprint(device.empty() ? "0" : device);
  char version[32];
  std::snprintf(version, sizeof(version), "%u.%u.%u", 1u, 17u, 1u);
  SetLibraryVersionText(version);
  // Lets the task manager drop a task's requests without knowing this class. The null test covers
  // calls made when no manager exists.
  RVNTaskManager::SetRemoveTaskRequestsHook([](TaskHandle task) {
    if (gManager != nullptr) gManager->RemoveTaskRequests(task);
  });
}

// The hook goes first, so that the task manager can't call into a manager that is being destroyed.
// gManager is cleared only after the delete, since the destructors of the remaining requests still
// reach the manager through it. libcurl's global cleanup has to follow the release of its handles.
void ShutdownNetwork() {
  RVNTaskManager::SetRemoveTaskRequestsHook(nullptr);
  LibDelete(gManager);
  gManager = nullptr;
  if (gCurlStarted) {
    quor::Shutdown();
    curl_global_cleanup();
    gCurlStarted = false;
  }
}

// The allocation may fail and leave handle null; AddRequest and the one-off probes test for that
// before using the request.
HTTPRequest::HTTPRequest() : handle(LibNew<CurlRequestHandle>()) {}

// While there is a manager it takes the easy handle back, for reuse or clean-up, before the
// wrapper is deleted.
HTTPRequest::~HTTPRequest() {
  if (handle != nullptr) {
    if (gManager != nullptr) gManager->ReleaseCurlHandle(*handle);
    LibDelete(handle);
  }
}

// Returns a new buffer with the header bytes first and the body right behind them; both sources
// stay as they are.
std::vector<char> HTTPRequest::CombinedReply() const {
  std::vector<char> combined(replyHeaders.begin(), replyHeaders.end());
  combined.insert(combined.end(), reply.begin(), reply.end());
  return combined;
}

RequestManager::RequestManager() : multi_(curl_multi_init()) {
  // libcurl sizes its connection cache by the transfers in the multi handle, so
  // as a batch drains it would close the connections the next batch needs.
  if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kCachedConnections);
}

// Handles are released before the idle list is cleaned up, because releasing may add to that list,
// and the multi handle goes last, after the transfers have been detached from it.
RequestManager::~RequestManager() {
  for (HTTPRequest* request : requests_) {
    ReleaseCurlHandle(*request->handle);
    LibDelete(request);
  }
  requests_.clear();
  // Parked requests gave their easy handles back in ParkRequest, so deleting them is enough.
  for (HTTPRequest* request : parked_) LibDelete(request);
  parked_.clear();
  for (CURL* easy : idleHandles_) curl_easy_cleanup(easy);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

// The lower of the two limits wins: 500000 requested with 200000 for the account gives 200000.
// Each limit is loaded once, so the value compared is the value returned.
uint64_t RequestManager::EffectiveSpeedCap() const {
  const uint64_t requested = requestedLimit_.load(), account = accountLimit_.load();
  return requested < account ? requested : account;
}

void RequestManager::SetAccountBandwidthLimit(uint64_t bytesPerSecond) {
  // Zero means no limit and is stored as kNoSpeedCap; a stored 0 would win the minimum in
  // EffectiveSpeedCap.
  accountLimit_ = bytesPerSecond == 0 ? kNoSpeedCap : bytesPerSecond;
}

void RequestManager::SetRequestedBandwidthLimit(uint64_t bytesPerSecond) {
  requestedLimit_ = bytesPerSecond == 0 ? kNoSpeedCap : bytesPerSecond;
}

void RequestManager::SetCommonHeaders(std::vector<std::string> headers) { commonHeaders_ = std::move(headers); }
std::vector<std::string> RequestManager::GetCommonHeaders() const { return commonHeaders_; }

// ---- the server version gate ----

EProductErrorCode RequestManager::CheckServerVersion(TaskHandle task, std::chrono::steady_clock::time_point waitUntil) {
  // One parsed reply settles the question for the life of the manager. A failed fetch leaves
  // versionChecked_ false, so the next gated operation asks again.
  if (!versionChecked_) {
    EProductErrorCode fetched = FetchServerVersion(task, waitUntil);
    RemoveNewestRequest();
    if (fetched != EProductErrorCode_Success) return fetched;
  }
  // A version that is too old is kept as well: later calls get ServerTooOld without another
  // transfer.
  return servicesSupported_ ? EProductErrorCode_Success : EProductErrorCode_ServerTooOld;
}

EProductErrorCode RequestManager::FetchServerVersion(TaskHandle task, std::chrono::steady_clock::time_point waitUntil) {
  HTTPRequest* request = AddRequest();
  if (request == nullptr) return RecordRestError(task, EProductErrorCode_OutOfMemory, 0, __LINE__);
  request->relativePath = "version/.json";
  request->reply.reserve(40960);
  // The admin options are filled in by hand, since Prepare with its gate on would call
  // CheckServerVersion and come back here.
  POSTAndGETRequestCommonParams options(task);
  options.pinning = true;
  options.fingerprintHeaders = true;
  options.serverBaseUrl = GetAdminServerUrl();
  EnsureSessionId();
  EProductErrorCode result = StartGetRequest(options, requests_.size() - 1);
  if (result == EProductErrorCode_Success) {
    do {
      result = PollGetRequest(options);
      // The deadline is tested after each poll, so a reply that ended in the same pass still
      // counts. As a pass may wait up to 100 ms, the limit can be overrun by about that much.
      if ((result == EProductErrorCode_Success || result == EProductErrorCode_Pending) &&
          request->state != RequestState_Ended && std::chrono::steady_clock::now() >= waitUntil) {
        // Taking the handle away stops the transfer; the request itself stays in the list until
        // CheckServerVersion drops it.
        ReleaseCurlHandle(*request->handle);
        return RecordRestError(task, EProductErrorCode_TimedOut, 0, __LINE__, "version/.json");
      }
    } while ((result == EProductErrorCode_Success || result == EProductErrorCode_Pending) &&
             request->state != RequestState_Ended);
    // The poll may have answered with the pump's Pending, so the outcome is read from the request
    // once it has ended.
    if (request->state == RequestState_Ended) result = request->result;
  }
  if (result != EProductErrorCode_Success) return result;
  bool supported = false;
  // A reply that is not JSON (a captive portal's page, say) is a failed fetch,
  // tried again by the next request; only a parsed version is kept.
  if (!ParseServerVersionReply(request->reply.data(), request->reply.size(), supported))
    return RecordRestError(task, EProductErrorCode_InvalidServerData, 0, __LINE__, "version/.json");
  // Reached only with a parsed reply, so both members are set together and a failed fetch changes
  // neither.
  versionChecked_ = true;
  servicesSupported_ = supported;
  return EProductErrorCode_Success;
}

bool ParseServerVersionReply(const char* data, size_t size, bool& supported) {
  // The return value says whether the reply was a JSON object, and supported says whether its
  // version is high enough. {"VERSION":[1,22,9]} gives true with supported false, and so does an
  // object without VERSION.
  JsonDocument document;
  ParseJsonBuffer(data, size, document);
  if (!document.IsObject()) return false;
  supported = false;
  JsonValue::ConstMemberIterator member = document.FindMember("VERSION");
  if (member != document.MemberEnd() && member->value.IsArray()) {
    const JsonValue& version = member->value;
    // A part that is not read counts as 0: [1,23] is compared as 1.23.0 and passes, [2,0] passes
    // on its major number, and [1] is too short and stays unsupported.
    uint32_t parts[3] = {0, 0, 0};
    if (version.Size() >= 2 && ReadUint(version[0], parts[0]) && ReadUint(version[1], parts[1])) {
      if (version.Size() == 3) ReadUint(version[2], parts[2]);
      // Supported when (major, minor, patch) is at least the minimum.
      supported = !std::lexicographical_compare(parts, parts + 3, kMinimumVersion, kMinimumVersion + 3);
    }
  }
  return true;
}

// ---- the request list ----

HTTPRequest* RequestManager::AddRequest() {
  // The list owns the request. It goes to the back, which the operations that take the newest
  // request rely on. When the request or its handle can't be allocated, the list is unchanged and
  // the answer is null.
  HTTPRequest* request = LibNew<HTTPRequest>();
  if (request == nullptr) return nullptr;
  if (request->handle == nullptr) {
    LibDelete(request);
    return nullptr;
  }
  requests_.push_back(request);
  return request;
}

HTTPRequest* RequestManager::AddTaskRequest(TaskHandle task, const std::string& path, size_t replyReserve) {
  HTTPRequest* request = AddRequest();
  if (request == nullptr) return nullptr;
  request->relativePath = path;
  request->owner = task;
  // The reserve merely saves reallocations, so a failure is ignored and the reply starts with the
  // room it has.
  try {
    request->reply.reserve(replyReserve);
  } catch (const std::bad_alloc&) {
  }
  return request;
}

int RequestManager::NewestIndex(TaskHandle task) const {
  // Without a task this is the last entry whoever owns it; an empty list gives -1.
  if (task == kNoTask) return static_cast<int>(requests_.size()) - 1;
  // Searched from the back: with owners 7, 9, 7 the answer for task 7 is 2 and for task 9 it is 1.
  for (int i = static_cast<int>(requests_.size()) - 1; i >= 0; --i)
    if (requests_[i]->owner == task) return i;
  return -1;
}

// Counts parked requests too, so it can be true while GetRequest, which looks at the list alone,
// returns null.
bool RequestManager::HasRequest(TaskHandle task) const {
  auto owned = [task](HTTPRequest* r) { return r->owner == task; };
  return std::any_of(requests_.begin(), requests_.end(), owned) || std::any_of(parked_.begin(), parked_.end(), owned);
}

// The pointer stays owned by the list and dangles once the request is removed.
HTTPRequest* RequestManager::GetRequest(TaskHandle task) const {
  int index = NewestIndex(task);
  return index < 0 ? nullptr : requests_[index];
}

// The index must be valid. Entries behind it move down by one, so indexes held across this call
// may point to another request.
void RequestManager::DestroyAt(size_t index) {
  HTTPRequest* request = requests_[index];
  requests_.erase(requests_.begin() + static_cast<long>(index));
  ReleaseCurlHandle(*request->handle);
  LibDelete(request);
}

// For kNoTask this drops the last entry, because NewestIndex does not look at the owner then.
void RequestManager::RemoveRequest(TaskHandle task) {
  int index = NewestIndex(task);
  if (index >= 0) DestroyAt(static_cast<size_t>(index));
}

// Drops at most one request per call, the newest ended one. The owner is compared exactly here, so
// kNoTask matches ownerless requests alone, unlike in RemoveRequest.
bool RequestManager::RemoveCompletedRequest(TaskHandle task) {
  for (int i = static_cast<int>(requests_.size()) - 1; i >= 0; --i) {
    if (requests_[i]->owner == task && requests_[i]->state == RequestState_Ended) {
      DestroyAt(static_cast<size_t>(i));
      return true;
    }
  }
  return false;
}

void RequestManager::RemoveTaskRequests(TaskHandle task) {
  // Ownerless requests belong to no task that could end; without this test they would all be
  // removed at once.
  if (task == kNoTask) return;
  // Runs backwards because DestroyAt moves the later entries down; a forward loop would skip the
  // one behind each removal.
  for (int i = static_cast<int>(requests_.size()) - 1; i >= 0; --i)
    if (requests_[i]->owner == task) DestroyAt(static_cast<size_t>(i));
  for (size_t i = parked_.size(); i-- > 0;) {
    if (parked_[i]->owner != task) continue;
    HTTPRequest* request = parked_[i];
    parked_.erase(parked_.begin() + static_cast<long>(i));
    LibDelete(request);
  }
}

// DestroyAt does not test its index, so this entry point does; an index out of range is ignored.
void RequestManager::RemoveRequestAt(size_t index) {
  if (index < requests_.size()) DestroyAt(index);
}

int RequestManager::IndexOf(const HTTPRequest* request) const {
  for (size_t i = 0; i < requests_.size(); ++i)
    if (requests_[i] == request) return static_cast<int>(i);
  return -1;
}

// Takes the request out of the pump's sight but keeps its reply. The easy handle goes back to the
// manager, so a parked request holds no transfer.
void RequestManager::ParkRequest(size_t index) {
  if (index >= requests_.size()) return;
  HTTPRequest* request = requests_[index];
  // Added to the parked list before it leaves the other one: should push_back throw, the request
  // still has an owner.
  parked_.push_back(request);
  requests_.erase(requests_.begin() + static_cast<long>(index));
  ReleaseCurlHandle(*request->handle);
}

void RequestManager::RemoveParkedRequest(const HTTPRequest* request) {
  for (size_t i = 0; i < parked_.size(); ++i) {
    if (parked_[i] != request) continue;
    HTTPRequest* found = parked_[i];
    // The last entry fills the gap, so the order of the parked requests is not kept.
    parked_[i] = parked_.back();
    parked_.pop_back();
    LibDelete(found);
    return;
  }
}

size_t RequestManager::ParkedCount(TaskHandle task) const {
  return static_cast<size_t>(std::count_if(parked_.begin(), parked_.end(), [task](HTTPRequest* r) { return r->owner == task; }));
}

void RequestManager::RemoveNewestRequest() {
  if (!requests_.empty()) DestroyAt(requests_.size() - 1);
}

// Moved to the back, the request becomes the newest one for NewestIndex and for the operations
// that use the last entry. The entries behind its old place move down by one.
void RequestManager::RequeueRequest(size_t index) {
  if (index >= requests_.size()) return;
  HTTPRequest* request = requests_[index];
  requests_.erase(requests_.begin() + static_cast<long>(index));
  requests_.push_back(request);
}

int RequestManager::FindIdleRequest(TaskHandle task) {
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (requests_[i]->state == RequestState_Created && requests_[i]->owner == task) {
      std::stable_sort(requests_.begin() + static_cast<long>(i), requests_.end(),
                       [](HTTPRequest* a, HTTPRequest* b) { return a->dueTime > b->dueTime; });
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Stops the transfers by taking their handles away. The requests stay in the list with their state
// unchanged, so a Started state does not prove that a transfer is running.
void RequestManager::AbortTaskTransfers(TaskHandle task) {
  for (HTTPRequest* request : requests_)
    if (request->owner == task) ReleaseCurlHandle(*request->handle);
}

// May be called again on a released wrapper: with a null easy pointer it only resets the wrapper.
void RequestManager::ReleaseCurlHandle(CurlRequestHandle& handle) {
  // The handle leaves the multi handle before it is reset or cleaned up, as libcurl requires for a
  // handle that takes part in a transfer.
  if (handle.easy != nullptr && multi_ != nullptr) curl_multi_remove_handle(multi_, handle.easy);
  handle.Reset();
  if (handle.easy == nullptr) return;
  // A reset handle is kept for the next launch (a few, to spare the set-up of
  // a new one per transfer); the rest are cleaned up.
  if (idleHandles_.size() < kIdleHandles)
    idleHandles_.push_back(handle.easy);
  else
    curl_easy_cleanup(handle.easy);
  // The easy handle now belongs to the idle list or is gone; a pointer left here would let two
  // requests share one handle.
  handle.easy = nullptr;
}

// Takes the handle returned last and passes its ownership to the caller. The result can be null
// when a new one can't be made.
CURL* RequestManager::NewEasyHandle() {
  if (idleHandles_.empty()) return curl_easy_init();
  CURL* easy = idleHandles_.back();
  idleHandles_.pop_back();
  return easy;
}

// ---- launches ----

EProductErrorCode RequestManager::Launch(POSTAndGETRequestCommonParams& options, HTTPRequest& request, bool post) {
  // A relaunch still finds the wrapper of the previous attempt; releasing it first keeps that
  // attempt's options and counters out of this one.
  ReleaseCurlHandle(*request.handle);
  request.handle->easy = NewEasyHandle();
  if (request.handle->easy == nullptr) {
    RecordRestError(options.task, EProductErrorCode_HttpInitializationError, 0, __LINE__);
    return RecordRestError(options.task, EProductErrorCode_HttpInitializationError, 0, __LINE__);
  }
  EProductErrorCode result =
      post ? request.handle->SetupPost(request, options) : request.handle->SetupGet(request, options);
  // A failed set-up returns before the handle joins the multi handle, so the request keeps its
  // former state and the pump has nothing to run for it.
  if (result != EProductErrorCode_Success) return result;
  // The request counts as failed until Pump stores the mapped result, and -1 stands for a length
  // the server has not announced.
  request.result = EProductErrorCode_GenericFailure;
  request.announcedLength = -1;
  // Joining moves no data yet; the transfer advances in the next curl_multi_perform, which Pump
  // calls.
  curl_multi_add_handle(multi_, request.handle->easy);
  request.state = RequestState_Started;
  return EProductErrorCode_Success;
}

EProductErrorCode RequestManager::LaunchGetRequest(POSTAndGETRequestCommonParams& options, size_t index) {
  // The index is not tested here; both callers have done so.
  return Launch(options, *requests_[index], false);
}

EProductErrorCode RequestManager::LaunchGetRequests(POSTAndGETRequestCommonParams& options, size_t first,
                                                    size_t count) {
  // Read once per batch, so the requests launched together get the same cap.
  options.receiveSpeedCap = EffectiveSpeedCap();
  for (size_t i = first; i < first + count && i < requests_.size(); ++i) {
    EProductErrorCode result = LaunchGetRequest(options, i);
    // Stops at the first failure; the requests launched before it keep running.
    if (result != EProductErrorCode_Success) return result;
  }
  return EProductErrorCode_Success;
}

EProductErrorCode RequestManager::LaunchPostRequest(POSTAndGETRequestCommonParams& options, HTTPRequest& request) {
  options.receiveSpeedCap = EffectiveSpeedCap();
  // A POST gets the low-speed limit whatever the caller chose; the GET launches leave the option
  // as it is.
  options.lowSpeedLimitOn = true;
  return Launch(options, request, true);
}

EProductErrorCode RequestManager::StartGetRequest(POSTAndGETRequestCommonParams& options, size_t index) {
  if (index >= requests_.size()) return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, __LINE__);
  options.receiveSpeedCap = EffectiveSpeedCap();
  EProductErrorCode result = LaunchGetRequest(options, index);
  if (result != EProductErrorCode_Success) return result;
  // Remembers the task's progress as the base for PollGetRequest, which later sets it to this base
  // plus the body. No data has moved since the launch, because transfers advance only in the pump.
  if (options.task != kNoTask && options.reportProgress)
    if (RVNTaskManager* tasks = Tasks()) options.progressAtStart = tasks->GetProgressBytes(options.task);
  return EProductErrorCode_Success;
}

EProductErrorCode RequestManager::StartGetRequests(POSTAndGETRequestCommonParams& options, size_t count) {
  // The last count entries are started: with 5 requests and a count of 2 these are indexes 3 and
  // 4. More than the list holds is an input error.
  if (count == 0 || count > requests_.size())
    return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, __LINE__);
  // A resumed transfer's offset is set by the set-up, before the handle joins
  // the multi handle.
  EProductErrorCode result = LaunchGetRequests(options, requests_.size() - count, count);
  if (result != EProductErrorCode_Success) return result;
  if (options.task != kNoTask && options.reportProgress)
    if (RVNTaskManager* tasks = Tasks()) options.progressAtStart = tasks->GetProgressBytes(options.task);
  return EProductErrorCode_Success;
}

// ---- the pump ----

EProductErrorCode RequestManager::Pump(POSTAndGETRequestCommonParams& options, bool mayWait) {
  // One pass serves the transfers of every request in the list. The task in options matters for
  // the error records, the average speed, the abort answer and for whose transfers end when
  // libcurl fails.
  const TaskHandle task = options.task;
  // Transfers that were paused for a paused task go on as soon as it resumes.
  for (HTTPRequest* request : requests_) {
    CurlRequestHandle& h = *request->handle;
    if (h.paused && h.easy != nullptr && !TaskIsPaused(h.task)) {
      // Cleared before the call, since curl_easy_pause can run the write callback at once;
      // clearing it afterwards would wipe out a pause set by that callback.
      h.paused = false;
      curl_easy_pause(h.easy, CURLPAUSE_CONT);
    }
  }
  int running = 0;
  CURLMcode performed = curl_multi_perform(multi_, &running);
  if (performed != CURLM_OK && performed != CURLM_CALL_MULTI_PERFORM && performed != CURLM_ADDED_ALREADY) {
    AbortTaskTransfers(task);
    return RecordRestError(task, EProductErrorCode_InvalidInputParameter, static_cast<unsigned>(performed), __LINE__);
  }
  options.receiveSpeedCap = EffectiveSpeedCap();
  // Messages are read until none is left, because several transfers can end in one perform.
  int queued = 0;
  int completed = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    ++completed;
    HTTPRequest* request = nullptr;
    // The easy handle identifies the request. Ended requests have a null one, so they can't match
    // a later message.
    for (HTTPRequest* candidate : requests_)
      if (candidate->handle->easy == message->easy_handle) request = candidate;
    if (request == nullptr) {
      return RecordRestError(task, EProductErrorCode_CacheError, static_cast<unsigned>(performed), __LINE__);
    }
    CurlRequestHandle& h = *request->handle;
    // The file is flushed before the result is judged, so that a full disk shows as a file error
    // and not as a success. A failure noted earlier is kept.
    if (h.bodyFile != nullptr && std::fflush(h.bodyFile) != 0 && h.failure == EProductErrorCode_Success)
      h.failure = EProductErrorCode_FileAccessError;
    // The message must be read before ReleaseCurlHandle below, since removing the handle from the
    // multi handle makes the message invalid.
    request->result = MapTransferResult(h, message->data.result, request->owner);
    // Stays -1 when the server announces no length.
    curl_off_t length = -1;
    curl_easy_getinfo(h.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    request->announcedLength = length;
    // Copied out because the release below resets the wrapper that holds them.
    uint64_t reported = h.bytesReported;
    bool reportsProgress = h.reportProgress;
    request->state = RequestState_Ended;
    ReleaseCurlHandle(h);
    // Progress belongs to the owning task; a request without one has none.
    RVNTaskManager* tasks = request->owner != kNoTask ? Tasks() : nullptr;
    if (request->result != EProductErrorCode_Success) {
      // A request with attempts left is marked as waiting and not as failed; Pump does not launch
      // it again itself. The bytes it had reported are taken back, as the next attempt will report
      // them anew.
      if (!TaskIsAborted(request->owner) && request->attempts < request->attemptLimit) {
        if (reportsProgress && tasks != nullptr) tasks->SubtractProgressBytes(request->owner, reported);
        request->state = RequestState_WaitingRetry;
        // Success here is a neutral value that keeps the old failure from being read while the
        // request waits.
        request->result = EProductErrorCode_Success;
        // The waiting request counts as running, so this pass does not take the list for finished.
        ++running;
      }
    } else {
      // Tops up what the transfer had not yet reported: a body of 1000 bytes with 800 reported
      // adds 200.
      if (reportsProgress && tasks != nullptr && request->BodyBytes() > reported)
        tasks->AddProgressBytes(request->owner, request->BodyBytes() - reported);
      // Runs after the handle was released and may turn the success into a failure; the retry
      // branch above has been passed by then.
      if (request->completion) request->result = request->completion(*request);
    }
  }
  if (options.averageSpeed) UpdateAverageSpeed(task);
  // Pending is also the answer when all transfers have ended well. Callers see the end of a
  // request by its state, not by this code.
  if (running == 0) return TaskIsAborted(task) ? EProductErrorCode_Aborted : EProductErrorCode_Pending;
  // A pass that ended transfers returns at once, so that the caller can start
  // the next ones before the others are waited for.
  if (completed > 0 || !mayWait) return EProductErrorCode_Pending;
  // A short wait: libcurl ends it sooner on activity, and paused transfers must
  // not hold the scheduler thread.
  int ready = 0;
  CURLMcode waited = curl_multi_wait(multi_, nullptr, 0, kPumpWaitMilliseconds, &ready);
  if (waited != CURLM_OK) {
    AbortTaskTransfers(task);
    return RecordRestError(task, EProductErrorCode_InvalidInputParameter, static_cast<unsigned>(waited), __LINE__);
  }
  return EProductErrorCode_Pending;
}

// Averages the non-zero speeds of the task's started and ended requests: 300, 500 and 0 give 400.
// With no speed to count, the task's speed becomes 0.
void RequestManager::UpdateAverageSpeed(TaskHandle task) {
  uint64_t sum = 0, count = 0;
  for (HTTPRequest* request : requests_) {
    if (request->owner != task) continue;
    if (request->state != RequestState_Started && request->state != RequestState_Ended) continue;
    if (request->handle->currentSpeed == 0) continue;
    sum += request->handle->currentSpeed;
    ++count;
  }
  if (RVNTaskManager* tasks = Tasks()) tasks->SetSpeed(task, count > 0 ? sum / count : 0);
}

// attempts is both read and changed. Starting at 0, a listed failure answers true three times, as
// 1, 2 and 3, and false the fourth time, so a request is sent at most four times in one round.
bool ShouldRetryRequest(EProductErrorCode code, uint32_t& attempts) {
  switch (code) {
    case EProductErrorCode_HttpInitializationError:
    case EProductErrorCode_TimedOut:
    case EProductErrorCode_ConnectionFailure:
    case EProductErrorCode_HostNotResolved:
    case EProductErrorCode_AuthorizationError:
    case EProductErrorCode_ServerInternalError:
      if (attempts < 3) {
        ++attempts;
        return true;
      }
      break;
    default:
      break;
  }
  // A used-up counter starts again at 0, so the same request can have a full round later, for
  // example on another server. Lower counts are left as they are.
  if (attempts == 3) attempts = 0;
  return false;
}

RequestManager::PumpPass RequestManager::PumpForNewest(POSTAndGETRequestCommonParams& options, unsigned line) {
  // The line is the polling method's, so the error record points there and not to this helper.
  if (requests_.empty())
    return {nullptr, -1, RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, line)};
  EProductErrorCode pumped = Pump(options);
  // Looked up after the pump, because a completion run in it may have changed the list.
  int index = NewestIndex(options.task);
  bool ended = index >= 0 && requests_[index]->state == RequestState_Ended;
  return {ended ? requests_[index] : nullptr, index, pumped};
}

// Polls once. A request that has not ended passes on the pump's answer; one that has ended is
// retried, sent to the admin server or reported with its own result.
EProductErrorCode RequestManager::PollGetRequest(POSTAndGETRequestCommonParams& options) {
  auto [ended, index, pumped] = PumpForNewest(options, __LINE__);
  if (ended == nullptr) return pumped;
  HTTPRequest& request = *ended;
  RVNTaskManager* tasks = Tasks();
  if (ShouldRetryRequest(request.result, request.attempts)) {
    Pause100ms();
    // Takes the bytes of the failed attempt off the task's progress, not below 0: 5000 with 1200
    // held leaves 3800, which the restart then stores as the new base.
    if (options.task != kNoTask && options.reportProgress && tasks != nullptr) {
      uint64_t current = tasks->GetProgressBytes(options.task);
      uint64_t held = request.BodyBytes();
      tasks->SetProgressBytes(options.task, current > held ? current - held : 0);
    }
    // A successful restart returns Success with the state back at Started, so a waiting loop must
    // test the state as well as the code.
    return StartGetRequest(options, static_cast<size_t>(index));
  }
  // Set and not added, so it replaces what was counted on the way: a base of 3800 and a body of
  // 2000 give 5800.
  if (request.result == EProductErrorCode_Success && options.task != kNoTask && options.reportProgress &&
      tasks != nullptr)
    tasks->SetProgressBytes(options.task, options.progressAtStart + request.BodyBytes());
  // Tried after the retries are used up, and not for an aborted request. Prepare then puts the
  // admin address into options, so with two different addresses this test fails for the second
  // server and the fallback happens once.
  if (options.buildInfoFallback && request.result != EProductErrorCode_Success &&
      request.result != EProductErrorCode_Aborted && options.serverBaseUrl == GetBuildInfoServerUrl()) {
    request.reply.clear();
    return RetryGetOnAdminServer(options, static_cast<size_t>(index));
  }
  return request.result;
}

EProductErrorCode RequestManager::PollPostRequest(POSTAndGETRequestCommonParams& options) {
  auto [ended, index, pumped] = PumpForNewest(options, __LINE__);
  if (ended == nullptr) return pumped;
  HTTPRequest& request = *ended;
  // A rejected POST (a wrong password, say) is sent once, never again.
  if (request.result != EProductErrorCode_AuthorizationError &&
      ShouldRetryRequest(request.result, request.attempts)) {
    Pause100ms();
    // The same request object is sent again and goes back to Started, which keeps the waiting
    // loops polling.
    return LaunchPostRequest(options, request);
  }
  return request.result;
}

// Sends the last request of the list, so the caller must have added its request just before.
EProductErrorCode RequestManager::SendPostAndWait(POSTAndGETRequestCommonParams& options) {
  if (requests_.empty()) return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, __LINE__);
  HTTPRequest* request = requests_.back();
  EProductErrorCode result = LaunchPostRequest(options, *request);
  if (result != EProductErrorCode_Success) return result;
  do {
    result = PollPostRequest(options);
  } while ((result == EProductErrorCode_Success || result == EProductErrorCode_Pending) &&
           request->state != RequestState_Ended);
  // When the poll answered with the pump's Pending although the request has ended, the request's
  // own result is the outcome.
  return request->state == RequestState_Ended && result == EProductErrorCode_Pending ? request->result : result;
}

EProductErrorCode RequestManager::WaitFor(POSTAndGETRequestCommonParams& options, bool post) {
  HTTPRequest* request = GetRequest(options.task);
  if (request == nullptr) return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, __LINE__);
  EProductErrorCode result;
  do {
    result = post ? PollPostRequest(options) : PollGetRequest(options);
    // Fetched again each round: a poll can add and remove requests, for instance by the version
    // check of the admin fallback, and an old pointer could dangle.
    request = GetRequest(options.task);
  } while ((result == EProductErrorCode_Success || result == EProductErrorCode_Pending) && request != nullptr &&
           request->state != RequestState_Ended);
  if (request != nullptr && request->state == RequestState_Ended && result == EProductErrorCode_Pending)
    return request->result;
  return result;
}

// Sends the last request as a HEAD and reads the announced length. It drives Pump directly, so the
// retry rule of PollGetRequest does not apply.
EProductErrorCode RequestManager::GetContentLength(POSTAndGETRequestCommonParams& options, int64_t& length) {
  if (requests_.empty()) return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, __LINE__);
  HTTPRequest& request = *requests_.back();
  request.headOnly = true;  // before the transfer joins the multi handle
  EProductErrorCode result = StartGetRequest(options, requests_.size() - 1);
  if (result != EProductErrorCode_Success) return result;
  for (;;) {
    result = Pump(options);
    if (request.state == RequestState_Ended) {
      // The code returned is the pump's, which is Pending after a normal end, so the caller has to
      // accept Pending as well as Success. The length is -1 when none was announced.
      length = request.announcedLength;
      return result;
    }
    if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
  }
}

// Asks for the length with a HEAD request, makes room for the reply and then starts the GET. It
// returns once the download has started; the caller polls it to the end.
EProductErrorCode RequestManager::StartFileDownload(POSTAndGETRequestCommonParams& options, TaskTimer* timer) {
  if (requests_.empty()) return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, __LINE__);
  HTTPRequest* download = requests_.back();
  // A download that carries decoding keys must carry a whole pair.
  bool hasKeys = !download->key.empty() || !download->counterStart.empty();
  // The check needs 32 key bytes and a counter, and applies only when the download is to be
  // decrypted.
  if (hasKeys && download->decrypt && (download->key.size() != 32 || download->counterStart.empty()))
    return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, __LINE__);
  int64_t length = -1;
  // The probe becomes the last entry, which is the one GetContentLength uses. If it can't be made
  // or fails, the download goes on without a known length.
  HTTPRequest* probe = AddRequest();
  if (probe != nullptr) {
    probe->relativePath = download->relativePath;
    probe->owner = options.task;
    // A copy, so that the speed cap and the progress base written during the probe do not reach
    // the download's options.
    POSTAndGETRequestCommonParams probeOptions = options;
    EProductErrorCode probed = GetContentLength(probeOptions, length);
    if ((probed == EProductErrorCode_Success || probed == EProductErrorCode_Pending) && length != -1 &&
        timer != nullptr)
      timer->Start(static_cast<uint64_t>(length));
    // Found by address, since its index may have changed while the pump ran.
    for (size_t i = requests_.size(); i-- > 0;)
      if (requests_[i] == probe) DestroyAt(i);
  }
  // The announced length sizes the room only up to the reply's bound; a body
  // that goes to a file needs none.
  uint64_t room = length > 0 ? static_cast<uint64_t>(length) : 1048576;
  // An announced 5000000 with a bound of 2000000 reserves 2000000; an unknown or zero length asks
  // for 1048576, under the same bound.
  room = std::min(room, download->replyBound);
  if (download->replyFilePath.empty() && download->reply.capacity() < room) {
    try {
      download->reply.reserve(static_cast<size_t>(room));
    } catch (const std::bad_alloc&) {
      return RecordRestError(options.task, EProductErrorCode_OutOfMemory, 0, __LINE__);
    }
  }
  // Switched on after the probe has taken its copy of the options, so these two lines affect the
  // download alone.
  options.reportSpeed = true;
  options.reportProgress = true;
  for (size_t i = requests_.size(); i-- > 0;)
    if (requests_[i] == download) return StartGetRequest(options, i);
  return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, __LINE__);
}

// ---- named service operations ----

EProductErrorCode RequestManager::Prepare(POSTAndGETRequestCommonParams& options, EServer server, bool gate,
                                          unsigned line) {
  // The gate comes first because its check adds and removes a request of its own; the test for an
  // empty list further down must see the list as it is afterwards.
  if (gate) {
    EProductErrorCode answer = CheckServerVersion(options.task, options.waitUntil);
    if (answer != EProductErrorCode_Success) return RecordRestError(options.task, answer, 0, line, kGateFailure);
  }
  // Every server but the build-info one takes the session identifier.
  if (server != Server_BuildInfo) EnsureSessionId();
  // The user service lies below the admin address, under "rvs/", so both get the authorization and
  // the fingerprint headers.
  const bool admin = server == Server_Admin || server == Server_UserService;
  options.serverBaseUrl = server == Server_Admin         ? GetAdminServerUrl()
                          : server == Server_UserService ? GetAdminServerUrl() + "rvs/"
                          : server == Server_RVS         ? GetRVSServerUrl()
                                                         : GetBuildInfoServerUrl();
  options.pinning = server != Server_BuildInfo;
  options.authorization = admin;
  options.fingerprintHeaders = admin;
  options.sessionHeaders = server == Server_UserService || server == Server_RVS;
  // A starting value: StartGetRequest, LaunchGetRequests and LaunchPostRequest replace it with the
  // current cap.
  options.receiveSpeedCap = kNoSpeedCap;
  // The caller adds its request before it calls an operation. Success here promises a non-empty
  // list, on which back() and size() - 1 in the callers depend.
  if (requests_.empty()) return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, line);
  return EProductErrorCode_Success;
}

// Starts the newest request and returns; the caller goes on with PollPostRequest and the same
// options.
EProductErrorCode RequestManager::PostToAdminServer(POSTAndGETRequestCommonParams& options) {
  EProductErrorCode result = Prepare(options, Server_Admin, true, __LINE__);
  return result != EProductErrorCode_Success ? result : LaunchPostRequest(options, *requests_.back());
}

EProductErrorCode RequestManager::PostToAdminServerAndWait(TaskHandle task) {
  POSTAndGETRequestCommonParams options(task);
  EProductErrorCode result = Prepare(options, Server_Admin, true, __LINE__);
  // Waits on the last request itself, where the user-service variant goes through WaitFor and
  // looks the request up by its task.
  return result != EProductErrorCode_Success ? result : SendPostAndWait(options);
}

EProductErrorCode RequestManager::PostToUserService(POSTAndGETRequestCommonParams& options) {
  EProductErrorCode result = Prepare(options, Server_UserService, true, __LINE__);
  return result != EProductErrorCode_Success ? result : LaunchPostRequest(options, *requests_.back());
}

EProductErrorCode RequestManager::PostToUserServiceAndWait(TaskHandle task) {
  return StartAndWait(task, &RequestManager::PostToUserService, true);
}

EProductErrorCode RequestManager::StartAndWait(TaskHandle task, EProductErrorCode (RequestManager::*start)(
                                                                    POSTAndGETRequestCommonParams&),
                                               bool post) {
  // The options live here for the whole wait, so retries made while polling use the address and
  // headers that the start operation filled in.
  POSTAndGETRequestCommonParams options(task);
  EProductErrorCode result = (this->*start)(options);
  return result != EProductErrorCode_Success ? result : WaitFor(options, post);
}

EProductErrorCode RequestManager::GetFromAdminServer(POSTAndGETRequestCommonParams& options) {
  return PreparedGet(options, Server_Admin, true, __LINE__);
}

EProductErrorCode RequestManager::PreparedGet(POSTAndGETRequestCommonParams& options, EServer server, bool gate,
                                              unsigned line) {
  // The line handed in is that of the public operation, so an error record names the operation
  // that was asked for.
  EProductErrorCode result = Prepare(options, server, gate, line);
  return result != EProductErrorCode_Success ? result : StartGetRequest(options, requests_.size() - 1);
}

EProductErrorCode RequestManager::GetFromAdminServerAndWait(TaskHandle task) {
  return StartAndWait(task, &RequestManager::GetFromAdminServer, false);
}

EProductErrorCode RequestManager::RetryGetOnAdminServer(POSTAndGETRequestCommonParams& options, size_t index) {
  // The gate is on, so a build-info request that falls back still has to pass the version check of
  // the admin server.
  return RetryGetOn(options, index, Server_Admin, true, __LINE__);
}

EProductErrorCode RequestManager::RetryGetOn(POSTAndGETRequestCommonParams& options, size_t index, EServer server,
                                             bool gate, unsigned line) {
  Pause100ms();
  // Rewrites address, headers and pinning for the other server; the options of the first one must
  // not go along.
  EProductErrorCode result = Prepare(options, server, gate, line);
  if (result != EProductErrorCode_Success) return result;
  // Tested after Prepare, whose gate may have changed the list.
  if (index >= requests_.size()) return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, line);
  // Drops what the first server sent, so that its error page does not end up in front of the new
  // reply.
  requests_[index]->reply.clear();
  return StartGetRequest(options, index);
}

EProductErrorCode RequestManager::GetFromUserService(POSTAndGETRequestCommonParams& options) {
  // No version gate here, while PostToUserService has one.
  return PreparedGet(options, Server_UserService, false, __LINE__);
}

EProductErrorCode RequestManager::GetFromUserServiceAndWait(TaskHandle task) {
  return StartAndWait(task, &RequestManager::GetFromUserService, false);
}

EProductErrorCode RequestManager::GetFromRVSServer(POSTAndGETRequestCommonParams& options) {
  return PreparedGet(options, Server_RVS, false, __LINE__);
}

EProductErrorCode RequestManager::GetFromBuildInfoServer(POSTAndGETRequestCommonParams& options) {
  EProductErrorCode result = Prepare(options, Server_BuildInfo, false, __LINE__);
  if (result != EProductErrorCode_Success) return result;
  size_t newest = requests_.size() - 1;
  result = StartGetRequest(options, newest);
  // Covers a request that could not be started; one that fails during the transfer is sent to the
  // admin server by PollGetRequest.
  if (result != EProductErrorCode_Success && options.buildInfoFallback) {
    requests_[newest]->reply.clear();
    ReleaseCurlHandle(*requests_[newest]->handle);
    return RetryGetOnAdminServer(options, newest);
  }
  return result;
}

EProductErrorCode RequestManager::PrepareUserServiceOptions(POSTAndGETRequestCommonParams& options) {
  // Fills the options and starts nothing, so the caller launches the requests itself. The list
  // must already hold one, or this fails.
  return Prepare(options, Server_UserService, false, __LINE__);
}

EProductErrorCode RequestManager::PrepareRVSServerOptions(POSTAndGETRequestCommonParams& options) {
  return Prepare(options, Server_RVS, false, __LINE__);
}

EProductErrorCode RequestManager::RetryGetOnBuildInfoServer(POSTAndGETRequestCommonParams& options, size_t index) {
  // Going to this server switches off pinning, authorization and the fingerprint and session
  // headers in options, and asks for no version check.
  return RetryGetOn(options, index, Server_BuildInfo, false, __LINE__);
}

}  // namespace Rovanel
