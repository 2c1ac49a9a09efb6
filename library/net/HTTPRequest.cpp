// One REST request over libcurl: set-up, callbacks, result mapping and the
// synchronous probes of the diagnostics.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include <strings.h>

#include "Logger.h"
#include "core/Caught.h"
#include "core/PlatformInternal.h"
#include "core/Wipe.h"
#include "net/NetworkSettings.h"
#include "net/RequestManager.h"
#include "os/RootCertificates.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "tasks/TaskSubmission.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

// The library's cipher list, less the RC4, 3DES and DSS suites that are no
// longer safe; TLS 1.2 is the minimum protocol.
const char kCipherList[] =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:"
    "AES256-SHA:AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA";

// The decoded root certificates, read once per extra CA file.
struct RootStore {
  // Held while the certificates are loaded and while they are used, because a reload frees the old
  // ones.
  std::mutex mutex;
  std::string extraFile;
  // Tells "nothing read yet" from "read with an empty path"; without it a first call with an empty
  // extra path would match and load nothing.
  bool loaded = false;
  std::vector<X509*> certificates;
};

// The store is created on first use and not deleted, so a transfer still running while the process
// exits finds the mutex and the certificates in place.
RootStore& Roots() {
  static RootStore* store = new RootStore;
  return *store;
}

// The caller holds the store's mutex. A new path drops the whole set and reads it again; a file
// that changes under the same path is not read again.
void LoadRoots(RootStore& roots, const std::string& extraFile) {
  if (roots.loaded && roots.extraFile == extraFile) return;
  for (X509* certificate : roots.certificates) X509_free(certificate);
  roots.certificates.clear();
  for (const std::vector<unsigned char>& der : compat::RootCertificatesDer(extraFile)) {
    const unsigned char* p = der.data();
    // d2i_X509 moves the pointer it is given, hence the separate variable. It returns null for
    // bytes that do not parse, and such an entry is left out.
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (certificate != nullptr) roots.certificates.push_back(certificate);
  }
  roots.extraFile = extraFile;
  roots.loaded = true;
}

// libcurl's TLS-context callback: adds the currently valid root certificates.
CURLcode AddRootCertificates(CURL*, void* sslContext, void*) try {
  SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (store == nullptr) return CURLE_OK;
  RootStore& roots = Roots();
  std::lock_guard<std::mutex> lock(roots.mutex);
  // GetExtraCAFile takes the settings lock while the root store's lock is held. Code that needs
  // both must take them in this order, or two threads could block each other.
  LoadRoots(roots, GetExtraCAFile());
  // The dates are checked for each new TLS context and not when loading, so a root that expires
  // while the program runs is left out of later connections. X509_STORE_add_cert takes its own
  // reference, so the cached certificates stay owned by the root store.
  for (X509* certificate : roots.certificates) {
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0) continue;
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0) continue;
    X509_STORE_add_cert(store, certificate);  // a duplicate is refused; that is fine
  }
  return CURLE_OK;
} catch (...) {
  LogCaught("Add Root Certificates");
  return CURLE_OK;  // go on with what was added
}

// Ends a transfer from inside a callback; the pump reports the reason.
size_t Stop(CurlRequestHandle& handle, EProductErrorCode reason) {
  // MapTransferResult looks at this field before libcurl's own code, which would only say that a
  // callback failed to take the data.
  handle.failure = reason;
  return 0;  // not the count given: libcurl ends the transfer
}

