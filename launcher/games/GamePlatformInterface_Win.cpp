/*
 * Starts, tracks, lists and ends game processes, writes their shortcuts, and exchanges messages
 * with an elevated helper. One process at a time is tracked, set by OpenProcess or CreateProcess
 * and dropped by TerminateProcess. Process lists leave here sorted by a hash of the program path,
 * which FindProcessByPath needs for its search. The watcher's callback fills a list shared by all
 * instances, and GetStartedProcessIds empties it. For the helper the order is CreateHelperPipe,
 * RunElevated, then commands and replies, which connect on first use, and last CloseHelperPipe.
 */
#include "games/GamePlatformInterface_Win.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "Platform.h"
#include "RVNFile.h"
#include "games/HelperCommands.h"
#include "games/PathText.h"
#include "games/Shortcuts.h"
#include "os/PrivateFolder.h"
#include "os/XdgFolders.h"

std::mutex GamePlatformInterface_Win::startedMutex_;
// Entries pile up here until GetStartedProcessIds takes them, and one instance may take what
// another instance's watch reported.
std::vector<std::pair<uint32_t, uint64_t>> GamePlatformInterface_Win::startedProcesses_;

namespace {

std::string ForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Lower-cases ASCII and the letters of the Latin-1, Latin Extended-A, Greek
// and Cyrillic blocks, the ones a path is likely to hold.
std::string LowerCaseUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each two-byte letter is replaced by another two-byte letter, so the output has the same length
  // as the input.
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Joins the five low bits of the first byte and the six of the second: C3 84 gives 0xC4,
      // which becomes 0xE4 below and is written back as C3 A4.
      uint32_t code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      // In these ranges the small letter lies 0x20 above the capital. 0xD7 is the multiplication
      // sign and 0x3A2 is unassigned, so both are left alone.
      if ((code >= 0xC0 && code <= 0xDE && code != 0xD7) || (code >= 0x391 && code <= 0x3AB && code != 0x3A2) ||
          (code >= 0x410 && code <= 0x42F)) {
        code += 0x20;
      } else if (code >= 0x400 && code <= 0x40F) {
        // This first Cyrillic row has its small letters 0x50 higher, so 0x401 becomes 0x451.
        code += 0x50;
      } else if (code >= 0x100 && code <= 0x17F && code % 2 == 0 && code != 0x130 && code != 0x138 &&
                 !(code >= 0x139 && code <= 0x148) && code != 0x178) {
        // Here a capital has an even code and its small letter is the next one, as 0x100 and
        // 0x101. From 0x139 to 0x148 the parity is reversed, which the next branch handles: 0x139
        // becomes 0x13A.
        code += 1;
      } else if (code >= 0x139 && code <= 0x148 && code % 2 == 1) {
        code += 1;
      }
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
      i += 2;
      continue;
    }
    // Bytes of longer sequences and of malformed text are copied one at a time, unchanged.
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// The path made absolute, '\' made '/', "." and ".." parts and doubled
// separators resolved, then symbolic links resolved where the file exists,
// as the system names a process's program file.
std::string NormaliseProgramPath(const std::string& path) {
  const std::string text = ForwardSlashes(path);
  if (text.empty()) return {};
  const std::string joined = CleanPath(AbsolutePath(text));
  char resolved[PATH_MAX];
  // realpath fails when the file does not exist, so such a path comes back cleaned but with its
  // links unresolved.
  if (realpath(joined.c_str(), resolved) != nullptr) return resolved;
  return joined;
}

// Gives a list the order that the binary search in FindProcessByPath requires. The sort is stable,
// so of several processes running the same program the one listed first is found first.
void SortByHash(ProcessPathList& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const ProcessPathEntry& a, const ProcessPathEntry& b) { return a.pathHash < b.pathHash; });
}

// Appends one process with its open handle, or leaves the list as it was and returns false.
// startTicks is null when only the pid is known; a start time tells a process from a later one
// that was given the same pid.
bool AddListed(uint32_t pid, const uint64_t* startTicks, ProcessPathList& list) {
  auto handle = std::make_shared<compat::ProcessHandle>();
  ProcessPathEntry entry;
  if (!compat::OpenProcessWithImage(pid, startTicks, *handle, entry.imagePath)) return false;
  entry.processId = pid;
  entry.pathHash = HashLauncherProcessPath(entry.imagePath);
  entry.handle = std::move(handle);
  list.push_back(std::move(entry));
  return true;
}

