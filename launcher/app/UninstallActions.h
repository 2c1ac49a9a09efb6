#pragma once
// What the launcher removes of itself when its uninstallation runs it once
// more: "-uninstallactions" signs the player out and deletes the required
// files; "-uninstallactionsfull" also uninstalls every game and, on the way
// out, deletes the data folders, the state files and the per-user folder.
// Every path is the program folder's (absolute) or the per-user folder's; a
// failed deletion is passed over.

#include <functional>
#include <string>

struct LauncherServices;

// The launcher's required files, in this order; all must exist for a
// normal run, and both uninstall modes delete them.
inline constexpr int kRequiredFileCount = 8;
extern const char* const kRequiredFiles[kRequiredFileCount];
// Deleted with their contents by both modes.
inline constexpr char kLocalesFolder[] = "locales";
// Deleted with their contents by the full mode, then "games" when empty.
inline constexpr int kDataFolderCount = 5;
extern const char* const kDataFolders[kDataFolderCount];
inline constexpr char kGamesFolder[] = "games";
// Deleted by the full mode, in this order.
inline constexpr int kStateFileCount = 16;
extern const char* const kStateFiles[kStateFileCount];

// Deletes the folder with its contents. Refuses (EINVAL) an empty or
// relative path and the root folder, so a missing home or program folder
// never deletes the working folder or the whole disk.
int DeleteFolderTree(const std::string& folder);

// The player's state saved and cleared (the session object's game manager),
// the session object destroyed, the required files and "locales" deleted.
// programFolder is absolute and ends in '/'; otherwise nothing is deleted.
void DeleteLauncherFiles(const std::string& programFolder);

// The environment's per-user application-data folder with its contents.
void DeleteAppDataFolder(const std::string& environmentLabel);

// The quiet mode, "-uninstallactions": the settings holder, the session
// object over the library of services, DeleteLauncherFiles, then the
// library stopped. Returns false: the launcher then ends without a window.
bool RunUninstallActions(const std::string& programFolder, const std::string& environmentLabel,
                         bool enableFileHashConfig, LauncherServices& services);

// The uninstall worker of the full mode: every installed game uninstalled
// (uninstallAllGames), the library stopped, then quit (the Qt loop's end).
void RunUninstallWorker(const std::function<void()>& uninstallAllGames, LauncherServices& services,
                        const std::function<void()>& quit);

// The full mode's deletions at its shutdown, once the worker was joined and
// the localisation and settings holder destroyed: DeleteLauncherFiles, the
// data folders, "games" when empty, the state files, the per-user folder.
void DeleteUninstallAllFiles(const std::string& programFolder, const std::string& environmentLabel);
