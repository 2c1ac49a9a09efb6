// The page calls that reach the launcher's shell and the machine: the window,
// quitting, the offline flag, the tray, the external browser, disk space,
// error-code tests, the page's log lines, the hardware survey and its checks,
// the diagnostics report and the page assets kept in the cache pack. Window
// requests are posted to the Qt thread, so the reply leaves before the
// window changes.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Logger.h"
#include "games/DiagnosticsReport.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "games/OfflineMode.h"
#include "games/InstallFolder.h"
#include "games/SystemInformation.h"
#include "host/ClientExtensionExecutors.h"
#include "host/HostAccessors.h"
#include "host/PageApplication.h"

using compat::browser::DictionaryValue;
using compat::browser::EValueType;
using compat::browser::ListValue;
using compat::browser::Value;
using Rovanel::Logger;

namespace {

constexpr int kRefused = Rovanel::EProductErrorCode_GenericFailure;  // 19

PageApplication* Application(const ExtensionCall& call) { return call.Context().application; }

// Runs one of the application's hooks when it is there.
template <typename Member, typename... Args>
void Run(const ExtensionCall& call, Member member, Args&&... args) {
  PageApplication* application = Application(call);
  if (application != nullptr && application->*member) (application->*member)(std::forward<Args>(args)...);
}

template <typename Member>
bool Ask(const ExtensionCall& call, Member member) {
  PageApplication* application = Application(call);
  return application != nullptr && application->*member && (application->*member)();
}

std::shared_ptr<SystemInformation> Survey(const ExtensionCall& call) {
  PageApplication* application = Application(call);
  if (application == nullptr || !application->systemInformation) return nullptr;
  return application->systemInformation();
}

// A new survey unless one is running or there is no object to fill.
void StartSurvey(const ExtensionCall& call, bool flag, const std::string& hardwareList) {
  std::shared_ptr<SystemInformation> information = Survey(call);
  if (!information || information->IsSurveyRunning()) return;
  Run(call, &PageApplication::startHardwareInfoThread, flag, hardwareList);
}

ECallOutcome AnswerCode(ExtensionCall& call, bool test) {
  call.AddResult(Value(test));
  return ECallOutcome::Served;
}

// The page's URL list: each entry read as text, normalised by the provider.
std::vector<std::string> NormalisedUrls(const ExtensionCall& call, const PageResources& resources) {
  std::vector<std::string> urls;
  const ListValue* list = call.ReadList(1);
  if (list == nullptr) return urls;
  for (size_t i = 0; i < list->GetSize(); ++i) urls.push_back(resources.NormaliseUrl(list->GetString(i)));
  return urls;
}

// The same without the addresses that have no key (not web addresses): the
// cache never holds those.
std::vector<std::string> CacheableUrls(const ExtensionCall& call, const PageResources& resources) {
  std::vector<std::string> urls = NormalisedUrls(call, resources);
  std::erase(urls, std::string());
  return urls;
}

// Only web addresses leave for the system's browser: a file, a program or a
// custom scheme from the page or its content is never opened.
bool IsWebAddress(const std::string& url) {
  size_t start = url.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return false;
  std::string scheme;
  for (size_t i = start; i < url.size() && i < start + 8; ++i) {
    char c = url[i];
    scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return scheme.rfind("http://", 0) == 0 || scheme.rfind("https://", 0) == 0;
}

}  // namespace

// ---- window and application ----

ECallOutcome ServeVerifyLauncher(ExtensionCall& call) {
  Run(call, &PageApplication::verifyLauncher);
  return ECallOutcome::Served;
}

ECallOutcome ServePreLogin(ExtensionCall&) { return ECallOutcome::Served; }

ECallOutcome ServeExit(ExtensionCall& call) {
  Run(call, &PageApplication::quit);
  return ECallOutcome::Served;
}

ECallOutcome ServeMinimizeWindow(ExtensionCall& call) {
  Run(call, &PageApplication::postMinimize);
  return ECallOutcome::Served;
}

ECallOutcome ServeMaximizeRestoreWindow(ExtensionCall& call) {
  Run(call, &PageApplication::postMaximizeRestore);
  return ECallOutcome::Served;
}

ECallOutcome ServeCloseWindow(ExtensionCall& call) {
  Run(call, &PageApplication::postClose);
  return ECallOutcome::Served;
}

ECallOutcome ServeGetTitleName(ExtensionCall& call) {
  LauncherServices* services = call.Context().services;
  call.AddResult(Value(GetWindowTitle(services != nullptr ? services->environmentLabel : std::string())));
  return ECallOutcome::Served;
}

ECallOutcome ServeSetTitleArea(ExtensionCall& call) {
  Run(call, &PageApplication::setTitleArea, call.ReadInt(1), call.ReadInt(2), call.ReadInt(3));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetClientVisibility(ExtensionCall& call) {
  const char* state = "background";
  if (Ask(call, &PageApplication::isMainWindowMinimized)) {
    state = "minimized";
  } else if (Ask(call, &PageApplication::isMainWindowActive)) {
    state = "active";
  }
  call.AddResult(Value(state));
  return ECallOutcome::Served;
}

ECallOutcome ServeIsInOfflineMode(ExtensionCall& call) {
  LauncherServices* services = call.Context().services;
  // The read itself asks the connection monitor for a test while offline.
  return AnswerCode(call, services != nullptr && services->offline != nullptr && services->offline->IsInOfflineMode());
}

ECallOutcome ServeSendSystemMessage(ExtensionCall& call) {
  if (LauncherServices* services = call.Context().services) {
    services->ShowTrayMessage(services->Localize(call.ReadText(1)));
  }
  return ECallOutcome::Served;
}

ECallOutcome ServeOpenURLInExternalBrowser(ExtensionCall& call) {
  std::string url = call.ReadText(1);
  if (!IsWebAddress(url)) {
    Logger::Log("Open URL", ("Refused an address that is not a web address: " + url).c_str(), Logger::Warning);
    return AnswerCode(call, false);
  }
  PageApplication* application = Application(call);
  return AnswerCode(call, application != nullptr && application->openUrl && application->openUrl(url));
}

ECallOutcome ServeIsSignInRequired(ExtensionCall& call) {
  GameManager* games = call.Context().games;
  return AnswerCode(call, games != nullptr && !games->GetPendingLinkActions().empty());
}

// ---- error-code tests ----

ECallOutcome ServeIsConnectionError(ExtensionCall& call) {
  int code = call.ReadInt(1);
  return AnswerCode(call, code == Rovanel::EProductErrorCode_TimedOut ||
                              code == Rovanel::EProductErrorCode_ConnectionFailure ||
                              code == Rovanel::EProductErrorCode_HostNotResolved ||
                              code == Rovanel::EProductErrorCode_ResourceNotFound ||
                              code == Rovanel::EProductErrorCode_ServerInternalError);
}

ECallOutcome ServeIsUnverifiedEmailError(ExtensionCall& call) {
  return AnswerCode(call, call.ReadInt(1) == Rovanel::EProductErrorCode_EmailNotVerified);
}

ECallOutcome ServeIsUnverifiedDeviceError(ExtensionCall& call) {
  return AnswerCode(call, call.ReadInt(1) == Rovanel::EProductErrorCode_DeviceNotAuthorized);
}

ECallOutcome ServeIsUnacceptedLegalDocsError(ExtensionCall& call) {
  return AnswerCode(call, call.ReadInt(1) == Rovanel::EProductErrorCode_LegalDocumentsPending);
}

ECallOutcome ServeIsUserAbortedError(ExtensionCall& call) {
  return AnswerCode(call, call.ReadInt(1) == Rovanel::EProductErrorCode_Aborted);
}

// ---- disk space ----

ECallOutcome ServeGetFreeSpaceForDrive(ExtensionCall& call) {
  namespace fs = std::filesystem;
  // The page holds folders as the install-folder calls gave them.
  const std::string text = InstallFolder(call.ReadText(1)).FileSystemPath();
  // The volume of the folder that holds the named entry; a folder not made
  // yet will be made on the volume of its nearest existing parent.
  fs::path folder = fs::path(text).lexically_normal().parent_path();
  std::error_code error;
  while (!folder.empty() && !fs::is_directory(folder, error) && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  std::string bytes = "0";
  fs::space_info space = fs::space(folder, error);
  if (!folder.empty() && !error) bytes = DecimalText(space.available);
  call.AddResult(Value(bytes));
  return ECallOutcome::Served;
}

// ---- the page's log and telemetry ----

ECallOutcome ServeLogMessage(ExtensionCall& call) {
  std::string message = call.ReadText(1);
  uint64_t product = 0;
  LauncherServices* services = call.Context().services;
  if (services != nullptr) {
    GameManager* games = call.Context().games;
    if (call.ReadId(2, product) && games != nullptr) {
      int architecture = 0, platform = 0, region = 0;
      {
        ReadLock lock(games->Lock());
        architecture = games->Architecture();
        platform = games->DepotPlatform();
        region = games->Region();
      }
      services->telemetry.SendProductEvent(message, architecture, product, platform, region,
                                           Rovanel::EProductErrorCode_NoResult);
    } else {
      services->telemetry.SendEvent(message, "");
    }
  }
  Logger::Log(message.c_str(), Logger::Info);
  return ECallOutcome::Served;
}

// ---- hardware survey and requirements ----

ECallOutcome ServeRefreshHardwareInfo(ExtensionCall& call) {
  StartSurvey(call, false, std::string());
  return ECallOutcome::Served;
}

ECallOutcome ServeSetHardwareListInfo(ExtensionCall& call) {
  StartSurvey(call, call.ReadBool(2), call.ReadText(1));
  return ECallOutcome::Served;
}

ECallOutcome ServeCheckHardwareRequirements(ExtensionCall& call) {
  std::shared_ptr<SystemInformation> information = Survey(call);
  // While a survey runs the page asks again after its callback.
  if (!information || information->IsSurveyRunning()) {
    call.SetError(kRefused);
    return ECallOutcome::Served;
  }
  DictionaryValue requirements;
  if (const DictionaryValue* given = call.ReadDictionary(1)) requirements = *given;
  std::vector<RequirementResult> results =
      information->CheckRequirements([&](const std::string& key, int& value) {
        if (!requirements.HasKey(key)) return false;
        value = requirements.GetInt(key);
        return true;
      });
  DictionaryValue reply;
  for (const RequirementResult& result : results) {
    if (result.isConfidence) {
      reply.SetDouble(result.key, result.confidence);
    } else {
      reply.SetBool(result.key, result.acceptable);
    }
  }
  call.AddResult(Value(std::move(reply)));
  return ECallOutcome::Served;
}

// ---- diagnostics report ----

ECallOutcome ServeRunDiagnosticTests(ExtensionCall& call) {
  PageApplication* application = Application(call);
  if (application == nullptr) return ECallOutcome::Served;
  std::shared_ptr<DiagnosticsReport> report = application->diagnostics ? application->diagnostics() : nullptr;
  if (report && report->IsRunning()) return ECallOutcome::Served;
  Run(call, &PageApplication::startDiagnosticsThread);
  return ECallOutcome::Served;
}

ECallOutcome ServeCancelDiagnosticTests(ExtensionCall& call) {
  PageApplication* application = Application(call);
  if (application != nullptr && application->diagnostics) {
    if (std::shared_ptr<DiagnosticsReport> report = application->diagnostics()) report->Cancel();
  }
  return ECallOutcome::Served;
}

ECallOutcome ServeGetDiagnosticTestOutputFilename(ExtensionCall& call) {
  call.AddResult(Value(DiagnosticsReport::GetOutputFileName()));
  return ECallOutcome::Served;
}

// ---- page assets in the cache pack ----

ECallOutcome ServeAddCachedImages(ExtensionCall& call) {
  PageApplication* application = Application(call);
  if (application != nullptr && application->resources) {
    application->resources->AddCachedUrls(CacheableUrls(call, *application->resources));
  }
  return ECallOutcome::Served;
}

ECallOutcome ServeDeleteCachedImages(ExtensionCall& call) {
  PageApplication* application = Application(call);
  if (application != nullptr && application->resources) {
    application->resources->DeleteCachedUrls(CacheableUrls(call, *application->resources));
  }
  return ECallOutcome::Served;
}

ECallOutcome ServeAreImagesCached(ExtensionCall& call) {
  PageApplication* application = Application(call);
  ListValue answer;
  if (application != nullptr && application->resources) {
    std::vector<std::string> urls = NormalisedUrls(call, *application->resources);
    std::vector<bool> cached = application->resources->AreUrlsCached(urls);
    for (size_t i = 0; i < urls.size(); ++i) answer.SetBool(i, i < cached.size() && cached[i]);
  } else if (const ListValue* list = call.ReadList(1)) {
    // Without the provider nothing is cached: one false per address.
    for (size_t i = 0; i < list->GetSize(); ++i) answer.SetBool(i, false);
  }
  call.AddResult(Value(std::move(answer)));
  return ECallOutcome::Served;
}
