#pragma once
// A launch configuration's argument text made into the list of arguments a
// game is started with. The text is split first (blanks separate, double
// quotes group, as a Windows command line is read), and only then are the
// placeholders replaced, inside the argument that holds each one: a value
// from outside, such as a user name with blanks or quotes, stays one
// argument and can never become several.

#include <string>
#include <utility>
#include <vector>

// Splits, then replaces the first occurrence of each placeholder (in list
// order) with its value.
std::vector<std::string> ExpandLaunchArguments(const std::string& launchArgs,
                                               const std::vector<std::pair<std::string, std::string>>& placeholders);
