/*
 * Keeps the preferences in two places: plain members, read from the JSON file once at construction
 * and written back as a whole, and registry values, read and written at each call. Most setters of
 * the first kind only change memory; the file follows with Save, SetSavedUserName or the
 * destructor. A file that cannot be read or parsed leaves the defaults, and the next save writes
 * those. Language indexes, names and depot flags share one order, which must stay the same in all
 * the tables.
 */
#include "games/Caught.h"
#include "games/LauncherSettings.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Platform.h"
#include "RVNFile.h"
#include "games/Shortcuts.h"
#include "os/PrivateFolder.h"
#include "os/SafeFile.h"
#include "os/XdgFolders.h"

namespace {

// The position is the language index, and GetDepotLanguageForIndex and its reverse use the same
// order. The names are what the registry stores, so a renamed entry would make saved choices read
// as index 0.
constexpr const char* kLanguages[] = {"English", "French", "Italian", "German", "Spanish", "Polish", "Russian"};
constexpr unsigned kLanguageCount = sizeof(kLanguages) / sizeof(kLanguages[0]);
// settings.dat is a few hundred bytes; anything far larger is not ours.
constexpr unsigned long long kMaxSettingsFile = 1 << 20;

// A boolean, or a string that is exactly "true" (any other string is false).
void ReadLenientBool(const rapidjson::Value& root, const char* name, bool& out) {
  auto member = root.FindMember(name);
  if (member == root.MemberEnd()) return;
  if (member->value.IsBool()) {
    out = member->value.GetBool();
  } else if (member->value.IsString()) {
    // Other texts set false even over a default of true. The length is passed so that a zero byte
    // inside the text cannot cut it down to "true".
    out = std::string(member->value.GetString(), member->value.GetStringLength()) == "true";
  }
}

// Sets both numbers or neither. [5,6,7] gives 5 and 6; [5], [5.5,6] and [5,4294967296] change
// nothing, the last because it does not fit an int.
void ReadPair(const rapidjson::Value& root, const char* name, int& first, int& second) {
  auto member = root.FindMember(name);
  if (member == root.MemberEnd() || !member->value.IsArray() || member->value.Size() < 2) return;
  const rapidjson::Value& array = member->value;
  if (!array[0].IsInt() || !array[1].IsInt()) return;
  first = array[0].GetInt();
  second = array[1].GetInt();
}

// "a/b.dat" gives "a". A bare name and a file directly under the root both give an empty text,
// which Save takes as no folder to make.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

LauncherSettings::LauncherSettings(const std::string& settingsFilePath, const std::string& environmentLabel,
                                   const std::string& updaterPath)
    : path_(settingsFilePath), label_(environmentLabel), updaterPath_(updaterPath) {
  if (updaterPath_.empty()) {
    char folder[PATH_MAX + 2] = {};
    Rovanel::PlatformGetExecutableDirectory(folder, sizeof(folder));
    // Joined without a slash, so the folder has to come back ending in one.
    updaterPath_ = std::string(folder) + "QuorinUpdater";
  }
  Load();
}

// A destructor must not throw; Save catches its own exceptions.
LauncherSettings::~LauncherSettings() { Save(); }

void LauncherSettings::Load() {
  unsigned long long size = 0;
  // The size is checked before memory is set aside for it. Empty files and files over 1 MiB
  // (1048576 bytes) are treated like a missing one.
  if (path_.empty() || Rovanel::RVNFile::GetFileSize(path_.c_str(), size) != 0 || size == 0 ||
      size > kMaxSettingsFile) {
    return;
  }
  std::string text(static_cast<size_t>(size), '\0');
  if (Rovanel::RVNFile::FileRead(path_.c_str(), text.data(), static_cast<unsigned>(size)) != 0) return;
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  // FindMember may only be called on an object, so valid JSON such as "[true]" has to stop here.
  if (document.HasParseError() || !document.IsObject()) return;

  ReadLenientBool(document, "DisplayCloseToTrayMessage", displayCloseToTrayMessage_);
  ReadLenientBool(document, "LaunchMinimized", launchMinimized_);
  auto maximized = document.FindMember("LaunchMaximized");
  // Takes a real boolean only; the text "true" is ignored here, unlike for the two members above.
  if (maximized != document.MemberEnd() && maximized->value.IsBool()) launchMaximized_ = maximized->value.GetBool();
  auto name = document.FindMember("SavedUserName");
  if (name != document.MemberEnd() && name->value.IsString()) {
    savedUserName_.assign(name->value.GetString(), name->value.GetStringLength());
  }
  ReadPair(document, "WindowPosition", windowX_, windowY_);
  ReadPair(document, "WindowSize", windowWidth_, windowHeight_);
}

// Builds the whole file anew, so members that Load does not know are not carried over. The names
// must match those in Load.
void LauncherSettings::Save() try {
  if (path_.empty()) return;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("DisplayCloseToTrayMessage");
  writer.Bool(displayCloseToTrayMessage_);
  writer.Key("LaunchMaximized");
  writer.Bool(launchMaximized_);
  writer.Key("LaunchMinimized");
  writer.Bool(launchMinimized_);
  writer.Key("SavedUserName");
  // The length is passed, so the whole name is written, even with a zero byte inside.
  writer.String(savedUserName_.data(), static_cast<rapidjson::SizeType>(savedUserName_.size()));
  writer.Key("WindowPosition");
  writer.StartArray();
  writer.Int(windowX_);
  writer.Int(windowY_);
  writer.EndArray();
  writer.Key("WindowSize");
  writer.StartArray();
  writer.Int(windowWidth_);
  writer.Int(windowHeight_);
  writer.EndArray();
  writer.EndObject();
  std::string folder = FolderOf(path_);
  // Without its folder the file cannot be written, so the save ends here and the members stay in
  // memory.
  if (!folder.empty() && !compat::EnsurePrivateFolder(folder)) return;
  compat::WriteFileReplacing(path_, std::string(buffer.GetString(), buffer.GetSize()), 0600);
} catch (...) {
  // The file keeps its last content.
  LogCaught("Launcher Settings");
}

void LauncherSettings::GetWindowPosition(int& x, int& y) const {
  x = windowX_;
  y = windowY_;
}

void LauncherSettings::SetWindowPosition(int x, int y) {
  windowX_ = x;
  windowY_ = y;
}

void LauncherSettings::GetWindowSize(int& width, int& height) const {
  width = windowWidth_;
  height = windowHeight_;
}

void LauncherSettings::SetWindowSize(int width, int height) {
  windowWidth_ = width;
  windowHeight_ = height;
}

void LauncherSettings::SetSavedUserName(const std::string& name) {
  savedUserName_ = name;
  // Writes the whole file, so window and start-up choices changed earlier are saved with the name.
  Save();
}

// The player's own value comes first, then the machine-wide one. 0 can mean English, no value at
// all or a name that is not in the list; names must match in case too.
unsigned LauncherSettings::GetLanguage() {
  SettingValue value;
  if (!registry_.GetValue(kProductKey, "language", label_, value)) {
    LocalSystemSetting_Win machine(compat::RegistryHive::LocalMachine, true);
    if (!machine.GetValue(kProductKey, "language", label_, value)) return 0;
    // The machine-wide default becomes the player's own.
    registry_.SetValue(kProductKey, "language", label_, value);
  }
  std::string name = value.AsString();
  for (unsigned i = 0; i < kLanguageCount; ++i) {
    if (name == kLanguages[i]) return i;
  }
  return 0;
}

void LauncherSettings::SetLanguage(unsigned index) {
  SettingValue value;
  // Stores the name, not the number; an index past the end, such as 9, stores "English".
  value.SetString(kLanguages[index < kLanguageCount ? index : 0]);
  registry_.SetValue(kProductKey, "language", label_, value);
}

void LauncherSettings::SetRegion(unsigned index) {
  SettingValue value;
  // Any index other than 1 counts as North America.
  value.SetString(index == 1 ? "Europe" : "North America");
  registry_.SetValue(kProductKey, "region", label_, value);
}

// The label "Beta" gives "Quorin-Beta", so launchers with different labels keep separate start-up
// entries.
std::string LauncherSettings::RunValueName() const { return label_.empty() ? "Quorin" : "Quorin-" + label_; }

std::string LauncherSettings::AutostartEntryPath() const {
  std::string config = compat::ConfigHomeFolder();
  if (config.empty()) return {};
  std::string name = RunValueName();
  for (char& c : name) {
    // The name becomes a file name here, and a slash would point into another folder: "Quorin-a/b"
    // becomes "Quorin-a_b". The Run value keeps the slash.
    if (c == '/') c = '_';
  }
  return config + "/autostart/" + name + ".desktop";
}

bool LauncherSettings::GetRunsOnStartup() {
  SettingValue value;
  // Only the presence of the Run value counts, not its text or the desktop entry. The label is
  // passed empty because the value name already holds it.
  return registry_.GetValue(kRunKey, RunValueName(), "", value);
}

void LauncherSettings::SetRunsOnStartup(bool on) {
  std::string autostart = AutostartEntryPath();
  if (!on) {
    registry_.DeleteValue(kRunKey, RunValueName(), "");
    // The result is ignored, since the entry may never have been written.
    if (!autostart.empty()) unlink(autostart.c_str());
    return;
  }
  char absolute[PATH_MAX + 2] = {};
  Rovanel::PlatformGetAbsolutePath(updaterPath_.c_str(), absolute, sizeof(absolute));
  // Falls back to the path as given when no absolute one was found. The quotes keep a path with
  // spaces together as one program name.
  std::string quoted = std::string("\"") + (absolute[0] != '\0' ? absolute : updaterPath_.c_str()) + "\"";
  SettingValue value;
  value.SetString(quoted);
  registry_.SetValue(kRunKey, RunValueName(), "", value);
  // The Run value is already set here, so if the folder cannot be made, GetRunsOnStartup still
  // answers true.
  if (autostart.empty() || !compat::EnsurePrivateFolder(FolderOf(autostart))) return;
  std::string program = absolute[0] != '\0' ? absolute : updaterPath_;
  // Readers of a desktop entry undo the value's escapes first and the quoting of Exec second, so
  // writing applies them in the opposite order.
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + EntryValue(RunValueName()) +
                      "\nExec=" + EntryValue(ExecArgument(program)) + "\nTerminal=false\nNoDisplay=true\n";
  compat::WriteFileReplacing(autostart, entry, 0600);
}

uint64_t LauncherSettings::GetDepotLanguageForIndex(unsigned index) {
  // In the order of kLanguages: index 3, German, gives 2. An index above 6 gives 1, the flag for
  // English.
  static const uint64_t kFlags[] = {1, 4, 8, 2, 16, 8192, 2048};
  return index < 7 ? kFlags[index] : 1;
}

unsigned LauncherSettings::GetLanguageIndexForDepotLanguage(uint64_t flag) {
  if ((flag >> 32) != 0) return 0;
  // Only a single known flag matches; a combination such as 6 falls to the default, English.
  switch (flag) {
    case 2: return 3;
    case 4: return 1;
    case 8: return 2;
    case 16: return 4;
    case 2048: return 6;
    case 8192: return 5;
    default: return 0;
  }
}
