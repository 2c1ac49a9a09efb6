/*
 * Keeps one process-wide string behind a mutex; readers get their own copy, made under the lock.
 */
#include "core/SessionId.h"

#include <mutex>

namespace Rovanel {
namespace {

struct SessionState {
  std::mutex mutex;
  std::string id;
};

SessionState& State() {
  // Not deleted, so calls made during static destruction still find a live mutex and string.
  static SessionState* state = new SessionState;
  return *state;
}

}  // namespace

std::string GetSessionId() {
  SessionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.id;
}

void SetSessionId(const std::string& id) {
  SessionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.id = id;
}

}  // namespace Rovanel
