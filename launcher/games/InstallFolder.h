#pragma once
// A game's install folder as the launcher keeps it from end to end: absolute,
// with '\' separators, the form the page, the game state file, the helper's
// commands and the registry texts take. It is made once, where a folder
// enters the launcher (the page's calls, the state file, the registry's or
// the dialog's folder); everything after takes it as it is. The library gets
// the text unchanged and makes its own form where the folder enters it.

#include <string>
#include <utility>

#include "games/PathText.h"

class InstallFolder {
 public:
  InstallFolder() = default;
  // Made absolute against the working folder (the launcher's), every '/' made '\'.
  explicit InstallFolder(const std::string& text) : text_(AbsoluteWindowsPath(text)) {}

  const std::string& Text() const { return text_; }
  const char* CStr() const { return text_.c_str(); }
  bool Empty() const { return text_.empty(); }
  // The same folder for this machine's own file calls ('/' separators).
  std::string FileSystemPath() const {
    std::string path = text_;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return path;
  }

  bool operator==(const InstallFolder&) const = default;

 private:
  std::string text_;
};
