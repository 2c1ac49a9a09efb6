#pragma once
// The library's REST client over libcurl: request options, request records,
// the process-wide request manager with its request list and the pump that
// drives every asynchronous transfer on one multi handle.
//
// The request list and the multi handle have no lock: they are used by the
// thread that runs task stages (the scheduler thread) and by the library's
// start and stop.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"
#include "TimeProfiler.h"

namespace Rovanel {

class TaskTimer;
struct HTTPRequest;

constexpr uint64_t kNoSpeedCap = UINT64_MAX;
// The most body bytes a request holds in memory unless its owner sets another
// bound: the largest reply reservation (40,960 bytes) with a wide margin.
constexpr uint64_t kDefaultReplyBound = 16u << 20;

// The options of one REST request.
struct POSTAndGETRequestCommonParams {
  bool pinning = false;
  bool authorization = false;
  uint64_t receiveSpeedCap = kNoSpeedCap;
  bool fingerprintHeaders = false;
  bool sessionHeaders = false;
  bool noAccessToken = false;
  uint64_t clientApiKey = 0;
  TaskHandle task = kNoTask;
  bool lowSpeedLimitOn = false;
  uint32_t lowSpeedLimit = 256;
  uint32_t lowSpeedTime = 30;
  bool reportSpeed = false;
  bool reportProgress = false;
  uint64_t progressAtStart = 0;
  bool sendHeaders = true;
  bool resume = false;
  std::string serverBaseUrl;
  bool averageSpeed = false;
  bool buildInfoFallback = false;
  // A waited operation gives up with 21 once this time has passed, its
  // retries and the version gate included, so that a stalled service cannot
  // hold the scheduler thread for ever. No limit by default.
  std::chrono::steady_clock::time_point waitUntil = std::chrono::steady_clock::time_point::max();

  POSTAndGETRequestCommonParams() = default;
  explicit POSTAndGETRequestCommonParams(TaskHandle owner) : task(owner) {}
};

// The libcurl state of one request.
class CurlRequestHandle {
 public:
  CurlRequestHandle() = default;
  ~CurlRequestHandle();
  CurlRequestHandle(const CurlRequestHandle&) = delete;
  CurlRequestHandle& operator=(const CurlRequestHandle&) = delete;

  // Resets the easy handle to its defaults and clears the header list, the
  // flags, the counters and the speed.
  void Reset();
  // The basic set-up: URL, compression, redirects, TLS, fingerprint headers.
  int Setup(const std::string& url, const POSTAndGETRequestCommonParams& options);
  EProductErrorCode SetupCommon(const POSTAndGETRequestCommonParams& options, HTTPRequest& request);
  EProductErrorCode SetupGet(HTTPRequest& request, const POSTAndGETRequestCommonParams& options);
  EProductErrorCode SetupPost(HTTPRequest& request, const POSTAndGETRequestCommonParams& options);
  void AppendHeader(const std::string& line);
  // The request layer's body and header callbacks, writing into the request.
  void AttachReply(HTTPRequest& request);
  void UpdateSpeed(uint64_t bytesSoFar, TaskHandle task);

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  uint64_t bytesReported = 0;
  TaskHandle task = kNoTask;
  bool firstSample = false;
  bool reportSpeed = false;
  uint64_t currentSpeed = 0;
  TimeProfiler stopwatch;
  double firstSampleMs = 0.0;
  bool reportProgress = false;
  // The transfer was paused for its paused task; the pump lets it go on.
  bool paused = false;
  // Why a callback stopped the transfer (a refused redirect, the reply bound,
  // memory, the body file); the transfer's result then.
  EProductErrorCode failure = EProductErrorCode_Success;
  // The status of the response whose header lines are arriving.
  long status = 0;
  // The receive-speed cap the transfer runs under (kNoSpeedCap: none).
  uint64_t speedCap = kNoSpeedCap;
  // The open body file of a request that writes its body to disk.
  FILE* bodyFile = nullptr;
};

// One REST request, owned by the request list.
struct HTTPRequest {
  HTTPRequest();
  ~HTTPRequest();
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;

