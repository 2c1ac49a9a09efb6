/*
 * Exercises real connections on loopback, plus hosts and ports chosen to fail, and checks both the
 * returned status and whether a socket is still held. Listener supplies a port that accepts
 * connections while it lives and refuses them once it is destroyed.
 */
#include "os/IdleConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace compat {
namespace {

// The port is left at 0 for bind, so the system picks a free one and getsockname reads it back.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 4);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  uint16_t port;
};

TEST(IdleConnectionTest, OpensHoldsAndClosesWithoutSending) {
  Listener listener;
  IdleConnection connection;
  // The listener is IPv4 only. Where localhost also resolves to ::1 first, that attempt is refused
  // and Open has to go on to 127.0.0.1.
  ASSERT_EQ(connection.Open("localhost", listener.port), ConnectStatus::Ok);
  EXPECT_TRUE(connection.IsOpen());
  pollfd p{listener.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  const int peer = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  connection.Close();
  EXPECT_FALSE(connection.IsOpen());
  pollfd q{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::read(peer, &byte, 1), 0);  // closed, and nothing came before
  ::close(peer);
}

TEST(IdleConnectionTest, FailuresSayWhy) {
  uint16_t closed;
  {
    Listener probe;
    // The number outlives the listener, so the connect below goes to a port that was just given
    // up.
    closed = probe.port;
  }
  IdleConnection connection;
  EXPECT_EQ(connection.Open("127.0.0.1", closed), ConnectStatus::CannotConnect);
  EXPECT_NE(connection.LastSystemError(), 0);
  EXPECT_EQ(connection.Open("", 80), ConnectStatus::InvalidHost);
  EXPECT_EQ(connection.Open(std::string("a\0b", 3), 80), ConnectStatus::InvalidHost);
  EXPECT_EQ(connection.Open("name.invalid", 80), ConnectStatus::NameNotResolved);
  EXPECT_FALSE(connection.IsOpen());
}

TEST(IdleConnectionTest, RaisedAbortFlagCancelsAPendingConnect) {
  // Connects to loopback finish at once; an address that is never answered
  // leaves the connect pending, unless the network refuses it outright.
  std::atomic<bool> abort{true};
  IdleConnection connection;
  // The flag is up from the start, but it is read only after a poll slice, so a pending connect
  // ends after about 50 ms rather than 30 seconds.
  const ConnectStatus status = connection.Open("192.0.2.1", 9, &abort, std::chrono::seconds(30));
  EXPECT_TRUE(status == ConnectStatus::Cancelled || status == ConnectStatus::CannotConnect)
      << static_cast<int>(status);
  EXPECT_FALSE(connection.IsOpen());
}

}  // namespace
}  // namespace compat
