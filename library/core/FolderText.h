#pragma once
// The one form of a folder inside the library, made where a folder enters it
// (a caller's parameters, the stored install state); nothing re-forms it later.

#include <algorithm>
#include <string>

namespace Rovanel {

// "\" becomes "/", every '"' goes, and a "/" is appended unless the text ends
// with one. A text that is empty after that stays empty.
inline void NormalizeDirectoryPath(std::string& folder) {
  std::replace(folder.begin(), folder.end(), '\\', '/');
  folder.erase(std::remove(folder.begin(), folder.end(), '"'), folder.end());
  // A quoted empty text must not become "/".
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
}

inline std::string NormalizedDirectoryPath(const char* folder) {
  std::string text = folder != nullptr ? folder : "";
  NormalizeDirectoryPath(text);
  return text;
}

}  // namespace Rovanel