// stat follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link does not.
bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// 32-bit FNV-1a over the lower-cased path, with '/' hashed as '\'. "/Opt/Game" and "\opt\game"
// therefore give the same value, and an empty path gives the start value. The unsigned product
// wraps by design of the hash.
uint32_t HashLauncherProcessPath(const std::string& path) {
  uint32_t hash = 2166136261u;
  for (char c : LowerCaseUtf8(path)) {
    unsigned char byte = static_cast<unsigned char>(c == '/' ? '\\' : c);
    hash = (hash ^ byte) * 16777619u;
  }
  return hash;
}

// The list must be sorted by pathHash. The result points into the list, so it is valid only while
// the list lives and is not changed; null means no match.
const ProcessPathEntry* FindProcessByPath(const ProcessPathList& list, const std::string& path) {
  // Hashed as the system names program files, so "a/./b" finds "a/b".
  std::string wanted = NormaliseProgramPath(path);
  if (wanted.empty()) return nullptr;
  uint32_t hash = HashLauncherProcessPath(wanted);
  auto at = std::lower_bound(list.begin(), list.end(), hash,
                             [](const ProcessPathEntry& entry, uint32_t value) { return entry.pathHash < value; });
  for (; at != list.end() && at->pathHash == hash; ++at) {
    // The hash ignores case but this comparison does not: "/opt/Game" and "/opt/game" share a
    // hash, and only the exact path is returned. It also rules out chance collisions.
    if (at->imagePath == wanted) return &*at;
  }
  return nullptr;
}

// ---- construction ----

GamePlatformInterface_Win::GamePlatformInterface_Win(compat::Elevation* elevation)
    : elevation_(elevation != nullptr ? elevation : &compat::DefaultElevation()) {
  // The elevation object is held by plain pointer and not owned, so one passed in must outlive
  // this instance.
  char folder[PATH_MAX + 2] = {};
  Rovanel::PlatformGetExecutableDirectory(folder, sizeof(folder));
  SetProgramFolder(folder);
}

GamePlatformInterface_Win::~GamePlatformInterface_Win() {
  StopProcessWatch();
  // The helper pipe is closed by its user; what is left is only let go here.
  helperConnection_.reset();
  helperServer_.Close();
}

// Keeps the rule that a non-empty program folder ends with '/', which CreateProcess relies on when
// it appends a relative folder directly. An empty folder stays empty, since adding '/' would turn
// it into the root.
void GamePlatformInterface_Win::SetProgramFolder(const std::string& folder) {
  programFolder_ = ForwardSlashes(folder);
  if (!programFolder_.empty() && programFolder_.back() != '/') programFolder_ += '/';
}

void GamePlatformInterface_Win::SetHelperTimeouts(int connectMs, int replyMs) {
  connectTimeoutMs_ = connectMs;
  replyTimeoutMs_ = replyMs;
}

// ---- processes ----

void GamePlatformInterface_Win::OpenProcess(uint32_t processId) {
  // Asking for the id already tracked keeps the present handle.
  if (processId == processId_) return;
  processId_ = processId;
  auto handle = std::make_shared<compat::ProcessHandle>(compat::ProcessHandle::Open(processId));
  // If the process cannot be opened its id is still kept, but process_ is null and
  // IsProcessRunning answers false.
  process_ = handle->IsValid() ? std::move(handle) : nullptr;
}

void GamePlatformInterface_Win::OpenProcess(const ProcessPathEntry& process) {
  if (process.processId == processId_) return;
  processId_ = process.processId;
  // The handle is shared with the list entry, so tracking goes on after the list is destroyed.
  process_ = process.handle && process.handle->IsValid() ? process.handle : nullptr;
}

bool GamePlatformInterface_Win::IsProcessRunning() { return process_ != nullptr && process_->IsRunning(); }

