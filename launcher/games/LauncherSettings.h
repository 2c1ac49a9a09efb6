#pragma once
// The player's preferences: window and start-up choices and the remembered
// user name in "settings.dat" (JSON) in the per-user folder, and the language,
// region and start-at-log-on choice in the per-user registry hive.

#include <cstdint>
#include <string>

#include "games/LocalSystemSetting.h"

class LauncherSettings {
 public:
  // Loads the file (a missing or damaged one gives the defaults); the
  // registry accessor works on the per-user hive. updaterPath is the program
  // that the log-on start runs ("" : QuorinUpdater beside the launcher).
  LauncherSettings(const std::string& settingsFilePath, const std::string& environmentLabel,
                   const std::string& updaterPath = "");
  // Saves.
  ~LauncherSettings();
  LauncherSettings(const LauncherSettings&) = delete;
  LauncherSettings& operator=(const LauncherSettings&) = delete;

  // Writes the file through the safe replacement, its folder made private
  // (0700) when missing. A failure is not reported.
  void Save();

  bool GetLaunchMinimized() const { return launchMinimized_; }
  void SetLaunchMinimized(bool value) { launchMinimized_ = value; }
  bool GetLaunchMaximized() const { return launchMaximized_; }
  void SetLaunchMaximized(bool value) { launchMaximized_ = value; }
  bool GetDisplayCloseToTrayMessage() const { return displayCloseToTrayMessage_; }
  void SetDisplayCloseToTrayMessage(bool value) { displayCloseToTrayMessage_ = value; }
  // -1, -1 until one was saved.
  void GetWindowPosition(int& x, int& y) const;
  void SetWindowPosition(int x, int y);
  void GetWindowSize(int& width, int& height) const;
  void SetWindowSize(int width, int height);
  std::string GetSavedUserName() const { return savedUserName_; }
  // Stores and saves; an empty name forgets it.
  void SetSavedUserName(const std::string& name);

  // 0 to 6: English, French, Italian, German, Spanish, Polish, Russian.
  unsigned GetLanguage();
  void SetLanguage(unsigned index);
  // 0 North America, 1 Europe.
  void SetRegion(unsigned index);
  bool GetRunsOnStartup();
  void SetRunsOnStartup(bool on);

  static uint64_t GetDepotLanguageForIndex(unsigned index);
  static unsigned GetLanguageIndexForDepotLanguage(uint64_t flag);

  const std::string& SettingsFilePath() const { return path_; }
  LocalSystemSetting_Win& Registry() { return registry_; }

  // The key of the language and region, the log-on key, and its value name.
  static constexpr char kProductKey[] = "Software\\Tarrow Studios\\Quorin";
  static constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::string RunValueName() const;
  // The log-on start of this platform: a desktop entry in the user's
  // autostart folder, written and removed with the Run value.
  std::string AutostartEntryPath() const;

 private:
  void Load();

  bool launchMinimized_ = false;
  bool launchMaximized_ = false;
  bool displayCloseToTrayMessage_ = true;
  int windowX_ = -1, windowY_ = -1;
  int windowWidth_ = -1, windowHeight_ = -1;
  std::string savedUserName_;
  std::string path_;
  std::string label_;
  std::string updaterPath_;
  LocalSystemSetting_Win registry_{compat::RegistryHive::CurrentUser};
};
