#include "Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "Platform.h"
#include "core/Allocator.h"
#include "core/LoggerInternal.h"
#include "core/PlatformInternal.h"

namespace Rovanel {

const Logger::LoggerLevel Logger::sLoggerLevel = Logger::Info;
Logger* Logger::sInstance = nullptr;

namespace {

const char* const kLevelNames[5] = {"Critical", "Warning", "Info", "Debug", "Trace"};

// A log file, opened at its first line and kept open until it is forgotten.
struct FileInfo {
  explicit FileInfo(std::string p) : path(std::move(p)) {}
  ~FileInfo() {
    if (fd >= 0) close(fd);
  }
  FileInfo(const FileInfo&) = delete;
  FileInfo& operator=(const FileInfo&) = delete;

  // Appends one line; false when the file cannot take it. Called under mutex.
  bool Append(const std::string& line) {
    if (fd < 0 && !Open()) return false;
    size_t done = 0;
    while (done < line.size()) {
      // Unbuffered: each line is in the file when Log returns, so it survives a crash.
      ssize_t n = write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string path;
  std::mutex mutex;  // serialises writes to this file
  int fd = -1;
  bool refused = false;

 private:
  // Non-blocking, so a FIFO without a reader fails at once instead of hanging
  // the thread that logs; anything but a regular file is refused for good.
  // Neither the file nor its folder is reached through a symbolic link: a
  // launcher run as root writes its logs in the program folder, which another
  // user may be able to change.
  bool Open() {
    if (refused) return false;
    const size_t slash = path.rfind('/');
    // Without a trailing '/', which would make the last part followed all the same.
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) return false;  // tried again at the next line
    int opened = openat(folderFd, name.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0666);
    close(folderFd);
    if (opened < 0) {
      if (errno == ELOOP) refused = true;
      return false;
    }
    struct stat info {};
    if (fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(opened);
      refused = true;
      return false;
    }
    fd = opened;
    return true;
  }
};

// Process-wide; the logger object itself carries nothing. Never destroyed, so
// lines logged during process exit still find it.
struct LoggerState {
  std::mutex tableMutex;  // guards the default file pointer, the table and the counter
  std::shared_ptr<FileInfo> defaultFile;  // null: no default path
  std::map<unsigned, std::shared_ptr<FileInfo>> handles;
  unsigned nextHandle = 1;

  std::mutex bufferMutex;
  std::string buffer;
  unsigned cap = 0;
};

// In static storage, so that the first line needs no allocation that could fail.
LoggerState& State() {
  alignas(LoggerState) static unsigned char storage[sizeof(LoggerState)];
  static LoggerState* state = new (storage) LoggerState;
  return *state;
}

std::shared_ptr<FileInfo> FileFor(unsigned handle) {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.tableMutex);
  if (handle == 0) return s.defaultFile;  // null once the destructor forgot it
  auto it = s.handles.find(handle);
  return it == s.handles.end() ? nullptr : it->second;
}

}  // namespace

std::string FormatLogLine(const char* timeStamp, const char* category, const char* message,
                          Logger::LoggerLevel level) {
  std::string line(timeStamp != nullptr ? timeStamp : "");
  line += '{';
  unsigned index = static_cast<unsigned>(level);
  line += index < 5 ? kLevelNames[index] : "";
  line += "} ";
  if (category != nullptr) {
    line += '[';
    line += category;
    line += "] ";
  }
  if (message != nullptr) line += message;
  line += '\n';
  return line;
}

void LogUnfiltered(const char* category, const char* message, Logger::LoggerLevel level, unsigned fileHandle) try {
  if (category != nullptr)
    Logger::InternalLog(category, message, level, fileHandle);
  else
    Logger::InternalLog(message, level, fileHandle);
} catch (...) {
  // A line that cannot be made is dropped: the log has no other place to say so.
}

Logger::Logger() {}

Logger::~Logger() {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.tableMutex);
  s.handles.clear();
  s.nextHandle = 1;
  s.defaultFile.reset();
}

Logger& Logger::operator=(const Logger&) { return *this; }

Logger* Logger::GetInstance() { return sInstance; }

void Logger::Initialize() {
  if (sInstance != nullptr) return;
  void* memory = LibAlloc(sizeof(Logger));
  if (memory != nullptr) sInstance = new (memory) Logger();
}

void Logger::ShutDown() {
  if (sInstance == nullptr) return;
  Logger* instance = sInstance;
  sInstance = nullptr;
  instance->~Logger();
  LibFree(instance);
}