  std::string body;
  std::string relativePath;
  // The body bytes libcurl delivers, in order.
  std::vector<char> reply;
  // The status line and header block of the response, kept apart from the body.
  std::string replyHeaders;
  EProductErrorCode result = EProductErrorCode_GenericFailure;
  uint32_t userValue = 0;
  uint32_t attempts = 0;
  uint32_t attemptLimit = 0;
  std::function<EProductErrorCode(HTTPRequest&)> completion;
  uint64_t expectedSize = 0;
  uint64_t fileId = 0;
  uint32_t state = 0;
  std::vector<unsigned char> key;
  std::vector<unsigned char> counterStart;
  bool decrypt = true;
  bool decompress = true;
  double dueTime = 0.0;
  TaskHandle owner = kNoTask;
  // A HEAD probe: set before the transfer joins the multi handle.
  bool headOnly = false;
  // The length the server announced for this request's last transfer (-1: none).
  int64_t announcedLength = -1;
  // The most body bytes held in `reply`, decoded bytes counted (so a gzip bomb
  // ends at the bound); more ends the transfer with 11. An owner that knows the
  // size, such as a chunk's catalogue size, sets it.
  uint64_t replyBound = kDefaultReplyBound;
  // When not empty the body is written to this file as it arrives instead of
  // being held; a resumed transfer continues from the file's length. The owner
  // names a temporary file and moves the finished one into place.
  std::string replyFilePath;
  // The body bytes in that file.
  uint64_t replyFileBytes = 0;
  // The body went on to its owner's decoding: the request is parked, out of
  // the list, until its owner settles it.
  bool bodyHandedOff = false;
  CurlRequestHandle* handle;

  // The body bytes received so far, held or written.
  uint64_t BodyBytes() const { return replyFilePath.empty() ? reply.size() : replyFileBytes; }

  // The reply as the readers that split it expect: the header block, then the body.
  std::vector<char> CombinedReply() const;
};

enum ERequestState : uint32_t {
  RequestState_Created = 0,
  RequestState_Started = 2,
  RequestState_Ended = 3,
  RequestState_Consumed = 4,
  RequestState_WaitingRetry = 5,
};

class RequestManager {
 public:
  RequestManager();
  ~RequestManager();
  RequestManager(const RequestManager&) = delete;
  RequestManager& operator=(const RequestManager&) = delete;

  // The effective receive-speed cap: the smaller of the two limits.
  uint64_t EffectiveSpeedCap() const;
  void SetAccountBandwidthLimit(uint64_t bytesPerSecond);
  void SetRequestedBandwidthLimit(uint64_t bytesPerSecond);
  void SetCommonHeaders(std::vector<std::string> headers);
  std::vector<std::string> GetCommonHeaders() const;

  // Server version gate: 0, the fetch's error, or 58 when unsupported. The
  // fetch gives up with 21 at waitUntil.
  EProductErrorCode CheckServerVersion(
      TaskHandle task, std::chrono::steady_clock::time_point waitUntil = std::chrono::steady_clock::time_point::max());
  EProductErrorCode FetchServerVersion(
      TaskHandle task, std::chrono::steady_clock::time_point waitUntil = std::chrono::steady_clock::time_point::max());
  bool VersionChecked() const { return versionChecked_; }
  bool ServicesSupported() const { return servicesSupported_; }

