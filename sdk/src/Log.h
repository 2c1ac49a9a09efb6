#pragma once
// The SDK's own narrow log, handed to the host's sink when one is set.

#include "Quor.h"

namespace quor::_detail {

enum LogLevel { kLogCritical = 0, kLogWarning = 1, kLogInfo = 2, kLogDebug = 3, kLogTrace = 4 };

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quor::_detail
