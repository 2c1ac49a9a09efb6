/*
 * Turns the command line and the piped session text into checked values. A malformed code only
 * leaves report false. The session argument stays a pointer into argv, so argv must outlive the
 * result.
 */
#include "ReporterArguments.h"

namespace Quorin {

bool ParseErrorCode(const char* text, uint64_t& code) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a final 5
    // passes, but a 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  code = value;
  return true;
}

ReporterArguments ParseReporterArguments(int argc, const char* const* argv) {
  ReporterArguments out;
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return out;
  out.missing = false;
  if (argc > 2 && argv[2] != nullptr) {
    if (argv[2][0] == '-' && argv[2][1] == '\0') {
      out.sessionFromInput = true;
    } else {
      out.sessionId = argv[2];
    }
  }
  uint64_t code = 0;
  out.report = ParseErrorCode(argv[1], code) && code != 0;
  out.code = out.report ? code : 0;
  return out;
}

bool ParseSessionInput(const std::string& input, std::string& session) {
  const size_t end = input.find('\n');
  // Without a newline, end is npos and the whole input is the line.
  const std::string line = input.substr(0, end);
  if (line.empty() || line.size() > kMaxSessionText) return false;
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  session = line;
  return true;
}

}  // namespace Quorin