// The result says whether the kill signal was sent, not whether the exit was seen within the wait.
// Tracking is dropped in both cases.
bool GamePlatformInterface_Win::TerminateProcess() {
  if (process_ == nullptr) return false;
  bool ended = process_->Signal(SIGKILL);
  if (ended) process_->WaitForExit(1000);
  process_.reset();
  processId_ = 0;
  return ended;
}

ProcessPathList GamePlatformInterface_Win::EnumerateProcesses() {
  ProcessPathList list;
  // A process that cannot be opened, for instance because it has just ended, is left out.
  for (uint32_t pid : compat::ListProcessIds()) AddListed(pid, nullptr, list);
  SortByHash(list);
  return list;
}

ProcessPathList GamePlatformInterface_Win::GetStartedProcessIds() {
  ProcessPathList list;
  // The watcher's callback takes the same lock, so no event can slip in between the reading and
  // the clearing and be lost.
  std::lock_guard<std::mutex> lock(startedMutex_);
  for (const auto& [pid, ticks] : startedProcesses_) AddListed(pid, &ticks, list);
  // Each event is handed out once; those whose process could not be opened are discarded too.
  startedProcesses_.clear();
  SortByHash(list);
  return list;
}

uint32_t GamePlatformInterface_Win::HashProcessPath(const std::string& path) { return HashLauncherProcessPath(path); }

bool GamePlatformInterface_Win::StartProcessWatch() {
  // The interval is read only when the watch starts, so a change made while it runs has no effect
  // until it is stopped and started again.
  if (watcher_.IsWatching()) return true;
  return watcher_.Start(
      [](uint32_t pid, uint64_t ticks) {
        // Runs on the watcher's thread. It captures no instance and touches only the class-wide
        // list, under its lock.
        std::lock_guard<std::mutex> lock(startedMutex_);
        startedProcesses_.emplace_back(pid, ticks);
      },
      watchInterval_);
}

// Processes already reported stay in the shared list for the next GetStartedProcessIds.
void GamePlatformInterface_Win::StopProcessWatch() { watcher_.Stop(); }

std::string GamePlatformInterface_Win::ResolveExecutablePath(const std::string& executable,
                                                             const std::string& folder) const {
  std::string program = ForwardSlashes(executable);
  // "./" in front names the folder itself.
  while (program.compare(0, 2, "./") == 0) program.erase(0, 2);
  if (program.empty()) return {};
  std::string base = ForwardSlashes(folder);
  // A relative folder is taken under the launcher's own; an empty one or "." means the launcher's
  // folder itself. With the launcher in "/opt/q/", folder "Game" and executable ".\bin\run" lead
  // to "/opt/q/Game/bin/run".
  if (base.empty() || base[0] != '/') {
    std::string relative = base;
    while (relative.compare(0, 2, "./") == 0) relative.erase(0, 2);
    base = programFolder_;
    if (!relative.empty() && relative != "." && Rovanel::RVNFile::JoinCheckedPath(programFolder_, relative, base) != 0) {
      return {};
    }
  }
  std::string path;
  if (Rovanel::RVNFile::JoinCheckedPath(base, program, path) != 0) return {};
  std::string clean;
  // Drops a '/' that follows another, so "/a//b" becomes "/a/b".
  for (char c : path) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  return clean;
}

bool GamePlatformInterface_Win::CreateProcess(const std::string& executable, const std::string& folder,
                                              const std::vector<std::string>& arguments, std::string& commandLine) {
  // The former process is let go first, so a failed start leaves nothing tracked. That process
  // itself is not ended.
  process_.reset();
  processId_ = 0;
  std::string path = ResolveExecutablePath(executable, folder);
  if (path.empty() || !IsRegularFile(path)) return false;
  std::string working = ForwardSlashes(folder);
  if (!working.empty() && working[0] != '/') working = programFolder_ + working;
  // Filled in before the start, so the caller has the command line even when SpawnProcess fails;
  // it is untouched when the path is refused above.
  commandLine = compat::DescribeCommandLine(path, arguments);
  auto handle = std::make_shared<compat::ProcessHandle>();
  if (compat::SpawnProcess({path, arguments, working}, *handle) != 0) return false;
  processId_ = handle->Id();
  process_ = std::move(handle);
  return true;
}

