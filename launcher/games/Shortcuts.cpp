/*
 * Builds desktop entries and keeps the user's default handler for the launcher's link scheme.
 * Shortcut file names, titles and links are derived afresh from the product id, name and label on
 * each call, so writing and deleting find the same file without stored state. Values pass through
 * the escaping helpers before they enter an entry's text, and files are written by replacement.
 * Registration writes the handler's entry first and then edits mimeapps.list to name it;
 * unregistration takes both away again.
 */
#include "games/Shortcuts.h"

#include <unistd.h>

#include <cerrno>

#include "os/PrivateFolder.h"
#include "os/SafeFile.h"
#include "os/TextFile.h"
#include "os/XdgFolders.h"

namespace {

constexpr char kLauncherFolderName[] = "Quorin Launcher";

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string EnvironmentSuffix(const std::string& label) {
  return label.empty() ? std::string() : " - " + label + " Environment";
}

std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

// Bytes from 0x80 up are copied as they are, so UTF-8 names survive. Only a blank in first place
// needs "\s", because readers of such files skip blanks after the "=".
std::string EntryValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes would be negative there and be
        // dropped as control characters.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
  }
  return out;
}

// The two layers of escaping add up: the argument a$b becomes "a\$b" here, and EntryValue then
// doubles the backslash to give "a\\$b" in the file. A reader undoes them in the opposite order.
std::string ExecArgument(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Upper case is refused because SchemeName has already lowered ASCII letters. The label "Be ta"
// gives "quorinbe ta", which fails at the blank.
bool IsSchemeName(const std::string& scheme) {
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string SchemeName(const std::string& label) { return LowerAscii("quorin" + label); }

// Sets or removes (value "") one key of one section of an ini-style text.
std::string EditIniKey(const std::string& text, const std::string& section, const std::string& key,
                       const std::string& value) {
  std::string out;
  // The written flag counts per section: it is cleared at each matching header, so a section that
  // occurs twice gets the key in both places.
  bool inSection = false, sectionSeen = false, written = false;
  // Adds the key at the end of a section that did not have it. An empty value adds nothing, which
  // is how removal works.
  auto flush = [&] {
    if (inSection && !written && !value.empty()) out += key + "=" + value + "\n";
    written = true;
  };
  for (const std::string& line : compat::SplitLines(text)) {
    if (!line.empty() && line[0] == '[') {
      if (inSection) flush();
      inSection = line == "[" + section + "]";
      if (inSection) {
        sectionSeen = true;
        written = false;
      }
    } else if (inSection && line.compare(0, key.size() + 1, key + "=") == 0) {
      // The first matching line is replaced where it stands and later duplicates are dropped. With
      // an empty value they all go.
      if (!written && !value.empty()) out += key + "=" + value + "\n";
      written = true;
      continue;
    }
    out += line + "\n";
  }
  // The last section has no following header to trigger this, so it is closed here.
  if (inSection) flush();
  if (!sectionSeen && !value.empty()) out += "[" + section + "]\n" + key + "=" + value + "\n";
  return out;
}

bool EditMimeApps(const std::string& scheme, const std::string& handler) {
  std::string config = compat::ConfigHomeFolder();
  if (config.empty() || !compat::EnsurePrivateFolder(config)) return false;
  std::string path = config + "/mimeapps.list";
  std::string text;
  // A missing file counts as empty text. One that exists but cannot be read fails the edit, since
  // writing would replace the user's other associations with this single key.
  if (!compat::ReadTextFile(path, text, 1 << 20) && access(path.c_str(), F_OK) == 0) return false;
  std::string edited = EditIniKey(text, "Default Applications", "x-scheme-handler/" + scheme, handler);
  return compat::WriteFileReplacing(path, edited, 0600) == 0;
}

}  // namespace

std::string GetUriScheme(const std::string& environmentLabel) { return SchemeName(environmentLabel) + "://"; }

std::string ShortcutTarget(uint64_t productId, const std::string& environmentLabel) {
  return GetUriScheme(environmentLabel) + "run/" + std::to_string(productId);
}

std::string ShortcutFileName(uint64_t productId, const std::string& name, const std::string& environmentLabel) {
  // Nine visible characters and the NUL; the length is given so that the NUL is part of the set.
  static const std::string kForbidden("<>:\"/\\|?*\0", 10);
  std::string base;
  for (char c : name) {
    if (kForbidden.find(c) == std::string::npos) base += c;
  }
  if (base.empty()) base = std::to_string(productId);
  // The label is ours, but a '/' in it would still make the name a path.
  std::string suffix;
  for (char c : EnvironmentSuffix(environmentLabel)) {
    if (kForbidden.find(c) == std::string::npos) suffix += c;
  }
  return base + suffix + ".desktop";
}

std::string StartMenuFolderPath(const std::string& environmentLabel) {
  std::string applications = compat::ApplicationsFolder();
  if (applications.empty()) return {};
  std::string name;
  // Only what would break a single path component is removed here, a narrower set than for
  // shortcut files.
  for (char c : kLauncherFolderName + EnvironmentSuffix(environmentLabel)) {
    if (c != '/' && c != '\0') name += c;
  }
  return applications + "/" + name + "/";
}

std::string DesktopEntryText(const std::string& title, const std::string& target, const std::string& iconPath) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + EntryValue(title) + "\n";
  text += "Exec=" + EntryValue("xdg-open " + ExecArgument(target)) + "\n";
  if (!iconPath.empty()) text += "Icon=" + EntryValue(iconPath) + "\n";
  text += "Terminal=false\nCategories=Game;\n";
  return text;
}

