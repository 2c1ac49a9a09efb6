#pragma once
// The reporter's command line: <error code> [<session identifier> | -].

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quorin {

struct ReporterArguments {
  // No argument at all: the program ends with 1 and starts nothing.
  bool missing = true;
  // A report is made only for a code that parsed and is not 0.
  bool report = false;
  uint64_t code = 0;
  // Null: the library's own session identifier.
  const char* sessionId = nullptr;
  // The second argument was "-": the session is read from standard input
  // (the crash filter's form, which keeps it off the command line).
  bool sessionFromInput = false;
};

// The session's form on standard input: one line of at most this many bytes.
constexpr size_t kMaxSessionText = 127;
// The session text in input, up to its first line end; false when it is empty,
// too long or holds a control character.
bool ParseSessionInput(const std::string& input, std::string& session);

// The code is unsigned decimal digits only: no blank, no sign, nothing after
// the digits and no value beyond 64 bits; anything else is no code.
bool ParseErrorCode(const char* text, uint64_t& code);

// Further arguments are ignored.
ReporterArguments ParseReporterArguments(int argc, const char* const* argv);

}  // namespace Quorin