// True for a 64-bit ELF file or a PE file for x86-64 or ARM64. False covers everything else,
// including a file that is missing or unreadable, so it does not prove a 32-bit program.
bool GamePlatformInterface_Win::GetBinaryType(const std::string& executable, const std::string& folder) {
  std::string path = ResolveExecutablePath(executable, folder);
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[64] = {};
  ssize_t got = pread(fd, header, sizeof(header), 0);
  bool wide = false;
  // Five bytes are enough here, four for the signature and one for the class.
  if (got >= 5 && std::memcmp(header, "\x7f" "ELF", 4) == 0) {
    wide = header[4] == 2;  // ELFCLASS64
  } else if (got >= 64 && header[0] == 'M' && header[1] == 'Z') {
    // The little-endian offset of the PE header: bytes 80 00 00 00 give 0x80. The top byte is made
    // unsigned before the shift, as 24 places could otherwise reach an int's sign bit.
    uint32_t at = header[0x3c] | (header[0x3d] << 8) | (header[0x3e] << 16) | (static_cast<uint32_t>(header[0x3f]) << 24);
    unsigned char pe[6] = {};
    // Offsets of 1 MiB and above are refused, and a header cut off by the end of the file fails
    // the length check.
    if (at < (1u << 20) && pread(fd, pe, sizeof(pe), at) == static_cast<ssize_t>(sizeof(pe)) &&
        std::memcmp(pe, "PE\0\0", 4) == 0) {
      // The machine field follows the signature, low byte first: 64 86 reads as 0x8664.
      unsigned machine = pe[4] | (pe[5] << 8);
      wide = machine == 0x8664 || machine == 0xAA64;
    }
  }
  close(fd);
  return wide;
}

bool GamePlatformInterface_Win::RunElevated(const std::string& file, const std::vector<std::string>& parameters) {
  std::string path;
  if (Rovanel::RVNFile::JoinCheckedPath(programFolder_, ForwardSlashes(file), path) != 0) return false;
  // The handle kept here is what later lets the waits for the helper notice that the elevated
  // process has ended.
  elevated_.Reset();
  compat::SpawnRequest request{path, parameters, programFolder_};
  return elevation_->Start(request, elevated_);
}

// ---- folders and shortcuts ----

std::string GamePlatformInterface_Win::GetDesktopFolder() { return compat::DesktopFolder(); }

std::string GamePlatformInterface_Win::GetAppDataFolder(const std::string& environmentLabel) {
  std::string data = compat::DataHomeFolder();
  if (data.empty()) return {};
  std::string folder = data + "/Quorin Launcher";
  // A label keeps environments apart: "Test" adds " - Test" to the folder's name.
  if (!environmentLabel.empty()) folder += " - " + environmentLabel;
  return folder;
}

bool GamePlatformInterface_Win::CreateShortcut(uint64_t productId, const std::string& folder, const std::string& name,
                                               const std::string& iconPath, const std::string& environmentLabel) {
  return WriteShortcutFile(productId, ForwardSlashes(folder), name, ForwardSlashes(iconPath), environmentLabel);
}

bool GamePlatformInterface_Win::RemoveShortcut(uint64_t productId, const std::string& folder, const std::string& name,
                                               const std::string& environmentLabel) {
  return DeleteShortcutFile(productId, ForwardSlashes(folder), name, environmentLabel);
}

bool GamePlatformInterface_Win::CreateStartMenuFolder(uint64_t productId, const std::string& name,
                                                      const std::string& iconPath,
                                                      const std::string& environmentLabel) {
  std::string folder = StartMenuFolderPath(environmentLabel);
  // The last character is cut off because the folder path is expected to end with '/'.
  if (folder.empty() || !compat::EnsurePrivateFolder(folder.substr(0, folder.size() - 1))) return false;
  return CreateShortcut(productId, folder, name, iconPath, environmentLabel);
}

