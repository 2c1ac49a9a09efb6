/*
 * Uses an eventfd counter as the event: non-zero means signalled, so repeated signals merge until
 * one Reset.
 */
#include "os/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace compat {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() = default;

void WakeEvent::Signal() {
  if (!fd_) return;
  uint64_t one = 1;
  // A full counter is still signalled; nothing to do then.
  [[maybe_unused]] ssize_t n = write(fd_.Get(), &one, sizeof(one));
}

void WakeEvent::Reset() {
  if (!fd_) return;
  uint64_t value = 0;
  // Reading sets the counter to zero; when it is already zero, the non-blocking descriptor returns
  // at once.
  [[maybe_unused]] ssize_t n = read(fd_.Get(), &value, sizeof(value));
}

bool WakeEvent::IsSignalled() const {
  if (!fd_) return false;
  pollfd one{fd_.Get(), POLLIN, 0};
  return poll(&one, 1, 0) == 1 && (one.revents & POLLIN) != 0;
}

}  // namespace compat
