#pragma once
// The commands the launcher sends over the helper pipe: a keyword, then its
// arguments after single blanks, quoted ones in double quotes (which never
// hold a quote), bare ones without; "-runprog" gives the installer, the
// dependency's name and the installer's SHA-256 digest quoted, then the
// installer's arguments as one bare text.

#include <string>
#include <vector>

struct HelperCommand {
  std::string keyword;
  std::vector<std::string> arguments;
};

// False for an unknown keyword or arguments not of its form.
bool ParseHelperCommand(const std::string& text, HelperCommand& out);
