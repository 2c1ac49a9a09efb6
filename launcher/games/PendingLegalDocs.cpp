/*
 * Fetches the documents a player must accept, keeps them in a locked list and reports acceptances.
 * Retrieve and Accept both go through Request, which starts a library task, waits for it and
 * parses the body that OnRequestDone left in a context on the caller's stack. Retrieve then fills
 * the list through ParseItems, and Accept takes one document out. The lock is held only for work
 * on the list, never during a request, so readers are not held up by the network.
 */
#include "games/PendingLegalDocs.h"

#include "FileDepot.h"
#include "Logger.h"
#include "games/JsonFields.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/PathText.h"
#include "games/TaskWaitContext.h"

using namespace Rovanel;

struct PendingLegalDocs::RequestContext : CallbackOwner {
  explicit RequestContext(LauncherServices& services, std::string eventName)
      : wait(services, std::move(eventName)) {}
  // A destructor's body runs before the members are destroyed, so callbacks are stopped while wait
  // and body still exist.
  ~RequestContext() { StopCallbacks(); }
  TaskWaitContext wait;
  bool wantsReply = true;
  std::string body;
};

namespace {

// The item must be a JSON object. A missing id, a negative one or one written as text ("12") gives
// 0.
uint64_t IdMember(const rapidjson::Value& item) {
  auto it = item.FindMember("id");
  if (it == item.MemberEnd() || !it->value.IsUint64()) return 0;
  return it->value.GetUint64();
}

}  // namespace

PendingLegalDocs::PendingLegalDocs(LauncherServices& services, std::function<std::string()> countryCode)
    : services_(services), countryCode_(std::move(countryCode)) {}

void PendingLegalDocs::OnRequestDone(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<RequestContext>(key, "Legal Documents", [&](RequestContext& request) {
    TaskWaitContext& wait = request.wait;
    // Success counts as well: it clears the offline flag, as does a failure that is no connection
    // error.
    wait.services->offline->SetOfflineFromError(code);
    wait.result = code;
    LibraryApi& library = *wait.services->library;
    library.GetTaskParams(task, wait.params);
    if (code == EProductErrorCode_Success && request.wantsReply) {
      uint32_t bodySize = wait.params.first_reply_size;
      uint32_t headerSize = wait.params.second_reply_size;
      // A reply beyond the bound is not one of these small documents.
      if (bodySize <= kMaxReply && headerSize <= kMaxReply) {
        // One zero-filled byte more than the reported size, and the size passed on counts it,
        // which leaves room for a terminator.
        std::string body(static_cast<size_t>(bodySize) + 1, '\0');
        std::string headers(static_cast<size_t>(headerSize) + 1, '\0');
        library.GetHTTPResponse(task, body.data(), static_cast<unsigned>(body.size()), headers.data(),
                                static_cast<unsigned>(headers.size()));
        // Drops the spare byte; a body with a zero byte inside ends there.
        body.resize(body.find('\0'));
        request.body = std::move(body);
      }
    }
    TaskWaitContext::SendEndEvent(task, code, wait);
  });
}

// The library holds a key to the context on this stack, so once the task has started this must not
// return before Wait does. A request that fails to start returns its code at once, with no start
// event and reply untouched.
EProductErrorCode PendingLegalDocs::Request(const std::string& path, EHTTPRequestType type, uint64_t value, bool flag,
                                            const std::string& eventName, rapidjson::Document& reply) {
  RequestContext context(services_, eventName);
  LibraryApi& library = *services_.library;
  TaskHandle task = kNoTask;
  EProductErrorCode started =
      library.RequestRVS(path.c_str(), nullptr, 0, type, task, &PendingLegalDocs::OnRequestDone, context.CallbackKey(), false,
                         value, flag);
  if (started != EProductErrorCode_Success) return started;
  services_.telemetry.SendTaskEvent(eventName + "_start", task, EProductErrorCode_NoResult);
  library.Wait(task);
  // A failed request, an oversized body or bad JSON thus leaves an object without members. Valid
  // JSON can still be another type, such as an array, so callers test IsObject before looking for
  // members.
  reply.SetObject();
  if (context.wait.result == EProductErrorCode_Success) {
    // Anything that does not parse is a document without members.
    rapidjson::Document parsed;
    parsed.Parse(context.body.c_str(), context.body.size());
    // Swap exchanges the allocators along with the values, so reply stays valid after parsed is
    // gone.
    if (!parsed.HasParseError()) reply.Swap(parsed);
  }
  return context.wait.result;
}

