#include "os/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "os/PrivateFolder.h"

namespace compat {

NamedMutex::~NamedMutex() { Release(); }

std::string NamedMutex::PathForName(const std::string& name) {
  if (name.empty()) return {};
  std::string folder = NamedObjectFolder();
  if (folder.empty()) return {};
  return folder + "/" + EncodeObjectName(name) + ".lock";
}

bool NamedMutex::Acquire(const std::string& name, int timeoutMs) {
  Release();
  std::string path = PathForName(name);
  if (path.empty()) return false;
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  // flock has no timed form; the waits here are short (a second at most).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      fd_ = std::move(fd);
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void NamedMutex::Release() {
  if (!fd_) return;
  // The file stays: removing it would let a waiter lock an unlinked file
  // while a newcomer locks a fresh one under the same name.
  flock(fd_.Get(), LOCK_UN);
  fd_.Reset();
}

}  // namespace compat
