// The page calls of the signed-in account, the launcher's settings and
// languages, the legal documents waiting for acceptance, the launcher's
// version and service addresses, and the texts the page keeps in native
// storage.

#include <cstring>

#include "Logger.h"
#include "browser/Json.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "games/LauncherSettings.h"
#include "games/LibraryApi.h"
#include "games/RecordText.h"
#include "host/ClientExtensionExecutors.h"
#include "host/ClientHandler.h"
#include "host/PageApplication.h"
#include "host/RecordConverters.h"

using compat::browser::DictionaryValue;
using compat::browser::ListValue;
using compat::browser::Value;
using Rovanel::Logger;

namespace {

constexpr int kBadArgument = Rovanel::EProductErrorCode_InvalidInputParameter;  // 1
constexpr int kRefused = Rovanel::EProductErrorCode_GenericFailure;             // 19
// Sizes both language tables and bounds the index check and the lists. Raising it without adding a
// name and a code would leave null pointers at the end of the tables.
constexpr unsigned kLanguageCount = 7;

// May be null, so callers test the result before using a hook.
PageApplication* Application(const ExtensionCall& call) { return call.Context().application; }

// Null when the application, its settings hook or the settings themselves are absent. Callers then
// answer a default or skip the change, and the page still gets its reply.
LauncherSettings* Settings(const ExtensionCall& call) {
  PageApplication* application = Application(call);
  return application != nullptr && application->settings ? application->settings() : nullptr;
}

const char* LanguageCode(const ExtensionCall&, unsigned index) { return PageLanguageCode(index); }
const char* LanguageName(const ExtensionCall&, unsigned index) { return PageLanguageName(index); }

// An empty list stands equally for no application, no hook and nothing pending, so callers need no
// separate checks. The list is the caller's own, and pointers into it are good only as long as the
// caller keeps it.
std::vector<LegalDocumentView> PendingDocuments(const ExtensionCall& call) {
  PageApplication* application = Application(call);
  if (application == nullptr || !application->pendingLegalDocs) return {};
  return application->pendingLegalDocs();
}

// A null document still adds a result, so the page finds one in either case. The log line is
// written only when there is a document to present.
void AnswerDocument(ExtensionCall& call, const LegalDocumentView* document) {
  if (document != nullptr) Logger::Log("Presenting User with updated Legal Doc", Logger::Info);
  call.AddResult(Value(LegalDocumentToDictionary(document)));
}

const char* FlagText(bool flag) { return flag ? "1" : "0"; }

// Taking the origin as a pointer to member lets the four address calls share one null check.
// Without a client the address is empty text.
std::string OriginOf(const ExtensionCall& call, std::string (ClientHandler::*origin)() const) {
  ClientHandler* client = call.Context().client;
  return client != nullptr ? (client->*origin)() : std::string();
}

// The product id of a cached-string call; 1 and false when it is not one.
bool ReadProduct(ExtensionCall& call, uint64_t& product) {
  // On false the error is already set, so the caller only has to return. It returns Served even
  // then, because the call has been answered, with an error in place of a result.
  if (call.ReadId(1, product)) return true;
  call.SetError(kBadArgument);
  return false;
}

}  // namespace

const char* PageLanguageName(unsigned index) {
  // The position in this table is the language index kept in the settings, so the order must stay
  // the same as in PageLanguageCode: index 3 is "German" here and "de" there.
  static const char* const kNames[kLanguageCount] = {"English", "French", "Italian", "German",
                                                     "Spanish", "Polish", "Russian"};
  // The index is unsigned, so one comparison covers the whole range. An index past the end gives
  // empty text, never a null pointer.
  return index < kLanguageCount ? kNames[index] : "";
}

const char* PageLanguageCode(unsigned index) {
  static const char* const kCodes[kLanguageCount] = {"en", "fr", "it", "de", "es", "pl", "ru"};
  return index < kLanguageCount ? kCodes[index] : "";
}

// ---- account ----

ECallOutcome ServeGetUserAccountDetails(ExtensionCall& call) {
  Rovanel::UserAccount account;
  // Without a game manager the default-built account is converted, so the page receives a
  // dictionary either way.
  if (GameManager* games = call.Context().games) account = games->GetCurrentUser();
  call.AddResult(Value(UserAccountToDictionary(account)));
  return ECallOutcome::Served;
}

// ---- languages and region ----

