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

// The arguments as one text that SplitCommandLine reads back as they are:
// blanks between; an argument that is empty or holds a blank, tab or quote
// goes in double quotes, with the backslashes before a quote (or before the
// closing quote) doubled. For logs and for programs that take one text.
std::string JoinCommandLine(const std::vector<std::string>& arguments);
void AppendCommandLineArgument(const std::string& argument, std::string& out);

}  // namespace compat
