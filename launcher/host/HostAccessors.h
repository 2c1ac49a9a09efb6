#pragma once
// Small reads of other components that the page calls and the browser
// client's dialogs use.

#include <string>

// The executable's folder (ending in a separator) followed by "games".
std::string GetDefaultInstallFolder();
// "Quorin Launcher - Beta Version", then " - <label> Environment" when the
// environment label is set; the caption of the window frame.
std::string GetWindowTitle(const std::string& environmentLabel);
