/*
 * Answers page calls that may block: arguments are read from a message, library work is started
 * and waited for, and the reply is written into the same message. Execute finds the call by name
 * and jumps through a table to its Serve method; true means a reply was written, false that the
 * call is not served here. SessionHooks connects this to whichever RVNManager exists when a hook
 * runs. The calls share the manager's offline flag, game manager and pending legal documents, so a
 * sign-in or an internet test changes how later calls answer.
 */
#include "games/QueuedCalls.h"

#include <array>
#include <cctype>
#include <cstring>

#include "Logger.h"
#include "RVNFile.h"
#include "browser/Value.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/PageClient.h"
#include "games/PathText.h"
#include "games/RecordText.h"
#include "games/TaskWaitContext.h"

using namespace Rovanel;

namespace {

// The ids as one list entry.
void AppendIdTexts(std::vector<ExtensionValue>& results, const std::vector<uint64_t>& ids) {
  // The ids become a single result, so an empty vector still adds one entry, an empty list.
  compat::browser::ListValue list;
  for (size_t i = 0; i < ids.size(); ++i) list.SetString(i, DecimalText(ids[i]));
  results.emplace_back(std::move(list));
}

// An identifier argument; a missing or malformed one is answered at once
// as an invalid parameter (false: the reply is written).
bool ReadIdOrRefuse(ExtensionMessage& message, const PageArguments& arguments, size_t index, uint64_t& id) {
  // After false the caller must write nothing more and still return true, since the message
  // already holds its reply.
  if (arguments.ReadId(index, id)) return true;
  message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
  return false;
}

void Log(const std::string& text, Logger::LoggerLevel level) { Logger::Log(text.c_str(), level); }

}  // namespace

// Only a reference to the manager is kept, so the manager has to outlive this object.
QueuedCalls::QueuedCalls(RVNManager& manager, Settings settings) : manager_(manager), settings_(std::move(settings)) {}

std::string QueuedCalls::LanguageCode(unsigned index) {
  static const char* const kCodes[] = {"en", "fr", "it", "de", "es", "pl", "ru"};
  // The 7 is the length of kCodes and must change with it. Index 3 gives "de", index 7 gives an
  // empty text.
  return index < 7 ? kCodes[index] : "";
}

std::string QueuedCalls::Language() const {
  // Asked on each call, so a changed language setting counts from the next request on.
  unsigned index = settings_.languageIndex ? settings_.languageIndex()
                                           : manager_.GetGameManager().Settings().languageIndex;
  return LanguageCode(index);
}

// Walks the header block line by line, and the first line with the right name decides.
// "X-Geo-Country: us" gives "us" with its case kept; "X-Geo-Country: usa" gives an empty text, and
// no later line is tried.
std::string QueuedCalls::CountryFromHeaders(const std::string& headers) {
  static const std::string kName = "x-geo-country";
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(start, end - start);
    // Moved on before the checks below, because each continue would otherwise read the same line
    // again.
    start = end + 1;
    size_t colon = line.find(':');
    // Passes over lines such as the status line "HTTP/1.1 200 OK", which have no colon.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    // Equal lengths also keep kName[i] in range in the loop below.
    if (name.size() != kName.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      // Only the received name is lowered, so kName has to be written in lower case. The cast
      // matters because std::tolower is undefined for negative char values.
      same = std::tolower(static_cast<unsigned char>(name[i])) == kName[i];
    }
    if (!same) continue;
    std::string value = line.substr(colon + 1);
    // Splitting at the newline leaves the carriage return of a CRLF line end on the value, so it
    // is trimmed with the blanks. A value of blanks alone finds no first character and becomes
    // empty.
    size_t first = value.find_first_not_of(" \t\r");
    size_t last = value.find_last_not_of(" \t\r");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    bool letters = value.size() == 2 && std::isalpha(static_cast<unsigned char>(value[0])) &&
                   std::isalpha(static_cast<unsigned char>(value[1]));
    return letters ? value : std::string();
  }
  return {};
}

