#pragma once
// Where the stand-ins say what went wrong when they cannot hand it to a
// caller (a thread that could not start, a clean-up that threw). The program
// sends it to its own log; until then it goes to standard error.

#include <exception>
#include <string_view>

namespace compat {

using FailureLogFunction = void (*)(const char* text);

// Replaces where failures go (nullptr: standard error again).
void SetFailureLog(FailureLogFunction log);

// "<what>: <the exception's text>", or "<what>" for an exception of another kind.
void LogFailure(std::string_view what, std::exception_ptr caught = std::current_exception()) noexcept;

}  // namespace compat
