#pragma once
// Shortcuts of games and the launcher's link scheme. A shortcut is a desktop
// entry (".desktop", written as text) that opens the game's link of the
// launcher's own scheme; the menu ("Start menu") entries of all games share
// one folder named after the launcher under the user's applications folder.
// The scheme is registered as an x-scheme-handler of the user.

#include <cstdint>
#include <string>

// "quorin" and the label, lower-cased, then "://".
std::string GetUriScheme(const std::string& environmentLabel);
// The scheme, "run/" and the product id: what a shortcut opens.
std::string ShortcutTarget(uint64_t productId, const std::string& environmentLabel);
// The name without < > : " / \ | ? * (and NUL), " - <label> Environment" when
// a label is set, then ".desktop". A name with nothing left is the product id.
std::string ShortcutFileName(uint64_t productId, const std::string& name, const std::string& environmentLabel);
// The applications folder, "/Quorin Launcher" (" - <label> Environment"), "/";
// "" when the user has no data folder.
std::string StartMenuFolderPath(const std::string& environmentLabel);
// The text of a shortcut's desktop entry. Every value is escaped, so a name
// or path cannot start a line (a key) of its own.
std::string DesktopEntryText(const std::string& title, const std::string& target, const std::string& iconPath);

// A desktop entry's string value: backslash, line ends and tabs escaped, a
// leading blank kept; other control characters dropped.
std::string EntryValue(const std::string& text);
// One argument of an Exec line: quoted, with the characters that are special
// inside the quotes escaped and '%' doubled (field codes). The line then
// still goes through EntryValue.
std::string ExecArgument(const std::string& argument);

// Writes the shortcut file into folder (safely); true when it was saved.
bool WriteShortcutFile(uint64_t productId, const std::string& folder, const std::string& name,
                       const std::string& iconPath, const std::string& environmentLabel);
// Deletes it; true when it was deleted.
bool DeleteShortcutFile(uint64_t productId, const std::string& folder, const std::string& name,
                        const std::string& environmentLabel);

// The link scheme's handler: a hidden desktop entry that starts the launcher
// with the link, named as the user's default for x-scheme-handler/<scheme> in
// mimeapps.list. False for a label that cannot be part of a scheme name.
bool RegisterLinkScheme(const std::string& environmentLabel, const std::string& launcherPath);
bool UnregisterLinkScheme(const std::string& environmentLabel);
// The handler's desktop-entry file name: the scheme name and "-handler.desktop".
std::string LinkSchemeHandlerFileName(const std::string& environmentLabel);
