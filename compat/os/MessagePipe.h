#pragma once
// A message-mode pipe between local processes: a Unix seqpacket socket in a
// private (0700) folder. Each send is one message and each receive takes one
// whole message. The server accepts only peers whose user id it was told to
// trust, checked with SO_PEERCRED; a client can check the server the same way.
// Every wait has a time-out and can be cut short by a WakeEvent or by a watched
// descriptor (a process handle, say) becoming readable.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "os/UniqueFd.h"
#include "os/WakeEvent.h"

namespace compat {

enum class PipeResult {
  Ok,
  TimedOut,
  Closed,     // the other end went away, or the watched descriptor fired
  Cancelled,  // the wake event was signalled
  TooLong,    // a received message was longer than asked for and was cut
  Error,
};

// What a wait may be cut short by; both optional.
struct PipeWait {
  int timeoutMs = -1;  // -1: no limit
  const WakeEvent* cancel = nullptr;
  int watchFd = -1;
};

class MessagePipeConnection {
 public:
  explicit MessagePipeConnection(int fd);
  ~MessagePipeConnection();
  MessagePipeConnection(const MessagePipeConnection&) = delete;
  MessagePipeConnection& operator=(const MessagePipeConnection&) = delete;

  bool IsOpen() const { return fd_.IsValid(); }
  // Sends one message.
  PipeResult Send(const void* data, size_t size, const PipeWait& wait = {});
  PipeResult Send(const std::string& message, const PipeWait& wait = {}) {
    return Send(message.data(), message.size(), wait);
  }
  // Receives one message of at most maxSize bytes into out. A longer message
  // gives TooLong with its first maxSize bytes; the rest is gone.
  PipeResult Receive(std::string& out, size_t maxSize, const PipeWait& wait = {});
  // The other end's user id, taken when the connection was made.
  uid_t PeerUid() const { return peerUid_; }
  // True when the connection is open and its peer has not hung up.
  bool IsPeerConnected() const;
  void Close();

 private:
  UniqueFd fd_;
  uid_t peerUid_;
};

class MessagePipeServer {
 public:
  MessagePipeServer() = default;
  ~MessagePipeServer();
  MessagePipeServer(const MessagePipeServer&) = delete;
  MessagePipeServer& operator=(const MessagePipeServer&) = delete;

  // Listens at path, whose folder must be private to this user. A socket left
  // there by a process that died is replaced; any other file is not.
  bool Create(const std::string& path, std::vector<uid_t> allowedPeers);
  // Waits for a client whose user id is allowed; others are dropped at once
  // and the wait goes on until its time-out.
  PipeResult Accept(std::unique_ptr<MessagePipeConnection>& out, const PipeWait& wait = {});
  // Stops listening and removes the socket file (only the one it made).
  void Close();
  bool IsOpen() const { return fd_.IsValid(); }
  const std::string& Path() const { return path_; }
  // The peers dropped so far for their user id.
  unsigned RefusedPeers() const { return refused_; }

 private:
  UniqueFd fd_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::vector<uid_t> allowed_;
  unsigned refused_ = 0;
};

// Connects to the server at path, retrying while it is not there yet, until
// the wait's time-out. When allowedServers is not empty the server's user id
// must be one of them (else Error).
PipeResult ConnectMessagePipe(const std::string& path, std::unique_ptr<MessagePipeConnection>& out,
                              const std::vector<uid_t>& allowedServers, const PipeWait& wait = {});

// The socket path of a pipe name in the user's named-object folder; "" when
// that folder is unusable or the path is too long for a socket address.
std::string MessagePipePath(const std::string& name);

// Longest socket path the system takes.
size_t MaxSocketPathLength();

}  // namespace compat
