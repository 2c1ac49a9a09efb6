/*
 * Resolves a host name and works through the returned addresses until a non-blocking connect
 * succeeds, then keeps that socket in fd_ without sending on it. Open drops any earlier connection
 * first and takes its deadline before the lookup, so time spent resolving is subtracted from what
 * the connects may use. A connect still in progress goes to WaitConnected. StatusOfErrno turns
 * system errors into the caller's terms, while the raw code stays in lastError_.
 */
#include "os/IdleConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace compat {
namespace {

ConnectStatus StatusOfErrno(int error) {
  switch (error) {
    case ETIMEDOUT:
      return ConnectStatus::TimedOut;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return ConnectStatus::OutOfResources;
    default:
      return ConnectStatus::CannotConnect;
  }
}

// Waits for a non-blocking connect in short slices so an abort is seen soon.
// A connect that has completed wins over an abort raised meanwhile.
ConnectStatus WaitConnected(int fd, const std::atomic<bool>* abort, std::chrono::steady_clock::time_point deadline,
                            int& lastError) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    // With 5000 ms left this polls for 50 ms, with 20 ms left for 20, and past the deadline for 0,
    // which still looks at the socket once before timing out.
    int slice = static_cast<int>(std::clamp<long long>(left.count(), 0, 50));
    int n = ::poll(&p, 1, slice);
    if (n < 0) {
      if (errno == EINTR) continue;
      lastError = errno;
      return StatusOfErrno(errno);
    }
    if (n > 0) {
      int error = 0;
      socklen_t len = sizeof(error);
      // A socket becomes writable when its connect fails as well as when it succeeds; SO_ERROR
      // tells the two apart.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      if (error != 0) {
        lastError = error;
        return StatusOfErrno(error);
      }
      return ConnectStatus::Ok;
    }
    if (abort != nullptr && abort->load(std::memory_order_acquire)) return ConnectStatus::Cancelled;
    if (std::chrono::steady_clock::now() >= deadline) {
      lastError = ETIMEDOUT;
      return ConnectStatus::TimedOut;
    }
  }
}

}  // namespace

IdleConnection::~IdleConnection() { Close(); }

void IdleConnection::Close() { fd_.Reset(); }

ConnectStatus IdleConnection::Open(const std::string& host, uint16_t port, const std::atomic<bool>* abort,
                                   std::chrono::milliseconds timeout) {
  Close();
  lastError_ = 0;
  // c_str() would end at an embedded NUL, so a host of "a", NUL, "b" would be looked up as "a".
  if (host.empty() || host.find('\0') != std::string::npos) return ConnectStatus::InvalidHost;
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    lastError_ = rc;
    if (rc == EAI_MEMORY) return ConnectStatus::OutOfResources;
    if (rc == EAI_SYSTEM) {
      // EAI_SYSTEM only says that the cause is in errno, so errno replaces the resolver's code.
      lastError_ = errno;
      return StatusOfErrno(errno);
    }
    return ConnectStatus::NameNotResolved;
  }

  ConnectStatus status = ConnectStatus::CannotConnect;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      lastError_ = errno;
      status = StatusOfErrno(errno);
      continue;
    }
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0) {
      status = ConnectStatus::Ok;
    } else if (errno == EINPROGRESS) {
      status = WaitConnected(fd.Get(), abort, deadline, lastError_);
    } else {
      lastError_ = errno;
      status = StatusOfErrno(errno);
    }
    if (status == ConnectStatus::Ok) {
      fd_ = std::move(fd);
      break;
    }
    // The deadline and the abort flag cover the whole address list, so these two results end it.
    // After other failures the next address is tried, and the last one's status is returned.
    if (status == ConnectStatus::Cancelled || status == ConnectStatus::TimedOut) break;
  }
  ::freeaddrinfo(found);
  return status;
}

}  // namespace compat
