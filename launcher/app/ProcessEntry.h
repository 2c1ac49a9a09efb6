#pragma once
// The launcher's entry: crash filter, arguments, working folder, the folder
// access check with its restart, crash reporting, the application's run and
// the restart through the updater. Also the three program paths.

#include <functional>
#include <string>
#include <vector>

namespace compat {
class Elevation;
struct CrashInfo;
class CrashDumpSender;
}  // namespace compat

namespace launcher {

// The running program, and the updater and reporter beside it.
std::string GetExecutablePath();
std::string GetUpdaterExecutablePath();
std::string GetReporterExecutablePath();

// Whether this user may read and write the folder.
bool CheckFolderAccess(const std::string& folder);
// Run with administrator rights: changes no owner and no right (the program
// folder holds what root and every user run), and reports the folder when
// the user who asked for the rights (the one pkexec or sudo names) may not
// read and write it: the installation sets that right.
void GrantFolderAccess(const std::string& folder);

// The process-wide crash-reporting flag; cleared for the browser's
// sub-processes and the uninstall-action runs.
bool CrashReportingEnabled();
void SetUpCrashReporting(const std::string& database);
void SetCrashReportingMode(int mode, bool detectHangs);
// The sender in use; null before SetUpCrashReporting.
const compat::CrashDumpSender* CurrentCrashSender();
// Keeps a copy of the library's current session identifier where the crash
// filter reads it: the filter runs in a signal handler and must not call
// into the library, which allocates and takes locks that the crashed thread
// may hold. Called on the Qt thread as the session may change (sign-in); no
// library or no session clears the copy.
void KeepSessionForCrashReports();
// The top-level filter: starts the reporter with the code and the session
// (through a pipe, never on its command line), waits for it (at most 30 s),
// then hands the crash to the sender. Only async-signal-safe calls. Returns 1.
int CrashFilter(const compat::CrashInfo* info);

// What the entry runs; replaceable in tests.
struct EntryHooks {
  // Creates and starts the application; false when it did not start.
  std::function<bool(int& argc, char** argv)> createApplication;
  // The exit code of a start that failed; unset: -1.
  std::function<int()> failedStartCode;
  // The Qt loop's exit code.
  std::function<int()> exec;
  // After the loop: whether the application asks for the updater restart,
  // and whether that restart validates the launcher.
  std::function<bool()> restartRequested;
  std::function<bool()> validateOnRestart;
  std::function<void()> destroyApplication;
  // Whether this process has administrator rights.
  std::function<bool()> isElevated;
  // The updater start of the restart; elevated for the permission restart.
  std::function<bool(const std::string& path, const std::vector<std::string>& arguments, bool elevated)>
      startUpdater;
  // Sleeps between restart attempts.
  std::function<void(int ms)> sleep;
};

// The whole entry; returns the process's exit code.
int LauncherMain(int argc, char** argv, EntryHooks hooks);

}  // namespace launcher
