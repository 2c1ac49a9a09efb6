// The sign-ins of the user session: the sign-in, token and account requests,
// the session reply, the pending-verification check and the entitlements
// handed to the cache afterwards. Every request is waited for with the
// sign-in's overall limit, and every buffer that held a secret is wiped.

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ProductManager.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/JsonAccess.h"
#include "core/TextCopy.h"
#include "net/NetworkSettings.h"
#include "net/RequestManager.h"
#include "tasks/TaskErrors.h"
#include "tasks/UserSession.h"
#include "workers/RVSWorker.h"
#include "workers/Secrets.h"
#include "workers/WaitedRequest.h"

namespace Rovanel {
namespace {

constexpr size_t kReplyReserve = 20480;
// Sign-in and account replies are small; a larger one is refused (11).
constexpr uint64_t kReplyBound = 1u << 20;

EProductErrorCode Fail(TaskHandle task, EProductErrorCode code, unsigned line, const char* info = nullptr) {
  return SetTaskErrorInfo(task, code, 0, SourceFile_UserSession, line, info);
}

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The account id names a path of the account service: letters, digits, ".",
// "_" and "-" only, and no "." or ".." segment.
bool IsAccountId(std::string_view id) {
  if (id.empty() || id.size() >= sizeof(UserSessionRecord::id) || id == "." || id == "..") return false;
  for (char c : id) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The reply's JSON read where it lies, so that its texts (a token among them)
// live only in the reply, which is wiped with the request. False when the
// reply holds no JSON.
bool ParseReply(HTTPRequest& request, JsonDocument& document) {
  std::vector<char>& reply = request.reply;
  size_t start = 0;
  while (start < reply.size() && reply[start] != '{' && reply[start] != '[') ++start;
  if (start == reply.size()) return false;
  const size_t length = reply.size() - start;
  reply.push_back('\0');
  return ParseJsonInPlace(reply.data() + start, length, document);
}

// A JSON text written compact, the writer's copy wiped.
std::string TakeText(JsonStringBuffer& buffer) {
  std::string text(buffer.GetString(), buffer.GetSize());
  OPENSSL_cleanse(const_cast<char*>(buffer.GetString()), buffer.GetSize());
  return text;
}

// "token", "session_id", "bandwidth", "lumo_client_api_key" and
// "entitlement_ids", each used when present with its type; 19 when none of
// the first four is.
EProductErrorCode ReadSessionReply(UserSession& session, const JsonValue& document, uint64_t& bandwidth,
                                   TaskHandle task) {
  bool present = false;
  if (const JsonValue* token = JsonFindString(document, "token")) {
    present = true;
    if (!session.SetSessionToken(JsonStringView(*token)))
      return Fail(task, EProductErrorCode_GenericFailure, __LINE__, "The session token of the reply does not fit");
  }
  if (const JsonValue* id = JsonFindString(document, "session_id")) {
    present = true;
    SetCurrentSessionID(std::string(JsonStringView(*id)).c_str());
  }
  if (const JsonValue* limit = JsonFindMember(document, "bandwidth")) {
    if (limit->IsNull()) {
      present = true;
      bandwidth = 0;
    } else if (limit->IsUint64()) {
      present = true;
      bandwidth = limit->GetUint64();
    } else if (limit->IsNumber()) {
      present = true;
      const double value = limit->GetDouble();
      bandwidth = value > 0 && value < 18446744073709551615.0 ? static_cast<uint64_t>(value) : 0;
    }
  }
  if (const JsonValue* key = JsonFindString(document, "lumo_client_api_key")) {
    present = true;
    SetRVNLumoKey(std::string(JsonStringView(*key)).c_str());
  }
  if (const JsonValue* ids = JsonFindArray(document, "entitlement_ids")) {
    std::vector<uint64_t> list{0};
    JsonForEachElement(*ids, [&](const JsonValue& element) {
      uint64_t id = 0;
      if (JsonToId(element, id) && id != 0) list.push_back(id);
      return true;
    });
    session.SetEntitlements(std::move(list));
  }
  if (!present) return Fail(task, EProductErrorCode_GenericFailure, __LINE__, "The sign-in reply has no session");
  return EProductErrorCode_Success;
}

// The new device is registered with the account service; the result is not
// used, the sign-in ends with 55 either way.
void RegisterFingerprint(RequestManager& requests, const std::string& accountId, TaskHandle task) {
  HTTPRequest* request =
      AddTaskRequest(requests, task, "vestra_lumo/accounts/" + accountId + "/fingerprints", "{}", kReplyReserve,
                     kReplyBound);
  if (request == nullptr) return;
  SendAndWait(requests, *request, WaitedRoute::PostToUserService, task, SourceFile_UserSession);
  RemoveWipedRequest(requests, request);
}

// "lumo_token": [_, account id, state]; a state that is an unsigned number
// asks for a verification first.
EProductErrorCode CheckPendingVerification(UserSession& session, RequestManager& requests,
                                           const JsonValue& document, TaskHandle task) {
  const JsonValue* lumo = JsonFindArray(document, "lumo_token");
  if (lumo == nullptr || lumo->Size() < 3)
    return Fail(task, EProductErrorCode_GenericFailure, __LINE__, "The sign-in reply has no lumo_token");
  const JsonValue& idValue = (*lumo)[1];
  if (!idValue.IsString() || !IsAccountId(JsonStringView(idValue)))
    return Fail(task, EProductErrorCode_GenericFailure, __LINE__, "The account id of the sign-in reply is refused");
  const std::string accountId(JsonStringView(idValue));
  session.Update([&](UserSessionRecord& record) { CopyTextBounded(record.id, accountId); });
  const JsonValue& state = (*lumo)[2];
  if (!state.IsUint64()) return EProductErrorCode_Success;
  switch (state.GetUint64()) {
    case 20300:
      RegisterFingerprint(requests, accountId, task);
      return Fail(task, EProductErrorCode_DeviceNotAuthorized, __LINE__);
    case 20301: return Fail(task, EProductErrorCode_LegalDocumentsPending, __LINE__);
    case 20302: return Fail(task, EProductErrorCode_EmailNotVerified, __LINE__);
    default: return Fail(task, EProductErrorCode_RVSPendingVerification, __LINE__);
  }
}

// The account's details fill the record; the request's result.
EProductErrorCode RequestAccount(UserSession& session, RequestManager& requests, TaskHandle task) {
  HTTPRequest* request = AddTaskRequest(requests, task, "vestra_lumo/accounts/me", "", kReplyReserve, kReplyBound);
  if (request == nullptr) return Fail(task, EProductErrorCode_OutOfMemory, __LINE__);
  const EProductErrorCode result =
      SendAndWait(requests, *request, WaitedRoute::GetFromUserService, task, SourceFile_UserSession);
  JsonDocument document;
  EProductErrorCode checked = result;
  if (result == EProductErrorCode_Success && ParseReply(*request, document)) {
    const JsonValue* account = JsonFindObject(document, "account");
    // This id too names paths of the account service later on.
    const JsonValue* id = account != nullptr ? JsonFindString(*account, "id") : nullptr;
    if (id != nullptr && !IsAccountId(JsonStringView(*id))) {
      checked = Fail(task, EProductErrorCode_GenericFailure, __LINE__, "The account id of the account reply is refused");
      account = nullptr;
    }
    if (account != nullptr) {
      session.Update([&](UserSessionRecord& record) {
        // Display texts are cut to their fields, as the services' may be longer.
        if (const JsonValue* v = JsonFindString(*account, "username"))
          CopyTextBounded(record.username, JsonStringView(*v), TextOverflow::Cut);
        if (const JsonValue* v = JsonFindString(*account, "avatar"))
          CopyTextBounded(record.avatar, JsonStringView(*v), TextOverflow::Cut);
        if (const JsonValue* v = JsonFindString(*account, "email_address"))
          CopyTextBounded(record.email_address, JsonStringView(*v), TextOverflow::Cut);
        if (id != nullptr) CopyTextBounded(record.id, JsonStringView(*id));  // checked: it fits
      });
    }
  }
  RemoveWipedRequest(requests, request);
  return checked;
}

// The user's cached entitlements, then the reply's ids handed to the cache.
void ApplyEntitlements(UserSession& session) {
  ProductManager* manager = ProductManager::sInstance;
  if (manager == nullptr) return;
  const UserAccount account = session.Account();
  manager->LoadUserEntitlements(account.id);
  ProductManagerAccess::Impl(*manager)->Entitlements().SetEntitlements(session.TakeEntitlements());
}

EProductErrorCode NoNetwork(TaskHandle task) { return Fail(task, EProductErrorCode_HttpInitializationError, __LINE__); }

}  // namespace

EProductErrorCode UserSession::Login(const char* userName, const char* password, uint64_t& bandwidth,
                                     TaskHandle task) {
  if (Empty(userName) || Empty(password))
    return Fail(task, EProductErrorCode_InvalidInputParameter, __LINE__, "A user name and a password are needed");
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return NoNetwork(task);

  // The sign-in request.
  Update([&](UserSessionRecord& record) {
    std::memset(record.session_token, 0, sizeof record.session_token);
    CopyTextBounded(record.username, userName, TextOverflow::Cut);
  });
  EnsureSessionId();
  JsonStringBuffer buffer;
  {
    JsonWriter writer(buffer);
    writer.StartObject();
    JsonWriteText(writer, "username", userName);
    JsonWriteText(writer, "password", password);
    JsonWriteText(writer, "session_id", std::string_view(GetSessionId()));
    writer.EndObject();
  }
  HTTPRequest* request = AddTaskRequest(*requests, task, "auth", TakeText(buffer), kReplyReserve, kReplyBound);
  if (request == nullptr) return Fail(task, EProductErrorCode_OutOfMemory, __LINE__);
  EProductErrorCode result =
      SendAndWait(*requests, *request, WaitedRoute::PostToAdminServer, task, SourceFile_UserSession);
  if (result == EProductErrorCode_Success) {
    JsonDocument document;
    if (!ParseReply(*request, document) || !document.IsObject()) {
      result = Fail(task, EProductErrorCode_GenericFailure, __LINE__, "The sign-in reply is not a JSON object");
    } else {
      result = ReadSessionReply(*this, document, bandwidth, task);
      if (result == EProductErrorCode_Success) result = CheckPendingVerification(*this, *requests, document, task);
    }
  }
  RemoveWipedRequest(*requests, request);

  if (result == EProductErrorCode_Success) {
    result = RequestAccount(*this, *requests, task);
    if (result == EProductErrorCode_Success) ApplyEntitlements(*this);
  }
  return result;
}

EProductErrorCode UserSession::LoginWithToken(const char* token, uint64_t& bandwidth, TaskHandle task) {
  if (Empty(token)) return Fail(task, EProductErrorCode_InvalidInputParameter, __LINE__, "An access token is needed");
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return NoNetwork(task);
  // The REST layer sends it in its authorisation header.
  if (!SetSessionToken(token))
    return Fail(task, EProductErrorCode_InvalidInputParameter, __LINE__, "The access token does not fit");
  EnsureSessionId();
  JsonStringBuffer buffer;
  {
    JsonWriter writer(buffer);
    writer.StartObject();
    JsonWriteText(writer, "session_id", std::string_view(GetSessionId()));
    writer.EndObject();
  }
  HTTPRequest* request = AddTaskRequest(*requests, task, "verify/.json", TakeText(buffer), kReplyReserve, kReplyBound);
  if (request == nullptr) return Fail(task, EProductErrorCode_OutOfMemory, __LINE__);
  EProductErrorCode result =
      SendAndWait(*requests, *request, WaitedRoute::PostToAdminServer, task, SourceFile_UserSession);
  if (result == EProductErrorCode_Success) {
    JsonDocument document;
    result = ParseReply(*request, document) && document.IsObject()
                 ? ReadSessionReply(*this, document, bandwidth, task)
                 : Fail(task, EProductErrorCode_GenericFailure, __LINE__, "The token reply is not a JSON object");
  }
  RemoveWipedRequest(*requests, request);
  if (result != EProductErrorCode_Success) return result;

  result = RequestAccount(*this, *requests, task);
  if (result != EProductErrorCode_Success) return result;
  ApplyEntitlements(*this);
  return EProductErrorCode_Success;
}

EProductErrorCode UserSession::LoginOnDevice(const char* userName, const char* password, const char* deviceCode,
                                             uint64_t& bandwidth, TaskHandle task) {
  if (Empty(userName) || Empty(password) || Empty(deviceCode)) {
    return Fail(task, EProductErrorCode_InvalidInputParameter, __LINE__,
                "A user name, a password and a device code are needed");
  }
  Update([&](UserSessionRecord& record) { CopyTextBounded(record.username, userName, TextOverflow::Cut); });
  // One step of the code's verification per pass; the first passes answer 50.
  EProductErrorCode result;
  {
    RVSWorker verifier;
    HTTPRequestNameValuePair pair;
    pair.name = "otp";
    pair.value = deviceCode;
    const std::string endpoint = "vestra_lumo/accounts/fingerprints/" + GetFingerprint() + "/verify";
    verifier.SetRequestParams(task, endpoint.c_str(), &pair, 1, HTTPRequestType_POST, false, 0, false);
    result = verifier.SendRequest();
  }
  if (result == EProductErrorCode_Success) result = Login(userName, password, bandwidth, task);
  return result;
}

}  // namespace Rovanel
