#include "Logger.h"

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

struct FileInfo {
  explicit FileInfo(std::string p) : path(std::move(p)) {}
  std::string path;
  std::mutex mutex;  // serialises writes to this file
};

// Process-wide; the logger object itself carries nothing. Never destroyed, so
// lines logged during process exit still find it.
struct LoggerState {
  std::mutex tableMutex;  // guards the default file pointer, the table and the counter
  std::shared_ptr<FileInfo> defaultFile = std::make_shared<FileInfo>("");
  std::map<unsigned, std::shared_ptr<FileInfo>> handles;
  unsigned nextHandle = 1;

  std::mutex bufferMutex;
  std::string buffer;
  unsigned cap = 0;
};

LoggerState& State() {
  static LoggerState* state = new LoggerState;
  return *state;
}

std::shared_ptr<FileInfo> FileFor(unsigned handle) {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.tableMutex);
  if (handle == 0) return s.defaultFile;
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

void LogUnfiltered(const char* category, const char* message, Logger::LoggerLevel level, unsigned fileHandle) {
  if (category != nullptr)
    Logger::InternalLog(category, message, level, fileHandle);
  else
    Logger::InternalLog(message, level, fileHandle);
}

Logger::Logger() {}

Logger::~Logger() {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.tableMutex);
  s.handles.clear();
  s.nextHandle = 1;
  s.defaultFile = std::make_shared<FileInfo>("");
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

void Logger::Log(const char* message, LoggerLevel level, unsigned fileHandle) {
  if (level <= sLoggerLevel) InternalLog(message, level, fileHandle);
}

void Logger::Log(const char* category, const char* message, LoggerLevel level, unsigned fileHandle) {
  if (level <= sLoggerLevel) InternalLog(category, message, level, fileHandle);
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
    FILE* f = nullptr;
    // A failed write is dropped; the line still reaches the memory buffer.
    if (PlatformOpenFile(&f, file->path.c_str(), "ab") == 0 && f != nullptr) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.bufferMutex);
  if (s.buffer.size() + line.size() < s.cap) s.buffer += line;
}

void Logger::SetDefaultLogFilePath(const char* path) {
  LoggerState& s = State();
  auto file = std::make_shared<FileInfo>(path != nullptr ? path : "");
  std::lock_guard<std::mutex> lock(s.tableMutex);
  s.defaultFile = std::move(file);
}

const std::string& Logger::GetDefaultLogFileName() {
  // A per-thread copy, so the reference stays valid while another thread sets a new path.
  thread_local std::string copy;
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.tableMutex);
  copy = s.defaultFile->path;
  return copy;
}

void Logger::SetInternalBufferSize(unsigned size) {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.bufferMutex);
  if (s.buffer.size() <= size) s.buffer.reserve(size);
  s.cap = size;
}

unsigned Logger::CreateFileHandle(const char* path) {
  LoggerState& s = State();
  auto file = std::make_shared<FileInfo>(path != nullptr ? path : "");
  std::lock_guard<std::mutex> lock(s.tableMutex);
  unsigned handle = s.nextHandle++;
  s.handles[handle] = std::move(file);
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

bool Logger::GetOutput(char* out, unsigned outSize) {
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
}

}  // namespace Rovanel
