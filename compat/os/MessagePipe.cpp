/*
 * Carries whole messages between local processes over Unix seqpacket sockets. A server binds a
 * socket file in a private folder, and Accept hands out connections for peers with an allowed user
 * id; ConnectMessagePipe is the client side and ends in the same connection class. Send, Receive
 * and Accept share one pattern: try the call without blocking, and only on EAGAIN go to WaitFor,
 * then try again. One Deadline per call spans these rounds, so retries do not extend the time-out.
 */
#include "os/MessagePipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "os/PrivateFolder.h"

namespace compat {
namespace {

using Clock = std::chrono::steady_clock;

// Fixes the end time once, so that repeated waits share it. A negative time-out gives a
// meaningless time in at, which is why unlimited is tested first.
struct Deadline {
  explicit Deadline(int timeoutMs) : unlimited(timeoutMs < 0), at(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  // Milliseconds left for poll(), -1 when unlimited.
  int Left() const {
    if (unlimited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
    // The cap of 1 << 30 ms, about 12 days, keeps the value within poll's int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }
  bool Passed() const { return !unlimited && Clock::now() >= at; }
  bool unlimited;
  Clock::time_point at;
};

// Ok when fd has one of events (or hung up); otherwise why the wait ended.
PipeResult WaitFor(int fd, short events, const PipeWait& wait, const Deadline& deadline) {
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {fd, events, 0};
    // The optional descriptors take the next free slot, so their positions vary: with no cancel
    // event, the watched one sits at 1 instead of 2.
    int cancelAt = -1, watchAt = -1;
    if (wait.cancel != nullptr && wait.cancel->IsValid()) {
      cancelAt = static_cast<int>(count);
      fds[count++] = {wait.cancel->Fd(), POLLIN, 0};
    }
    if (wait.watchFd >= 0) {
      watchAt = static_cast<int>(count);
      fds[count++] = {wait.watchFd, POLLIN, 0};
    }
    // The time left is worked out anew on each pass, so a signal that interrupts poll does not
    // restart the wait.
    int ready = poll(fds, count, deadline.Left());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return PipeResult::Error;
    }
    if (ready == 0) return PipeResult::TimedOut;
    // What the pipe already holds is taken before a cancel or a watched exit.
    if (fds[0].revents != 0) return PipeResult::Ok;
    // If both have fired, the cancel is the one reported.
    if (cancelAt >= 0 && fds[cancelAt].revents != 0) return PipeResult::Cancelled;
    if (watchAt >= 0 && fds[watchAt].revents != 0) return PipeResult::Closed;
  }
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too: the zeroed last byte has to remain as the
  // terminator.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// On failure this gives (uid_t)-1, which Allowed refuses even if the list were to contain it.
uid_t PeerUidOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return static_cast<uid_t>(-1);
  return credentials.uid;
}

bool Allowed(const std::vector<uid_t>& allowed, uid_t uid) {
  return uid != static_cast<uid_t>(-1) && std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

}  // namespace

// ---- connection ----

MessagePipeConnection::MessagePipeConnection(int fd) : fd_(fd), peerUid_(fd >= 0 ? PeerUidOf(fd) : -1) {}

MessagePipeConnection::~MessagePipeConnection() { Close(); }

void MessagePipeConnection::Close() { fd_.Reset(); }

bool MessagePipeConnection::IsPeerConnected() const {
  if (!fd_) return false;
  // poll reports POLLHUP and POLLERR even when no events are asked for, so this sees a hang-up
  // without touching waiting messages.
  pollfd one{fd_.Get(), 0, 0};
  return poll(&one, 1, 0) == 0 || (one.revents & (POLLHUP | POLLERR)) == 0;
}

PipeResult MessagePipeConnection::Send(const void* data, size_t size, const PipeWait& wait) {
  if (!fd_ || (data == nullptr && size != 0)) return PipeResult::Error;
  Deadline deadline(wait.timeoutMs);
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT is needed because the client's socket is made in blocking mode.
    ssize_t sent = send(fd_.Get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<size_t>(sent) == size ? PipeResult::Ok : PipeResult::Error;
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return PipeResult::Closed;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PipeResult::Error;
    PipeResult waited = WaitFor(fd_.Get(), POLLOUT, wait, deadline);
    if (waited != PipeResult::Ok) return waited;
  }
}

PipeResult MessagePipeConnection::Receive(std::string& out, size_t maxSize, const PipeWait& wait) {
  out.clear();
  if (!fd_) return PipeResult::Error;
  Deadline deadline(wait.timeoutMs);
  std::string buffer(std::max<size_t>(maxSize, 1), '\0');
  for (;;) {
    // With MSG_TRUNC recv returns the message's full length, not the bytes copied: 600 bytes read
    // with maxSize 511 give got = 600, so out holds 511 and the result is TooLong. Since this
    // comes before any wait, a queued message is delivered even if the cancel event is already
    // signalled.
    ssize_t got = recv(fd_.Get(), buffer.data(), maxSize, MSG_TRUNC | MSG_DONTWAIT);
    if (got > 0) {
      size_t whole = static_cast<size_t>(got);
      out.assign(buffer.data(), std::min(whole, maxSize));
      return whole > maxSize ? PipeResult::TooLong : PipeResult::Ok;
    }
    // Our messages are never empty: a zero read is the peer hanging up.
    if (got == 0) return PipeResult::Closed;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == ENOTCONN) return PipeResult::Closed;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PipeResult::Error;
    PipeResult waited = WaitFor(fd_.Get(), POLLIN, wait, deadline);
    if (waited != PipeResult::Ok) return waited;
  }
}

// ---- server ----

MessagePipeServer::~MessagePipeServer() { Close(); }

bool MessagePipeServer::Create(const std::string& path, std::vector<uid_t> allowedPeers) {
  // Any earlier socket is given up first, so a failed Create leaves this server closed.
  Close();
  sockaddr_un address;
  if (!FillAddress(path, address)) return false;
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0 || !IsPrivateFolder(path.substr(0, slash))) return false;
  struct stat old {};
  if (lstat(path.c_str(), &old) == 0) {
    // A socket nobody listens on is what a crashed server leaves behind.
    if (!S_ISSOCK(old.st_mode)) return false;
    UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // A successful connect means a server is still listening, so its file must stay.
    if (probe && connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return false;
    unlink(path.c_str());
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  struct stat made {};
  // The mode is set between bind and listen: until listen runs connects are refused, so no client
  // gets in under the wider mode bind may have given the file.
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd.Get(), 8) != 0 || lstat(path.c_str(), &made) != 0) {
    return false;
  }
  fd_ = std::move(fd);
  path_ = path;
  // Device and inode identify this very file, so that Close can recognise it later.
  device_ = made.st_dev;
  inode_ = made.st_ino;
  allowed_ = std::move(allowedPeers);
  refused_ = 0;
  return true;
}

PipeResult MessagePipeServer::Accept(std::unique_ptr<MessagePipeConnection>& out, const PipeWait& wait) {
  out.reset();
  if (!fd_) return PipeResult::Error;
  Deadline deadline(wait.timeoutMs);
  for (;;) {
    UniqueFd client(accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client) {
      if (Allowed(allowed_, PeerUidOf(client.Get()))) {
        out = std::make_unique<MessagePipeConnection>(client.Release());
        return PipeResult::Ok;
      }
      // The loop goes straight on to the next queued client, under the same deadline.
      ++refused_;
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PipeResult::Error;
    PipeResult waited = WaitFor(fd_.Get(), POLLIN, wait, deadline);
    if (waited != PipeResult::Ok) return waited;
  }
}

void MessagePipeServer::Close() {
  if (!fd_) return;
  fd_.Reset();
  struct stat now {};
  // Another server may have replaced the file at this path meanwhile; it is removed only if it is
  // still the one Create made.
  if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) unlink(path_.c_str());
  path_.clear();
}

// ---- client ----

PipeResult ConnectMessagePipe(const std::string& path, std::unique_ptr<MessagePipeConnection>& out,
                              const std::vector<uid_t>& allowedServers, const PipeWait& wait) {
  out.reset();
  sockaddr_un address;
  if (!FillAddress(path, address)) return PipeResult::Error;
  Deadline deadline(wait.timeoutMs);
  for (;;) {
    // Each attempt starts with a new socket rather than reusing one whose connect failed.
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return PipeResult::Error;
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      // A server under the wrong user id ends the call at once; it is not retried like an absent
      // one.
      if (!allowedServers.empty() && !Allowed(allowedServers, PeerUidOf(fd.Get()))) return PipeResult::Error;
      out = std::make_unique<MessagePipeConnection>(fd.Release());
      return PipeResult::Ok;
    }
    // Saved before the descriptor is closed, since closing may change errno.
    int error = errno;
    fd.Reset();
    // ENOENT means no socket file yet and ECONNREFUSED a file without a listener. Both can pass
    // while a server starts, so they lead to another try.
    if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN && error != EINTR) return PipeResult::Error;
    if (wait.cancel != nullptr && wait.cancel->IsSignalled()) return PipeResult::Cancelled;
    // Checked after the attempt, so a time-out of 0 still gets one try.
    if (deadline.Passed() || (!deadline.unlimited && deadline.Left() == 0)) return PipeResult::TimedOut;
    // The server may not be listening yet; nothing to poll on until it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, deadline.unlimited ? 20 : deadline.Left())));
  }
}

// One byte of sun_path is kept for the terminating NUL, matching the limit in FillAddress.
size_t MaxSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

std::string MessagePipePath(const std::string& name) {
  if (name.empty()) return {};
  std::string folder = NamedObjectFolder();
  if (folder.empty()) return {};
  std::string path = folder + "/" + EncodeObjectName(name);
  return path.size() <= MaxSocketPathLength() ? path : std::string();
}

}  // namespace compat
