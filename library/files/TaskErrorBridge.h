#pragma once
// The file layer's and codec's only contact with the task engine: error
// records, pause and abort queries, progress bytes.

#include <cstdint>
#include <string>

#include "ProductErrorCodes.h"

namespace Rovanel {

class TaskTimer;

// Source-file ids written into the extended error code.
constexpr int kSourceFileChunkCodec = 4;
constexpr int kSourceFileRVNFile = 11;

// Records the error on the task (or only logs it for kNoTask); returns code.
EProductErrorCode RecordTaskError(TaskHandle task, EProductErrorCode code, unsigned detail, int sourceFileId,
                                  unsigned line, const char* info);

// "1.<code>.<detail>.<kind>.<file>.<line>"
std::string MakeExtendedErrorCode(int32_t code, unsigned detail, int32_t kind, int32_t sourceFileId, unsigned line);

bool IsTaskPausedByHandle(TaskHandle task);
bool IsTaskAbortedByHandle(TaskHandle task);

// TaskTimer::AddBytes (speed sample included); null timers are ignored.
void TimerAddBytes(TaskTimer* timer, uint64_t bytes);
// Adds to the processed count only, without a speed sample.
void TimerAddProcessedBytes(TaskTimer* timer, uint64_t bytes);
// The processed count (0 for a null timer), and setting it back.
uint64_t TimerProcessedBytes(TaskTimer* timer);
void TimerSetProcessedBytes(TaskTimer* timer, uint64_t bytes);

}  // namespace Rovanel
