/*
 * Task hooks that keep no state: error codes pass straight through, tasks count as neither paused
 * nor aborted, and timers ignore their bytes.
 */
#include "core/TaskErrorBridge.h"

#include <cstdio>

namespace Rovanel {

EProductErrorCode RecordTaskError(TaskHandle, EProductErrorCode code, unsigned, int, unsigned, const char*) {
  return code;
}

std::string MakeExtendedErrorCode(int32_t code, unsigned detail, int32_t kind, int32_t sourceFileId, unsigned line) {
  char text[96];
  std::snprintf(text, sizeof(text), "1.%d.%u.%d.%d.%u", code, detail, kind, sourceFileId, line);
  return text;
}

bool IsTaskPausedByHandle(TaskHandle) { return false; }
bool IsTaskAbortedByHandle(TaskHandle) { return false; }
void TimerAddBytes(TaskTimer*, uint64_t) {}
void TimerAddProcessedBytes(TaskTimer*, uint64_t) {}

}  // namespace Rovanel
