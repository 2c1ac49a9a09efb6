// The updater program: puts a downloaded launcher build in place, then
// starts the launcher with the updater's own arguments.

#include <string>
#include <vector>

#include "Platform.h"
#include "UpdaterRun.h"

int main(int argc, char** argv) {
  char folder[4096] = {};
  Rovanel::PlatformGetExecutableDirectory(folder, sizeof(folder));
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return RunUpdater(folder, arguments);
}
