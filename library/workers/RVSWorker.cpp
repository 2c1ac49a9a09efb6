/*
 * Runs service requests in small steps: a Set...Params method copies the caller's input into the
 * worker, then each Run picks an executor by task kind and stores its result as the status. The
 * executors keep no step counter. They ask the RequestManager whether mHandle already has a
 * request: if not, they build and launch one, and in either case they poll it in the same pass. A
 * Pending result means that Run has to be called again. The request lives in the RequestManager,
 * so the handle in mHandle and the one in mOptions must agree.
 */
#include "workers/RVSWorker.h"

#include <cctype>
#include <string_view>

#include "ProductManager.h"
#include "core/JsonAccess.h"
#include "net/NetworkSettings.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "tasks/UserSession.h"
#include "workers/Secrets.h"

namespace Rovanel {
namespace {

// Capacity set aside before the launch, so that a reply of up to 16384 bytes arrives without the
// vector growing. It is no limit on the reply's size.
constexpr size_t kReplyReserve = 16384;
// Reports get a short answer that is not kept; free requests may read a list.
constexpr uint64_t kReportReplyBound = 1u << 20;

// Both endpoints are relative; PostToAdminServer is given them through the request's relativePath.
const char kLogEndpoint[] = "collect_logdata/.json";
const char kErrorEndpoint[] = "collect_errordata/.json";

// The free request's arguments come from the host: refusals name the exported member.
EProductErrorCode Refuse(TaskHandle task, EProductErrorCode code, unsigned line, const char* info) {
  return SetTaskErrorInfo(task, code, 0, SourceFile_ProductManager, line, info);
}

// Copies the host's text, so the worker does not depend on the caller's pointers after the Set
// call. A null pointer becomes an empty string, since building a std::string from null is
// undefined.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

std::string Finish(JsonStringBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

// "<scheme>:" at the start: a letter, then letters, digits, "+", "-" or ".".
bool StartsWithScheme(std::string_view endpoint) {
  // The cast matters: the cctype functions are undefined for negative values, which a plain char
  // may hold for bytes above 0x7F.
  if (endpoint.empty() || !std::isalpha(static_cast<unsigned char>(endpoint[0]))) return false;
  for (size_t i = 1; i < endpoint.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(endpoint[i]);
    if (c == ':') return true;
    // The first character that cannot be in a scheme settles it, so a later colon does no harm.
    // "me_x?a:b" stops at the underscore and is no scheme, while "file:relative" reaches its colon
    // at index 4 and is one.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

// Returns the worker to its empty state; the constructor and the destructor both use it. Texts are
// wiped before they are cleared, because clear() ends the strings without overwriting their bytes.
// The manager pointer is read here once and kept until the next Reset.
void RVSWorker::Reset() {
  mManager = ProductManager::sInstance;
  mHandle = kNoTask;
  for (auto& [name, value] : mPairs) {
    WipeText(name);
    WipeText(value);
  }
  mPairs.clear();
  for (std::string& text : mLogTexts) WipeText(text);
  mLogTexts.clear();
  WipeText(mEndpoint);
  WipeText(mErrorText);
  mRequestType = HTTPRequestType_POST;
  mAlternateGetBase = false;
  mOptions = POSTAndGETRequestCommonParams();
}

// The handle goes to two places: lookups such as HasRequest use mHandle, while launching and
// polling take mOptions. Setting one without the other would split them.
void RVSWorker::SetHandle(TaskHandle handle) {
  mHandle = handle;
  mOptions.task = handle;
}

// Adds to the pairs already held, so a second Set call without a Reset in between sends both sets.
// A null array or a zero count adds nothing.
void RVSWorker::AppendPairs(const HTTPRequestNameValuePair* pairs, unsigned pairCount) {
  if (pairs == nullptr || pairCount == 0) return;
  for (unsigned i = 0; i < pairCount; ++i) mPairs.emplace_back(Text(pairs[i].name), Text(pairs[i].value));
}

void RVSWorker::SetRequestParams(TaskHandle handle, const char* endpoint, const HTTPRequestNameValuePair* pairs,
                                 unsigned pairCount, EHTTPRequestType type, bool alternateGetBase,
                                 uint64_t clientApiKey, bool noAccessToken) {
  SetHandle(handle);
  mEndpoint = Text(endpoint);
  AppendPairs(pairs, pairCount);
  mRequestType = type;
  mAlternateGetBase = alternateGetBase;
  mOptions.clientApiKey = clientApiKey;
  mOptions.noAccessToken = noAccessToken;
}

void RVSWorker::SetLogParams(TaskHandle handle, const HTTPRequestNameValuePair* pairs, unsigned pairCount,
                             const char** texts, unsigned textCount) {
  SetHandle(handle);
  AppendPairs(pairs, pairCount);
  if (texts != nullptr && textCount != 0) {
    for (unsigned i = 0; i < textCount; ++i) mLogTexts.push_back(Text(texts[i]));
  }
  mOptions.noAccessToken = false;
}

void RVSWorker::SetErrorParams(TaskHandle handle, uint64_t errorCode) {
  SetHandle(handle);
  // Kept as text because the report carries the code as a JSON string: 0 becomes "0".
  mErrorText = std::to_string(errorCode);
}

// Returns false for a kind this worker does not handle, leaving the status alone. True says that a
// step ran, not that it succeeded; the outcome is in the status.
bool RVSWorker::Run() {
  switch (Kind()) {
    case ERVNTaskType_RVSRequest: SetStatus(SendRequest()); return true;
    case ERVNTaskType_RegisterLog: SetStatus(RegisterLog()); return true;
    case ERVNTaskType_RegisterError: SetStatus(RegisterError()); return true;
    default: return false;
  }
}

// Without a RequestManager there is nothing to wait for, so the stage counts as complete.
bool RVSWorker::IsStageComplete() {
  RequestManager* requests = GetRequestManager();
  return requests == nullptr || !requests->HasRequest(mHandle);
}

// An empty endpoint passes. The ".." test looks at the raw text anywhere in it, so "a..b" is
// refused too, and bytes from 0x80 up are let through.
bool RVSWorker::IsAcceptableEndpoint(const std::string& endpoint) {
  if (!endpoint.empty() && (endpoint[0] == '/' || endpoint[0] == '\\')) return false;
  if (endpoint.find("..") != std::string::npos) return false;
  for (char c : endpoint) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return !StartsWithScheme(endpoint);
}

// The pairs are written in the order they were added, without sorting or merging, so b=2 then a=1
// gives {"b":"2","a":"1"}.
std::string RVSWorker::PairsBody() const {
  if (mPairs.empty()) return std::string();
  JsonStringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  for (const auto& [name, value] : mPairs) JsonWriteText(writer, name, std::string_view(value));
  writer.EndObject();
  // The copy must be taken before the buffer is overwritten below, since both steps work on the
  // same bytes.
  std::string body = Finish(buffer);
  // The pairs may hold a one-time code.
  OPENSSL_cleanse(const_cast<char*>(buffer.GetString()), buffer.GetSize());
  return body;
}

namespace {

struct ReportValues {
  std::string accountId;
  std::string userName;
  std::string fingerprint;
  std::string sessionId;
  std::string version;
};

// Gathers the values that both report kinds share, at the moment the body is built. Without a
// session the account texts stay empty and the report still goes out.
ReportValues CurrentReportValues() {
  ReportValues values;
  if (UserSession* session = UserSession::GetInstance()) {
    const UserAccount account = session->Account();
    values.accountId = account.id;
    values.userName = account.username;
  }
  values.fingerprint = GetFingerprint();
  // Must come before the read on the next line, so that the report has a session id to carry.
  EnsureSessionId();
  values.sessionId = GetSessionId();
  values.version = GetLibraryVersionText();
  return values;
}

}  // namespace

// The fixed members come first, then the caller's pairs beside them inside "logdata", then the
// texts. The "additional_info" array is left out altogether when there are no texts, rather than
// written empty.
std::string RVSWorker::LogReportBody() const {
  const ReportValues values = CurrentReportValues();
  JsonStringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  JsonWriteKey(writer, "logdata");
  writer.StartObject();
  JsonWriteText(writer, "system", "client");
  JsonWriteText(writer, "account_id", std::string_view(values.accountId));
  JsonWriteText(writer, "session_id", std::string_view(values.sessionId));
  JsonWriteText(writer, "account_username", std::string_view(values.userName));
  JsonWriteText(writer, "fingerprint", std::string_view(values.fingerprint));
  JsonWriteText(writer, "rvn_library_version", std::string_view(values.version));
  for (const auto& [name, value] : mPairs) JsonWriteText(writer, name, std::string_view(value));
  if (!mLogTexts.empty()) {
    JsonWriteKey(writer, "additional_info");
    writer.StartArray();
    for (const std::string& text : mLogTexts)
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    writer.EndArray();
  }
  writer.EndObject();
  writer.EndObject();
  return Finish(buffer);
}

std::string RVSWorker::ErrorReportBody() const {
  const ReportValues values = CurrentReportValues();
  JsonStringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  JsonWriteText(writer, "system", "client");
  JsonWriteText(writer, "account_id", std::string_view(values.accountId));
  JsonWriteText(writer, "account_username", std::string_view(values.userName));
  JsonWriteText(writer, "fingerprint", std::string_view(values.fingerprint));
  JsonWriteText(writer, "error", std::string_view(mErrorText));
  JsonWriteText(writer, "session_id", std::string_view(values.sessionId));
  JsonWriteText(writer, "rvn_library_version", std::string_view(values.version));
  writer.EndObject();
  return Finish(buffer);
}

// For a body of abc{ "x" : [ 1, 2 ] } the scan stops at 3: the second buffer gets the headers and
// "abc", the first gets {"x":[1,2]} and a NUL, 12 bytes in all. If the JSON does not parse, the
// first buffer stays empty and the second still holds just the headers and the prefix.
void RVSWorker::StoreReply(TaskHandle handle, const HTTPRequest& request) {
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  if (tasks == nullptr) return;
  const std::vector<char>& body = request.reply;
  size_t start = 0;
  while (start < body.size() && body[start] != '{' && body[start] != '[') ++start;
  std::string second = request.replyHeaders;
  std::string first;
  if (start == body.size()) {
    second.append(body.data(), body.size());
    second.push_back('\0');
  } else {
    second.append(body.data(), start);
    JsonDocument document;
    ParseJsonBuffer(body.data(), body.size(), document);
    if (!document.HasParseError()) {
      JsonStringBuffer buffer;
      JsonWriter writer(buffer);
      document.Accept(writer);
      // GetString ends the text with a NUL that GetSize does not count, hence the extra byte.
      first.assign(buffer.GetString(), buffer.GetSize() + 1);  // with its NUL
    }
  }
  tasks->SetHTTPResponse(handle, first.data(), static_cast<unsigned>(first.size()), second.data(),
                         static_cast<unsigned>(second.size()));
}

// One step of a free request. The endpoint and the type are checked on the launching pass alone;
// later passes go straight to polling.
EProductErrorCode RVSWorker::SendRequest() {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Refuse(mHandle, EProductErrorCode_HttpInitializationError, __LINE__, nullptr);
  const bool get = mRequestType == HTTPRequestType_GET;
  if (!requests->HasRequest(mHandle)) {
    if (!IsAcceptableEndpoint(mEndpoint)) {
      return Refuse(mHandle, EProductErrorCode_InvalidInputParameter, __LINE__,
                    "The endpoint must be a relative path of the service");
    }
    if (mRequestType != HTTPRequestType_POST && !get) {
      return Refuse(mHandle, EProductErrorCode_GenericFailure, __LINE__, "Unknown request type");
    }
    HTTPRequest* request = requests->AddRequest();
    if (request == nullptr) return Refuse(mHandle, EProductErrorCode_OutOfMemory, __LINE__, nullptr);
    // The owner, path and body are all filled in before the launch below, which receives just the
    // options.
    request->owner = mHandle;
    request->relativePath = mEndpoint;
    request->body = PairsBody();
    request->reply.reserve(kReplyReserve);
    // Any POST goes to the user service. mAlternateGetBase matters for a GET alone, where it
    // selects the RVS server instead.
    const EProductErrorCode launched = !get             ? requests->PostToUserService(mOptions)
                                       : mAlternateGetBase ? requests->GetFromRVSServer(mOptions)
                                                           : requests->GetFromUserService(mOptions);
    if (launched != EProductErrorCode_Success) return launched;
  } else if (mOptions.serverBaseUrl.empty()) {
    // A worker made afresh for a request launched before (the device sign-in).
    const EProductErrorCode prepared = get && mAlternateGetBase ? requests->PrepareRVSServerOptions(mOptions)
                                                                : requests->PrepareUserServiceOptions(mOptions);
    if (prepared != EProductErrorCode_Success) return prepared;
  }
  const EProductErrorCode polled = get ? requests->PollGetRequest(mOptions) : requests->PollPostRequest(mOptions);
  // Looked up again after the poll, because its state decides what the polled code means: success
  // counts as final when the request has ended.
  HTTPRequest* request = requests->GetRequest(mHandle);
  if (request == nullptr || request->state != RequestState_Ended) {
    // 0 here is the launch of a retry: the transfer runs again.
    return polled == EProductErrorCode_Success ? EProductErrorCode_Pending : polled;
  }
  if (polled == EProductErrorCode_Success) {
    // The reply is copied into the task before the request is removed, since StoreReply reads it
    // from the request. A failed request skips both steps and hands back its code.
    StoreReply(mHandle, *request);
    RemoveWipedRequest(*requests, request);
  }
  return polled;
}

EProductErrorCode RVSWorker::RegisterLog() { return SendReport(true); }

EProductErrorCode RVSWorker::RegisterError() { return SendReport(false); }

// The common path of both reports. With server logging off, or no manager, it succeeds without
// sending, so a host need not treat that as an error. The switch is read before the launch and not
// again, so a report under way is still polled to its end.
EProductErrorCode RVSWorker::SendReport(bool log) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Refuse(mHandle, EProductErrorCode_HttpInitializationError, __LINE__, nullptr);
  if (!requests->HasRequest(mHandle)) {
    if (mManager == nullptr || !mManager->ServerLogEnabled()) return EProductErrorCode_Success;
    mEndpoint = log ? kLogEndpoint : kErrorEndpoint;
    HTTPRequest* request = requests->AddRequest();
    if (request == nullptr) return Refuse(mHandle, EProductErrorCode_OutOfMemory, __LINE__, nullptr);
    request->owner = mHandle;
    request->relativePath = mEndpoint;
    request->body = log ? LogReportBody() : ErrorReportBody();
    request->replyBound = kReportReplyBound;
    request->reply.reserve(kReplyReserve);
    const EProductErrorCode launched = requests->PostToAdminServer(mOptions);
    if (launched != EProductErrorCode_Success) return launched;
  }
  const EProductErrorCode polled = requests->PollPostRequest(mOptions);
  // Removal doubles as the test for the end: false means that the request is still there. Unlike a
  // free request, the reply is dropped unread, and what the caller gets is the code.
  const bool ended = requests->RemoveCompletedRequest(mHandle);
  if (!ended && polled == EProductErrorCode_Success) return EProductErrorCode_Pending;  // a retry runs
  return polled;
}

}  // namespace Rovanel