EProductErrorCode QueuedCalls::RefreshCountryCode() {
  LauncherServices& services = manager_.Services();
  // Offline, the country code stored earlier stays as it is.
  if (services.offline->IsInOfflineMode()) return EProductErrorCode_ConnectionFailure;
  // Declared before the context that is given its address, so it is destroyed after it.
  TextPair response;
  TaskWaitContext context(services, "get_country_code", &response);
  LibraryApi& library = *services.library;
  // No end event is sent for this request.
  EProductErrorCode code = context.StartAndWait([&](TaskHandle& handle) {
    return library.RequestRVS("status/services?name=qwa", nullptr, 0, HTTPRequestType_GET, handle,
                              &TaskWaitContext::OnHttpTaskDone, context.CallbackKey(), true, 0, false);
  });
  // The answer is taken from the reply's headers, not its body. A successful reply without a
  // usable header stores an empty code; a failed request leaves the stored one alone.
  if (code == EProductErrorCode_Success) manager_.GetGameManager().SetCountryCode(CountryFromHeaders(response.headers));
  return code;
}

// One path for the four sign-ins: the library's check, a fallback to offline credentials, the
// legal documents for a saved token, then the launcher's state and the reply. The two early
// returns write their own reply and skip the state changes at the end.
void QueuedCalls::AuthorizeUser(SignIn variant, ExtensionMessage& message, const PageArguments& arguments) {
  LauncherServices& services = manager_.Services();
  LibraryApi& library = *services.library;
  GameManager& games = manager_.GetGameManager();
  // Only these two variants may fall back to an offline sign-in.
  bool withCredentials = variant == SignIn::Credentials || variant == SignIn::FromOffline;
  std::string name = arguments.ReadText(1);
  std::string password = arguments.ReadText(2);
  std::string key;

  std::vector<uint64_t> ids = games.GetEntitlementIds();
  library.SetEntitlementIDsForMappingFilter(ids.data(), static_cast<unsigned>(ids.size()));

  // Kept when the launcher is offline and the block below is skipped, so that case goes on like a
  // lost connection. Credentials can still pass the offline check; a one-time code or a saved
  // token ends in the failure branch.
  EProductErrorCode code = EProductErrorCode_ConnectionFailure;
  bool offlineSignIn = false;
  if (!services.offline->IsInOfflineMode()) {
    if (variant == SignIn::OneTimeCode) {
      std::string oneTimeCode = arguments.ReadText(3);
      TaskWaitContext context(services, "auth_otp");
      code = context.StartAndWait([&](TaskHandle& handle) {
        return library.AuthorizeUserOnTheDevice(name.c_str(), password.c_str(), oneTimeCode.c_str(), handle,
                                                &TaskWaitContext::OnTaskDone, context.CallbackKey());
      });
    } else if (variant == SignIn::SavedToken) {
      std::string token = games.LoadUserData();
      // Without a saved token there is nothing to send, so the game manager is logged out and the
      // page is told at once.
      if (token.empty()) {
        games.Logout();
        message.WriteReply(EProductErrorCode_AuthorizationError, "");
        return;
      }
      TaskWaitContext context(services, "auth_token");
      code = context.StartAndWait([&](TaskHandle& handle) {
        return library.AuthorizeUserWithAccessToken(token.c_str(), handle, &TaskWaitContext::OnTaskDone, context.CallbackKey());
      });
    } else {
      // Credentials and FromOffline both come here and differ only in what follows the answer.
      TaskWaitContext context(services, "auth_credentials");
      code = context.StartAndWait([&](TaskHandle& handle) {
        return library.AuthorizeUser(name.c_str(), password.c_str(), handle, &TaskWaitContext::OnTaskDone, context.CallbackKey());
      });
    }
  }

  // Only a connection error opens the offline check, so a password the service refused is never
  // tried against the offline one.
  if (RVNManager::IsConnectionError(code) && withCredentials) {
    if (games.CheckOfflineLogin(name, password)) {
      code = EProductErrorCode_Success;
      offlineSignIn = true;
    } else {
      // The code stays the connection error; the key tells the page that the offline check failed
      // too.
      key = "rvn.error.authOfflineLogin";
    }
  }

  // Only a saved token is held up by legal documents. The reply then goes out before the signed-in
  // user, the offline flag or the remembered token is touched.
  if (variant == SignIn::SavedToken && code == EProductErrorCode_Success) {
    PendingLegalDocs& documents = manager_.LegalDocs();
    EProductErrorCode retrieved = documents.Retrieve(games.DepotPlatform(), Language(), 0, false);
    // The list is looked at before the result, so any document in it stops the sign-in, whatever
    // code Retrieve gave.
    if (!documents.Empty()) {
      message.WriteReply(EProductErrorCode_LegalDocumentsPending, key);
      return;
    }
    // With an empty list the retrieval's code replaces the sign-in's, so a failed retrieval fails
    // the sign-in although the token was accepted.
    code = retrieved;
    if (code == EProductErrorCode_Success) {
      // The user name for this variant comes from the library's account, since the page sends a
      // token sign-in no name that is used here.
      UserAccount account;
      library.GetCurrentUser(account);
      name = FieldText(account.username);
    }
  }

  if (code == EProductErrorCode_Success) {
    // A sign-in through the service clears the offline flag; one passed by the offline check sets
    // it.
    services.offline->SetOffline(offlineSignIn);
    games.SetOfflineSignIn(offlineSignIn);
    if (withCredentials) games.SetOfflineCredentials(name, password);
    // FromOffline leaves the signed-in user, the game list and the process watch as they were.
    if (variant != SignIn::FromOffline) {
      games.SetSignedInUser(name);
      games.RefreshGames();
      games.ManagerPlatform().StartProcessWatch();
    }
    games.RememberAccessToken();
    Log("Authorized User " + name, Logger::Info);
  } else if (code != EProductErrorCode_LegalDocumentsPending) {
    if (variant == SignIn::FromOffline) {
      // Replaces the key set by the failed offline check, so this variant shows the same key for
      // each failure that gets here.
      key = "rvn.error.invalidSavedCredentials";
      // There may be no page to notify; the reply below carries the key either way.
      if (PageClient* page = services.page.Get()) page->NotifyError(0, key, true, "", true);
    }
    Log(std::string("User Authorization Error: ") + library.GetErrorDescription(code), Logger::Warning);
    games.Logout();
  }
  if (variant == SignIn::OneTimeCode && code != EProductErrorCode_LegalDocumentsPending) {
    Log(code == EProductErrorCode_Success ? std::string("OTP Success!")
                                          : std::string("OTP Failed: ") + library.GetErrorDescription(code),
        Logger::Info);
  }
  // This variant also ends the library's session, on top of the game manager's logout above.
  if (variant == SignIn::FromOffline && code != EProductErrorCode_Success &&
      code != EProductErrorCode_LegalDocumentsPending) {
    library.LogoutCurrentUser();
    Log("Logout due to error using saved credentials", Logger::Info);
  }
  message.WriteReply(code, key);
}

