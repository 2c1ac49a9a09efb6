#pragma once
// The stand-in for an HTTP client session and its server connection: the
// session only records its settings; the connection resolves a host, opens a
// TCP connection to it and holds it idle. Nothing is ever sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "os/UniqueFd.h"

namespace compat {

// Why an open failed, in the terms the caller's error tables know.
enum class ConnectStatus {
  Ok,
  InvalidHost,      // empty host, or a NUL inside it
  NameNotResolved,  // the resolver knows no such host
  CannotConnect,    // refused, unreachable, reset
  TimedOut,
  Cancelled,        // the caller's abort flag was raised
  OutOfResources,   // no socket could be made
};

class IdleSession {
 public:
  explicit IdleSession(std::string userAgent) : userAgent_(std::move(userAgent)) {}
  const std::string& UserAgent() const { return userAgent_; }
  // The protocol set a later secure channel would allow; only recorded.
  void SetSecureProtocols(uint32_t mask) { secureProtocols_ = mask; }
  uint32_t SecureProtocols() const { return secureProtocols_; }

 private:
  std::string userAgent_;
  uint32_t secureProtocols_ = 0;
};

class IdleConnection {
 public:
  IdleConnection() = default;
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

  // Resolves host and connects to the first address that answers. The abort
  // flag is looked at while waiting, so a stopping thread is not held up for
  // the whole time-out.
  ConnectStatus Open(const std::string& host, uint16_t port, const std::atomic<bool>* abort = nullptr,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();
  bool IsOpen() const { return fd_.IsValid(); }
  // errno (or the resolver's code) of the last failure, for logs.
  int LastSystemError() const { return lastError_; }
  void SetSecureProtocols(uint32_t mask) { secureProtocols_ = mask; }
  uint32_t SecureProtocols() const { return secureProtocols_; }

 private:
  UniqueFd fd_;
  int lastError_ = 0;
  uint32_t secureProtocols_ = 0;
};

}  // namespace compat
