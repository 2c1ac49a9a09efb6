/*
 * Turns an argument text into a list and fills in values, with at most one replacement for each
 * pair.
 */
#include "games/LaunchArguments.h"

#include "os/CommandLine.h"

std::vector<std::string> ExpandLaunchArguments(const std::string& launchArgs,
                                               const std::vector<std::pair<std::string, std::string>>& placeholders) {
  std::vector<std::string> arguments = compat::SplitCommandLine(launchArgs);
  for (const auto& [placeholder, value] : placeholders) {
    // An empty text is found at position 0, which would put the value before the first argument.
    if (placeholder.empty()) continue;
    for (std::string& argument : arguments) {
      size_t at = argument.find(placeholder);
      if (at != std::string::npos) {
        argument.replace(at, placeholder.size(), value);
        break;
      }
    }
  }
  return arguments;
}