  // The request list.
  HTTPRequest* AddRequest();
  // A request of the task at the end of the list, with its relative path and
  // room reserved for its reply (when that room cannot be had, the reply grows
  // as it comes); null when memory ran out.
  HTTPRequest* AddTaskRequest(TaskHandle task, const std::string& path, size_t replyReserve);
  bool HasRequest(TaskHandle task) const;
  HTTPRequest* GetRequest(TaskHandle task) const;
  void RemoveRequest(TaskHandle task);
  bool RemoveCompletedRequest(TaskHandle task);
  void RemoveTaskRequests(TaskHandle task);
  void RemoveNewestRequest();
  // Destroys the request at index (nothing beyond the list); the one a reader
  // has finished with, wherever it stands.
  void RemoveRequestAt(size_t index);
  // Its index in the list, or -1.
  int IndexOf(const HTTPRequest* request) const;
  void RequeueRequest(size_t index);
  int FindIdleRequest(TaskHandle task);
  void AbortTaskTransfers(TaskHandle task);
  void ReleaseCurlHandle(CurlRequestHandle& handle);
  size_t RequestCount() const { return requests_.size(); }
  // A request whose body went on to its owner's decoding leaves the list
  // (its slot is free, and no pass walks it) but still counts for its task
  // (HasRequest) until the owner removes it; a task's end removes it too.
  void ParkRequest(size_t index);
  void RemoveParkedRequest(const HTTPRequest* request);
  size_t ParkedCount(TaskHandle task) const;
  HTTPRequest* RequestAt(size_t index) const { return index < requests_.size() ? requests_[index] : nullptr; }

  // Launch and pump.
  EProductErrorCode LaunchGetRequest(POSTAndGETRequestCommonParams& options, size_t index);
  EProductErrorCode LaunchGetRequests(POSTAndGETRequestCommonParams& options, size_t first, size_t count);
  EProductErrorCode LaunchPostRequest(POSTAndGETRequestCommonParams& options, HTTPRequest& request);
  EProductErrorCode StartGetRequest(POSTAndGETRequestCommonParams& options, size_t index);
  EProductErrorCode StartGetRequests(POSTAndGETRequestCommonParams& options, size_t count);
  // One pass over the transfers. Without may-wait the pass never waits for
  // activity: the caller has other work ready (more requests to start).
  EProductErrorCode Pump(POSTAndGETRequestCommonParams& options, bool mayWait = true);
  EProductErrorCode PollGetRequest(POSTAndGETRequestCommonParams& options);
  EProductErrorCode PollPostRequest(POSTAndGETRequestCommonParams& options);
  EProductErrorCode SendPostAndWait(POSTAndGETRequestCommonParams& options);
  void UpdateAverageSpeed(TaskHandle task);
  EProductErrorCode GetContentLength(POSTAndGETRequestCommonParams& options, int64_t& length);
  EProductErrorCode StartFileDownload(POSTAndGETRequestCommonParams& options, TaskTimer* timer);

  // Named request operations.
  EProductErrorCode PostToAdminServer(POSTAndGETRequestCommonParams& options);
  EProductErrorCode PostToAdminServerAndWait(TaskHandle task);
  EProductErrorCode PostToUserService(POSTAndGETRequestCommonParams& options);
  EProductErrorCode PostToUserServiceAndWait(TaskHandle task);
  EProductErrorCode GetFromAdminServer(POSTAndGETRequestCommonParams& options);
  EProductErrorCode GetFromAdminServerAndWait(TaskHandle task);
  EProductErrorCode RetryGetOnAdminServer(POSTAndGETRequestCommonParams& options, size_t index);
  EProductErrorCode GetFromUserService(POSTAndGETRequestCommonParams& options);
  EProductErrorCode GetFromUserServiceAndWait(TaskHandle task);
  EProductErrorCode GetFromRVSServer(POSTAndGETRequestCommonParams& options);
  EProductErrorCode GetFromBuildInfoServer(POSTAndGETRequestCommonParams& options);
  EProductErrorCode RetryGetOnBuildInfoServer(POSTAndGETRequestCommonParams& options, size_t index);
  // The set-up that the user-service and RVS-server operations give their
  // options, without the version gate or a start: a request launched by an
  // earlier step is polled, and retried, with options made afresh.
  EProductErrorCode PrepareUserServiceOptions(POSTAndGETRequestCommonParams& options);
  EProductErrorCode PrepareRVSServerOptions(POSTAndGETRequestCommonParams& options);

  CURLM* Multi() const { return multi_; }

