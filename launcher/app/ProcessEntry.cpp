/*
 * Carries the launcher process from argument parsing to its exit code. LauncherMain installs
 * CrashFilter, reads the switches, checks the program folders, and then either creates the
 * application or goes straight to an elevated updater start. Crash state lives in three globals: a
 * flag that the switches clear, the current sender, and a reporter prepared in advance.
 * SetUpCrashReporting and KeepSessionForCrashReports fill them while the process is healthy, so
 * that CrashFilter only has to read them.
 */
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
#include "os/FailureLog.h"
#include "os/InvokingUser.h"
#include "os/Process.h"

using Rovanel::Logger;

namespace launcher {
namespace {

std::atomic<bool> gCrashReporting{true};
// Points into the list kept by SetUpCrashReporting, which owns the object; readers must cope with
// null.
std::atomic<compat::CrashDumpSender*> gSender{nullptr};
// The reporter's start, made before any crash so that the filter allocates nothing.
compat::CrashReporterStart gReporter;

// Keeps the trailing slash so that a name can be appended directly: /opt/q/Launcher gives /opt/q/.
// When the executable's path is unknown the result is empty, and the paths built from it become
// relative names.
std::string ExecutableFolder() {
  std::string path = GetExecutablePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void SleepMs(int ms) {
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the unslept rest back into pause, so a
  // signal does not shorten the total wait.
  struct timespec pause = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The launcher's own switches, matched as whole arguments as the
// application object matches them: a link or a path that merely contains the
// text is not the switch.
bool IsBrowserSubprocessArgument(const char* argument) {
  return argument && strncmp(argument, "--type=", 7) == 0;
}

bool IsUninstallActionsArgument(const char* argument) {
  return argument && (strcmp(argument, "-uninstallactions") == 0 || strcmp(argument, "-uninstallactionsfull") == 0);
}

}  // namespace

std::string GetExecutablePath() {
  char path[PATH_MAX + 1];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return {};
  return std::string(path, static_cast<size_t>(length));
}

// The programs sit side by side in the program folder.
std::string GetUpdaterExecutablePath() { return ExecutableFolder() + "QuorinUpdater"; }
std::string GetReporterExecutablePath() { return ExecutableFolder() + "QuorinReporter"; }

bool CheckFolderAccess(const std::string& folder) {
  // Execute permission on a folder is the right to reach the files inside it, so reading and
  // writing alone would not do.
  if (access(folder.c_str(), R_OK | W_OK | X_OK) == 0) return true;
  Logger::Log(("Unable to check access for folder " + folder + " Error Code: " + std::to_string(errno)).c_str(),
              Logger::Warning);
  Logger::Log(("Doesn't have proper access to " + folder).c_str(), Logger::Warning);
  return false;
}

void GrantFolderAccess(const std::string& folder) {
  // The program folder and its programs are run by root and by every user:
  // handing them to one user would let that user replace what the others
  // run. What the user who asked for the rights may not use is reported; the
  // installation sets it right.
  compat::InvokingUser user;
  if (!compat::FindInvokingUser(user)) return;  // root's own run: root already has every right
  if (compat::UserMayWriteFolder(user, folder)) return;
  Logger::Log(("Doesn't have proper access to " + folder + " for user " + std::to_string(user.uid) +
               "; the installation must make it writable for the players, the launcher changes no rights")
                  .c_str(),
              Logger::Warning);
}

bool CrashReportingEnabled() { return gCrashReporting.load(); }

void SetUpCrashReporting(const std::string& database) {
  if (!gCrashReporting.load()) return;
  const std::string folder = ExecutableFolder() + "logs/";
  Rovanel::PlatformCreateDirectory(folder.c_str());
  gReporter.SetProgram(GetReporterExecutablePath().c_str());
  // A later call replaces the sender; the old one may be in use by a crash
  // on another thread, so every one made is kept until the process ends.
  static std::mutex made;
  static std::vector<std::unique_ptr<compat::CrashDumpSender>> senders;
  std::lock_guard<std::mutex> lock(made);
  senders.push_back(std::make_unique<compat::CrashDumpSender>(database.c_str(), "QuorinLauncher", kVersionText,
                                                              nullptr, 39, folder.c_str()));
  // Published only once the sender is fully built, as a crash on another thread may pick it up at
  // once.
  gSender.store(senders.back().get());
}

const compat::CrashDumpSender* CurrentCrashSender() { return gSender.load(); }

void SetCrashReportingMode(int mode, bool detectHangs) {
  compat::CrashDumpSender* sender = gSender.load();
  // Without a sender the mode is dropped, not remembered, so SetUpCrashReporting has to run first.
  if (!gCrashReporting.load() || !sender) return;
  switch (mode) {
    case 0:
      sender->SetFlags(0);
      sender->EnableExceptionFilter(false);
      break;
    case 1:
      // Hang detection adds 8 to the flag word in both active modes: 39 becomes 47 here, and 38
      // becomes 46 in mode 2.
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
  // Orders the callers among themselves. CrashFilter does not take this lock, because a signal
  // handler could wait forever for one held by the thread it interrupted.
  std::lock_guard<std::mutex> lock(keeping);
  const char* session = nullptr;
  if (Rovanel::ProductManager* manager = Rovanel::ProductManager::sInstance) session = manager->GetCurrentSessionID();
  gReporter.SetSession(session);
}

int CrashFilter(const compat::CrashInfo* info) {
  // Depends on the process-wide flag alone, so mode 0 silences the sender below but not the
  // reporter.
  if (gCrashReporting.load() && info) gReporter.Run(info->ExceptionCode(), 30000);
  compat::CrashDumpSender* sender = gSender.load();
  if (sender && sender->IsExceptionFilterEnabled()) sender->UnhandledExceptionHandler(info);
  return 1;
}

int LauncherMain(int argc, char** argv, EntryHooks hooks) {
  // Installed before anything else so that early crashes are caught too; until a sender exists,
  // CrashFilter skips that half.
  compat::SetUnhandledExceptionFilter(CrashFilter);
  if (!hooks.sleep) hooks.sleep = SleepMs;
  if (!hooks.isElevated) hooks.isElevated = [] { return geteuid() == 0; };
  if (!hooks.startUpdater)
    hooks.startUpdater = [](const std::string& path, const std::vector<std::string>& arguments, bool elevated) {
      compat::SpawnRequest request{path, arguments, ""};
      compat::ProcessHandle child;
      // Start reports success as true and SpawnProcess as 0; both are brought to one bool for the
      // retry loop.
      bool started = elevated ? compat::DefaultElevation().Start(request, child)
                              : compat::SpawnProcess(request, child) == 0;
      child.Reset();
      return started;
    };

  // The launcher's own arguments, handed unchanged to a restart.
  std::vector<std::string> kept;
  bool subprocess = false;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && IsBrowserSubprocessArgument(argv[i])) {
      gCrashReporting = false;
      subprocess = true;
    }
    if (IsUninstallActionsArgument(argv[i])) gCrashReporting = false;
    // The program's own path is left out, since the restart names the updater's path separately.
    if (i > 0 && argv[i]) kept.emplace_back(argv[i]);
  }

  const std::string folder = ExecutableFolder();
  if (!folder.empty() && chdir(folder.c_str()) != 0)
    Logger::Log(("Unable to enter the program folder " + folder).c_str(), Logger::Warning);

  bool permissionRestart = false;
  // Browser sub-processes skip the folder check, so they never cause a permission restart.
  if (!subprocess) {
    const bool elevated = hooks.isElevated();
    SetUpLogFile("AccessLog");
    Rovanel::InitializeLogging("Quorin Launcher", kVersionText, nullptr, nullptr);
    compat::SetFailureLog([](const char* text) { Logger::Log("Platform", text, Logger::Warning); });
    std::vector<std::string> folders;
    for (const char* name : {"logs/", "downloads/", "dependencies/", "EULA/", "icons/", "games/"})
      folders.push_back(folder + name);
    // An elevated run with reporting off, such as -uninstallactions, takes the checking branch
    // instead.
    if (elevated && gCrashReporting.load()) {
      GrantFolderAccess(folder);
      for (const std::string& each : folders)
        if (Rovanel::PlatformPathExists(each.c_str())) GrantFolderAccess(each);
    } else {
      bool ok = CheckFolderAccess(folder);
      // Stops at the first folder that fails, since one is enough to need the restart. Folders
      // that do not exist yet are passed over.
      for (size_t i = 0; ok && i < folders.size(); ++i)
        if (Rovanel::PlatformPathExists(folders[i].c_str())) ok = CheckFolderAccess(folders[i]);
      if (!ok) {
        permissionRestart = true;
        Logger::Log("Restarting as admin to fix permissions.", Logger::Warning);
      }
    }
    // Logging was opened for the access check alone and is closed again before the application is
    // created.
    Rovanel::ShutdownLogging();
  }

  int exitCode = 0;
  bool haveApplication = false;
  // A permission restart creates no application and leaves the exit code at 0.
  if (!permissionRestart) {
    if (gCrashReporting.load()) SetUpCrashReporting("rvn_client");
    haveApplication = hooks.createApplication && hooks.createApplication(argc, argv);
    // An unset createApplication counts as a failed start, giving -1 unless failedStartCode
    // supplies another code.
    exitCode = haveApplication ? (hooks.exec ? hooks.exec() : 0) : (hooks.failedStartCode ? hooks.failedStartCode() : -1);
  }

  const bool restart = permissionRestart || (haveApplication && hooks.restartRequested && hooks.restartRequested());
  if (restart) {
    std::vector<std::string> arguments = kept;
    bool hasValidate = false;
    // Looks for the switch among the user's own arguments, so that a restart does not pass it
    // twice.
    for (const std::string& each : kept) hasValidate = hasValidate || each == "-validatelauncher";
    if (haveApplication && hooks.validateOnRestart && hooks.validateOnRestart() && !hasValidate)
      arguments.push_back("-validatelauncher");
    const std::string updater = GetUpdaterExecutablePath();
    // At most five tries with four pauses of one second between them. If all fail, the process
    // still ends normally with its exit code.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) hooks.sleep(1000);
      if (hooks.startUpdater(updater, arguments, permissionRestart)) break;
    }
  }
  // Comes last because restartRequested and validateOnRestart are asked about the application
  // above.
  if (haveApplication && hooks.destroyApplication) hooks.destroyApplication();
  return exitCode;
}

}  // namespace launcher