bool GamePlatformInterface_Win::RemoveStartMenuFolder(uint64_t productId, const std::string& name,
                                                      const std::string& environmentLabel) {
  std::string folder = StartMenuFolderPath(environmentLabel);
  if (folder.empty()) return false;
  // The result tells only about the shortcut; whether the folder could also be removed does not
  // change it.
  bool removed = RemoveShortcut(productId, folder, name, environmentLabel);
  // Succeeds only once no other game's shortcut is left in it.
  rmdir(folder.c_str());
  return removed;
}

// ---- the helper pipe ----

bool GamePlatformInterface_Win::CreateHelperPipe(const std::string& environmentLabel) {
  // An earlier session is ended first, which also drops the handle of its elevated process.
  // Calling this after RunElevated with a pipe still open would lose the new helper's handle.
  CloseHelperPipe();
  std::string path = compat::MessagePipePath(HelperPipeBaseName(environmentLabel));
  // The elevated helper runs as root; nobody else may talk to us.
  if (path.empty() || !helperServer_.Create(path, {geteuid(), 0})) return false;
  helperPipeName_ = path;
  helperPipeOpen_ = true;
  // Makes the longer prompt wait available again for the new session's first connection.
  helperEverConnected_ = false;
  return true;
}

bool GamePlatformInterface_Win::EnsureHelperConnected() {
  // A connection that has closed is not replaced, because the server stops listening after the
  // first one. A new session needs CreateHelperPipe.
  if (helperConnection_ != nullptr) return helperConnection_->IsOpen();
  int timeout = connectTimeoutMs_;
  // Only a first connection with a prompt possible gets the longer wait: with the defaults, the
  // larger of 5000 and 120000 ms.
  if (!helperEverConnected_ && elevated_.IsValid() && elevation_->MayPrompt()) {
    timeout = std::max(timeout, kHelperPromptTimeoutMs);
  }
  compat::PipeWait wait{timeout, nullptr, elevated_.IsValid() ? elevated_.Fd() : -1};
  if (helperServer_.Accept(helperConnection_, wait) != compat::PipeResult::Ok) return false;
  helperEverConnected_ = true;
  // One instance only: once the helper is in, nobody else can connect.
  helperServer_.Close();
  return true;
}

bool GamePlatformInterface_Win::SendHelperCommand(const std::string& text) {
  if (!helperPipeOpen_ || !EnsureHelperConnected()) return false;
  std::string message = text;
  // The closing zero byte is sent as part of the message, so even an empty text sends one byte.
  message.push_back('\0');
  for (size_t offset = 0; offset < message.size();) {
    // A text of 2500 characters makes 2501 bytes, sent as 1024, 1024 and 453. If a piece fails,
    // the earlier ones have already gone out.
    size_t piece = std::min(kHelperPieceSize, message.size() - offset);
    compat::PipeWait wait{connectTimeoutMs_, nullptr, -1};
    if (helperConnection_->Send(message.data() + offset, piece, wait) != compat::PipeResult::Ok) return false;
    offset += piece;
  }
  return true;
}

bool GamePlatformInterface_Win::ReadHelperReply(std::string& reply) {
  reply.clear();
  if (!helperPipeOpen_ || !EnsureHelperConnected()) return false;
  std::string piece;
  compat::PipeWait wait{replyTimeoutMs_, nullptr, elevated_.IsValid() ? elevated_.Fd() : -1};
  compat::PipeResult result = helperConnection_->Receive(piece, kHelperPieceSize, wait);
  // An overlong reply is accepted with the part that was received, rather than treated as a
  // failure.
  if (result != compat::PipeResult::Ok && result != compat::PipeResult::TooLong) return false;
  // Going through c_str() cuts the reply at its first zero byte.
  reply.assign(piece.c_str());
  return true;
}

bool GamePlatformInterface_Win::CloseHelperPipe() {
  if (!helperPipeOpen_) return false;
  // The connection is closed before the wait below, so a helper still reading can see the end of
  // the pipe instead of waiting for more.
  helperConnection_.reset();
  helperServer_.Close();
  helperPipeOpen_ = false;
  // A helper that got "-kill" ends at once; reap it so it leaves no zombie.
  if (elevated_.IsValid()) elevated_.WaitForExit(1000);
  elevated_.Reset();
  return true;
}
