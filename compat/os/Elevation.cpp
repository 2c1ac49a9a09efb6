#include "os/Elevation.h"

#include <unistd.h>

#include <cstdlib>

namespace compat {

bool SystemElevation::MayPrompt() const { return geteuid() != 0; }

bool SystemElevation::Start(const SpawnRequest& request, ProcessHandle& child) {
  if (geteuid() == 0) return SpawnProcess(request, child) == 0;
  // pkexec takes the program and every argument as they are: nothing is
  // joined into one text that a shell or the program could split again.
  SpawnRequest viaPkexec;
  viaPkexec.path = pkexec_;
  viaPkexec.arguments.reserve(request.arguments.size() + 1);
  viaPkexec.arguments.push_back(request.path);
  viaPkexec.arguments.insert(viaPkexec.arguments.end(), request.arguments.begin(), request.arguments.end());
  viaPkexec.workingFolder = request.workingFolder;
  return SpawnProcess(viaPkexec, child) == 0;
}

bool RecordingElevation::Start(const SpawnRequest& request, ProcessHandle& child) {
  Mode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    mode = mode_;
  }
  child.Reset();
  switch (mode) {
    case Mode::Refuse:
      return false;
    case Mode::Accept:
      return true;
    case Mode::Run:
      return SpawnProcess(request, child) == 0;
  }
  return false;
}

std::vector<SpawnRequest> RecordingElevation::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RecordingElevation::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

Elevation& DefaultElevation() {
  // QUORIN_PKEXEC names another program of the same form (tests run the
  // launcher without root and without a polkit agent); it can give no right
  // that pkexec itself would not.
  static SystemElevation elevation = [] {
    const char* program = getenv("QUORIN_PKEXEC");
    return program && program[0] == '/' ? SystemElevation(program) : SystemElevation();
  }();
  return elevation;
}

}  // namespace compat
