// The launcher's whole program, run as it ships, with a player's page of
// the tests beside it: LauncherRunTest links this program into a staged
// program folder under the launcher's name and starts it there with the
// launcher's arguments. No browser is on its path; its start (which still
// hands the client handler the game manager and puts the view in the
// window) is taken as done and no frame is awaited, so the run goes on and
// the page's callbacks wait in the client handler's queue, where the page
// thread of this program reads them; the page's calls go through the
// handler's call table, as the browser's UI thread would send them. The scenario (QUORIN_RUN_SCENARIO)
// says what that thread does; it writes one "FAIL: " line per failed check
// and a last line "DONE" to QUORIN_RUN_REPORT, then quits the launcher.

#include <QCoreApplication>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/LauncherProgram.h"
#include "app/LauncherSettingsHolder.h"
#include "app/ProcessEntry.h"
#include "app/QtClientApplication.h"
#include "crash/CrashSender.h"
#include "games/ClientExtensionNames.h"
#include "games/RVNManager.h"
#include "host/ClientHandler.h"
#include "os/TestFolder.h"

namespace {

std::mutex gReportMutex;
std::vector<std::string> gFailures;

void Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(gReportMutex);
  gFailures.push_back(what);
}

void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

using compat::ReadAll;

std::string ProgramFolder() {
  char link[4096] = {};
  ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
  std::string path(link, length > 0 ? static_cast<size_t>(length) : 0);
  return path.substr(0, path.rfind('/') + 1);
}

std::string LauncherLog() { return ReadAll(ProgramFolder() + "logs/LauncherLog.log"); }