// A line that cannot be made or stored for want of memory is dropped: logging
// never throws to its caller.
void Logger::Log(const char* message, LoggerLevel level, unsigned fileHandle) try {
  if (level <= sLoggerLevel) InternalLog(message, level, fileHandle);
} catch (...) {
}

void Logger::Log(const char* category, const char* message, LoggerLevel level, unsigned fileHandle) try {
  if (level <= sLoggerLevel) InternalLog(category, message, level, fileHandle);
} catch (...) {
}

void Logger::InternalLog(const char* message, LoggerLevel level, unsigned fileHandle) {
  char stamp[256];
  PlatformGetCurrentUTCTime(stamp, sizeof(stamp));
  WriteToLog(FormatLogLine(stamp, nullptr, message, level), fileHandle);
}

void Logger::InternalLog(const char* category, const char* message, LoggerLevel level, unsigned fileHandle) {
  char stamp[256];
  PlatformGetCurrentUTCTime(stamp, sizeof(stamp));
  WriteToLog(FormatLogLine(stamp, category != nullptr ? category : "", message, level), fileHandle);
}

void Logger::WriteToLog(const std::string& line, unsigned fileHandle) {
  std::shared_ptr<FileInfo> file = FileFor(fileHandle);
  if (file && !file->path.empty()) {
    std::lock_guard<std::mutex> lock(file->mutex);
    // A failed write is dropped; the line still reaches the memory buffer.
    file->Append(line);
  }
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.bufferMutex);
  if (s.buffer.size() + line.size() < s.cap) s.buffer += line;
}

void Logger::SetDefaultLogFilePath(const char* path) try {
  LoggerState& s = State();
  std::shared_ptr<FileInfo> file;
  if (path != nullptr && path[0] != '\0') file = std::make_shared<FileInfo>(path);
  std::lock_guard<std::mutex> lock(s.tableMutex);
  s.defaultFile = std::move(file);
} catch (...) {
  // The old path stays.
}

const std::string& Logger::GetDefaultLogFileName() {
  // A per-thread copy, so the reference stays valid while another thread sets a new path.
  thread_local std::string copy;
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.tableMutex);
  try {
    if (s.defaultFile)
      copy = s.defaultFile->path;
    else
      copy.clear();
  } catch (...) {
    copy.clear();
  }
  return copy;
}

void Logger::SetInternalBufferSize(unsigned size) {
  LoggerState& s = State();
  bool reserved = true;
  {
    std::lock_guard<std::mutex> lock(s.bufferMutex);
    try {
      if (s.buffer.size() <= size) s.buffer.reserve(size);
      s.cap = size;
    } catch (...) {
      // The old buffer and cap stay.
      reserved = false;
    }
  }
  if (!reserved) {
    char text[96];
    std::snprintf(text, sizeof(text), "Unable to reserve %u bytes for the log buffer; it keeps its size", size);
    Log(text, Warning);
  }
}

unsigned Logger::CreateFileHandle(const char* path) {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.tableMutex);
  unsigned handle = s.nextHandle++;
  try {
    s.handles[handle] = std::make_shared<FileInfo>(path != nullptr ? path : "");
  } catch (...) {
    // Out of memory: the handle names no file, so its lines reach the memory buffer only.
    s.handles.erase(handle);
  }
  return handle;
}

void Logger::CloseFileHandle(unsigned handle) {
  LoggerState& s = State();
  std::shared_ptr<FileInfo> released;
  std::lock_guard<std::mutex> lock(s.tableMutex);
  auto it = s.handles.find(handle);
  if (it != s.handles.end()) {
    released = std::move(it->second);
    s.handles.erase(it);
  }
}

bool Logger::GetOutput(char* out, unsigned outSize) try {
  LoggerState& s = State();
  std::unique_lock<std::mutex> lock(s.bufferMutex, std::try_to_lock);
  if (!lock.owns_lock() || s.buffer.empty()) return false;
  if (out == nullptr || outSize == 0) return false;
  size_t n = s.buffer.size();
  if (n + 1 > outSize) {
    // Deliver whole lines that fit; keep the rest for the next call.
    n = outSize - 1;
    size_t lastBreak = s.buffer.rfind('\n', n == 0 ? 0 : n - 1);
    if (lastBreak != std::string::npos && lastBreak < n) n = lastBreak + 1;
  }
  std::memcpy(out, s.buffer.data(), n);
  out[n] = '\0';
  s.buffer.erase(0, n);
  return n > 0;
} catch (...) {
  return false;  // nothing handed out; the lines stay for the next read
}

}  // namespace Rovanel
