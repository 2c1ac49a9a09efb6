/*
 * Reads a 32-digit hexadecimal id from the first line of a file, trying the system's two usual
 * places or a single override path guarded by gMutex.
 */
#include "os/MachineId.h"

#include "os/TextFile.h"

#include <cctype>
#include <mutex>

namespace compat {
namespace {

std::mutex gMutex;
std::string gOverride;

std::string ReadHexLine(const std::string& path) {
  std::string text;
  if (!ReadTextFile(path, text, 4096)) return {};
  std::string line = text.substr(0, text.find('\n'));
  std::string digits;
  for (char c : line) {
    // Dashes are skipped, so a 36-character UUID also yields 32 digits.
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    digits.push_back(c);
  }
  return digits.size() == 32 ? digits : std::string();
}

}  // namespace

std::string MachineIdText() {
  std::string path;
  {
    // Held only to copy the path, so no file is read under the lock.
    std::lock_guard<std::mutex> lock(gMutex);
    path = gOverride;
  }
  if (!path.empty()) return ReadHexLine(path);
  std::string id = ReadHexLine("/etc/machine-id");
  if (id.empty()) id = ReadHexLine("/var/lib/dbus/machine-id");
  return id;
}

void SetMachineIdPathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(gMutex);
  gOverride = path;
}

}  // namespace compat
