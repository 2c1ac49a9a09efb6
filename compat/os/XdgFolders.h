#pragma once
// The user's folders after the XDG base-directory and user-directory rules:
// the known folders of this platform. Each answer is an absolute path without
// a trailing '/', or "" when the environment names none.

#include <string>

namespace compat {

// $HOME when absolute.
std::string HomeFolder();
// $XDG_DATA_HOME, else $HOME/.local/share: the local application-data folder.
std::string DataHomeFolder();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::string ConfigHomeFolder();
// $XDG_DESKTOP_DIR, else its line in user-dirs.dirs, else $HOME/Desktop.
std::string DesktopFolder();
// Where menu entries live: the data home's "applications" folder.
std::string ApplicationsFolder();

}  // namespace compat
