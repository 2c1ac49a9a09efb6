#pragma once
// What a boundary caught is said in its log before the boundary answers with
// its error: in the category of the operation that caught it.

#include "Logger.h"

namespace Rovanel {

// "Stopped by an exception: <its text>" ("out of memory" for a failed
// allocation) for the exception being handled. Call it inside a catch.
void LogCaught(const char* category, Logger::LoggerLevel level = Logger::Warning) noexcept;

}  // namespace Rovanel
