#pragma once
// The updater's run: it puts a downloaded launcher build in place (the
// launcher announces one with a marker file in its folder), downloads it
// itself with the progress window when installing fails, verifies the
// launcher's files when asked, and in every case ends by starting the
// launcher with the updater's own arguments.
//
// Configuration, texts and markers are all the program folder's, so a start
// at log-on from another working folder behaves as one from the program
// folder; the environment label follows the launcher's rule, so both
// programs name the same mutexes.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"

class InstanceMutex;

// The switches, each matched against whole arguments only (a link argument
// that merely contains a switch's text does not turn it on).
struct UpdaterArguments {
  bool useBetaBranch = false;     // "-usebetabranch"
  bool validateLauncher = false;  // "-validatelauncher"
  // An argument holds the launcher's link scheme text: waits are shortened.
  bool startedByLink = false;
};
UpdaterArguments ParseUpdaterArguments(const std::vector<std::string>& arguments,
                                       const std::string& environmentLabel);

// The branch the verification checks: the launcher's beta branch when it
// runs with "-usebetabranch", else its branch.
uint64_t VerificationBranch(const UpdaterArguments& arguments, uint64_t branch, uint64_t betaBranch);

// The three markers the launcher writes, in the order in which they win.
inline constexpr char kUpdateMarker[] = "update.ready";
inline constexpr char kBetaMarker[] = "beta.ready";
inline constexpr char kMainMarker[] = "main.ready";
inline constexpr char kLauncherProgram[] = "QuorinLauncher";

// The library's completion callback of every updater task: the result goes
// to the int behind userData, then the task-done flag is set.
void OnTaskComplete(unsigned task, Rovanel::EProductErrorCode result, void* userData);

// False for a null handle; else waits 1 s when started by a link, else 10 s.
bool WaitForInstanceMutex(InstanceMutex* mutex, const UpdaterArguments& arguments);

// Starts programFolder's launcher with the arguments, each passed unchanged,
// in the updater's working folder. True when the process was created.
bool StartLauncher(const std::string& launcherPath, const std::vector<std::string>& arguments);

// The whole run; the exit code: 0 when the launcher was started, else -1.
int RunUpdater(const std::string& programFolder, const std::vector<std::string>& arguments);

// Called with the name of each step the run reaches (tests stop the process
// there); null in the program itself.
using UpdaterStageHook = void (*)(const char* stage);
void SetUpdaterStageHook(UpdaterStageHook hook);
