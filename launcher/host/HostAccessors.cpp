/*
 * Builds the default install path and the window caption.
 */
#include "host/HostAccessors.h"

#include <cstring>

#include "Platform.h"

std::string GetDefaultInstallFolder() {
  char folder[261] = {};
  Rovanel::PlatformGetExecutableDirectory(folder, 260);
  // Reads at most 260 bytes, so a missing terminator cannot carry it past the buffer.
  return std::string(folder, strnlen(folder, 260)) + "games";
}

std::string GetWindowTitle(const std::string& environmentLabel) {
  std::string title = "Quorin Launcher - Beta Version";
  if (!environmentLabel.empty()) title += " - " + environmentLabel + " Environment";
  return title;
}
