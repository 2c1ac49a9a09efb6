#include "app/ProcessEntry.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "Tesselcore.h"
#include "app/LauncherLog.h"
#include "crash/CrashSender.h"
#include "os/Elevation.h"
#include "os/Process.h"

using Rovanel::Logger;

namespace launcher {
namespace {

std::atomic<bool> gCrashReporting{true};
std::atomic<compat::CrashDumpSender*> gSender{nullptr};
// The reporter's path, made before any crash so that the filter allocates nothing.
char gReporterPath[PATH_MAX + 1] = {};
// The session for the reporter: two copies, the one in use named by the slot
// (-1: none), so a change never writes over the copy a crash may be reading.
constexpr size_t kMaxSessionText = 128;
char gSessions[2][kMaxSessionText] = {};
std::atomic<int> gSessionSlot{-1};

std::string ExecutableFolder() {
  std::string path = GetExecutablePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void SleepMs(int ms) {
  struct timespec pause = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The user who asked for administrator rights, when one is named.
bool InvokingUser(uid_t& uid, gid_t& gid) {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* value = getenv(name);
    if (!value || !*value) continue;
    char* end = nullptr;
    unsigned long number = strtoul(value, &end, 10);
    if (*end != '\0' || number == 0) continue;
    uid = static_cast<uid_t>(number);
    const char* group = getenv("SUDO_GID");
    gid = group ? static_cast<gid_t>(strtoul(group, nullptr, 10)) : static_cast<gid_t>(-1);
    return true;
  }
  return false;
}

bool ContainsText(const char* argument, const char* text) { return argument && strstr(argument, text) != nullptr; }

}  // namespace

std::string GetExecutablePath() {
  char path[PATH_MAX + 1];
  ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return {};
  return std::string(path, static_cast<size_t>(length));
}

// The programs sit side by side in the program folder.
std::string GetUpdaterExecutablePath() { return ExecutableFolder() + "QuorinUpdater"; }
std::string GetReporterExecutablePath() { return ExecutableFolder() + "QuorinReporter"; }

bool CheckFolderAccess(const std::string& folder) {
  if (access(folder.c_str(), R_OK | W_OK | X_OK) == 0) return true;
  Logger::Log(("Unable to check access for folder " + folder + " Error Code: " + std::to_string(errno)).c_str(),
              Logger::Warning);
  Logger::Log(("Doesn't have proper access to " + folder).c_str(), Logger::Warning);
  return false;
}

void GrantFolderAccess(const std::string& folder) {
  uid_t uid = 0;
  gid_t gid = static_cast<gid_t>(-1);
  if (!InvokingUser(uid, gid)) return;  // root's own run: root already has every right
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Logger::Log(("Unable to get security info for folder " + folder + " Error Code: " + std::to_string(errno)).c_str(),
                Logger::Warning);
    return;
  }
  if (fchown(fd, uid, gid) != 0 || fchmod(fd, 0755) != 0)
    Logger::Log(("Unable to set new security info for folder " + folder + " Error Code: " + std::to_string(errno))
                    .c_str(),
                Logger::Warning);
  close(fd);
}

bool CrashReportingEnabled() { return gCrashReporting.load(); }

void SetUpCrashReporting(const std::string& database) {
  if (!gCrashReporting.load()) return;
  const std::string folder = ExecutableFolder() + "logs/";
  Rovanel::PlatformCreateDirectory(folder.c_str());
  const std::string reporter = GetReporterExecutablePath();
  if (reporter.size() < sizeof gReporterPath) memcpy(gReporterPath, reporter.c_str(), reporter.size() + 1);
  // A later call replaces the sender; the old one may be in use by a crash
  // on another thread, so every one made is kept until the process ends.
  static std::mutex made;
  static std::vector<std::unique_ptr<compat::CrashDumpSender>> senders;
  std::lock_guard<std::mutex> lock(made);
  senders.push_back(std::make_unique<compat::CrashDumpSender>(database.c_str(), "QuorinLauncher", kVersionText,
                                                              nullptr, 39, folder.c_str()));
  gSender.store(senders.back().get());
}

const compat::CrashDumpSender* CurrentCrashSender() { return gSender.load(); }

void SetCrashReportingMode(int mode, bool detectHangs) {
  compat::CrashDumpSender* sender = gSender.load();
  if (!gCrashReporting.load() || !sender) return;
  switch (mode) {
    case 0:
      sender->SetFlags(0);
      sender->EnableExceptionFilter(false);
      break;
    case 1:
      sender->SetFlags(detectHangs ? 47 : 39);
      sender->EnableExceptionFilter(true);
      break;
    case 2:
      sender->SetFlags(detectHangs ? 46 : 38);
      sender->EnableExceptionFilter(true);
      break;
    default:
      break;
  }
}

void KeepSessionForCrashReports() {
  static std::mutex keeping;
  std::lock_guard<std::mutex> lock(keeping);
  const char* session = nullptr;
  if (Rovanel::ProductManager* manager = Rovanel::ProductManager::sInstance) session = manager->GetCurrentSessionID();
  const size_t length = session ? strlen(session) : 0;
  if (length == 0 || length >= kMaxSessionText) {
    gSessionSlot.store(-1);
    return;
  }
  const int current = gSessionSlot.load();
  if (current >= 0 && strcmp(gSessions[current], session) == 0) return;
  const int next = current == 0 ? 1 : 0;
  memcpy(gSessions[next], session, length + 1);
  gSessionSlot.store(next);
}

int CrashFilter(const compat::CrashInfo* info) {
  if (gCrashReporting.load() && info && gReporterPath[0]) {
    char code[24];
    compat::AppendUnsigned(code, sizeof code, 0, info->ExceptionCode());
    const int slot = gSessionSlot.load();
    char* session = slot >= 0 ? gSessions[slot] : nullptr;
    char* arguments[4] = {gReporterPath, code, session, nullptr};
    pid_t child = fork();
    if (child == 0) {
      execv(gReporterPath, arguments);
      _exit(127);
    }
    if (child > 0) {
      for (int waited = 0; waited < 30000; waited += 50) {
        if (waitpid(child, nullptr, WNOHANG) != 0) break;
        struct timespec pause = {0, 50 * 1000000L};
        nanosleep(&pause, nullptr);
      }
    }
  }
  compat::CrashDumpSender* sender = gSender.load();
  if (sender && sender->IsExceptionFilterEnabled()) sender->UnhandledExceptionHandler(info);
  return 1;
}

int LauncherMain(int argc, char** argv, EntryHooks hooks) {
  compat::SetUnhandledExceptionFilter(CrashFilter);
  if (!hooks.sleep) hooks.sleep = SleepMs;
  if (!hooks.isElevated) hooks.isElevated = [] { return geteuid() == 0; };
  if (!hooks.startUpdater)
    hooks.startUpdater = [](const std::string& path, const std::vector<std::string>& arguments, bool elevated) {
      compat::SpawnRequest request{path, arguments, ""};
      compat::ProcessHandle child;
      bool started = elevated ? compat::DefaultElevation().Start(request, child)
                              : compat::SpawnProcess(request, child) == 0;
      child.Reset();
      return started;
    };

  // The launcher's own arguments, handed unchanged to a restart.
  std::vector<std::string> kept;
  bool subprocess = false;
  for (int i = 0; i < argc; ++i) {
    if (ContainsText(argv[i], "--type=")) {
      gCrashReporting = false;
      subprocess = true;
    }
    if (ContainsText(argv[i], "-uninstallactions")) gCrashReporting = false;
    if (i > 0 && argv[i]) kept.emplace_back(argv[i]);
  }

  const std::string folder = ExecutableFolder();
  if (!folder.empty() && chdir(folder.c_str()) != 0)
    Logger::Log(("Unable to enter the program folder " + folder).c_str(), Logger::Warning);

  bool permissionRestart = false;
  if (!subprocess) {
    const bool elevated = hooks.isElevated();
    SetUpLogFile("AccessLog");
    Rovanel::InitializeLogging("Quorin Launcher", kVersionText, nullptr, nullptr);
    std::vector<std::string> folders;
    for (const char* name : {"logs/", "downloads/", "dependencies/", "EULA/", "icons/", "games/"})
      folders.push_back(folder + name);
    if (elevated && gCrashReporting.load()) {
      GrantFolderAccess(folder);
      for (const std::string& each : folders)
        if (Rovanel::PlatformPathExists(each.c_str())) GrantFolderAccess(each);
    } else {
      bool ok = CheckFolderAccess(folder);
      for (size_t i = 0; ok && i < folders.size(); ++i)
        if (Rovanel::PlatformPathExists(folders[i].c_str())) ok = CheckFolderAccess(folders[i]);
      if (!ok) {
        permissionRestart = true;
        Logger::Log("Restarting as admin to fix permissions.", Logger::Warning);
      }
    }
    Rovanel::ShutdownLogging();
  }

  int exitCode = 0;
  bool haveApplication = false;
  if (!permissionRestart) {
    if (gCrashReporting.load()) SetUpCrashReporting("rvn_client");
    haveApplication = hooks.createApplication && hooks.createApplication(argc, argv);
    exitCode = haveApplication ? (hooks.exec ? hooks.exec() : 0) : -1;
  }

  const bool restart = permissionRestart || (haveApplication && hooks.restartRequested && hooks.restartRequested());
  if (restart) {
    std::vector<std::string> arguments = kept;
    bool hasValidate = false;
    for (const std::string& each : kept) hasValidate = hasValidate || each == "-validatelauncher";
    if (haveApplication && hooks.validateOnRestart && hooks.validateOnRestart() && !hasValidate)
      arguments.push_back("-validatelauncher");
    const std::string updater = GetUpdaterExecutablePath();
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) hooks.sleep(1000);
      if (hooks.startUpdater(updater, arguments, permissionRestart)) break;
    }
  }
  if (haveApplication && hooks.destroyApplication) hooks.destroyApplication();
  return exitCode;
}

}  // namespace launcher