EProductErrorCode PendingLegalDocs::Retrieve(EDepotPlatform platform, const std::string& language, uint64_t product,
                                             bool includeAccepted) {
  if (services_.offline->IsInOfflineMode()) return EProductErrorCode_ConnectionFailure;
  // Comes after the offline test, which must leave the list alone. From here until ParseItems
  // readers find the list empty, and it stays empty when the request fails or the reply has no
  // "items" array.
  Clear();
  const char* platformName = FileDepot::EnumToString(platform);
  Logger::Log("Checking User Legal Doc Acceptance.", Logger::Info);
  // Without a country function the query still carries "country=", with an empty value.
  std::string country = countryCode_ ? countryCode_() : std::string();
  // Every value is one query value, whatever it holds.
  std::string path = "vestra_lumo/legal_documents/required?country=" + PercentEncode(country) +
                     "&platform=" + PercentEncode(platformName != nullptr ? platformName : "") +
                     "&lang=" + PercentEncode(language);
  rapidjson::Document reply;
  EProductErrorCode result =
      Request(path, HTTPRequestType_GET, product, includeAccepted, "legal_docs_retrieve", reply);
  if (result == EProductErrorCode_Success) ParseItems(reply);
  return result;
}

// Success takes both a good result code and "accepted": true in the reply. When the service
// answers without that, this returns false although error holds Success, and the document stays
// pending.
bool PendingLegalDocs::Accept(uint64_t id, uint64_t secondId, EProductErrorCode& error) {
  // Find releases the lock before the request starts. If the list is cleared while the request
  // runs, Remove finds nothing and the acceptance still counts.
  if (!Find(id)) return false;
  rapidjson::Document reply;
  EProductErrorCode result =
      Request("vestra_lumo/legal_documents/accept/" + std::to_string(id), HTTPRequestType_POST, secondId, false,
              "legal_doc_accept", reply);
  error = result;
  if (result == EProductErrorCode_Success && reply.IsObject()) {
    auto it = reply.FindMember("accepted");
    if (it != reply.MemberEnd() && it->value.IsBool() && it->value.GetBool()) {
      Remove(id);
      Logger::Log("User Accepted.", Logger::Info);
      return true;
    }
  }
  Logger::Log("Failed to accept Legal Doc.", Logger::Info);
  return false;
}

std::vector<uint64_t> PendingLegalDocs::GetIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t> ids;
  for (const LegalDocument& document : documents_) ids.push_back(document.id);
  return ids;
}

std::optional<LegalDocument> PendingLegalDocs::Find(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LegalDocument& document : documents_) {
    if (document.id != id) continue;
    Logger::Log("Presenting User with updated Legal Doc", Logger::Info);
    return document;
  }
  return std::nullopt;
}

std::optional<LegalDocument> PendingLegalDocs::GetFirst() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (documents_.empty()) return std::nullopt;
  Logger::Log("Presenting User with updated Legal Doc", Logger::Info);
  return documents_.front();
}

std::vector<LegalDocument> PendingLegalDocs::Documents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_;
}

bool PendingLegalDocs::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_.empty();
}

void PendingLegalDocs::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  documents_.clear();
}

void PendingLegalDocs::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = documents_.begin(); it != documents_.end(); ++it) {
    if (it->id == id) {
      // erase invalidates the iterator, so the loop must end here.
      documents_.erase(it);
      return;
    }
  }
}

void PendingLegalDocs::ParseItems(const rapidjson::Document& document) {
  if (!document.IsObject()) return;
  auto items = document.FindMember("items");
  if (items == document.MemberEnd() || !items->value.IsArray()) return;
  std::vector<LegalDocument> list;
  // An element that is not an object still adds a blank entry with id 0, so the list keeps the
  // reply's length and order: [{"id": 7}, 3] gives ids 7 and 0.
  for (const rapidjson::Value& item : items->value.GetArray()) {
    LegalDocument entry;
    if (item.IsObject()) {
      entry.doctype = JsonTextMember(item, "doctype");
      entry.full_name = JsonTextMember(item, "full_name");
      entry.id = IdMember(item);
      entry.url = JsonTextMember(item, "url");
    }
    list.push_back(std::move(entry));
  }
  // Built aside: a reader sees the old list or the new one, never half of it.
  std::lock_guard<std::mutex> lock(mutex_);
  // The old documents end up in list, which was declared before the lock and so is freed after the
  // lock is released.
  documents_.swap(list);
}
