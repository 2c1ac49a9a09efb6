#pragma once
// The browser process and its DevTools pipe: starts Chromium with
// --remote-debugging-pipe on a socket given as its fds 3 and 4, sends
// commands (NUL-terminated JSON) and hands replies and events back.
//
// Chromium runs in a process group of its own and is killed with it: at Stop,
// and by the kernel when this process dies (the child's parent-death signal;
// the child is forked from the connection's own reader thread, which lives
// until Stop, because that signal follows the forking thread).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/BrowserHost.h"
#include "browser/Value.h"
#include "os/InvokingUser.h"
#include "os/UniqueFd.h"

namespace compat::browser {

class DevToolsConnection {
 public:
  // Called on the reader thread: result is null and error set when the
  // command failed (or the browser went away before it answered).
  using ReplyHandler = std::function<void(const DictionaryValue* result, const std::string* error)>;
  // Called on the reader thread for every event; the message is the whole
  // parsed event (method, params, sessionId).
  using EventHandler = std::function<void(DictionaryValue& message)>;
  // Called on the reader thread once, when the pipe closed without Stop.
  using ClosedHandler = std::function<void(const std::string& reason)>;

  struct Options {
    std::string program;             // full path
    std::vector<std::string> args;   // without the program itself
    std::string logFile;             // the browser's stderr; empty: /dev/null
    // A line per message each way: its method, id, session and numbers, but
    // no text that could carry page content or a secret. Empty: none.
    std::string traceFile;
    size_t maxMessageBytes = size_t{96} << 20;
    LogFunction log;
    // Set: the browser drops to this user before it starts (this process is
    // root, and the page is never rendered as root).
    std::optional<compat::InvokingUser> runAs;
    // The browser's environment ("NAME=value"); empty: ours.
    std::vector<std::string> environment;
  };

  DevToolsConnection() = default;
  ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  // Starts the browser. False with a reason when it cannot be run at all.
  bool Start(const Options& options, EventHandler onEvent, ClosedHandler onClosed, std::string* error);
  // Asks the browser to close, waits up to grace, then kills its whole
  // process group and waits until no member of it is left running.
  void Stop(std::chrono::milliseconds grace);
  bool IsOpen() const { return open_; }
  pid_t ProcessId() const { return pid_; }

  // Any thread. params and sessionId may be empty. False when the pipe is
  // closed; the handler is then not called.
  bool Send(const std::string& method, const DictionaryValue& params, const std::string& sessionId,
            ReplyHandler onReply = nullptr);
  // Waits for the reply; not from the reader thread.
  std::optional<DictionaryValue> Call(const std::string& method, const DictionaryValue& params,
                                      const std::string& sessionId, std::chrono::milliseconds timeout,
                                      std::string* error);

 private:
  void ReaderMain(std::vector<std::string> args, UniqueFd childEnd, UniqueFd logFd);
  void Dispatch(std::string_view text);
  void FailPending(const std::string& reason);
  bool WriteAll(const std::string& data);
  void Log(ELogLevel level, const std::string& text) const;
  void Trace(char direction, int64_t id, const DictionaryValue* message, const std::string& method,
             const std::string& sessionId, const DictionaryValue* params) const;

  Options options_;
  EventHandler onEvent_;
  ClosedHandler onClosed_;

  UniqueFd fd_;  // our end of the socket
  UniqueFd traceFd_;
  std::chrono::steady_clock::time_point traceStart_;
  std::atomic<bool> open_{false};
  std::atomic<bool> stopping_{false};
  std::thread reader_;

  // Set by the reader thread once it has forked (or failed to).
  std::mutex spawnMutex_;
  std::condition_variable spawnDone_;
  bool spawned_ = false;
  std::string spawnError_;
  std::atomic<pid_t> pid_{-1};

  std::mutex writeMutex_;
  std::mutex pendingMutex_;
  std::map<int64_t, ReplyHandler> pending_;
  int64_t nextId_ = 1;

  std::mutex closedMutex_;
  std::condition_variable closedCv_;
  bool readerEnded_ = false;
};

}  // namespace compat::browser
