/*
 * Runs a browser as a child process and exchanges JSON messages with it, each ended by a NUL byte,
 * over a socket pair that the child sees as descriptors 3 and 4. Start creates a reader thread;
 * that thread forks the child, reports the outcome back to the waiting Start, then reads until the
 * pipe ends. Send writes from the caller's thread and files its handler in pending_ under the
 * message id, where the reader thread finds it when the reply comes; Call is a blocking wait built
 * on Send. Event, closing and most reply handlers therefore run on the reader thread. Stop kills
 * the process group, joins the reader and only then gives up the descriptor, after which Start may
 * be used again.
 */
#include "browser/DevToolsConnection.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "browser/Json.h"
#include "os/ForkExec.h"

extern char** environ;

namespace compat::browser {

namespace {

// True while some process of the group is alive (zombies do not count: their
// reaping is up to whoever adopted them).
bool GroupHasLiveMembers(pid_t group) {
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    // Has to come before the local variable named close below, which hides the function for the
    // rest of the loop body.
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ..."; comm may hold anything, so read after the last ')'.
    char* close = strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // For "42 (a) b) S 1 42 ..." the text after the last ')' gives state S, parent 1 and group 42.
    // A process that vanished or does not parse is passed over.
    if (sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Strings a trace may show: names of kinds, targets and frames, never
// addresses, headers, bodies or scripts.
bool TraceableText(std::string_view key) {
  static const char* const kKeys[] = {"type", "targetId", "frameId", "openerId", "reason", "errorReason",
                                      "resourceType", "origin", "name", "format"};
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// Numbers and booleans are written under any key, strings only under the listed keys and up to 80
// bytes; other types are left out. Dictionaries are opened at depths 0 and 1 only, so
// {"a":{"b":{"c":{"d":1}}}} becomes " a{ b{ } }".
void AppendTraceValues(const DictionaryValue& dict, int depth, std::string& out) {
  for (const auto& [key, value] : dict.Entries()) {
    switch (value.GetType()) {
      case EValueType::Bool: out += " " + key + "=" + (value.GetBool() ? "true" : "false"); break;
      case EValueType::Int: out += " " + key + "=" + std::to_string(value.GetInt()); break;
      case EValueType::Double: out += " " + key + "=" + std::to_string(value.GetDouble()); break;
      case EValueType::String:
        if (TraceableText(key) && value.GetString().size() <= 80) out += " " + key + "=" + value.GetString();
        break;
      case EValueType::Dictionary:
        if (depth < 2) {
          out += " " + key + "{";
          AppendTraceValues(*value.GetDictionary(), depth + 1, out);
          out += " }";
        }
        break;
      default: break;
    }
  }
}

}  // namespace

// Called from the threads that use the connection as well as from the reader thread, so the
// callback has to cope with both.
void DevToolsConnection::Log(ELogLevel level, const std::string& text) const {
  if (options_.log) options_.log(level, text);
}

// A grace of zero skips the polite Browser.close and goes straight to the kill.
DevToolsConnection::~DevToolsConnection() { Stop(std::chrono::milliseconds(0)); }

// Writes one line such as "12 > #3 Page.navigate [0123abcd]": milliseconds, direction, id, method
// and the first 8 characters of the session. A negative id means an event and is left out. The
// message is passed for incoming traffic only, to show its error.
void DevToolsConnection::Trace(char direction, int64_t id, const DictionaryValue* message, const std::string& method,
                               const std::string& sessionId, const DictionaryValue* params) const {
  if (!traceFd_) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - traceStart_);
  std::string line = std::to_string(ms.count()) + " " + direction;
  if (id >= 0) line += " #" + std::to_string(id);
  if (!method.empty()) line += " " + method;
  if (!sessionId.empty()) line += " [" + sessionId.substr(0, 8) + "]";
  if (message && message->HasKey("error")) {
    line += " error";
    if (const DictionaryValue* error = message->GetDictionary("error")) {
      line += " " + std::to_string(error->GetInt("code")) + " " + error->GetString("message").substr(0, 120);
    }
  }
  if (params) AppendTraceValues(*params, 0, line);
  line += "\n";
  // One write per line: appends of one call do not interleave.
  ssize_t ignored = write(traceFd_.Get(), line.data(), line.size());
  (void)ignored;
}

// True means the program was launched, not that it has answered yet.
bool DevToolsConnection::Start(const Options& options, EventHandler onEvent, ClosedHandler onClosed,
                               std::string* error) {
  // The reader stays joinable even after the browser has quit by itself, so Stop has to be called
  // before another Start.
  if (reader_.joinable()) {
    if (error) *error = "the connection is already started";
    return false;
  }
  options_ = options;
  onEvent_ = std::move(onEvent);
  onClosed_ = std::move(onClosed);

  int sv[2];
  // One pair carries both directions, which is why the child gets the same socket under two
  // numbers.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    if (error) *error = std::string("socketpair: ") + strerror(errno);
    return false;
  }
  UniqueFd ours(sv[0]), childEnd(sv[1]);
  const char* logPath = options.logFile.empty() ? "/dev/null" : options.logFile.c_str();
  UniqueFd logFd(open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // A log that cannot be opened does not prevent the start; the browser's output is then
  // discarded.
  if (!logFd) logFd.Reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!logFd) {
    if (error) *error = std::string("cannot open the browser log: ") + strerror(errno);
    return false;
  }
  // Set before the thread exists, because ReaderMain reads from it without a lock.
  fd_ = std::move(ours);
  // An open trace is kept over a Stop and a new Start, and its clock runs on. Failure to open it
  // costs only a warning.
  if (!options.traceFile.empty() && !traceFd_) {
    traceFd_.Reset(open(options.traceFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!traceFd_) Log(ELogLevel::Warning, "cannot open the protocol trace " + options.traceFile + ": " + strerror(errno));
    traceStart_ = std::chrono::steady_clock::now();
  }
  std::vector<std::string> argv;
  argv.push_back(options.program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  // Reset before the thread is created: a spawned_ left over from an earlier run would let the
  // wait below pass at once.
  stopping_ = false;
  readerEnded_ = false;
  spawned_ = false;
  spawnError_.clear();
  // The child's end and the log are the reader's to close once it has forked.
  reader_ = std::thread([this, argv = std::move(argv), childEnd = std::move(childEnd), logFd = std::move(logFd)]() mutable {
    ReaderMain(std::move(argv), std::move(childEnd), std::move(logFd));
  });
  std::unique_lock<std::mutex> lock(spawnMutex_);
  spawnDone_.wait(lock, [this] { return spawned_; });
  if (!spawnError_.empty()) {
    if (error) *error = spawnError_;
    lock.unlock();
    // The thread returns right after reporting a failed launch. Joining it makes Start usable
    // again and turns a later Stop into a no-op.
    reader_.join();
    fd_.Reset();
    return false;
  }
  return true;
}

void DevToolsConnection::ReaderMain(std::vector<std::string> args, UniqueFd childEnd, UniqueFd logFd) {
  pthread_setname_np(pthread_self(), "devtools-pipe");

  // The pointer arrays are built before the fork, since the child of a multithreaded process
  // should not allocate. They point into args and options_.environment, which must stay unchanged
  // until the launch is over.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : options_.environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // An empty list means that the browser inherits this process's environment, not that it gets
  // none.
  char** childEnvironment = options_.environment.empty() ? environ : envp.data();
  const compat::InvokingUser* runAs = options_.runAs ? &*options_.runAs : nullptr;

  // Sets open_ before Start is woken, so that a Send directly after Start is not refused.
  auto finishSpawn = [this](pid_t pid, std::string error) {
    std::lock_guard<std::mutex> lock(spawnMutex_);
    pid_ = pid;
    spawnError_ = std::move(error);
    spawned_ = true;
    if (spawnError_.empty()) open_ = true;
    spawnDone_.notify_all();
  };

  const pid_t parent = getpid();
  auto setUp = [&](int) {
    // Above the standard handles and the two pipe ends, so dup2 cannot clobber them.
    const int sock = fcntl(childEnd.Get(), F_DUPFD, 10);
    const int log = fcntl(logFd.Get(), F_DUPFD, 10);
    const int nul = open("/dev/null", O_RDONLY);
    if (sock < 0 || log < 0 || nul < 0) return errno;
    if (runAs && !compat::DropToUser(*runAs)) return EPERM;
    // After the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl call, no death signal will come; the changed parent id
    // reveals that case.
    if (getppid() != parent) return ESRCH;
    // nul was not moved above 10 and may itself be 3 or 4, so it is used first, before those
    // numbers are overwritten. The copies made by dup2 have no close-on-exec flag and survive the
    // exec.
    if (dup2(nul, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 || dup2(sock, 3) < 0 || dup2(sock, 4) < 0) return errno;
    compat::CloseOnExecFrom(5);
    return 0;
  };
  int spawnError = 0;
  // The kernel sends the parent-death signal when the forking thread ends, not just the process.
  // Forking here ties the child to the thread that lives as long as the pipe; forking from a
  // short-lived caller would kill the browser early.
  const pid_t pid = compat::ForkExec(argv[0], argv.data(), childEnvironment, setUp, spawnError);
  // As long as this process held a copy of the child's end, read would not report the end of the
  // pipe when the browser exits.
  childEnd.Reset();
  logFd.Reset();
  if (pid < 0) {
    finishSpawn(-1, "cannot run " + args[0] + ": " + strerror(spawnError));
    return;
  }
  finishSpawn(pid, "");
  Log(ELogLevel::Info, "browser started: " + args[0] + " (process " + std::to_string(pid) + ")");

  std::string buffer;
  bool skipping = false;  // inside a message above the size limit
  std::vector<char> chunk(1 << 20);
  std::string reason = "the browser closed its pipe";
  for (;;) {
    ssize_t n = read(fd_.Get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) reason = std::string("reading the browser's pipe: ") + strerror(errno);
      break;
    }
    size_t from = 0;
    const size_t total = static_cast<size_t>(n);
    // Splits the chunk at NUL bytes and keeps an unfinished tail for the next read. Reading
    // "ab\0c" and then "d\0" dispatches "ab" and then "cd".
    while (from < total) {
      const char* start = chunk.data() + from;
      const void* nulAt = memchr(start, '\0', total - from);
      const size_t len = nulAt ? static_cast<size_t>(static_cast<const char*>(nulAt) - start) : total - from;
      if (!skipping) {
        // Checked before appending, so the buffer stays within the limit. With a limit of 4, 3
        // bytes held and 2 arriving, the message is dropped up to its NUL. If it was a reply, its
        // handler stays in pending_ and a Call waiting for it times out.
        if (buffer.size() + len > options_.maxMessageBytes) {
          Log(ELogLevel::Error, "a message from the browser is above " + std::to_string(options_.maxMessageBytes) +
                                    " bytes; dropped");
          buffer.clear();
          buffer.shrink_to_fit();
          skipping = true;
        } else {
          buffer.append(start, len);
        }
      }
      from += len;
      if (nulAt) {
        ++from;
        if (!skipping) Dispatch(buffer);
        buffer.clear();
        skipping = false;
      }
    }
  }
  // Cleared before the handlers run, so that one which tries to send again gets false.
  open_ = false;
  FailPending(reason);
  // Stop sets stopping_ first, so onClosed_ reports only an end that nobody asked for.
  if (!stopping_) {
    Log(ELogLevel::Error, reason);
    if (onClosed_) onClosed_(reason);
  }
  std::lock_guard<std::mutex> lock(closedMutex_);
  // Set last: when the grace wait in Stop sees it, the pending handlers have already been run.
  readerEnded_ = true;
  closedCv_.notify_all();
}

// Runs on the reader thread, so a slow handler holds up all further messages. An integer id marks
// a reply; otherwise a message with a string method is an event.
void DevToolsConnection::Dispatch(std::string_view text) {
  JsonLimits limits;
  limits.maxBytes = options_.maxMessageBytes;
  limits.maxValues = 4'000'000;
  JsonParseResult parsed = ParseJson(text, limits);
  DictionaryValue* message = parsed.ok ? parsed.value.GetDictionary() : nullptr;
  if (!message) {
    Log(ELogLevel::Warning, "unreadable message from the browser: " + (parsed.ok ? "not an object" : parsed.error));
    return;
  }
  if (traceFd_) {
    const bool reply = message->GetType("id") == EValueType::Int;
    Trace('<', reply ? message->GetInt("id") : -1, message, message->GetString("method"),
          message->GetString("sessionId"), message->GetDictionary(reply ? "result" : "params"));
  }
  if (message->GetType("id") == EValueType::Int) {
    ReplyHandler handler;
    {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      auto it = pending_.find(message->GetInt("id"));
      // Commands sent without a handler end here when their reply arrives.
      if (it == pending_.end()) return;
      // Taken out under the lock but called after its release, because a handler may call Send,
      // which locks the same mutex.
      handler = std::move(it->second);
      pending_.erase(it);
    }
    if (const DictionaryValue* failure = message->GetDictionary("error")) {
      std::string error = failure->GetString("message");
      if (error.empty()) error = "the browser refused the command";
      handler(nullptr, &error);
    } else {
      // Gives success a non-null result even when the reply has none; handlers tell failure by the
      // null result. Both pointers are good only during the call.
      static const DictionaryValue kEmpty;
      const DictionaryValue* result = message->GetDictionary("result");
      handler(result ? result : &kEmpty, nullptr);
    }
    return;
  }
  if (message->GetType("method") == EValueType::String && onEvent_) onEvent_(*message);
}

// Swaps the map out first so that the handlers run without the lock.
void DevToolsConnection::FailPending(const std::string& reason) {
  std::map<int64_t, ReplyHandler> pending;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending.swap(pending_);
  }
  for (auto& [id, handler] : pending) handler(nullptr, &reason);
}

bool DevToolsConnection::WriteAll(const std::string& data) {
  // Held for the whole message: send may take only a part, and another thread's bytes in between
  // would corrupt both messages.
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!fd_) return false;
  size_t done = 0;
  while (done < data.size()) {
    // Without MSG_NOSIGNAL, writing to a browser that has gone would raise SIGPIPE, which by
    // default ends this process.
    ssize_t n = send(fd_.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// False means the message was not fully written. The handler is then removed, though it may
// already have run if the reader ended meanwhile.
bool DevToolsConnection::Send(const std::string& method, const DictionaryValue& params, const std::string& sessionId,
                              ReplyHandler onReply) {
  if (!open_) return false;
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    id = nextId_++;
    // Registered before writing, since the reply can reach the reader thread before WriteAll
    // returns.
    if (onReply) pending_[id] = std::move(onReply);
  }
  // With id 7 and no session the text is {"id":7,"method":"Browser.close","params":{}} followed by
  // the NUL that ends a message.
  std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":";
  AppendJsString(method, '"', text);
  if (!sessionId.empty()) {
    text += ",\"sessionId\":";
    AppendJsString(sessionId, '"', text);
  }
  text += ",\"params\":";
  AppendJson(params, text);
  text += "}";
  text.push_back('\0');
  // Traced before the write so that the request's line comes ahead of its reply's.
  Trace('>', id, nullptr, method, sessionId, &params);
  if (!WriteAll(text)) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.erase(id);
    return false;
  }
  return true;
}

// Must not be called from a handler: that would block the reader thread, the one that has to
// deliver the answer, until the timeout. The timeout starts after the write, which can itself
// block while the browser is not reading.
std::optional<DictionaryValue> DevToolsConnection::Call(const std::string& method, const DictionaryValue& params,
                                                        const std::string& sessionId,
                                                        std::chrono::milliseconds timeout, std::string* error) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<DictionaryValue> result;
    std::string error;
  };
  // Shared with the handler, which stays in pending_ after a timeout. A late reply then fills an
  // outcome nobody reads instead of a dead stack frame.
  auto outcome = std::make_shared<Outcome>();
  bool sent = Send(method, params, sessionId, [outcome](const DictionaryValue* result, const std::string* failure) {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    if (result) outcome->result = *result;
    if (failure) outcome->error = *failure;
    outcome->finished = true;
    outcome->done.notify_all();
  });
  if (!sent) {
    if (error) *error = method + ": the browser's pipe is closed";
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, timeout, [&] { return outcome->finished; })) {
    if (error) *error = method + ": no answer from the browser within " + std::to_string(timeout.count()) + " ms";
    return std::nullopt;
  }
  if (!outcome->result && error) *error = method + ": " + outcome->error;
  return outcome->result;
}

