#include "games/QueuedCalls.h"

#include <cctype>
#include <cstring>
#include <variant>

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

// Argument reads that hold for either form of a bridge value (a plain
// variant, or the browser host's values that also carry lists).
template <typename V>
const std::string* TextOf(const V& value) {
  if constexpr (requires { value.GetString(); }) {
    return value.GetType() == compat::browser::EValueType::String ? &value.GetString() : nullptr;
  } else {
    return std::get_if<std::string>(&value);
  }
}

template <typename V>
bool BoolOf(const V& value) {
  if constexpr (requires { value.GetBool(); }) {
    return value.GetBool();
  } else {
    const bool* flag = std::get_if<bool>(&value);
    return flag != nullptr && *flag;
  }
}

template <typename V>
int32_t IntOf(const V& value) {
  if constexpr (requires { value.GetDouble(); }) {
    return value.GetType() == compat::browser::EValueType::Double ? static_cast<int32_t>(value.GetDouble())
                                                                  : value.GetInt();
  } else {
    if (const int32_t* number = std::get_if<int32_t>(&value)) return *number;
    if (const double* number = std::get_if<double>(&value)) return static_cast<int32_t>(*number);
    return 0;
  }
}

// The ids as one list entry where the values carry lists; otherwise one
// entry each.
template <typename V>
void AppendIdTexts(std::vector<V>& results, const std::vector<uint64_t>& ids) {
  if constexpr (std::is_constructible_v<V, compat::browser::ListValue>) {
    compat::browser::ListValue list;
    for (size_t i = 0; i < ids.size(); ++i) list.SetString(i, std::to_string(ids[i]));
    results.emplace_back(std::move(list));
  } else {
    for (uint64_t id : ids) results.emplace_back(std::to_string(id));
  }
}

std::string Text(const ExtensionMessage& message, size_t index) {
  const auto& arguments = message.Arguments();
  if (index >= arguments.size()) return {};
  const std::string* text = TextOf(arguments[index]);
  return text != nullptr ? *text : std::string();
}

bool Flag(const ExtensionMessage& message, size_t index) {
  const auto& arguments = message.Arguments();
  return index < arguments.size() && BoolOf(arguments[index]);
}

int32_t Number(const ExtensionMessage& message, size_t index) {
  const auto& arguments = message.Arguments();
  return index < arguments.size() ? IntOf(arguments[index]) : 0;
}

void Log(const std::string& text, Logger::LoggerLevel level) { Logger::Log(text.c_str(), level); }

}  // namespace

QueuedCalls::QueuedCalls(RVNManager& manager, Settings settings) : manager_(manager), settings_(std::move(settings)) {}

std::string QueuedCalls::LanguageCode(unsigned index) {
  static const char* const kCodes[] = {"en", "fr", "it", "de", "es", "pl", "ru"};
  return index < 7 ? kCodes[index] : "";
}

std::string QueuedCalls::Language() const {
  unsigned index = settings_.languageIndex ? settings_.languageIndex()
                                           : manager_.GetGameManager().Settings().languageIndex;
  return LanguageCode(index);
}

std::string QueuedCalls::CountryFromHeaders(const std::string& headers) {
  static const std::string kName = "x-geo-country";
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name.size() != kName.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) == kName[i];
    }
    if (!same) continue;
    std::string value = line.substr(colon + 1);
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
  if (services.offline->IsInOfflineMode()) return EProductErrorCode_ConnectionFailure;
  TextPair response;
  TaskWaitContext context(services, "get_country_code", &response);
  LibraryApi& library = *services.library;
  // No end event is sent for this request.
  EProductErrorCode code = context.StartAndWait([&](TaskHandle& handle) {
    return library.RequestRVS("status/services?name=qwa", nullptr, 0, HTTPRequestType_GET, handle,
                              &TaskWaitContext::OnHttpTaskDone, context.CallbackKey(), true, 0, false);
  });
  if (code == EProductErrorCode_Success) manager_.GetGameManager().SetCountryCode(CountryFromHeaders(response.headers));
  return code;
}

