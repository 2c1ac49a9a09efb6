// A launcher's second start, as its own process: takes the launcher mutex as
// the normal run does (100 ms) and, finding it held, hands its arguments over.
// Usage: app_second_instance <label> <program folder> [arguments...]
// Exit: 0 handed over, 2 the mutex was free (nothing sent), 1 bad usage.

#include <string>
#include <vector>

#include "app/InstanceMutex.h"
#include "app/LinkPipe.h"

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  const std::string label = argv[1];
  const std::string folder = argv[2];
  std::vector<std::string> arguments(argv + 3, argv + argc);
  std::unique_ptr<InstanceMutex> mutex = CreateLauncherMutex(label);
  if (mutex && mutex->Wait(100)) return 2;
  HandOffToRunningInstance(arguments, label, folder);
  return 0;
}
