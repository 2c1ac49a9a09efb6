/*
 * Splits one command-line text into arguments and builds such a text from arguments, so that each
 * undoes the other. Both sides depend on one rule: backslashes are special only directly before a
 * quote.
 */
#include "os/CommandLine.h"

namespace compat {

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      size_t run = 0;
      while (i + run < text.size() && text[i + run] == '\\') ++run;
      if (i + run < text.size() && text[i + run] == '"') {
        // Three backslashes and a quote give one backslash and a literal quote, and i moves onto
        // that quote to skip it.
        current.append(run / 2, '\\');
        if (run % 2 == 1) {
          current += '"';
          i += run;
        } else {
          // With an even run, i stops on the last backslash, so the next round sees the quote and
          // toggles grouping.
          i += run - 1;
        }
      } else {
        current.append(run, '\\');
        i += run - 1;
      }
      inArgument = true;
    } else if (c == '"') {
      quoted = !quoted;
      // Set even if nothing follows, so "" yields an empty argument.
      inArgument = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

void AppendCommandLineArgument(const std::string& argument, std::string& out) {
  // Backslashes alone need no quotes, as the reader keeps them unchanged.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
    out += argument;
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, each backslash is doubled and the quote itself escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    AppendCommandLineArgument(argument, text);
  }
  return text;
}

}  // namespace compat