// Replaces three hooks and returns the others as they were given. The lambdas share one Holder,
// which lives as long as any copy of them does.
RVNManager::Hooks QueuedCalls::SessionHooks(Settings settings, RVNManager::Hooks hooks) {
  // Made on first use, on the session thread, for the manager of the moment.
  struct Holder {
    Settings settings;
    RVNManager* manager = nullptr;
    std::unique_ptr<QueuedCalls> calls;
    // Rebuilds the calls when the manager has changed, so they do not keep a reference to an
    // earlier one. There is no lock here, so the hooks must not run on several threads at once.
    QueuedCalls* Get() {
      RVNManager* current = RVNManager::sInstance;
      if (current == nullptr) return nullptr;
      if (current != manager || !calls) {
        manager = current;
        // The settings are copied, not moved, because a later manager needs them again.
        calls = std::make_unique<QueuedCalls>(*current, settings);
      }
      return calls.get();
    }
  };
  auto holder = std::make_shared<Holder>();
  holder->settings = std::move(settings);
  hooks.executeRequest = [holder](ExtensionMessage& message) {
    QueuedCalls* calls = holder->Get();
    // Without a manager the call counts as not served and no reply is written.
    return calls != nullptr && calls->Execute(message);
  };
  hooks.refreshCountryCode = [holder] {
    QueuedCalls* calls = holder->Get();
    return calls != nullptr ? calls->RefreshCountryCode() : EProductErrorCode_InvalidTaskType;
  };
  // Needs no QueuedCalls object, so it goes to the manager directly.
  hooks.refreshClientInfo = [holder] {
    RVNManager* manager = RVNManager::sInstance;
    if (manager == nullptr) return EProductErrorCode_InvalidTaskType;
    return RVNManager::RefreshClientInfo(manager->Services(), &manager->GetGameManager(), holder->settings.clientInfo);
  };
  return hooks;
}

