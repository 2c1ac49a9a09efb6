#pragma once
// Starting a program with administrator rights. The system form runs it
// directly when this process is already root and through pkexec otherwise;
// the recording form is the double of the tests: it records each request and
// refuses it, accepts it without starting anything, or starts the program as
// this user.

#include <mutex>
#include <string>
#include <vector>

#include "os/Process.h"

namespace compat {

class Elevation {
 public:
  virtual ~Elevation() = default;
  // True when the start was accepted; child then holds the started process
  // (pkexec's own process while it asks, which then becomes the program).
  virtual bool Start(const SpawnRequest& request, ProcessHandle& child) = 0;
  // True when the start may be waiting on the user to answer a prompt.
  virtual bool MayPrompt() const { return false; }
};

class SystemElevation : public Elevation {
 public:
  explicit SystemElevation(std::string pkexecPath = "/usr/bin/pkexec") : pkexec_(std::move(pkexecPath)) {}
  bool Start(const SpawnRequest& request, ProcessHandle& child) override;
  bool MayPrompt() const override;

 private:
  std::string pkexec_;
};

class RecordingElevation : public Elevation {
 public:
  enum class Mode { Refuse, Accept, Run };
  explicit RecordingElevation(Mode mode) : mode_(mode) {}
  bool Start(const SpawnRequest& request, ProcessHandle& child) override;
  std::vector<SpawnRequest> Requests() const;
  void SetMode(Mode mode);

 private:
  mutable std::mutex mutex_;
  Mode mode_;
  std::vector<SpawnRequest> requests_;
};

// The instance used when none is given: a SystemElevation.
Elevation& DefaultElevation();

}  // namespace compat
