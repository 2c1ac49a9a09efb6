/*
 * Keeps one settings object behind a mutex, which covers the swap and the pointer read but not
 * later use of the returned pointer.
 */
#include "app/LauncherSettingsHolder.h"

#include <memory>
#include <mutex>

#include "games/LauncherSettings.h"

namespace {

std::mutex gHolderMutex;
std::unique_ptr<LauncherSettings> gHolder;

}  // namespace

void CreateLauncherSettings(const std::string& settingsPath, const std::string& environmentLabel) {
  std::lock_guard<std::mutex> lock(gHolderMutex);
  // Without this, make_unique would build the new object while the old one still lives.
  gHolder.reset();
  gHolder = std::make_unique<LauncherSettings>(settingsPath, environmentLabel);
}

void DestroyLauncherSettings() {
  std::lock_guard<std::mutex> lock(gHolderMutex);
  gHolder.reset();
}

LauncherSettings* GetLauncherSettings() {
  std::lock_guard<std::mutex> lock(gHolderMutex);
  return gHolder.get();
}