// The body: into the request's file, or into its reply up to the reply bound.
size_t OnReplyData(char* data, size_t size, size_t count, void* userData) {
  HTTPRequest& request = *static_cast<HTTPRequest*>(userData);
  CurlRequestHandle& handle = *request.handle;
  const size_t bytes = size * count;
  if (handle.bodyFile != nullptr) {
    if (std::fwrite(data, 1, bytes, handle.bodyFile) != bytes) return Stop(handle, EProductErrorCode_FileAccessError);
    // SetupCommon starts this count at the file's length, so after a resume it covers the whole
    // file and not just the bytes of this transfer.
    request.replyFileBytes += bytes;
    return bytes;
  }
  std::vector<char>& reply = request.reply;
  // Written as a subtraction so that the sum cannot wrap; the first test keeps the subtraction
  // from going below zero. With a bound of 100 and 70 bytes held, 30 more are accepted (70 > 70 is
  // false) and 40 more are refused (70 > 60).
  if (bytes > request.replyBound || reply.size() > request.replyBound - bytes)
    return Stop(handle, EProductErrorCode_InvalidServerData);
  try {
    // With 60 bytes of capacity, 70 needed and a bound of 100, doubling asks for 120 and the bound
    // cuts that to 100. The result is at least what is needed, because the check above has already
    // refused anything larger than the bound.
    const size_t needed = reply.size() + bytes;
    // Doubling, but never past the bound.
    if (needed > reply.capacity())
      reply.reserve(static_cast<size_t>(std::min<uint64_t>(std::max(needed, 2 * reply.capacity()), request.replyBound)));
    reply.insert(reply.end(), data, data + bytes);
  } catch (const std::bad_alloc&) {
    return Stop(handle, EProductErrorCode_OutOfMemory);
  } catch (...) {
    LogCaught("On Reply Data");
    return Stop(handle, EProductErrorCode_GenericFailure);
  }
  return bytes;
}

// The view need not end in a NUL, so the length is checked first and just the prefix's bytes are
// compared. Header names ignore case, so "Location:" and "location:" both match.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// "scheme://host:port" of a URL, the port made explicit; empty when it does not parse.
std::string Origin(CURLU* url) {
  // The pointers start as null because a failed step leaves the later ones unset, and all three
  // are freed below in either case.
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  std::string origin;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = std::string(scheme) + "://" + host + ":" + port;
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return origin;
}

