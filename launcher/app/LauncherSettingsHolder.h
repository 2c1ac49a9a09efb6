#pragma once
// The process's one launcher settings holder (the settings file and the
// registry accessor for the environment), replaced as a whole.

#include <string>

class LauncherSettings;

// Replaces the holder with one for that file and label (the previous one is
// saved and destroyed first).
void CreateLauncherSettings(const std::string& settingsPath, const std::string& environmentLabel);
// Saves and destroys the holder; nothing when there is none.
void DestroyLauncherSettings();
// Null when there is none. Callers on other threads must not outlive a
// replacement (the application replaces it only on its own thread).
LauncherSettings* GetLauncherSettings();