void QueuedCalls::AuthorizeUser(SignIn variant, ExtensionMessage& message) {
  LauncherServices& services = manager_.Services();
  LibraryApi& library = *services.library;
  GameManager& games = manager_.GetGameManager();
  bool withCredentials = variant == SignIn::Credentials || variant == SignIn::FromOffline;
  std::string name = Text(message, 1);
  std::string password = Text(message, 2);
  std::string key;

  std::vector<uint64_t> ids = games.GetEntitlementIds();
  library.SetEntitlementIDsForMappingFilter(ids.data(), static_cast<unsigned>(ids.size()));

  EProductErrorCode code = EProductErrorCode_ConnectionFailure;
  bool offlineSignIn = false;
  if (!services.offline->IsInOfflineMode()) {
    if (variant == SignIn::OneTimeCode) {
      std::string oneTimeCode = Text(message, 3);
      TaskWaitContext context(services, "auth_otp");
      code = context.StartAndWait([&](TaskHandle& handle) {
        return library.AuthorizeUserOnTheDevice(name.c_str(), password.c_str(), oneTimeCode.c_str(), handle,
                                                &TaskWaitContext::OnTaskDone, context.CallbackKey());
      });
    } else if (variant == SignIn::SavedToken) {
      std::string token = games.LoadUserData();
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
      TaskWaitContext context(services, "auth_credentials");
      code = context.StartAndWait([&](TaskHandle& handle) {
        return library.AuthorizeUser(name.c_str(), password.c_str(), handle, &TaskWaitContext::OnTaskDone, context.CallbackKey());
      });
    }
  }

  if (RVNManager::IsConnectionError(code) && withCredentials) {
    if (games.CheckOfflineLogin(name, password)) {
      code = EProductErrorCode_Success;
      offlineSignIn = true;
    } else {
      key = "rvn.error.authOfflineLogin";
    }
  }

  if (variant == SignIn::SavedToken && code == EProductErrorCode_Success) {
    PendingLegalDocs& documents = manager_.LegalDocs();
    EProductErrorCode retrieved = documents.Retrieve(games.DepotPlatform(), Language(), 0, false);
    if (!documents.Empty()) {
      message.WriteReply(EProductErrorCode_LegalDocumentsPending, key);
      return;
    }
    code = retrieved;
    if (code == EProductErrorCode_Success) {
      UserAccount account;
      library.GetCurrentUser(account);
      name = FieldText(account.username);
    }
  }

  if (code == EProductErrorCode_Success) {
    services.offline->SetOffline(offlineSignIn);
    games.SetOfflineSignIn(offlineSignIn);
    if (withCredentials) games.SetOfflineCredentials(name, password);
    if (variant != SignIn::FromOffline) {
      games.SetSignedInUser(name);
      games.RefreshGames();
      games.ManagerPlatform().StartProcessWatch();
    }
    games.RememberAccessToken();
    Log("Authorized User " + name, Logger::Info);
  } else if (code != EProductErrorCode_LegalDocumentsPending) {
    if (variant == SignIn::FromOffline) {
      key = "rvn.error.invalidSavedCredentials";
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
  if (variant == SignIn::FromOffline && code != EProductErrorCode_Success &&
      code != EProductErrorCode_LegalDocumentsPending) {
    library.LogoutCurrentUser();
    Log("Logout due to error using saved credentials", Logger::Info);
  }
  message.WriteReply(code, key);
}

RVNManager::Hooks QueuedCalls::SessionHooks(Settings settings, RVNManager::Hooks hooks) {
  // Made on first use, on the session thread, for the manager of the moment.
  struct Holder {
    Settings settings;
    RVNManager* manager = nullptr;
    std::unique_ptr<QueuedCalls> calls;
    QueuedCalls* Get() {
      RVNManager* current = RVNManager::sInstance;
      if (current == nullptr) return nullptr;
      if (current != manager || !calls) {
        manager = current;
        calls = std::make_unique<QueuedCalls>(*current, settings);
      }
      return calls.get();
    }
  };
  auto holder = std::make_shared<Holder>();
  holder->settings = std::move(settings);
  hooks.executeRequest = [holder](ExtensionMessage& message) {
    QueuedCalls* calls = holder->Get();
    return calls != nullptr && calls->Execute(message);
  };
  hooks.refreshCountryCode = [holder] {
    QueuedCalls* calls = holder->Get();
    return calls != nullptr ? calls->RefreshCountryCode() : EProductErrorCode_InvalidTaskType;
  };
  hooks.refreshClientInfo = [holder] {
    RVNManager* manager = RVNManager::sInstance;
    if (manager == nullptr) return EProductErrorCode_InvalidTaskType;
    return RVNManager::RefreshClientInfo(manager->Services(), &manager->GetGameManager(), holder->settings.clientInfo);
  };
  return hooks;
}

bool QueuedCalls::Execute(ExtensionMessage& message) {
  LauncherServices& services = manager_.Services();
  LibraryApi& library = *services.library;
  GameManager& games = manager_.GetGameManager();
  const std::string& call = message.GetName();
  const std::string prefix = "ClientExtension";
  if (call.rfind(prefix, 0) != 0) return false;
  const std::string name = call.substr(prefix.size());
  auto waitFor = [&](const char* event, const std::function<EProductErrorCode(TaskHandle&, TaskWaitContext&)>& start) {
    TaskWaitContext context(services, event);
    return context.StartAndWait([&](TaskHandle& handle) { return start(handle, context); });
  };

  if (name == "AuthorizeUser") {
    AuthorizeUser(SignIn::Credentials, message);
  } else if (name == "AuthorizeFromToken") {
    AuthorizeUser(SignIn::SavedToken, message);
  } else if (name == "AuthorizeUserOnDevice") {
    AuthorizeUser(SignIn::OneTimeCode, message);
  } else if (name == "AuthorizeUserFromOffline") {
    AuthorizeUser(SignIn::FromOffline, message);
  } else if (name == "Logout") {
    games.Logout();
    library.LogoutCurrentUser();
    Log("Logout", Logger::Info);
    message.WriteReply(EProductErrorCode_Success, "");
  } else if (name == "GetBranchUncompressedSize") {
    uint64_t branch = 0;
    if (!ParseDecimalId(Text(message, 1), branch)) {
      message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
      return true;
    }
    // The language widens with its sign, as the page's number does.
    auto language = static_cast<EDepotLanguage>(static_cast<int64_t>(Number(message, 4)));
    DownloadBranchParams params(branch, static_cast<EDepotArchitecture>(Number(message, 2)),
                                static_cast<EDepotPlatform>(Number(message, 3)), language,
                                static_cast<EDepotRegion>(1), nullptr, Flag(message, 6), false, kNoTask);
    message.WriteReply(EProductErrorCode_Success, "", {std::to_string(library.GetBranchUncompressedSize(params))});
  } else if (name == "GetProductUncompressedSize") {
    if (!settings_.productUncompressedSize) return false;
    uint64_t product = 0;
    if (!ParseDecimalId(Text(message, 1), product)) {
      message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
      return true;
    }
    message.WriteReply(EProductErrorCode_Success, "", {std::to_string(settings_.productUncompressedSize(product))});
  } else if (name == "EnableBranchDownload") {
    uint64_t branch = 0;
    if (!ParseDecimalId(Text(message, 1), branch)) {
      message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
      return true;
    }
    library.EnableBranchDownload(branch, Flag(message, 2));
    message.WriteReply(EProductErrorCode_Success, "");
  } else if (name == "SetProductConfigDirPath") {
    library.SetProductConfigDirPath(Text(message, 1).c_str());
    message.WriteReply(EProductErrorCode_Success, "");
  } else if (name == "SetRequestedBandwidth") {
    uint64_t bandwidth = 0;
    if (!ParseDecimalId(Text(message, 1), bandwidth)) {
      message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
      return true;
    }
    library.SetRequestedBandwidth(bandwidth);
    Log("Set requested bandwidth to " + std::to_string(bandwidth), Logger::Info);
    message.WriteReply(EProductErrorCode_Success, "");
  } else if (name == "DownloadFile") {
    if (services.offline->IsInOfflineMode()) {
      message.WriteReply(EProductErrorCode_ConnectionFailure, "");
      return true;
    }
    std::string url = Text(message, 1);
    // The page names a place under the launcher's folder, never beside it.
    std::string target;
    if (RVNFile::JoinCheckedPath(services.programFolder, Text(message, 2), target) != 0) {
      message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
      return true;
    }
    EProductErrorCode code = waitFor("download_file", [&](TaskHandle& handle, TaskWaitContext& context) {
      return library.DownloadFile(url.c_str(), target.c_str(), handle, &TaskWaitContext::OnTaskDone, context.CallbackKey());
    });
    if (code != EProductErrorCode_Success) {
      Log(std::string("Download File Error: ") + library.GetErrorDescription(code), Logger::Warning);
    }
    message.WriteReply(code, "");
  } else if (name == "DiagnosticTestInternet") {
    bool connected = library.TestInternetConnection();
    services.offline->SetOffline(!connected);
    message.WriteReply(connected ? EProductErrorCode_Success : EProductErrorCode_GenericFailure, "");
  } else if (name == "DiagnosticTestEndpoint") {
    message.WriteReply(library.TestEndpointConnection() ? EProductErrorCode_Success : EProductErrorCode_GenericFailure,
                       "");
  } else if (name == "DiagnosticTestRVS") {
    message.WriteReply(library.TestRVSConnection() ? EProductErrorCode_Success : EProductErrorCode_GenericFailure, "");
  } else if (name == "DiagnosticCanConnectSecurely") {
    bool plain = false;
    bool secure = false;
    library.TestSecureConnection(plain, secure);
    message.WriteReply(EProductErrorCode_Success, "", {plain, secure});
  } else if (name == "DiagnosticSetSecureConnect") {
    library.AllowInsecureConnections(Flag(message, 1));
    message.WriteReply(EProductErrorCode_Success, "");
  } else if (name == "DiagnosticGetCertInfo") {
    char issuer[256] = {};
    char subject[256] = {};
    char certificate[256] = {};
    library.GetServerCertificateInformation(issuer, sizeof(issuer), subject, sizeof(subject), certificate,
                                            sizeof(certificate));
    // Whatever the library left, each text ends within its buffer.
    issuer[255] = subject[255] = certificate[255] = '\0';
    message.WriteReply(EProductErrorCode_Success, "",
                       {std::string(issuer), std::string(subject), std::string(certificate)});
  } else if (name == "RetrievePendingLegalDocs") {
    uint64_t product = 0;
    if (!ParseDecimalId(Text(message, 1), product)) product = 0;
    PendingLegalDocs& documents = manager_.LegalDocs();
    EProductErrorCode code = documents.Retrieve(games.DepotPlatform(), Language(), product, Flag(message, 2));
    std::vector<ExtensionValue> results;
    AppendIdTexts(results, documents.GetIds());
    message.WriteReply(code, "", std::move(results));
  } else if (name == "AcceptPendingLegalDoc") {
    std::string idText = Text(message, 1);
    uint64_t id = 0;
    if (!ParseDecimalId(idText, id)) {
      message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
      return true;
    }
    uint64_t secondId = 0;
    if (!ParseDecimalId(Text(message, 2), secondId)) secondId = 0;
    EProductErrorCode error = EProductErrorCode_Success;
    bool accepted = manager_.LegalDocs().Accept(id, secondId, error);
    message.WriteReply(error, "", {idText, accepted});
  } else if (name == "GetCountryCode") {
    message.WriteReply(EProductErrorCode_Success, "", {games.GetCountryCode()});
  } else if (name == "ResendEmailVerification") {
    if (services.offline->IsInOfflineMode()) {
      message.WriteReply(EProductErrorCode_ConnectionFailure, "");
      return true;
    }
    std::string user = Text(message, 1);
    if (user.empty()) {
      message.WriteReply(EProductErrorCode_InvalidInputParameter, "");
      return true;
    }
    // The name is one path segment, whatever it holds.
    std::string path = "vestra_lumo/accounts/resend_verification/" + PercentEncode(user);
    EProductErrorCode code = waitFor("resend_verification", [&](TaskHandle& handle, TaskWaitContext& context) {
      return library.RequestRVS(path.c_str(), nullptr, 0, HTTPRequestType_GET, handle, &TaskWaitContext::OnTaskDone,
                                context.CallbackKey(), false, 0, false);
    });
    message.WriteReply(code, "");
  } else if (name == "RefreshEntitlements") {
    // A re-test first, so that a launcher just back online refreshes.
    manager_.Monitor().WaitForRound();
    if (services.offline->IsInOfflineMode()) {
      message.WriteReply(EProductErrorCode_ConnectionFailure, "");
      return true;
    }
    EProductErrorCode code = waitFor("refresh_entitlements", [&](TaskHandle& handle, TaskWaitContext& context) {
      return library.RefreshEntitlements(handle, &TaskWaitContext::OnTaskDone, context.CallbackKey());
    });
    games.RefreshGames();
    message.WriteReply(code, "");
  } else if (name == "RefreshAllGameInfo") {
    RVNManager::RefreshClientInfo(services, &games, settings_.clientInfo);
    message.WriteReply(EProductErrorCode_Success, "");
  } else {
    return false;
  }
  return true;
}