// Whether a redirect from `from` to `location` (absolute or relative) keeps
// scheme, host and port, so the library's headers go nowhere else.
bool SameOrigin(const char* from, const std::string& location) {
  if (from == nullptr) return false;
  CURLU* base = curl_url();
  CURLU* target = nullptr;
  bool same = false;
  // The target starts as a copy of the base, so setting a relative location resolves it against
  // the base: "/next" keeps the host, while "//other/next" replaces it. A failure in any step
  // leaves the answer false, and the redirect is refused.
  if (base != nullptr && curl_url_set(base, CURLUPART_URL, from, 0) == CURLUE_OK &&
      (target = curl_url_dup(base)) != nullptr && curl_url_set(target, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    std::string origin = Origin(base);
    same = !origin.empty() && origin == Origin(target);
  }
  curl_url_cleanup(target);
  curl_url_cleanup(base);
  return same;
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header lines go to their own buffer, never into the body. A redirect to
// another origin stops the transfer before libcurl follows it.
size_t OnReplyHeader(char* data, size_t size, size_t count, void* userData) {
  HTTPRequest& request = *static_cast<HTTPRequest*>(userData);
  CurlRequestHandle& handle = *request.handle;
  const size_t bytes = size * count;
  try {
    std::string_view line(data, bytes);
    // Each reply of a redirect chain begins with its own status line, so the stored status belongs
    // to the reply whose headers are now arriving.
    if (line.rfind("HTTP/", 0) == 0) {
      size_t space = line.find(' ');
      // In "HTTP/1.1 302 Found" the first space is at index 8, and the three characters after it
      // give 302. A line without a space gives 0, which is not a redirect.
      handle.status = space != std::string_view::npos ? std::atol(std::string(line.substr(space + 1, 3)).c_str()) : 0;
    } else if (IsFollowedRedirect(handle.status) && StartsWithNoCase(line, "location:")) {
      // Nine is the length of "location:". The trimming also removes the line end, so "Location:
      // /next" with its CR and LF becomes "/next".
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
      const char* current = nullptr;
      // The effective URL is the one this reply came from, which is the base that a relative
      // location refers to.
      curl_easy_getinfo(handle.easy, CURLINFO_EFFECTIVE_URL, &current);
      if (!SameOrigin(current, std::string(value))) return Stop(handle, EProductErrorCode_InvalidServerData);
    }
    // The buffer collects the lines of every reply in a chain, status lines included, so those of
    // a redirect stand before those of the final reply.
    request.replyHeaders.append(data, bytes);
  } catch (const std::bad_alloc&) {
    return Stop(handle, EProductErrorCode_OutOfMemory);
  } catch (...) {
    LogCaught("On Reply Header");
    return Stop(handle, EProductErrorCode_GenericFailure);
  }
  return bytes;
}

// A transfer's progress: an aborted task ends it, a paused one pauses it, a
// running one hears of its speed, and of a download's received bytes.
int Progress(CurlRequestHandle* handle, curl_off_t counted, bool download) {
  // A download without a task has nobody to abort it, pause it or hear of its progress.
  if (download && handle->task == kNoTask) return 0;
  if (TaskIsAborted(handle->task)) return 1;  // libcurl ends with "aborted by callback"
  if (TaskIsPaused(handle->task)) {
    // The flag records that this code paused the transfer. Resuming relies on libcurl calling the
    // progress function again during the pause: the first call that finds the task running clears
    // the flag below.
    curl_easy_pause(handle->easy, CURLPAUSE_ALL);
    handle->paused = true;
    return 0;
  }
  uint64_t count = counted > 0 ? static_cast<uint64_t>(counted) : 0;
  // Only the growth since the last report is added: with 1000 bytes reported and a count of 1500,
  // the task gets 500 more. A count that is not above the reported one is skipped, which also
  // keeps the unsigned subtraction from wrapping.
  if (download && handle->reportProgress && count > handle->bytesReported) {
    if (RVNTaskManager* manager = RVNTaskManager::GetInstance())
      manager->AddProgressBytes(handle->task, count - handle->bytesReported);
    handle->bytesReported = count;
  }
  handle->UpdateSpeed(count, handle->task);
  if (handle->paused) {
    // The flag is cleared first because unpausing can deliver held data, and so run the callbacks,
    // before curl_easy_pause returns.
    handle->paused = false;
    curl_easy_pause(handle->easy, CURLPAUSE_CONT);
  }
  return 0;
}

// The C callbacks let no exception through: a failure ends the transfer.
int GuardedProgress(void* userData, curl_off_t count, bool download) {
  CurlRequestHandle* handle = static_cast<CurlRequestHandle*>(userData);
  try {
    return Progress(handle, count, download);
  } catch (...) {
    LogCaught("Guarded Progress");
    // Without this reason the return value 1 would be mapped to Aborted, as if the task had been
    // stopped on request.
    handle->failure = EProductErrorCode_GenericFailure;
    return 1;
  }
}

int OnDownloadProgress(void* userData, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  return GuardedProgress(userData, received, true);
}

int OnUploadProgress(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  return GuardedProgress(userData, sent, false);
}

// The header is made from the session's token under its lock; the text is
// wiped once curl has its own copy.
class AuthorizationHeader {
 public:
  AuthorizationHeader() {
    UserSession* session = UserSession::GetInstance();
    signedIn_ = session != nullptr && session->AppendSessionToken(line_);
  }
  ~AuthorizationHeader() { WipeText(line_); }
  AuthorizationHeader(const AuthorizationHeader&) = delete;
  AuthorizationHeader& operator=(const AuthorizationHeader&) = delete;
  bool SignedIn() const { return signedIn_; }
  const std::string& Line() const { return line_; }

 private:
  // The token is appended directly after this prefix. The line is meant for use only when SignedIn
  // is true, since otherwise it may hold no token.
  std::string line_ = "Authorization: Token ";
  bool signedIn_ = false;
};

}  // namespace

EProductErrorCode RecordRestError(TaskHandle task, EProductErrorCode code, unsigned detail, unsigned line,
                                  const char* info) {
  return SetTaskErrorInfo(task, code, detail, SourceFile_RestRequest, line, info);
}

CurlRequestHandle::~CurlRequestHandle() {
  if (bodyFile != nullptr) std::fclose(bodyFile);
  if (headers != nullptr) curl_slist_free_all(headers);
  if (easy != nullptr) curl_easy_cleanup(easy);
}

// Makes the handle ready for another request. curl_easy_reset clears the options but keeps live
// connections and the DNS cache, so a later request to the same host can reuse a connection. It
// runs before the header list is freed, so the easy handle does not keep a pointer to a freed
// list. The task is left as it was; Setup replaces it.
void CurlRequestHandle::Reset() {
  if (easy != nullptr) curl_easy_reset(easy);
  if (headers != nullptr) curl_slist_free_all(headers);
  headers = nullptr;
  bytesReported = 0;
  firstSample = false;
  reportSpeed = false;
  reportProgress = false;
  currentSpeed = 0;
  paused = false;
  failure = EProductErrorCode_Success;
  status = 0;
  speedCap = kNoSpeedCap;
  if (bodyFile != nullptr) std::fclose(bodyFile);
  bodyFile = nullptr;
}

void CurlRequestHandle::AppendHeader(const std::string& line) {
  // On failure curl_slist_append returns null and leaves the old list untouched. Assigning the
  // result directly would lose that list; this way only the new line is missing. The text is
  // copied, so the caller's string may go away.
  curl_slist* grown = curl_slist_append(headers, line.c_str());
  if (grown != nullptr) headers = grown;
}

int CurlRequestHandle::Setup(const std::string& url, const POSTAndGETRequestCommonParams& options) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (headers != nullptr) curl_slist_free_all(headers);
  headers = nullptr;
  task = options.task;
  bytesReported = 0;
  currentSpeed = 0;
  // libcurl unpacks the body itself, so OnReplyData receives, and the reply bound counts, the
  // unpacked bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Redirects are followed within the same origin only (see OnReplyHeader).
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  // An eleventh redirect ends the transfer with a libcurl error that MapTransferResult turns into
  // GenericFailure.
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Pins apply only if the request asks for them, the global switch is on and the pin text is not
  // empty. The certificate and host name checks below are set in either case.
  if (options.pinning && IsPinningEnabled()) {
    std::string pins = GetPublicKeyPins();
    if (!pins.empty()) curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pins.c_str());
  }
  // The roots come from AddRootCertificates, decoded once; libcurl's own bundle
  // would be parsed again for every new connection.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddRootCertificates);
  curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kCipherList);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would not work in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Fewer, larger reads: less CPU per byte of a large body (bench/rest).
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 131072L);
  if (options.fingerprintHeaders) {
    if (RequestManager* manager = GetRequestManager())
      for (const std::string& line : manager->GetCommonHeaders()) AppendHeader(line);
    AppendHeader("x-src-fp: " + GetFingerprint());
  }
  return 0;
}