bool Eventually(const std::function<bool()>& test, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!test()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::vector<std::string> Scripts() {
  std::shared_ptr<ClientHandler> handler = ClientHandler::GetInstance();
  return handler ? handler->PendingScripts() : std::vector<std::string>{};
}

// The first queued script that begins with the text ("" when none).
std::string Script(const std::string& begin) {
  for (const std::string& script : Scripts())
    if (script.rfind(begin, 0) == 0) return script;
  return {};
}

// A page call as the browser's UI thread hands it to the handler; the
// reply's list, or nothing when it was queued for the session thread.
compat::browser::ListValue PageCall(const char* name, std::vector<compat::browser::Value> arguments = {}) {
  static std::atomic<int> request{100};
  compat::browser::ListValue list;
  list.SetInt(0, request.fetch_add(1));
  for (size_t i = 0; i < arguments.size(); ++i) list.Set(i + 1, arguments[i]);
  std::shared_ptr<ClientHandler> handler = ClientHandler::GetInstance();
  const int number = FindClientExtensionId(name);
  if (!handler || number < 0 || !handler->ExecuteExtensionCall(number, list)) {
    Fail(std::string(name) + " was not answered at once");
    return {};
  }
  return list;
}

// The platform's record of the launcher's reports (its control interface,
// QUORIN_RUN_CONTROL, over its authority, QUORIN_CA_FILE); "" when unread.
std::string PlatformReports() {
  std::string reply;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return reply;
  const std::string url = Env("QUORIN_RUN_CONTROL") + "log?path=/rvn-user/collect_logdata/.json";
  const std::string authority = Env("QUORIN_CA_FILE");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, authority.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  if (curl_easy_perform(easy) != CURLE_OK) reply.clear();
  curl_easy_cleanup(easy);
  return reply;
}

bool SessionStarted() {
  return QtClientApplication::Instance() != nullptr && ClientHandler::GetInstance() != nullptr &&
         RVNManager::sStartupComplete.load();
}

// ---- scenarios ----

// A normal run: the hardware survey, the diagnostics report of
// "-rundiagnostics", the platform's crash-report settings and the external
// opener, each as the page meets them.
void NormalRun() {
  if (!Eventually(SessionStarted, 90)) return Fail("the session did not start");

  PageCall("ClientExtensionRefreshHardwareInfo");
  Check(Eventually([] { return !Script("CPP_HardwareInfoUpdatedCallback(").empty(); }, 60),
        "the survey's end did not reach the page");
  Check(LauncherLog().find("Launching DxDiag: dxdiag /dontskip /whql:off /treport.txt") != std::string::npos,
        "the survey did not run the display report");

  // Started by the switch at start-up, no page call needed.
  Check(Eventually([] { return !Script("CPP_DiagnosticTestComplete(").empty(); }, 120),
        "the diagnostics report did not tell the page it was done");
  Check(Script("CPP_DiagnosticTestComplete(") == "CPP_DiagnosticTestComplete(1);",
        "the report failed: " + Script("CPP_DiagnosticTestComplete("));
  int progress = 0;
  for (const std::string& script : Scripts())
    if (script.rfind("CPP_DiagnosticTestProgress(", 0) == 0) ++progress;
  Check(progress == 33 && !Script("CPP_DiagnosticTestProgress(33,33)").empty(),
        "the page heard " + std::to_string(progress) + " progress steps");
  const std::string report = ReadAll(Env("XDG_DESKTOP_DIR") + "/QuorDiagnosticOutput.txt");
  const std::string games = "====================\r\nGame Info\r\n====================\r\n\r\n";
  const size_t section = report.find(games);
  Check(section != std::string::npos, "the report has no \"Game Info\" section");
  Check(LauncherLog().find("Diagnostics: Unable to run test: Game Info") == std::string::npos,
        "\"Game Info\" was a failed step");
  if (section != std::string::npos && !Env("QUORIN_RUN_GAME_TEXT").empty())
    Check(report.find(Env("QUORIN_RUN_GAME_TEXT"), section) != std::string::npos,
          "\"Game Info\" does not describe the games: " + report.substr(section));

  // The client information's crash-report settings, applied at start-up.
  const compat::CrashDumpSender* sender = launcher::CurrentCrashSender();
  Check(sender != nullptr && Env("QUORIN_RUN_CRASH_DATABASE") == sender->Database(),
        std::string("the crash reports go to ") + (sender ? sender->Database() : "nothing"));
  Check(sender != nullptr && std::to_string(sender->GetFlags()) == Env("QUORIN_RUN_CRASH_FLAGS"),
        "the crash sender's flags are " + std::to_string(sender ? sender->GetFlags() : 0));
  Check(sender != nullptr && sender->IsExceptionFilterEnabled() == (Env("QUORIN_RUN_CRASH_FILTER") == "on"),
        "the crash sender's filter is not " + Env("QUORIN_RUN_CRASH_FILTER"));

  // The failures of the localisation, the survey and the report reach the
  // platform's telemetry (before the quit, which would abort their sending).
  for (const char* failure : {"Unable to open file loc.dch", "hardware.dch", "Unable to get info for file: "})
    Check(Eventually([failure] { return PlatformReports().find(failure) != std::string::npos; }, 60),
          std::string(failure) + " did not reach the platform");

  // The external opener's answer is the page's.
  compat::browser::ListValue opened =
      PageCall("ClientExtensionOpenURLInExternalBrowser", {compat::browser::Value("https://www.quorin.example/news")});
  Check(opened.GetSize() == 4 && opened.GetInt(1) == 0 &&
            opened.GetBool(3) == (Env("QUORIN_RUN_OPENER") == "takes"),
        "the page heard the wrong answer to its address");
}

// A first start with an uninstall link: it waits for the page, and once the
// page is ready the uninstall's confirmation says that the launcher closes
// after it (it was started for it).
void LinkRun() {
  if (!Eventually(SessionStarted, 90)) return Fail("the session did not start");
  const std::string product = Env("QUORIN_RUN_PRODUCT");
  Check(Script("CPP_ConfirmUninstallCallback(").empty(), "the link did not wait for the page");
  PageCall("ClientExtensionUIReady");
  Check(Eventually([&] { return !Script("CPP_ConfirmUninstallCallback(" + product + ",").empty(); }, 30),
        "the page was not asked to confirm the link's uninstall");
  const std::string confirm = Script("CPP_ConfirmUninstallCallback(" + product + ",");
  Check(confirm.size() > 5 && confirm.compare(confirm.size() - 5, 5, ", 1);") == 0,
        "the confirmation does not close the launcher afterwards: " + confirm);
}

// The first-time set-up with a platform that has no builds for it: the
// library alone is started, once, and no session object is made.
void FirstTimeRun() {
  Check(Eventually([] { return QtClientApplication::Instance() != nullptr; }, 30), "no application");
  Check(Eventually([] { return LauncherLog().find("{Critical}") != std::string::npos; }, 90),
        "the set-up did not fail as the platform has nothing for it");
  Check(RVNManager::sInstance == nullptr, "the first-time set-up made a session object");
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// Qt is not built with the thread sanitizer, so what orders a functor handed
// to the Qt thread by invokeMethod is invisible to it: Qt's atomic reference
// count (the asking thread may free the functor after the Qt thread ran it)
// and Qt's event queue (the Qt thread reads what the asking thread built).
extern "C" const char* __tsan_default_suppressions() {
  return "race:QMetaObject::invokeMethodImpl\nrace:QFunctorSlotObject\n";
}
#endif

int main(int argc, char** argv) {
  const std::string scenario = Env("QUORIN_RUN_SCENARIO");
  std::function<void()> page;
  if (scenario == "normal") page = NormalRun;
  if (scenario == "link") page = LinkRun;
  if (scenario == "first-time") page = FirstTimeRun;
  std::thread pageThread;
  if (page) {
    pageThread = std::thread([page] {
      page();
      // The loop may not run yet (a start that failed ends without it).
      Eventually([] { return QtClientApplication::Instance() != nullptr; }, 30);
      if (QtClientApplication* application = QtClientApplication::Instance())
        QMetaObject::invokeMethod(application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
  }
  SetUpLauncherProgram();
  PageHostHooks& host = QtClientApplication::PageHost();
  host.start = [start = host.start](QtClientMainWindow& window, bool software, const std::string& cache) {
    start(window, software, cache);
    return true;
  };
  host.painted = nullptr;
  const int code = RunLauncherProgram(argc, argv);
  if (pageThread.joinable()) pageThread.join();

  // After the run: the library was started once, and the normal run's
  // shutdown left nothing of its settings holder behind.
  if (page) {
    const int starts = Count(LauncherLog(), "Tesselcore Version");
    Check(starts == 1, "the library was started " + std::to_string(starts) + " times");
  }
  if (scenario == "normal" || scenario == "link")
    Check(GetLauncherSettings() == nullptr, "the settings holder outlived the run");

  std::ofstream report(Env("QUORIN_RUN_REPORT"));
  for (const std::string& failure : gFailures) report << "FAIL: " << failure << "\n";
  report << "DONE\n";
  return code;
}
