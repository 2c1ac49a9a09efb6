/*
 * Works out the user's folders from environment variables, with the home folder as the base for
 * defaults. Each lookup passes through Absolute, so an unset or relative value counts as missing
 * and the next source is tried. An empty result means that no source gave a usable path.
 */
#include "os/XdgFolders.h"

#include <cstdlib>

#include "os/TextFile.h"

namespace compat {
namespace {

std::string Absolute(const char* value) {
  if (value == nullptr || value[0] != '/') return {};
  std::string path = value;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string UnderHome(const char* variable, const char* fallback) {
  std::string path = Absolute(std::getenv(variable));
  if (!path.empty()) return path;
  std::string home = HomeFolder();
  return home.empty() ? std::string() : home + fallback;
}

// The value of XDG_DESKTOP_DIR in user-dirs.dirs: "$HOME/..." or an absolute path.
std::string DesktopFromUserDirs() {
  std::string config = ConfigHomeFolder();
  std::string text;
  if (config.empty() || !ReadTextFile(config + "/user-dirs.dirs", text, 64 * 1024)) return {};
  for (const std::string& line : SplitLines(text)) {
    static const std::string kKey = "XDG_DESKTOP_DIR=";
    size_t start = line.find_first_not_of(" \t");
    // Lines that begin with '#' fail this comparison too, so commented-out settings are passed
    // over.
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(start + kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // With HOME=/home/u, "$HOME/Desk" becomes /home/u/Desk.
    if (value.compare(0, 5, "$HOME") == 0) {
      std::string home = HomeFolder();
      if (home.empty()) return {};
      value = home + value.substr(5);
    }
    // The first matching line decides, even when its value is relative; the empty result then
    // sends DesktopFolder to its default.
    return Absolute(value.c_str());
  }
  return {};
}

}  // namespace

std::string HomeFolder() { return Absolute(std::getenv("HOME")); }

std::string DataHomeFolder() { return UnderHome("XDG_DATA_HOME", "/.local/share"); }

std::string ConfigHomeFolder() { return UnderHome("XDG_CONFIG_HOME", "/.config"); }

std::string DesktopFolder() {
  std::string path = Absolute(std::getenv("XDG_DESKTOP_DIR"));
  if (path.empty()) path = DesktopFromUserDirs();
  if (path.empty()) {
    std::string home = HomeFolder();
    if (!home.empty()) path = home + "/Desktop";
  }
  return path;
}

std::string ApplicationsFolder() {
  std::string data = DataHomeFolder();
  return data.empty() ? std::string() : data + "/applications";
}

}  // namespace compat