EProductErrorCode CurlRequestHandle::SetupCommon(const POSTAndGETRequestCommonParams& options, HTTPRequest& request) {
  // A resumed request keeps the body received so far, since its length becomes the offset in
  // SetupGet. The headers are cleared either way, because they describe one attempt.
  if (!options.resume) request.reply.clear();
  request.replyHeaders.clear();
  request.owner = options.task;
  if (options.serverBaseUrl.empty()) return RecordRestError(options.task, EProductErrorCode_InvalidInputParameter, 0, __LINE__);
  Setup(options.serverBaseUrl + request.relativePath, options);
  speedCap = options.receiveSpeedCap;
  if (options.receiveSpeedCap != kNoSpeedCap)
    curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(options.receiveSpeedCap));
  reportSpeed = options.reportSpeed;
  reportProgress = options.reportProgress;
  if (!request.replyFilePath.empty()) {
    // A resumed body continues at the file's end; a new one starts it afresh.
    int opened = PlatformOpenFile(&bodyFile, request.replyFilePath.c_str(), options.resume ? "ab" : "wb");
    // In append mode the position before the first write need not be the file's end, so the code
    // seeks there first. Any failure to open, seek or tell gives -1; a fresh file gives 0. A file
    // that did open stays with the handle, which closes it in Reset or in its destructor.
    off_t end = opened == 0 && bodyFile != nullptr && fseeko(bodyFile, 0, SEEK_END) == 0 ? ftello(bodyFile) : -1;
    if (end < 0)
      return RecordRestError(options.task, EProductErrorCode_FileAccessError, static_cast<unsigned>(opened), __LINE__,
                             request.replyFilePath.c_str());
    request.replyFileBytes = static_cast<uint64_t>(end);
  }
  AttachReply(request);
  return EProductErrorCode_Success;
}