// The context is made first because start needs its callback key. Since this call blocks until the
// task is over, callers can capture their local texts by reference.
EProductErrorCode QueuedCalls::WaitFor(const char* event,
                                       const std::function<EProductErrorCode(TaskHandle&, TaskWaitContext&)>& start) {
  TaskWaitContext context(manager_.Services(), event);
  return context.StartAndWait([&](TaskHandle& handle) { return start(handle, context); });
}

bool QueuedCalls::Execute(ExtensionMessage& message) {
  using Server = bool (QueuedCalls::*)(ExtensionMessage&, const PageArguments&);
// The third column of the call list picks the macro: Sync leaves a null entry, while Queued and
// Runtime give the address of the Serve method with the call's name.
#define QUORIN_QUEUED_SERVER_Sync(name) nullptr
#define QUORIN_QUEUED_SERVER_Queued(name) &QueuedCalls::Serve##name
#define QUORIN_QUEUED_SERVER_Runtime(name) &QueuedCalls::Serve##name
  // Entries are placed by their order in the list and the number column is ignored here, so the
  // rows must stand in number order from 0 without gaps. With more rows than kClientExtensionCount
  // this does not compile.
  static constexpr std::array<Server, kClientExtensionCount> kServers = {
#define QUORIN_CLIENT_EXTENSION(number, name, served, family) QUORIN_QUEUED_SERVER_##served(name),
#include "ClientExtensionList.inc"
#undef QUORIN_CLIENT_EXTENSION
  };
#undef QUORIN_QUEUED_SERVER_Runtime
#undef QUORIN_QUEUED_SERVER_Queued
#undef QUORIN_QUEUED_SERVER_Sync
  const int number = FindClientExtensionId(message.GetName());
  // A negative number means that the name is not in the call list.
  if (number < 0) return false;
  const Server server = kServers[static_cast<size_t>(number)];
  if (server == nullptr) return false;
  return (this->*server)(message, PageArguments(message.Arguments()));
}

// ---- sign-in and sign-out ----

bool QueuedCalls::ServeAuthorizeUser(ExtensionMessage& message, const PageArguments& arguments) {
  AuthorizeUser(SignIn::Credentials, message, arguments);
  return true;
}

bool QueuedCalls::ServeAuthorizeFromToken(ExtensionMessage& message, const PageArguments& arguments) {
  AuthorizeUser(SignIn::SavedToken, message, arguments);
  return true;
}

bool QueuedCalls::ServeAuthorizeUserOnDevice(ExtensionMessage& message, const PageArguments& arguments) {
  AuthorizeUser(SignIn::OneTimeCode, message, arguments);
  return true;
}

bool QueuedCalls::ServeAuthorizeUserFromOffline(ExtensionMessage& message, const PageArguments& arguments) {
  AuthorizeUser(SignIn::FromOffline, message, arguments);
  return true;
}