ECallOutcome ServeGetAllLocalizedStrings(ExtensionCall& call) {
  PageApplication* application = Application(call);
  // With no source of strings the call is still served, just without a result.
  if (application == nullptr || !application->allLocalizedStrings) return ECallOutcome::Served;
  compat::browser::JsonParseResult parsed = compat::browser::ParseJson(application->allLocalizedStrings());
  // Text that does not parse is dropped without an error, so the page sees the same reply as when
  // there are no strings at all.
  if (parsed.ok) call.AddResult(std::move(parsed.value));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetRegion(ExtensionCall& call) {
  call.AddResult(Value(int32_t{0}));
  return ECallOutcome::Served;
}

ECallOutcome ServeSetRegion(ExtensionCall& call) {
  std::string text = call.ReadText(1);
  uint64_t region = 0;
  // The region arrives as decimal text. Anything else is refused with 19, whereas a bad language
  // index gives 1, so the two setters cannot share their error handling unchanged.
  if (!ParseDecimalId(text, region)) {
    call.SetError(kRefused);
    return ECallOutcome::Served;
  }
  if (LauncherSettings* settings = Settings(call)) settings->SetRegion(static_cast<uint32_t>(region));
  Logger::Log(("Set Region " + text).c_str(), Logger::Info);
  return ECallOutcome::Served;
}

ECallOutcome ServeGetLanguage(ExtensionCall& call) {
  LauncherSettings* settings = Settings(call);
  // Without settings the answer is 0, which is English in the tables above.
  call.AddResult(Value(static_cast<int32_t>(settings != nullptr ? settings->GetLanguage() : 0)));
  return ECallOutcome::Served;
}

ECallOutcome ServeSetLanguage(ExtensionCall& call) {
  std::string text = call.ReadText(1);
  uint64_t index = 0;
  // An index outside the seven languages would select none of them
  // everywhere at once: refused like text that is not a number.
  if (!ParseDecimalId(text, index) || index >= kLanguageCount) {
    call.SetError(kBadArgument);
    return ECallOutcome::Served;
  }
  unsigned language = static_cast<unsigned>(index);
  PageApplication* application = Application(call);
  // Settings, localized texts and the game manager each hold the language separately, so all of
  // them are told. Each step is skipped on its own if its receiver is absent.
  if (LauncherSettings* settings = Settings(call)) settings->SetLanguage(language);
  if (application != nullptr && application->setLocalizationLanguage) application->setLocalizationLanguage(language);
  if (GameManager* games = call.Context().games) games->SetLanguage(language);
  // Posted last, so that whoever reacts to the change finds the three parts above already given
  // the new language.
  if (application != nullptr && application->postChangeLanguage) application->postChangeLanguage();
  Logger::Log("Set Language", ("language:" + text).c_str(), Logger::Info);
  return ECallOutcome::Served;
}

ECallOutcome ServeGetLanguageCode(ExtensionCall& call) {
  LauncherSettings* settings = Settings(call);
  // An index outside the table gives an empty code through PageLanguageCode rather than an error.
  call.AddResult(Value(LanguageCode(call, settings != nullptr ? settings->GetLanguage() : 0)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetLanguageList(ExtensionCall& call) {
  ListValue list;
  // Each name is stored at its own language index, so a position in this list can be sent back to
  // the page's set-language call as decimal text.
  for (unsigned i = 0; i < kLanguageCount; ++i) list.SetString(i, LanguageName(call, i));
  call.AddResult(Value(std::move(list)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetLanguageCodeList(ExtensionCall& call) {
  ListValue list;
  // Runs over the same indexes as the list of names, so entry i of both lists describes the same
  // language.
  for (unsigned i = 0; i < kLanguageCount; ++i) list.SetString(i, LanguageCode(call, i));
  call.AddResult(Value(std::move(list)));
  return ECallOutcome::Served;
}

// ---- launcher settings ----

ECallOutcome ServeGetRunsOnStartup(ExtensionCall& call) {
  LauncherSettings* settings = Settings(call);
  // The null test comes first and stops the evaluation, so missing settings answer false.
  call.AddResult(Value(settings != nullptr && settings->GetRunsOnStartup()));
  return ECallOutcome::Served;
}

ECallOutcome ServeSetRunsOnStartup(ExtensionCall& call) {
  bool flag = call.ReadBool(1);
  if (LauncherSettings* settings = Settings(call)) settings->SetRunsOnStartup(flag);
  // Logged whether or not there were settings to change, so the line records the request rather
  // than a stored value.
  Logger::Log((std::string("Runs on Startup set to ") + FlagText(flag)).c_str(), Logger::Info);
  return ECallOutcome::Served;
}

ECallOutcome ServeGetLaunchesMinimized(ExtensionCall& call) {
  LauncherSettings* settings = Settings(call);
  call.AddResult(Value(settings != nullptr && settings->GetLaunchMinimized()));
  return ECallOutcome::Served;
}

ECallOutcome ServeSetLaunchesMinimized(ExtensionCall& call) {
  bool flag = call.ReadBool(1);
  if (LauncherSettings* settings = Settings(call)) {
    // The flag has to be set before Save, or the save would still carry the old value.
    settings->SetLaunchMinimized(flag);
    settings->Save();
  }
  Logger::Log((std::string("Launches Minimized set to ") + FlagText(flag)).c_str(), Logger::Info);
  return ECallOutcome::Served;
}

ECallOutcome ServeGetSavedUserName(ExtensionCall& call) {
  LauncherSettings* settings = Settings(call);
  // Empty text stands for missing settings, so the page always gets a text.
  call.AddResult(Value(settings != nullptr ? settings->GetSavedUserName() : std::string()));
  return ECallOutcome::Served;
}

ECallOutcome ServeSetSavedUserName(ExtensionCall& call) {
  std::string name = call.ReadText(1);
  // Unlike the region, language and startup setters, this one does not write the value to the log.
  if (LauncherSettings* settings = Settings(call)) settings->SetSavedUserName(name);
  return ECallOutcome::Served;
}

// ---- legal documents waiting for acceptance ----

ECallOutcome ServeHasPendingLegalDocs(ExtensionCall& call) {
  call.AddResult(Value(!PendingDocuments(call).empty()));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetPendingLegalDocIDs(ExtensionCall& call) {
  ListValue ids;
  std::vector<LegalDocumentView> documents = PendingDocuments(call);
  // Ids go out as decimal text because a JavaScript number holds whole numbers exactly only up to
  // 2^53, and a larger 64-bit id would be rounded. ServeGetPendingLegalDoc takes such an id back.
  for (size_t i = 0; i < documents.size(); ++i) ids.SetString(i, DecimalText(documents[i].id));
  call.AddResult(Value(std::move(ids)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetPendingLegalDoc(ExtensionCall& call) {
  uint64_t id = 0;
  // An unreadable id is an error, but a readable id that matches no document is not: it is
  // answered through AnswerDocument with a null document.
  if (!call.ReadId(1, id)) {
    call.SetError(kBadArgument);
    return ECallOutcome::Served;
  }
  // The list must live until AnswerDocument has run, because the pointer kept below refers to an
  // element inside it.
  std::vector<LegalDocumentView> documents = PendingDocuments(call);
  const LegalDocumentView* found = nullptr;
  for (const LegalDocumentView& document : documents) {
    if (document.id == id) {
      found = &document;
      // The first match is taken, so if an id occurred twice the earlier document would be
      // presented.
      break;
    }
  }
  AnswerDocument(call, found);
  return ECallOutcome::Served;
}

ECallOutcome ServeGetFirstPendingLegalDoc(ExtensionCall& call) {
  std::vector<LegalDocumentView> documents = PendingDocuments(call);
  // The empty case is tested first because front() on an empty vector is undefined.
  AnswerDocument(call, documents.empty() ? nullptr : &documents.front());
  return ECallOutcome::Served;
}

// ---- version, build and service addresses ----

ECallOutcome ServeGetQWADataUrl(ExtensionCall& call) {
  call.AddResult(Value(OriginOf(call, &ClientHandler::SiteOrigin)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetRVSDataUrl(ExtensionCall& call) {
  call.AddResult(Value(OriginOf(call, &ClientHandler::ServicesOrigin)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetAccountsUrl(ExtensionCall& call) {
  call.AddResult(Value(OriginOf(call, &ClientHandler::AccountsOrigin)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetModsUrl(ExtensionCall& call) {
  call.AddResult(Value(OriginOf(call, &ClientHandler::ModsOrigin)));
  return ECallOutcome::Served;
}

ECallOutcome ServeClientVersion(ExtensionCall& call) {
  // Zero-filled, so that without services or a library the version comes out as empty text instead
  // of stray bytes.
  char buffer[256] = {};
  LauncherServices* services = call.Context().services;
  if (services != nullptr && services->library != nullptr) {
    services->library->GetVersionString(1, 17, 1, "", buffer, sizeof(buffer));
  }
  std::string version = FieldText(buffer);
  // Cuts at the last slash and drops the slash too: "2.0/77" becomes "2.0", and "a/b/c" becomes
  // "a/b". Text without a slash is left whole.
  if (size_t slash = version.rfind('/'); slash != std::string::npos) version.resize(slash);
  if (services != nullptr && !services->environmentLabel.empty()) {
    // Added after the cut, so a slash in the label cannot shorten the version. With the label
    // "QA", "2.0/77" ends up as "2.0 - QA Environment".
    version += " - " + services->environmentLabel + " Environment";
  }
  call.AddResult(Value(version));
  return ECallOutcome::Served;
}

ECallOutcome ServeIsProductionVersion(ExtensionCall& call) {
  call.AddResult(Value(true));
  return ECallOutcome::Served;
}

ECallOutcome ServeCheckForClientUpdate(ExtensionCall& call) {
  PageApplication* application = Application(call);
  // This only wakes the update thread and does not wait for it, so the reply says nothing about
  // whether an update was found.
  if (application != nullptr && application->wakeProductUpdateThread) application->wakeProductUpdateThread();
  return ECallOutcome::Served;
}

// ---- cached strings ----

ECallOutcome ServeCacheGameString(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  GameManager* games = call.Context().games;
  // A missing game manager and a store that the manager refuses give the page the same error, 1.
  // The product is argument 1, the key 2 and the text 3.
  if (games == nullptr || !games->CacheGameString(product, call.ReadText(2), call.ReadText(3))) {
    call.SetError(kBadArgument);
  }
  return ECallOutcome::Served;
}

ECallOutcome ServeGetCachedGameString(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  GameManager* games = call.Context().games;
  std::string key = call.ReadText(2);
  // Without a manager the answer is empty text and no error, so the page cannot tell the two apart
  // from the error code.
  call.AddResult(Value(games != nullptr ? games->GetCachedGameString(product, key) : std::string()));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetAllCachedGameInfo(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  GameManager* games = call.Context().games;
  // Starts empty, so without a game manager the page receives an empty dictionary and can read it
  // in the usual way.
  std::map<std::string, std::string> copy;
  if (games != nullptr) copy = games->GetAllCachedGameInfo(product);
  call.AddResult(Value(CachedStringsToDictionary(copy)));
  return ECallOutcome::Served;
}

ECallOutcome ServeCacheUserString(ExtensionCall& call) {
  // These strings belong to no product, so the key is argument 1 and the text 2, one place earlier
  // than in the product calls.
  if (GameManager* games = call.Context().games) games->CacheUserString(call.ReadText(1), call.ReadText(2));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetCachedUserString(ExtensionCall& call) {
  GameManager* games = call.Context().games;
  std::string key = call.ReadText(1);
  call.AddResult(Value(games != nullptr ? games->GetCachedUserString(key) : std::string()));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetAllCachedUserInfo(ExtensionCall& call) {
  GameManager* games = call.Context().games;
  std::map<std::string, std::string> copy;
  if (games != nullptr) copy = games->GetAllCachedUserInfo();
  call.AddResult(Value(CachedStringsToDictionary(copy)));
  return ECallOutcome::Served;
}

ECallOutcome ServeCacheUserGameString(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  // Unlike ServeCacheGameString, this reports no error when the game manager is absent; only an
  // unreadable product id is refused.
  if (GameManager* games = call.Context().games) {
    games->CacheUserGameString(product, call.ReadText(2), call.ReadText(3));
  }
  return ECallOutcome::Served;
}

ECallOutcome ServeGetCachedUserGameString(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  GameManager* games = call.Context().games;
  // The key follows the product id, so it is argument 2 here but argument 1 in the user and global
  // lookups.
  std::string key = call.ReadText(2);
  call.AddResult(Value(games != nullptr ? games->GetCachedUserGameString(product, key) : std::string()));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetAllCachedUserGameInfo(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  GameManager* games = call.Context().games;
  std::map<std::string, std::string> copy;
  // The manager is asked for one product's strings of the user, so a bad id has to be turned away
  // above before this point.
  if (games != nullptr) copy = games->GetAllCachedUserGameInfo(product);
  call.AddResult(Value(CachedStringsToDictionary(copy)));
  return ECallOutcome::Served;
}

ECallOutcome ServeCacheGlobalGameString(ExtensionCall& call) {
  // Global strings take no product id, so there is no argument to refuse and this call sets no
  // error of its own.
  if (GameManager* games = call.Context().games) games->CacheGlobalGameString(call.ReadText(1), call.ReadText(2));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetCachedGlobalGameString(ExtensionCall& call) {
  GameManager* games = call.Context().games;
  std::string key = call.ReadText(1);
  call.AddResult(Value(games != nullptr ? games->GetCachedGlobalGameString(key) : std::string()));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetAllCachedGlobalGameInfo(ExtensionCall& call) {
  GameManager* games = call.Context().games;
  std::map<std::string, std::string> copy;
  // Takes no arguments at all, so the reply depends only on what the manager holds at this moment.
  if (games != nullptr) copy = games->GetAllCachedGlobalGameInfo();
  call.AddResult(Value(CachedStringsToDictionary(copy)));
  return ECallOutcome::Served;
}
