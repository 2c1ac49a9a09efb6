// The updater with a stop at one step of its run, for the crash tests: at the
// step named by QUORIN_UPDATER_STOP_AT it stops itself (SIGSTOP) so that the
// test can kill it right there.

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform.h"
#include "UpdaterRun.h"

namespace {

void StopAt(const char* stage) {
  const char* wanted = std::getenv("QUORIN_UPDATER_STOP_AT");
  if (wanted != nullptr && std::strcmp(wanted, stage) == 0) raise(SIGSTOP);
}

}  // namespace

int main(int argc, char** argv) {
  SetUpdaterStageHook(StopAt);
  char folder[4096] = {};
  Rovanel::PlatformGetExecutableDirectory(folder, sizeof(folder));
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return RunUpdater(folder, arguments);
}