bool QueuedCalls::ServeLogout(ExtensionMessage& message, const PageArguments&) {
  // Nothing is waited for and the offline flag is not asked, so signing out is answered with
  // Success in either state.
  manager_.GetGameManager().Logout();
  manager_.Services().library->LogoutCurrentUser();
  Log("Logout", Logger::Info);
  message.WriteReply(EProductErrorCode_Success, "");
  return true;
}

// ---- sizes and library settings ----

bool QueuedCalls::ServeGetBranchUncompressedSize(ExtensionMessage& message, const PageArguments& arguments) {
  uint64_t branch = 0;
  // True although the id was refused: the reply is already written, and false would report the
  // call as not served.
  if (!ReadIdOrRefuse(message, arguments, 1, branch)) return true;
  // The language widens with its sign, as the page's number does.
  auto language = static_cast<EDepotLanguage>(static_cast<int64_t>(arguments.ReadInt(4)));
  // Argument 5 is not read, and the region is 1 whatever the page sends.
  DownloadBranchParams params(branch, static_cast<EDepotArchitecture>(arguments.ReadInt(2)),
                              static_cast<EDepotPlatform>(arguments.ReadInt(3)), language,
                              static_cast<EDepotRegion>(1), nullptr, arguments.ReadBool(6), false, kNoTask);
  const uint64_t size = manager_.Services().library->GetBranchUncompressedSize(params);
  // Sent as decimal text because a JavaScript number is exact only up to 2^53: 9007199254740993
  // would arrive as 9007199254740992.
  message.WriteReply(EProductErrorCode_Success, "", {DecimalText(size)});
  return true;
}

bool QueuedCalls::ServeGetProductUncompressedSize(ExtensionMessage& message, const PageArguments& arguments) {
  // Tested before the id is read, so that a call reported as not served never carries a reply.
  if (!settings_.productUncompressedSize) return false;
  uint64_t product = 0;
  if (!ReadIdOrRefuse(message, arguments, 1, product)) return true;
  message.WriteReply(EProductErrorCode_Success, "", {DecimalText(settings_.productUncompressedSize(product))});
  return true;
}

bool QueuedCalls::ServeEnableBranchDownload(ExtensionMessage& message, const PageArguments& arguments) {
  uint64_t branch = 0;
  if (!ReadIdOrRefuse(message, arguments, 1, branch)) return true;
  manager_.Services().library->EnableBranchDownload(branch, arguments.ReadBool(2));
  message.WriteReply(EProductErrorCode_Success, "");
  return true;
}

bool QueuedCalls::ServeSetProductConfigDirPath(ExtensionMessage& message, const PageArguments& arguments) {
  manager_.Services().library->SetProductConfigDirPath(arguments.ReadText(1).c_str());
  message.WriteReply(EProductErrorCode_Success, "");
  return true;
}

bool QueuedCalls::ServeSetRequestedBandwidth(ExtensionMessage& message, const PageArguments& arguments) {
  uint64_t bandwidth = 0;
  // The id reader serves here for a plain 64-bit number; a missing or malformed one is refused
  // before the library's setting is touched.
  if (!ReadIdOrRefuse(message, arguments, 1, bandwidth)) return true;
  manager_.Services().library->SetRequestedBandwidth(bandwidth);
  Log("Set requested bandwidth to " + std::to_string(bandwidth), Logger::Info);
  message.WriteReply(EProductErrorCode_Success, "");
  return true;
}

// ---- downloads and service requests ----

