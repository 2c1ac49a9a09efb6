/*
 * Builds the names of the launcher and updater mutexes and makes handles for them. Create returns
 * null when the name has no usable path; a handle that is not null may still not own its mutex,
 * which CreatedNew tells.
 */
#include "app/InstanceMutex.h"

#include "os/PrivateFolder.h"

namespace {

std::string WithLabel(const char* base, const std::string& label) {
  std::string name = base;
  if (!label.empty()) name += "-" + label;
  return name;
}

std::unique_ptr<InstanceMutex> Create(std::string name) {
  if (compat::NamedMutex::PathForName(name).empty()) return nullptr;
  return std::make_unique<InstanceMutex>(std::move(name));
}

}  // namespace

std::string InstanceMutexProblem() {
  std::string why;
  // The reason is passed on only when the folder came back empty.
  return compat::NamedObjectFolder(&why).empty() ? why : std::string();
}

std::string LauncherMutexName(const std::string& environmentLabel) {
  return WithLabel(kLauncherMutexBaseName, environmentLabel);
}

std::string UpdaterMutexName(const std::string& environmentLabel) {
  return WithLabel(kUpdaterMutexBaseName, environmentLabel);
}

InstanceMutex::InstanceMutex(std::string name) : name_(std::move(name)) {
  // A timeout of 0 makes this a single try. The flag is not touched again, so it stays false even
  // if a later Wait succeeds.
  createdNew_ = mutex_.Acquire(name_, 0);
}

bool InstanceMutex::Wait(int timeoutMs) {
  if (mutex_.IsHeld()) return true;
  // A negative timeout counts as 0, one try without waiting, not as an endless wait.
  return mutex_.Acquire(name_, timeoutMs < 0 ? 0 : timeoutMs);
}

std::unique_ptr<InstanceMutex> CreateLauncherMutex(const std::string& environmentLabel) {
  return Create(LauncherMutexName(environmentLabel));
}

std::unique_ptr<InstanceMutex> CreateUpdaterMutex(const std::string& environmentLabel) {
  return Create(UpdaterMutexName(environmentLabel));
}