 private:
  // Index of the task's newest request (the list's newest for kNoTask), or -1.
  int NewestIndex(TaskHandle task) const;
  enum EServer { Server_Admin, Server_UserService, Server_RVS, Server_BuildInfo };
  // The server, flags, gate and session identifier of a named operation.
  EProductErrorCode Prepare(POSTAndGETRequestCommonParams& options, EServer server, bool gate, unsigned line);
  EProductErrorCode WaitFor(POSTAndGETRequestCommonParams& options, bool post);
  // A pump pass, then the task's newest request and its index; the request is
  // null while it has not ended.
  struct PumpPass {
    HTTPRequest* ended;
    int index;
    EProductErrorCode pumped;
  };
  PumpPass PumpForNewest(POSTAndGETRequestCommonParams& options, unsigned line);
  // The set-up of a named operation, then the start of the newest request.
  EProductErrorCode PreparedGet(POSTAndGETRequestCommonParams& options, EServer server, bool gate, unsigned line);
  // A named operation with fresh options for the task, waited for.
  EProductErrorCode StartAndWait(TaskHandle task, EProductErrorCode (RequestManager::*start)(POSTAndGETRequestCommonParams&),
                                 bool post);
  // After a 100 ms pause, the named operation's set-up and a new start of the request at index.
  EProductErrorCode RetryGetOn(POSTAndGETRequestCommonParams& options, size_t index, EServer server, bool gate,
                               unsigned line);
  void DestroyAt(size_t index);
  // A reset easy handle from the idle ones, or a new one.
  CURL* NewEasyHandle();
  // A new easy handle for the request, set up and added to the multi handle.
  EProductErrorCode Launch(POSTAndGETRequestCommonParams& options, HTTPRequest& request, bool post);

  CURLM* multi_;
  // A host sets the requested cap from its own thread while tasks read both.
  std::atomic<uint64_t> accountLimit_{kNoSpeedCap};
  std::atomic<uint64_t> requestedLimit_{kNoSpeedCap};
  std::vector<std::string> commonHeaders_;
  bool servicesSupported_ = false;
  bool versionChecked_ = false;
  std::vector<HTTPRequest*> requests_;
  std::vector<HTTPRequest*> parked_;
  std::vector<CURL*> idleHandles_;
};

// Whether a failed request is sent again: codes 20, 21, 24, 25, 26 and 44, at
// most three more times; the counter returns to 0 once it has reached 3.
bool ShouldRetryRequest(EProductErrorCode code, uint32_t& attempts);

// Maps a finished transfer to a result code and records a failure on the task.
EProductErrorCode MapTransferResult(CurlRequestHandle& handle, CURLcode code, TaskHandle task);

// Reads a "version/.json" reply where it lies. False when it is no JSON object
// (a failed fetch); otherwise supported says whether its "VERSION" is at least
// the minimum services version.
bool ParseServerVersionReply(const char* data, size_t size, bool& supported);

// The network start and stop of the library.
void InitializeNetwork(const char* clientName, const char* sessionId);
void ShutdownNetwork();
RequestManager* GetRequestManager();

// Synchronous probes for the diagnostics (no task, not in the request list).
EProductErrorCode ProbeGet(const std::string& baseUrl, const char* relativePath, bool verified, bool pinning);
EProductErrorCode PingAdminServer(bool verified, bool pinning);
EProductErrorCode PingBuildInfoServer();
EProductErrorCode GetServicesVersion();
// A "ping" of the admin server that takes any certificate and reports the one
// presented: issuer, subject and the SHA-256 of its DER form. 1 without an
// admin server; a failed transfer leaves the texts as they were.
EProductErrorCode ProbeCertificate(std::string& issuer, std::string& subject, std::string& certificate);
EProductErrorCode GetServerCertificateInfo(std::string& issuer, std::string& subject, std::string& certificate);

// Records a REST failure on a task (source file 1); returns the code.
EProductErrorCode RecordRestError(TaskHandle task, EProductErrorCode code, unsigned detail, unsigned line,
                                  const char* info = nullptr);

}  // namespace Rovanel
