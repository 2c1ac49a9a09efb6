#pragma once
// The legal documents the platform's user service still wants the signed-in
// player to accept, in the order of its reply. The session thread fetches the
// list and reports acceptances (each waits for its library task); the
// browser's UI thread reads and clears it. One lock guards the list; readers
// get copies, so a document they hold never changes under them.

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"

struct LauncherServices;

struct LegalDocument {
  std::string doctype;
  std::string full_name;
  uint64_t id = 0;
  std::string url;
  bool operator==(const LegalDocument&) const = default;
};

class PendingLegalDocs {
 public:
  // countryCode: GameManager::GetCountryCode.
  PendingLegalDocs(LauncherServices& services, std::function<std::string()> countryCode);

  // 0 when the service answered, 24 offline (the list untouched), else the
  // request's code. Blocks until the request ends.
  Rovanel::EProductErrorCode Retrieve(Rovanel::EDepotPlatform platform, const std::string& language,
                                      uint64_t product, bool includeAccepted);
  // True when the service took the acceptance and the document left the
  // list. A document that is not pending sends nothing and leaves error as
  // it was.
  bool Accept(uint64_t id, uint64_t secondId, Rovanel::EProductErrorCode& error);

  std::vector<uint64_t> GetIds() const;
  std::optional<LegalDocument> Find(uint64_t id) const;
  std::optional<LegalDocument> GetFirst() const;
  std::vector<LegalDocument> Documents() const;
  bool Empty() const;
  void Clear();
  // The first document with that id; the others keep their order.
  void Remove(uint64_t id);
  // A required-documents reply: with an "items" array the list becomes its
  // elements; otherwise the list stays.
  void ParseItems(const rapidjson::Document& document);

  // The request's user data.
  struct RequestContext;
  // The library's callback of both requests (its callback thread): it touches
  // only the context.
  static void OnRequestDone(unsigned task, Rovanel::EProductErrorCode code, void* key);

  // The most of a reply that is read.
  static constexpr uint32_t kMaxReply = 4u << 20;

 private:
  Rovanel::EProductErrorCode Request(const std::string& path, Rovanel::EHTTPRequestType type, uint64_t value,
                                     bool flag, const std::string& eventName, rapidjson::Document& reply);

  LauncherServices& services_;
  std::function<std::string()> countryCode_;
  mutable std::mutex mutex_;
  std::vector<LegalDocument> documents_;
};