// Does nothing if no reader was started. It joins the reader thread and so must not be called from
// one of the handlers run there.
void DevToolsConnection::Stop(std::chrono::milliseconds grace) {
  if (!reader_.joinable()) return;
  stopping_ = true;
  if (open_ && grace.count() > 0) {
    Send("Browser.close", DictionaryValue(), "");
    std::unique_lock<std::mutex> lock(closedMutex_);
    closedCv_.wait_for(lock, grace, [this] { return readerEnded_; });
  }
  const pid_t pid = pid_;
  // The check matters: with -1 the two calls would aim at process 1 and at every process this one
  // may signal.
  if (pid > 0) {
    // The group call reaches the helpers, the second call the child even if it leads no such
    // group. The child is reaped only further down, so its number cannot have passed to another
    // process yet.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  // Wakes a reader blocked in read and fails a blocked send, which would otherwise keep
  // writeMutex_ locked. Closing the descriptor would not reliably do either.
  if (fd_) shutdown(fd_.Get(), SHUT_RDWR);
  // The reader uses fd_ without a lock, so it has to be gone before the descriptor is reset.
  reader_.join();
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The renderers and helpers are not our children; wait until the kernel
    // has ended them too, so that nothing outlives Stop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (GroupHasLiveMembers(pid) && std::chrono::steady_clock::now() < deadline) {
      // Repeated on each round to catch processes forked since the last kill; after ten seconds
      // Stop gives up waiting.
      kill(-pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  {
    // Another thread may be about to write; it must not get a reused descriptor.
    std::lock_guard<std::mutex> lock(writeMutex_);
    fd_.Reset();
  }
  pid_ = -1;
  open_ = false;
}

}  // namespace compat::browser
