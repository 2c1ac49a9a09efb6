#pragma once
// The reporter's command line: <error code> [<session identifier>].

#include <cstdint>

namespace Quorin {

struct ReporterArguments {
  // No argument at all: the program ends with 1 and starts nothing.
  bool missing = true;
  // A report is made only for a code that parsed and is not 0.
  bool report = false;
  uint64_t code = 0;
  // Null: the library's own session identifier.
  const char* sessionId = nullptr;
};

// The code is unsigned decimal digits only: no blank, no sign, nothing after
// the digits and no value beyond 64 bits; anything else is no code.
bool ParseErrorCode(const char* text, uint64_t& code);

// Further arguments are ignored.
ReporterArguments ParseReporterArguments(int argc, const char* const* argv);

}  // namespace Quorin
