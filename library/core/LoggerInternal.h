#pragma once
// Library-internal logging helpers.

#include <string>

#include "Logger.h"

namespace Rovanel {

// A line that bypasses the level filter (category may be null).
void LogUnfiltered(const char* category, const char* message, Logger::LoggerLevel level, unsigned fileHandle = 0);

// The line as it is written, for a given UTC time stamp; exposed for tests.
std::string FormatLogLine(const char* timeStamp, const char* category, const char* message, Logger::LoggerLevel level);

}  // namespace Rovanel