// libcurl keeps the bare pointer to the request, and the callbacks reach this handle through it.
// Both must stay in place until the transfer has ended.
void CurlRequestHandle::AttachReply(HTTPRequest& request) {
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnReplyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnReplyHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request);
}

EProductErrorCode CurlRequestHandle::SetupGet(HTTPRequest& request, const POSTAndGETRequestCommonParams& options) {
  // This comes before any header of this method is added, because Setup empties the header list.
  EProductErrorCode result = SetupCommon(options, request);
  if (result != EProductErrorCode_Success) return result;
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnDownloadProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  // libcurl leaves the progress function uncalled by default. Without this line a task's abort or
  // pause would not reach the transfer.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  firstSample = true;
  // Every GET has a stall limit, so a stalled server cannot hold a task for ever.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.lowSpeedLimit));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime));
  const AuthorizationHeader authorization;
  if (options.sessionHeaders) {
    if (authorization.SignedIn() && !options.noAccessToken) AppendHeader("x-access-token: 0");
    AppendHeader("x-client-api-key: " + std::to_string(options.clientApiKey));
    // Setup has already added this header when fingerprintHeaders is set; the test keeps it from
    // being sent twice.
    if (!options.fingerprintHeaders) AppendHeader("x-src-fp: " + GetFingerprint());
    AppendHeader("Accept: application/json");
    AppendHeader("Content-Type: application/json");
  }
  if ((options.authorization || options.sessionHeaders) && authorization.SignedIn())
    AppendHeader(authorization.Line());
  // libcurl stores the pointer to the list and not a copy, so the list is handed over once
  // complete and must live until the transfer ends.
  if (options.sendHeaders && headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.headOnly) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  // With 1000 bytes kept, the server is asked for the body from byte 1000 on. With nothing kept, a
  // resume is an ordinary GET from the start.
  if (options.resume && request.BodyBytes() > 0) {
    std::string count = std::to_string(request.BodyBytes());
    Logger::Log("Resume Get from byte Index", count.c_str(), Logger::Debug);
    curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.BodyBytes()));
  }
  return EProductErrorCode_Success;
}

EProductErrorCode CurlRequestHandle::SetupPost(HTTPRequest& request, const POSTAndGETRequestCommonParams& options) {
  EProductErrorCode result = SetupCommon(options, request);
  if (result != EProductErrorCode_Success) return result;
  const AuthorizationHeader authorization;
  if (options.authorization && authorization.SignedIn()) AppendHeader(authorization.Line());
  AppendHeader("Accept: application/json");
  AppendHeader("Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // libcurl does not copy the body here, so request.body must not change until the transfer ends.
  // The explicit size above lets a body with NUL bytes go out whole.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
  // Unlike a GET, a POST has a stall limit only on request: less than 1024 bytes per second for 90
  // seconds ends it as timed out.
  if (options.lowSpeedLimitOn) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 90L);
  }
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnUploadProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  firstSample = true;
  if (options.sessionHeaders) {
    if (authorization.SignedIn() && !options.noAccessToken) AppendHeader("x-access-token: 0");
    AppendHeader("x-client-api-key: " + std::to_string(options.clientApiKey));
    if (!options.fingerprintHeaders) AppendHeader("x-src-fp: " + GetFingerprint());
  }
  if (options.sendHeaders && headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  return EProductErrorCode_Success;
}

