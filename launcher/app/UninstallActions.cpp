/*
 * Removes the launcher's program files, its state and its per-user folder, working from fixed
 * lists of names. RunUninstallActions is a complete path of its own: it sets up settings and a
 * session, deletes the program files, then closes the library. Uninstalling everything takes two
 * steps, RunUninstallWorker for the games and the library and DeleteUninstallAllFiles for the
 * files. Both paths go through DeleteLauncherFiles, which ends the session before it deletes.
 */
#include "app/UninstallActions.h"

#include <cerrno>

#include "LibraryApi.h"
#include "Platform.h"
#include "app/LauncherSettingsHolder.h"
#include "games/GamePlatformInterface_Win.h"
#include "games/LauncherServices.h"
#include "games/RVNManager.h"

// The data packs and the helper programs. The Windows runtime files of the
// browser, the crash reporter and Direct3D have no counterpart here: Chromium
// is the system's and the crash sender is built into the launcher.
const char* const kRequiredFiles[kRequiredFileCount] = {
    "gameinfo.dat", "gameinfo.cch", "gamemedia.dch",  "content.dch",
    "loc.dch",      "rating.dch",   "QuorinHelper",   "QuorinReporter",
};

// Names are appended directly to the program folder, so they carry no slash. Only
// DeleteUninstallAllFiles removes these folders and the state files below.
const char* const kDataFolders[kDataFolderCount] = {"downloads", "dependencies", "EULA", "icons", "logs"};

// The count must match the list: a name removed without lowering kStateFileCount leaves a null
// pointer at the end, which would then be appended to a string.
const char* const kStateFiles[kStateFileCount] = {
    "rvnent.dat",   "rvnprod.dat",     "rvnent.int", "rvnprod.int",   "clientgame.dat", "rvnprod.dch",
    "sysinfo.dat",  "hash.cache",      "rvnfilehash.dat", "cachedata.dch", "debug.log",  "update.ready",
    "beta.ready",   "main.ready",      "hardware.dch", "procinfo.dch",
};

namespace {

// An absolute folder that ends in '/' and is not the root.
bool IsUsableProgramFolder(const std::string& folder) {
  // The closing slash matters because names are appended as they are: "/opt/app" would give
  // "/opt/appdebug.log".
  return folder.size() > 1 && folder.front() == '/' && folder.back() == '/';
}

}  // namespace

// Refuses an empty path, a relative one, which would depend on the working directory, and the root
// in any spelling, such as "//".
int DeleteFolderTree(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return EINVAL;
  if (folder.find_first_not_of('/') == std::string::npos) return EINVAL;
  return Rovanel::PlatformDeleteDirectory(folder.c_str(), true);
}

// The session is logged out and destroyed even if the folder is then refused. Results of the
// deletions are ignored, so one failure does not keep the rest.
void DeleteLauncherFiles(const std::string& programFolder) {
  if (RVNManager* session = RVNManager::sInstance) {
    session->GetGameManager().Logout();
    RVNManager::Destroy();
  }
  if (!IsUsableProgramFolder(programFolder)) return;
  for (const char* file : kRequiredFiles) Rovanel::PlatformDeleteFile((programFolder + file).c_str());
  DeleteFolderTree(programFolder + kLocalesFolder);
}

void DeleteAppDataFolder(const std::string& environmentLabel) {
  GamePlatformInterface_Win platform;
  // An empty folder name is refused by DeleteFolderTree, so nothing is deleted then.
  DeleteFolderTree(platform.GetAppDataFolder(environmentLabel));
}

bool RunUninstallActions(const std::string& programFolder, const std::string& environmentLabel,
                         bool enableFileHashConfig, LauncherServices& services) {
  GamePlatformInterface_Win platform;
  const std::string appData = platform.GetAppDataFolder(environmentLabel);
  // Without a per-user folder the path stays empty rather than becoming "/settings.dat" in the
  // root.
  CreateLauncherSettings(appData.empty() ? std::string() : appData + "/settings.dat", environmentLabel);
  // The session is never run here; it exists so that DeleteLauncherFiles has one to log out.
  RVNManager::Initialize(enableFileHashConfig, services, RVNManager::Settings{});
  DeleteLauncherFiles(programFolder);
  // The library's threads and files are closed before the process ends.
  if (services.library != nullptr) services.library->Shutdown();
  DestroyLauncherSettings();
  return false;
}

void RunUninstallWorker(const std::function<void()>& uninstallAllGames, LauncherServices& services,
                        const std::function<void()>& quit) {
  if (uninstallAllGames) uninstallAllGames();
  if (services.library != nullptr) services.library->Shutdown();
  if (quit) quit();
}

void DeleteUninstallAllFiles(const std::string& programFolder, const std::string& environmentLabel) {
  DeleteLauncherFiles(programFolder);
  // Tested again because DeleteLauncherFiles does not report a refusal. The per-user folder is
  // deleted either way.
  if (IsUsableProgramFolder(programFolder)) {
    for (const char* folder : kDataFolders) DeleteFolderTree(programFolder + folder);
    Rovanel::PlatformDeleteDirectory((programFolder + kGamesFolder).c_str(), false);
    for (const char* file : kStateFiles) Rovanel::PlatformDeleteFile((programFolder + file).c_str());
  }
  DeleteAppDataFolder(environmentLabel);
}
