#pragma once
// Command-line texts as Windows programs read them, for the texts the
// services send (launch arguments, installer arguments): each argument is
// then passed on by itself, never through a shell.

#include <string>
#include <vector>

namespace compat {

// Blanks and tabs separate arguments; "..." groups; \" is a quote; 2n
// backslashes before a quote are n backslashes and the quote groups.
std::vector<std::string> SplitCommandLine(const std::string& text);

}  // namespace compat