bool WriteShortcutFile(uint64_t productId, const std::string& folder, const std::string& name,
                       const std::string& iconPath, const std::string& environmentLabel) {
  if (folder.empty()) return false;
  std::string file = ShortcutFileName(productId, name, environmentLabel);
  // The title comes from the file name, so it lacks the forbidden characters too: "Foo: Bar?" is
  // shown as "Foo Bar".
  std::string title = file.substr(0, file.size() - 8);  // without ".desktop"
  std::string text = DesktopEntryText(title, ShortcutTarget(productId, environmentLabel), iconPath);
  // Desktops start only entries marked executable.
  return compat::WriteFileReplacing(WithSeparator(folder) + file, text, 0755) == 0;
}

// Name and label must be those the shortcut was written with, as the path is rebuilt from them. A
// file that is already gone gives false.
bool DeleteShortcutFile(uint64_t productId, const std::string& folder, const std::string& name,
                        const std::string& environmentLabel) {
  if (folder.empty()) return false;
  return unlink((WithSeparator(folder) + ShortcutFileName(productId, name, environmentLabel)).c_str()) == 0;
}

std::string LinkSchemeHandlerFileName(const std::string& environmentLabel) {
  return SchemeName(environmentLabel) + "-handler.desktop";
}

bool RegisterLinkScheme(const std::string& environmentLabel, const std::string& launcherPath) {
  std::string scheme = SchemeName(environmentLabel);
  std::string applications = compat::ApplicationsFolder();
  // Everything is checked before the first write, so a refused label leaves no files behind.
  if (!IsSchemeName(scheme) || applications.empty() || launcherPath.empty()) return false;
  if (!compat::EnsurePrivateFolder(applications)) return false;
  std::string handler = LinkSchemeHandlerFileName(environmentLabel);
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + EntryValue(kLauncherFolderName + EnvironmentSuffix(environmentLabel)) + "\n";
  // The field code %u stays outside the quoted argument; inside ExecArgument its '%' would be
  // doubled and the link never filled in.
  text += "Exec=" + EntryValue(ExecArgument(launcherPath) + " %u") + "\n";
  text += "NoDisplay=true\nTerminal=false\nMimeType=x-scheme-handler/" + scheme + ";\n";
  // The handler's entry must exist before mimeapps.list names it, or the default would point to
  // nothing.
  if (compat::WriteFileReplacing(applications + "/" + handler, text, 0644) != 0) return false;
  return EditMimeApps(scheme, handler);
}

bool UnregisterLinkScheme(const std::string& environmentLabel) {
  std::string scheme = SchemeName(environmentLabel);
  std::string applications = compat::ApplicationsFolder();
  if (!IsSchemeName(scheme) || applications.empty()) return false;
  std::string path = applications + "/" + LinkSchemeHandlerFileName(environmentLabel);
  // An entry that is already missing counts as removed, so unregistering twice can succeed.
  bool removed = unlink(path.c_str()) == 0 || errno == ENOENT;
  // The edit stands first in the condition so that it runs even when the entry could not be
  // deleted.
  return EditMimeApps(scheme, "") && removed;
}