bool QueuedCalls::ServeDownloadFile(ExtensionMessage& message, const PageArguments& arguments) {
  LauncherServices& services = manager_.Services();
  LibraryApi& library = *services.library;
  // Comes before the path check, so offline even a bad path is answered with the connection
  // failure.
  if (services.offline->IsInOfflineMode()) {
    message.WriteReply(EProductErrorCode_ConnectionFailure, "");
    return true;
  }
  const std::string url = arguments.ReadText(1);
  // The page names a place under the launcher's folder, never beside it.
  std::string target;
  // Any result but 0 refuses the path, and the download is not started.
  if (RVNFile::JoinCheckedPath(services.programFolder, arguments.ReadText(2), target) != 0) {
    message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
    return true;
  }
  EProductErrorCode code = WaitFor("download_file", [&](TaskHandle& handle, TaskWaitContext& context) {
    return library.DownloadFile(url.c_str(), target.c_str(), handle, &TaskWaitContext::OnTaskDone,
                                context.CallbackKey());
  });
  if (code != EProductErrorCode_Success) {
    Log(std::string("Download File Error: ") + library.GetErrorDescription(code), Logger::Warning);
  }
  message.WriteReply(code, "");
  return true;
}

bool QueuedCalls::ServeResendEmailVerification(ExtensionMessage& message, const PageArguments& arguments) {
  LauncherServices& services = manager_.Services();
  if (services.offline->IsInOfflineMode()) {
    message.WriteReply(EProductErrorCode_ConnectionFailure, "");
    return true;
  }
  const std::string user = arguments.ReadText(1);
  // An empty name would leave the request path without its last segment.
  if (user.empty()) {
    message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
    return true;
  }
  // The name is one path segment, whatever it holds.
  const std::string path = "vestra_lumo/accounts/resend_verification/" + PercentEncode(user);
  EProductErrorCode code = WaitFor("resend_verification", [&](TaskHandle& handle, TaskWaitContext& context) {
    return services.library->RequestRVS(path.c_str(), nullptr, 0, HTTPRequestType_GET, handle,
                                        &TaskWaitContext::OnTaskDone, context.CallbackKey(), false, 0, false);
  });
  message.WriteReply(code, "");
  return true;
}

bool QueuedCalls::ServeRefreshEntitlements(ExtensionMessage& message, const PageArguments&) {
  LauncherServices& services = manager_.Services();
  // A re-test first, so that a launcher just back online refreshes.
  manager_.Monitor().WaitForRound();
  if (services.offline->IsInOfflineMode()) {
    message.WriteReply(EProductErrorCode_ConnectionFailure, "");
    return true;
  }
  EProductErrorCode code = WaitFor("refresh_entitlements", [&](TaskHandle& handle, TaskWaitContext& context) {
    return services.library->RefreshEntitlements(handle, &TaskWaitContext::OnTaskDone, context.CallbackKey());
  });
  // The game list is refreshed even when the entitlements could not be; the reply still carries
  // the code of the entitlement request.
  manager_.GetGameManager().RefreshGames();
  message.WriteReply(code, "");
  return true;
}

bool QueuedCalls::ServeRefreshAllGameInfo(ExtensionMessage& message, const PageArguments&) {
  // The result is not passed on, so Success tells the page only that the refresh has run.
  RVNManager::RefreshClientInfo(manager_.Services(), &manager_.GetGameManager(), settings_.clientInfo);
  message.WriteReply(EProductErrorCode_Success, "");
  return true;
}

// ---- connection diagnostics ----

bool QueuedCalls::ServeDiagnosticTestInternet(ExtensionMessage& message, const PageArguments&) {
  LauncherServices& services = manager_.Services();
  const bool connected = services.library->TestInternetConnection();
  // Sets the flag both ways: a passed test lets the other calls use the network again, and a
  // failed one makes them answer with a connection failure.
  services.offline->SetOffline(!connected);
  message.WriteReply(connected ? EProductErrorCode_Success : EProductErrorCode_GenericFailure, "");
  return true;
}

bool QueuedCalls::ServeDiagnosticTestEndpoint(ExtensionMessage& message, const PageArguments&) {
  // Unlike the internet test, this one and the RVS test below report their finding without
  // changing the offline flag.
  const bool reached = manager_.Services().library->TestEndpointConnection();
  message.WriteReply(reached ? EProductErrorCode_Success : EProductErrorCode_GenericFailure, "");
  return true;
}

