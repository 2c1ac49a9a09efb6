/*
 * Collects output from system tools, registry values, log files and a games summary into one text
 * report in the user's desktop folder. Run guards against overlap, opens a temporary file and
 * hands over to Steps, which goes through the sections in a fixed order. Tool steps send output to
 * a capture file in the launcher folder, wait for the tool, then copy that file into the report
 * and delete it. The steps share one process slot, one output pointer and one cancel flag, which
 * is tested after each step. Only after the steps end is the temporary file moved to its final
 * name.
 */
#include "DiagnosticsReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ExtendedErrorCode.h"
#include "Logger.h"
#include "Platform.h"
#include "RVNFile.h"
#include "os/TextFile.h"
#include "games/Caught.h"

namespace {

using Rovanel::Logger;
using compat::SystemTool;

const char* const kRule = "====================\r\n";
const char* const kLogNames[] = {"LauncherLog", "UpdaterLog", "HelperLog", "AccessLog"};
// Rows run parallel to kLogNames; the first column is the current log, the second the previous
// one. A new log needs an entry in both arrays and a higher loop bound in Steps.
const char* const kLogTitles[][2] = {{"Launcher Log", "Launcher Previous Log"},
                                     {"Updater Log", "Updater Previous Log"},
                                     {"Helper Log", "Helper Previous Log"},
                                     {"Access Log", "Access Previous Log"}};

void LogWarning(const std::string& text) { Logger::Log(text.c_str(), Logger::Warning); }
void LogInfo(const std::string& text) { Logger::Log(text.c_str(), Logger::Info); }

// Stops at one character so the root survives: "/a//" becomes "/a", while "/" stays "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An absolute path from outside, rebuilt through the checked join.
int CheckedAbsolute(const std::string& path, std::string& out) {
  if (path.empty() || path[0] != '/') return EINVAL;
  std::string rest = WithoutTrailingSlashes(path).substr(1);
  // Reached when the path was nothing but slashes, which leaves no name to join.
  if (rest.empty()) {
    out = "/";
    return 0;
  }
  return Rovanel::RVNFile::JoinCheckedPath("/", rest, out);
}

// The value of XDG_DESKTOP_DIR in user-dirs.dirs, unquoted; empty when absent.
std::string UserDirsDesktop(const std::string& file) {
  std::string text;
  if (!compat::ReadTextFile(file, text, 64 * 1024)) return {};
  std::string found;
  for (const std::string& raw : compat::SplitLines(text)) {
    // Leading blanks are allowed before the key, and lines starting with # are skipped.
    size_t start = raw.find_first_not_of(" \t");
    if (start == std::string::npos || raw[start] == '#') continue;
    std::string line = raw.substr(start);
    const std::string key = "XDG_DESKTOP_DIR=";
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    // Only a value in double quotes is accepted; anything else leaves an earlier match in place.
    if (value.size() < 2 || value.front() != '"') continue;
    std::string unquoted;
    bool closed = false;
    for (size_t i = 1; i < value.size(); ++i) {
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      if (value[i] == '\\' && i + 1 < value.size()) {
        unquoted.push_back(value[++i]);
      } else if (value[i] == '"') {
        closed = true;
        break;
      } else {
        unquoted.push_back(value[i]);
      }
    }
    if (closed) found = unquoted;  // the last line wins, as in a shell
  }
  return found;
}

// stat follows symbolic links, so a link to a folder counts as one.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

DiagnosticsReport::DiagnosticsReport(DiagnosticsSettings settings, DiagnosticsSources sources)
    : settings_(std::move(settings)), sources_(std::move(sources)) {
  // Filling in the default here lets Run call desktopFolder without testing it.
  if (!sources_.desktopFolder) sources_.desktopFolder = FindDesktopFolder;
}

// Returns a copy under the lock, because Run may be setting the path on another thread. The path
// is set before the report exists, so a value here does not mean the file is there.
std::string DiagnosticsReport::GetOutputPath() const {
  std::lock_guard<std::mutex> lock(pathMutex_);
  return outputPath_;
}

// Tries the XDG_DESKTOP_DIR variable, then the same key in user-dirs.dirs, then "Desktop" under
// the home folder. The result must be an existing folder; on failure an errno-style code is
// returned and folder is left untouched.
int DiagnosticsReport::FindDesktopFolder(std::string& folder) {
  const char* home = std::getenv("HOME");
  std::string homePath;
  // A bad HOME is remembered rather than returned, since an absolute desktop path can still be
  // used without it.
  int homeResult = home != nullptr ? CheckedAbsolute(home, homePath) : ENOENT;
  std::string value;
  if (const char* env = std::getenv("XDG_DESKTOP_DIR"); env != nullptr && *env != '\0') {
    value = env;
  } else {
    std::string config;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and .config under the home folder is used instead.
    if (configHome != nullptr && configHome[0] == '/') {
      CheckedAbsolute(configHome, config);
    } else if (homeResult == 0) {
      Rovanel::RVNFile::JoinCheckedPath(homePath, ".config", config);
    }
    if (!config.empty()) {
      std::string file;
      if (Rovanel::RVNFile::JoinCheckedPath(config, "user-dirs.dirs", file) == 0) value = UserDirsDesktop(file);
    }
  }
  std::string path;
  int result = 0;
  // Matches "$HOME" alone or followed by a slash. "$HOME/Desk" is expanded, but "$HOMEX" is not
  // and ends up at the "Desktop" default.
  if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
    if (homeResult != 0) return homeResult;
    // The part after "$HOME" must be relative for the join: "/Desk/" becomes "Desk", and a lone
    // "/" becomes empty, meaning the home folder itself.
    std::string rest = WithoutTrailingSlashes(value.substr(5));
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (rest.empty()) {
      path = homePath;
    } else {
      result = Rovanel::RVNFile::JoinCheckedPath(homePath, rest, path);
    }
  } else if (!value.empty() && value[0] == '/') {
    result = CheckedAbsolute(value, path);
  } else {
    if (homeResult != 0) return homeResult;
    result = Rovanel::RVNFile::JoinCheckedPath(homePath, "Desktop", path);
  }
  if (result != 0) return result;
  if (!IsFolder(path)) return ENOENT;
  folder = path;
  return 0;
}

