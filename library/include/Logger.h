#pragma once
// The one log of a process: lines go to a log file (the default one, or one
// registered under a handle) and, when enabled, to a memory buffer the host drains.

#include <string>

#include "TesselcoreExport.h"

namespace Rovanel {

class TESSELCORE_API Logger {
 public:
  enum LoggerLevel { Critical = 0, Warning = 1, Info = 2, Debug = 3, Trace = 4 };

  // Lines above this level are dropped by Log.
  static const LoggerLevel sLoggerLevel;
  static Logger* sInstance;

  static Logger* GetInstance();
  static void Initialize();
  static void ShutDown();

  // Handle 0 is the default file. Log works with or without an instance.
  static void Log(const char* message, LoggerLevel level, unsigned fileHandle = 0);
  static void Log(const char* category, const char* message, LoggerLevel level, unsigned fileHandle = 0);

  // Sets the default file's path; nothing is opened here. A log file is opened
  // at its first line and kept open until its path or handle is forgotten;
  // a path that is not a regular file (a folder, a FIFO) is never written.
  static void SetDefaultLogFilePath(const char* path);
  static const std::string& GetDefaultLogFileName();
  // The memory buffer's cap in bytes; 0 turns buffering off. When the room
  // cannot be reserved the buffer and its cap stay as they were and a warning
  // is logged.
  static void SetInternalBufferSize(unsigned size);

  unsigned CreateFileHandle(const char* path);
  void CloseFileHandle(unsigned handle);
  // Moves the buffered lines into out (NUL-terminated). When out cannot hold
  // them all it gets the whole lines that fit, or the first outSize - 1 bytes
  // when not even one line fits; the rest stays buffered for the next call.
  // False when nothing is buffered, when another thread holds the buffer, or
  // when out has no room.
  bool GetOutput(char* out, unsigned outSize);

  Logger& operator=(const Logger&);

 private:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;

  static void InternalLog(const char* message, LoggerLevel level, unsigned fileHandle);
  static void InternalLog(const char* category, const char* message, LoggerLevel level, unsigned fileHandle);
  static void WriteToLog(const std::string& line, unsigned fileHandle);

  friend void LogUnfiltered(const char* category, const char* message, LoggerLevel level, unsigned fileHandle);
  friend struct LoggerAccess;
};

}  // namespace Rovanel