bool QueuedCalls::ServeDiagnosticTestRVS(ExtensionMessage& message, const PageArguments&) {
  const bool reached = manager_.Services().library->TestRVSConnection();
  message.WriteReply(reached ? EProductErrorCode_Success : EProductErrorCode_GenericFailure, "");
  return true;
}

bool QueuedCalls::ServeDiagnosticCanConnectSecurely(ExtensionMessage& message, const PageArguments&) {
  bool plain = false;
  bool secure = false;
  manager_.Services().library->TestSecureConnection(plain, secure);
  // The code says only that the test ran. The findings are the two values, plain first and secure
  // second, and both start as false.
  message.WriteReply(EProductErrorCode_Success, "", {plain, secure});
  return true;
}

bool QueuedCalls::ServeDiagnosticSetSecureConnect(ExtensionMessage& message, const PageArguments& arguments) {
  manager_.Services().library->AllowInsecureConnections(arguments.ReadBool(1));
  message.WriteReply(EProductErrorCode_Success, "");
  return true;
}

bool QueuedCalls::ServeDiagnosticGetCertInfo(ExtensionMessage& message, const PageArguments&) {
  // Zeroed first, so a text the library does not write reads as empty. At most 255 characters of
  // each reach the page.
  char issuer[256] = {};
  char subject[256] = {};
  char certificate[256] = {};
  manager_.Services().library->GetServerCertificateInformation(issuer, sizeof(issuer), subject, sizeof(subject),
                                                               certificate, sizeof(certificate));
  // Whatever the library left, each text ends within its buffer.
  issuer[255] = subject[255] = certificate[255] = '\0';
  message.WriteReply(EProductErrorCode_Success, "",
                     {std::string(issuer), std::string(subject), std::string(certificate)});
  return true;
}

// ---- legal documents and the country ----

bool QueuedCalls::ServeRetrievePendingLegalDocs(ExtensionMessage& message, const PageArguments& arguments) {
  uint64_t product = 0;
  // The product is optional here: a missing or malformed one counts as 0 and is not refused.
  if (!arguments.ReadId(1, product)) product = 0;
  const bool includeAccepted = arguments.ReadBool(2);
  PendingLegalDocs& documents = manager_.LegalDocs();
  EProductErrorCode code =
      documents.Retrieve(manager_.GetGameManager().DepotPlatform(), Language(), product, includeAccepted);
  std::vector<ExtensionValue> results;
  // The ids are sent whatever the code is. Offline, Retrieve leaves the list alone, so the page
  // gets the connection failure together with the ids from before.
  AppendIdTexts(results, documents.GetIds());
  message.WriteReply(code, "", std::move(results));
  return true;
}

bool QueuedCalls::ServeAcceptPendingLegalDoc(ExtensionMessage& message, const PageArguments& arguments) {
  // Taken as text before the reply overwrites the arguments, so the page gets its id back just as
  // it wrote it.
  const std::string idText = arguments.ReadText(1);
  uint64_t id = 0;
  if (!ReadIdOrRefuse(message, arguments, 1, id)) return true;
  uint64_t secondId = 0;
  if (!arguments.ReadId(2, secondId)) secondId = 0;
  // Accept leaves this untouched for an id that is not pending, so such a call answers Success
  // with accepted false. The page has to look at the second value, not the code alone.
  EProductErrorCode error = EProductErrorCode_Success;
  const bool accepted = manager_.LegalDocs().Accept(id, secondId, error);
  message.WriteReply(error, "", {idText, accepted});
  return true;
}

bool QueuedCalls::ServeGetCountryCode(ExtensionMessage& message, const PageArguments&) {
  // Gives the stored code without a request; it is RefreshCountryCode that fetches a new one.
  message.WriteReply(EProductErrorCode_Success, "", {manager_.GetGameManager().GetCountryCode()});
  return true;
}