// Takes little-endian UTF-16 without its byte order mark. An odd byte at the end is ignored.
std::string DiagnosticsReport::Utf16ToUtf8(const unsigned char* data, size_t size) {
  std::string out;
  out.reserve(size);
  auto put = [&](uint32_t cp) { compat::AppendUtf8(cp, out); };
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint32_t unit = static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < size) {
      uint32_t low = static_cast<uint32_t>(data[i + 2]) | static_cast<uint32_t>(data[i + 3]) << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half of the pair carries ten bits. Bytes 3D D8 00 DE give D83D and DE00, so 0x10000
        // + 0xF400 + 0x200 = 0x1F600.
        put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low half; the loop's own increment skips the high half.
        i += 2;
        continue;
      }
    }
    // A lone surrogate stands for a character that cannot be shown.
    put(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return out;
}

// Does nothing while output_ is null, that is, outside the span in which Run has the file open. A
// failed write is reported to telemetry but not to the caller, so the steps carry on.
void DiagnosticsReport::Write(const std::string& bytes) {
  if (bytes.empty() || output_ == nullptr) return;
  if (Rovanel::RVNFile::Write(*output_, bytes.data(), static_cast<unsigned>(bytes.size())) != 0) {
    ReportLauncherFailure(sources_.telemetry, "Error writing to diagnostic output file", 14, 0, 12, 8, 684);
  }
}

void DiagnosticsReport::WriteSection(const std::string& title, const std::string& content) {
  Write(kRule);
  Write(title);
  Write("\r\n");
  Write(kRule);
  Write("\r\n");
  Write(content);
  Write("\r\n");
}

// Still writes the heading with an empty body, so the report shows that the test was tried.
void DiagnosticsReport::FailedStep(const std::string& title) {
  LogWarning("Diagnostics: Unable to run test: " + title);
  WriteSection(title, std::string());
}

// Failed steps count too, which keeps progress moving. A full run calls this 33 times: 21 single
// steps and two host loops of six. kStepCount has to agree with that when steps are added or
// removed. False means cancelled, and the caller must stop.
bool DiagnosticsReport::Advance() {
  ++steps_;
  if (sources_.onProgress) sources_.onProgress(steps_, kStepCount);
  return !cancel_.load();
}

// An empty result means the checked join refused the name.
std::string DiagnosticsReport::FolderFile(const std::string& name) const {
  std::string path;
  if (Rovanel::RVNFile::JoinCheckedPath(settings_.launcherFolder, name, path) != 0) return {};
  return path;
}

