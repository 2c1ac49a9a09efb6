/*
 * Runs servers and clients against real socket files in a temporary folder, using threads for
 * peers of the same user and forked children for another user or a crash. The tests cover message
 * boundaries, the ways a wait can end, the user checks on both sides, and which files Create will
 * replace. Finite time-outs on most waits keep a broken pipe from hanging the run.
 */
#include "os/MessagePipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "os/TestFolder.h"

namespace compat {
namespace {

// XDG_RUNTIME_DIR is pointed at the test's own folder, so MessagePipePath leads there. folder_
// must stay declared before runtime_, whose initialiser uses it.
class MessagePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pipe's folder has to be private, so access for others is taken off its parent as well.
    ASSERT_EQ(chmod(folder_.Path().c_str(), 0700), 0);
    path_ = MessagePipePath("quorinuripipebeta");
    ASSERT_FALSE(path_.empty());
  }
  TestFolder folder_;
  ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", folder_.Path()};
  std::string path_;
};

TEST_F(MessagePipeTest, MessagesKeepTheirBoundaries) {
  MessagePipeServer server;
  ASSERT_TRUE(server.Create(path_, {geteuid()}));
  struct stat info {};
  ASSERT_EQ(lstat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::thread client([&] {
    std::unique_ptr<MessagePipeConnection> connection;
    ASSERT_EQ(ConnectMessagePipe(path_, connection, {geteuid()}, {2000}), PipeResult::Ok);
    // The length of 7 takes in the trailing NUL after the six characters of "run/12", showing that
    // a message is bytes and not a C string.
    EXPECT_EQ(connection->Send(std::string("run/12\0", 7)), PipeResult::Ok);
    EXPECT_EQ(connection->Send(std::string(600, 'x')), PipeResult::Ok);
    std::string reply;
    EXPECT_EQ(connection->Receive(reply, 64, {2000}), PipeResult::Ok);
    EXPECT_EQ(reply, "done");
  });
  std::unique_ptr<MessagePipeConnection> connection;
  ASSERT_EQ(server.Accept(connection, {2000}), PipeResult::Ok);
  EXPECT_EQ(connection->PeerUid(), geteuid());
  std::string message;
  EXPECT_EQ(connection->Receive(message, 511, {2000}), PipeResult::Ok);
  EXPECT_EQ(message, std::string("run/12\0", 7));
  // Longer than asked for: cut, said so, and the rest does not linger.
  EXPECT_EQ(connection->Receive(message, 511, {2000}), PipeResult::TooLong);
  // 511 of the 600 bytes arrive and the other 89 are dropped.
  EXPECT_EQ(message, std::string(511, 'x'));
  EXPECT_EQ(connection->Send("done"), PipeResult::Ok);
  client.join();
  // The client's connection was destroyed when its thread ended, so this read finds the hang-up
  // and not leftover bytes.
  EXPECT_EQ(connection->Receive(message, 511, {2000}), PipeResult::Closed);
}

TEST_F(MessagePipeTest, WaitsEndByTimeOutCancelOrAWatchedDescriptor) {
  MessagePipeServer server;
  ASSERT_TRUE(server.Create(path_, {geteuid()}));
  std::unique_ptr<MessagePipeConnection> connection;
  EXPECT_EQ(server.Accept(connection, {50}), PipeResult::TimedOut);

  WakeEvent cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Signal();
  });
  // There is no time limit here, so only the signal can end the wait.
  EXPECT_EQ(server.Accept(connection, {-1, &cancel}), PipeResult::Cancelled);
  canceller.join();

  int watched[2];
  ASSERT_EQ(pipe(watched), 0);
  // The unread byte keeps the pipe's read end readable, so the watched descriptor has fired before
  // Accept begins to wait.
  ASSERT_EQ(write(watched[1], "x", 1), 1);
  EXPECT_EQ(server.Accept(connection, {-1, nullptr, watched[0]}), PipeResult::Closed);
  close(watched[0]);
  close(watched[1]);
}

TEST_F(MessagePipeTest, ServerAndClientCheckEachOthersUser) {
  MessagePipeServer server;
  ASSERT_TRUE(server.Create(path_, {geteuid()}));
  std::unique_ptr<MessagePipeConnection> connection;
  // A client that expects the server to be another user refuses this one.
  EXPECT_EQ(ConnectMessagePipe(path_, connection, {geteuid() + 1}, {500}), PipeResult::Error);
  // A connect completes once it is in the listen queue, without waiting for Accept. The client
  // above could therefore check the server and leave before this line ran.
  ASSERT_EQ(server.Accept(connection, {500}), PipeResult::Ok);  // that refused client, already gone
  connection.reset();

  if (geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to be made";
  // Let the other user reach the socket at all, so the check under test is
  // the server's own and not the folder's.
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0711), 0);
  ASSERT_EQ(chmod((folder_ / "quorin").c_str(), 0711), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0777), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, as setgid would fail once root is given up.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::unique_ptr<MessagePipeConnection> stranger;
    // An empty list skips the client's check of the server. The connect succeeds even for a
    // stranger, because the server looks at the user id only when it accepts.
    if (ConnectMessagePipe(path_, stranger, {}, {2000}) != PipeResult::Ok) _exit(3);
    stranger->Send("install/1");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::thread own([&] {
    std::unique_ptr<MessagePipeConnection> mine;
    ASSERT_EQ(ConnectMessagePipe(path_, mine, {geteuid()}, {2000}), PipeResult::Ok);
    mine->Send("foreground");
  });
  // The child has exited by now, so its connection is first in the queue: one Accept call drops
  // it, counts it and goes on to the connection from this user.
  ASSERT_EQ(server.Accept(connection, {2000}), PipeResult::Ok);
  own.join();
  EXPECT_EQ(server.RefusedPeers(), 1u);
  std::string message;
  EXPECT_EQ(connection->Receive(message, 511, {2000}), PipeResult::Ok);
  EXPECT_EQ(message, "foreground");
}

TEST_F(MessagePipeTest, ASocketLeftByACrashIsReplacedALiveOneIsNot) {
  {
    MessagePipeServer live;
    ASSERT_TRUE(live.Create(path_, {geteuid()}));
    MessagePipeServer second;
    // Create's probe reaches the live server, so the file is left alone.
    EXPECT_FALSE(second.Create(path_, {geteuid()}));
  }
  // A child that dies without closing leaves its socket file behind.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MessagePipeServer* leaked = new MessagePipeServer;
    // _exit runs no destructors, so Close never unlinks the socket file; the system closes the
    // descriptor, and nobody listens there any more.
    _exit(leaked->Create(path_, {geteuid()}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(access(path_.c_str(), F_OK), 0);
  MessagePipeServer server;
  // Now the probe is refused, so the old file is unlinked and the path bound again.
  EXPECT_TRUE(server.Create(path_, {geteuid()}));
  server.Close();
  EXPECT_NE(access(path_.c_str(), F_OK), 0);

  // A folder others may enter is not a place for a pipe.
  ASSERT_EQ(chmod((folder_ / "quorin").c_str(), 0755), 0);
  // The path is free at this point, so the folder's mode is what makes Create fail.
  EXPECT_FALSE(server.Create(path_, {geteuid()}));
}

}  // namespace
}  // namespace compat