void CurlRequestHandle::UpdateSpeed(uint64_t bytesSoFar, TaskHandle owner) {
  // The first call only sets the starting time, so the speed stays 0 until a later one.
  if (firstSample) {
    firstSample = false;
    stopwatch.StartTimer();
    firstSampleMs = stopwatch.GetCurrentTimeInMS();
  } else {
    double now = stopwatch.GetCurrentTimeInMS();
    uint64_t elapsed = now > firstSampleMs ? static_cast<uint64_t>(now - firstSampleMs) : 0;
    // An average since the first sample, not a momentary value: 500000 bytes after 2000 ms give
    // 250000 bytes per second. Time spent paused counts as elapsed and lowers it. When no whole
    // millisecond has passed the speed is 0, which avoids a division by zero.
    currentSpeed = elapsed > 0 ? bytesSoFar * 1000 / elapsed : 0;
  }
  if (reportSpeed)
    if (RVNTaskManager* manager = RVNTaskManager::GetInstance()) manager->SetSpeed(owner, currentSpeed);
}

// Looks first at a callback's own reason, then at the HTTP status, then at libcurl's code. Success
// returns early and records nothing; every other result is recorded for the task together with the
// URL.
EProductErrorCode MapTransferResult(CurlRequestHandle& handle, CURLcode code, TaskHandle task) {
  long status = 0;
  if (handle.easy != nullptr) curl_easy_getinfo(handle.easy, CURLINFO_RESPONSE_CODE, &status);
  EProductErrorCode result;
  unsigned detail;
  if (handle.failure != EProductErrorCode_Success) {
    // A callback ended the transfer and said why.
    result = handle.failure;
    detail = static_cast<unsigned>(code);
  } else if (code == CURLE_OK || (code == CURLE_RANGE_ERROR && status >= 400)) {
    // A resumed GET that meets an HTTP error gets "range not supported" from
    // libcurl; it is that HTTP error, retried like any other.
    detail = static_cast<unsigned>(status);
    // The range-error case enters this branch only with a status of 400 or more, so it cannot come
    // out as success. The tests run from special to general: 404 has its own result, while 410
    // falls through to BadRequest.
    if (status < 400)
      return EProductErrorCode_Success;
    else if (status == 401 || status == 403)
      result = EProductErrorCode_AuthorizationError;
    else if (status == 404)
      result = EProductErrorCode_ResourceNotFound;
    else if (status == 412)
      result = EProductErrorCode_ClientTooOld;
    else if (status < 500)
      result = EProductErrorCode_BadRequest;
    else
      result = EProductErrorCode_ServerInternalError;
  } else {
    detail = static_cast<unsigned>(code);
    switch (code) {
      case CURLE_FAILED_INIT: result = EProductErrorCode_HttpInitializationError; break;
      case CURLE_URL_MALFORMAT:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST: result = EProductErrorCode_HostNotResolved; break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_RECV_ERROR: result = EProductErrorCode_ConnectionFailure; break;
      case CURLE_OPERATION_TIMEDOUT: result = EProductErrorCode_TimedOut; break;
      case CURLE_ABORTED_BY_CALLBACK: result = EProductErrorCode_Aborted; break;
      case CURLE_LOGIN_DENIED: result = EProductErrorCode_AuthorizationError; break;
      default: result = EProductErrorCode_GenericFailure; break;
    }
  }
  const char* url = nullptr;
  if (handle.easy != nullptr) curl_easy_getinfo(handle.easy, CURLINFO_EFFECTIVE_URL, &url);
  // A signed query, a fragment or "user:password@" never reach a log.
  return RecordRestError(task, result, detail, __LINE__, UrlForLog(url).c_str());
}

}  // namespace Rovanel