int DiagnosticsReport::OpenCapture(const std::string& name) {
  std::string path = FolderFile(name);
  if (path.empty()) return -1;
  // O_APPEND lets several tools add to one file in turn. O_NOFOLLOW refuses a symbolic link as the
  // last path part, and O_CLOEXEC closes this descriptor when another program is executed. Mode
  // 0600 limits a new file to its owner.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// True when nothing is running or the tool exited with code 0. Passing cancel_ lets the wait take
// notice of a cancel.
bool DiagnosticsReport::WaitForTool() {
  if (!current_.Running()) return true;
  int exitCode = 0;
  return current_.Wait(&cancel_, exitCode) == compat::ToolProcess::End::Exited && exitCode == 0;
}

bool DiagnosticsReport::RunTool(SystemTool tool, const std::vector<std::string>& args, int capture) {
  // There is only one process slot, so the previous tool must end before the next starts. Its
  // result is dropped here; a caller that needs it must call WaitForTool itself.
  WaitForTool();
  return current_.Start(sources_.commands.Get(tool), args, capture, settings_.launcherFolder, settings_.toolLimits);
}

// With capture set, the file is deleted after the attempt whether or not it was read, because
// OpenCapture appends and old output would otherwise run into the next report. A missing, empty or
// oversized file gives false and leaves content unchanged.
bool DiagnosticsReport::ReadSectionFile(const std::string& path, bool capture, std::string& content) {
  bool ok = false;
  unsigned long long size = 0;
  int result = Rovanel::RVNFile::GetFileSize(path.c_str(), size);
  if (result != 0) {
    ReportLauncherFailure(sources_.telemetry, "Unable to get info for file: " + path, 14, result, 12, 8, 607);
  } else if (size == 0) {
    ReportLauncherFailure(sources_.telemetry, "File is empty: " + path, 14, 0, 12, 8, 647);
  } else {
    std::string bytes;
    // Tested before the resize, so an oversized file never costs the memory.
    if (size > settings_.maxSectionBytes) {
      result = EFBIG;
    } else {
      bytes.resize(static_cast<size_t>(size));
      result = Rovanel::RVNFile::FileRead(path.c_str(), bytes.data(), static_cast<unsigned>(size));
    }
    if (result != 0) {
      ReportLauncherFailure(sources_.telemetry, "Unable to read file: " + path, 14, result, 12, 8, 619);
    } else {
      const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
      // FF FE marks little-endian UTF-16; the two bytes are dropped and the rest converted. Other
      // content is passed on byte for byte.
      content = bytes.size() > 2 && raw[0] == 0xFF && raw[1] == 0xFE ? Utf16ToUtf8(raw + 2, bytes.size() - 2)
                                                                     : std::move(bytes);
      ok = true;
    }
  }
  if (capture) Rovanel::RVNFile::FileDelete(path.c_str());
  return ok;
}

// Takes over the capture descriptor and closes it; -1 means there is none. The wait comes before
// the read so that the tool's output is complete. If the tool or the read fails, only a warning is
// logged and no section is written.
void DiagnosticsReport::AppendCapturedSection(int capture, const std::string& name, const std::string& title) {
  bool succeeded = WaitForTool();
  if (capture >= 0) ::close(capture);
  std::string content;
  if (succeeded && ReadSectionFile(FolderFile(name), true, content)) {
    WriteSection(title, content);
    return;
  }
  LogWarning("Unable to read file: " + name);
}

// True means the tool was started, not that its section was written. The descriptor is closed here
// if the start fails, otherwise by AppendCapturedSection.
bool DiagnosticsReport::CapturedStep(SystemTool tool, const std::vector<std::string>& args, const std::string& name,
                                     const std::string& title) {
  int capture = OpenCapture(name);
  if (capture < 0) return false;
  if (!RunTool(tool, args, capture)) {
    ::close(capture);
    return false;
  }
  AppendCapturedSection(capture, name, title);
  return true;
}

bool DiagnosticsReport::DisplayStep() {
  const std::string report = FolderFile("report.txt");
  // This tool gets the report path as an argument and writes the file itself, so no capture is
  // passed.
  if (report.empty() || !RunTool(SystemTool::DisplayDiagnostics, {report}, -1)) return false;
  WaitForTool();
  // The file's existence, not the exit code, decides whether the tool gets a second and last try.
  if (!Rovanel::PlatformPathExists(report.c_str())) {
    if (!RunTool(SystemTool::DisplayDiagnostics, {report}, -1)) return false;
    WaitForTool();
    if (!Rovanel::PlatformPathExists(report.c_str())) return false;
  }
  AppendCapturedSection(-1, "report.txt", "DxDiag");
  return true;
}

bool DiagnosticsReport::AntiVirusStep() {
  const std::string name = "anitvirus.txt";
  int capture = OpenCapture(name);
  if (capture < 0) return false;
  // Both queries append to the same capture; the second RunTool waits for the first, so their
  // output does not mix.
  if (!RunTool(SystemTool::AntiVirus, {"root\\SecurityCenter"}, capture) ||
      !RunTool(SystemTool::AntiVirus, {"root\\SecurityCenter2"}, capture)) {
    ::close(capture);
    return false;
  }
  AppendCapturedSection(capture, name, "AntiVirus");
  return true;
}

// Six hosts into one capture file, one progress step each; false when
// cancelled inside the loop (the section is still attempted).
bool DiagnosticsReport::HostLoop(SystemTool tool, const std::string& name, const std::string& title) {
  int capture = OpenCapture(name);
  bool goOn = true;
  for (size_t i = 0; i < 6; ++i) {
    // The loop makes six passes whatever the list size, to keep the step count fixed. Further
    // hosts are unused, and a short list passes an empty argument.
    const std::string host = i < settings_.hosts.size() ? settings_.hosts[i] : std::string();
    // With no capture file each host is marked as failed but still counts as a step.
    if (capture < 0 || !RunTool(tool, {host}, capture)) FailedStep(title);
    if (!Advance()) {
      goOn = false;
      break;
    }
  }
  AppendCapturedSection(capture, name, title);
  return goOn;
}

void DiagnosticsReport::Steps() {
  // The step's work is already done when this is called, as it is evaluated as the ok argument.
  // The helper only records a failure and advances.
  auto step = [&](const std::string& title, bool ok) {
    if (!ok) FailedStep(title);
    return Advance();
  };
  if (!step("DxDiag", DisplayStep())) return;
  if (!step("TaskList", CapturedStep(SystemTool::ProcessList, {}, "tasklist.txt", "TaskList"))) return;
  if (!step("System Info", CapturedStep(SystemTool::SystemInfo, {}, "systeminfo.txt", "System Info"))) return;
  const std::string quorinKey = "SOFTWARE\\Tarrow Studios\\Quorin" + settings_.environmentLabel;
  if (!step("Registry HKLM", CapturedStep(SystemTool::RegistryQuery, {"HKLM\\" + quorinKey, "/s", "/reg:32"},
                                          "registryHKLM.txt", "Registry HKLM"))) {
    return;
  }
  if (!step("Registry HKCU", CapturedStep(SystemTool::RegistryQuery, {"HKCU\\" + quorinKey, "/s", "/reg:32"},
                                          "registryHKCU.txt", "Registry HKCU"))) {
    return;
  }
  if (!step("Tree", CapturedStep(SystemTool::FolderTree, {WithoutTrailingSlashes(settings_.launcherFolder)}, "tree.txt",
                                 "Tree"))) {
    return;
  }
  const std::string helpers = "User Toolbar List (Browser Helper Objects) Many entries could mean Malware!";
  if (!step(helpers,
            CapturedStep(SystemTool::RegistryQuery,
                         {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\Browser Helper Objects", "/s"},
                         "registryHKLMBrowser.txt", helpers))) {
    return;
  }
  uint32_t enableLua = 0;
  // This text stands when there is no registry reader or the read fails.
  std::string uac = "DISABLED, Value could not be retrieved";
  if (sources_.readMachineDword &&
      sources_.readMachineDword("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "EnableLUA",
                                enableLua)) {
    uac = enableLua != 0 ? "ENABLED" : "DIABLED, Registry value is 0";
  }
  WriteSection("UAC Results", uac + "\r\n");
  // The section is written in every case, so there is no failure to record and Advance is called
  // directly.
  if (!Advance()) return;
  if (!step("IPConfig", CapturedStep(SystemTool::NetworkConfig, {}, "ipconfig.txt", "IPConfig"))) return;
  if (!step("AntiVirus", AntiVirusStep())) return;
  std::string content;
  // The hosts file is not a capture, so false keeps it from being deleted after reading.
  bool hosts = ReadSectionFile(settings_.hostsFile, false, content);
  if (hosts) WriteSection("Hosts", content);
  if (!step("Hosts", hosts)) return;
  for (size_t i = 0; i < 4; ++i) {
    for (int previous = 0; previous < 2; ++previous) {
      // For the first entry this gives logs/LauncherLog.log, then logs/LauncherLog.previous.log.
      std::string path = FolderFile(std::string("logs/") + kLogNames[i] + (previous ? ".previous.log" : ".log"));
      content.clear();
      bool read = !path.empty() && ReadSectionFile(path, false, content);
      if (read) WriteSection(kLogTitles[i][previous], content);
      if (!step(kLogTitles[i][previous], read)) return;
    }
  }
  if (!step("NetStat", CapturedStep(SystemTool::NetworkStatistics, {}, "netstat.txt", "NetStat"))) return;
  if (!HostLoop(SystemTool::Ping, "ping.txt", "Ping")) return;
  if (!HostLoop(SystemTool::PathPing, "pathping.txt", "Path Ping")) return;
  std::string games;
  bool haveGames = sources_.gamesDiagnosticText && sources_.gamesDiagnosticText(games);
  if (haveGames) WriteSection("Game Info", games + "\r\n");
  step("Game Info", haveGames);
}

void DiagnosticsReport::Run() {
  bool idle = false;
  // Only one run at a time: a second caller returns at once, without a call to onComplete.
  if (!running_.compare_exchange_strong(idle, true)) return;
  cancel_ = false;
  error_ = 0;
  steps_ = 0;
  LogInfo("Diagnostics: Starting");
  std::string temporary;
  bool opened = false;
  // Declared outside the try block so that a partly written report can still be flushed and moved
  // after an exception.
  Rovanel::RVNFile::ScopedFileHandle handle;
  try {
    std::string desktop;
    int found = sources_.desktopFolder(desktop);
    std::string path;
    if (found == 0) found = Rovanel::RVNFile::JoinCheckedPath(desktop, kOutputFileName, path);
    if (found != 0) {
      LogWarning("Diagnostics: Unable to get Desktop folder " + std::to_string(found));
      error_ = 19;
    } else {
      {
        std::lock_guard<std::mutex> lock(pathMutex_);
        outputPath_ = path;
      }
      // Written beside the final file, so the final name does not show a half-written report.
      temporary = path + ".tmp";
      int result = Rovanel::RVNFile::OpenFile(temporary.c_str(), "wb", handle);
      if (result != 0) {
        LogWarning("Diagnostics: Unable to open output report file " + std::to_string(result));
        error_ = 19;
      } else {
        ::fchmod(fileno(handle.GetHandle()), 0600);
        opened = true;
        // Borrows the local handle for Write; it is set back to null before the handle is closed.
        output_ = &handle;
        Steps();
      }
    }
  } catch (...) {
    // What is written so far is the report.
    LogCaught("Diagnostics");
    error_ = 19;
  }
  output_ = nullptr;
  if (opened) {
    FILE* file = handle.GetHandle();
    // fflush hands the buffered bytes to the system and fsync sends them to the disk. Both need
    // the file open, so they come before Close.
    bool flushed = std::fflush(file) == 0 && ::fsync(fileno(file)) == 0;
    bool closed = handle.Close() == 0;
    // A cancel removes the partial file and also a report already present under the final name.
    if (cancel_.load()) {
      Rovanel::RVNFile::FileDelete(temporary.c_str());
      Rovanel::RVNFile::FileDelete(GetOutputPath().c_str());
    } else if (!flushed || !closed || Rovanel::RVNFile::FileMove(temporary.c_str(), GetOutputPath().c_str()) != 0) {
      ReportLauncherFailure(sources_.telemetry, "Error writing to diagnostic output file", 14, 0, 12, 8, 684);
      Rovanel::RVNFile::FileDelete(temporary.c_str());
      error_ = 19;
    }
  }
  // running_ is still set here, so calling Run from inside this callback does nothing. A cancel by
  // itself leaves error_ at 0, and the callback then receives true.
  if (sources_.onComplete) sources_.onComplete(error_.load() == 0);
  LogInfo(cancel_.load() ? "Diagnostics: Cancelled" : "Diagnostics: Complete");
  running_ = false;
  cancel_ = false;
}
