/*
 * Implements file, folder, path, clock, environment and machine-identity calls on POSIX. Calls
 * with an int result give 0 or an error number, with 22 for arguments refused up front. Text is
 * built in local storage before it goes to the caller's buffer, which is why PlatformResolvePath
 * can run expansion and normalisation over one buffer. The Platform calls that build strings catch
 * exceptions at their outer edge and turn them into ENOMEM, empty output or untouched output.
 * Shared state is the tests' executable folder, held under a mutex, and the tree-walk hook, a
 * plain pointer to be set while no delete runs.
 */
#include "Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "Logger.h"
#include "core/Caught.h"
#include "core/PlatformInternal.h"
#include "core/TextCopy.h"
#include "os/MachineId.h"
#include "os/TextFile.h"

namespace Rovanel {
namespace {

constexpr int kInvalidArgument = 22;
// Counts the closing NUL: a result of 780 characters or more is dropped even when the caller's
// buffer is larger.
constexpr size_t kAbsolutePathCapacity = 780;
constexpr size_t kEnvValueCapacity = 1024;
// A value that refers to itself would expand for ever.
constexpr int kMaxExpansions = 64;

std::string Slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// An empty path comes out as "/", the root folder, so callers must refuse an empty path before
// they call this.
std::string AsFolder(const char* path) {
  std::string folder = Slashes(path);
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::mutex gExeMutex;
std::string gExeOverride;

// The clock text: "%04d-%02d-%02dT%02d:%02d:%02dZ" of the current UTC time.
int FormatClock(char* out, unsigned size, bool utc) {
  if (out == nullptr || size == 0) return kInvalidArgument;
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[64];
  size_t length = 0;
  if (utc) {
    if (gmtime_r(&now, &parts) == nullptr) return errno != 0 ? errno : kInvalidArgument;
    int n = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    length = n > 0 ? static_cast<size_t>(n) : 0;
  } else {
    if (localtime_r(&now, &parts) == nullptr) return errno != 0 ? errno : kInvalidArgument;
    char buffer[64];
    if (asctime_r(&parts, buffer) == nullptr) return errno != 0 ? errno : kInvalidArgument;
    length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') --length;
    std::memcpy(text, buffer, length);
  }
  // The UTC text has 20 characters. With size 21 it arrives whole; with size 20 all of it is
  // copied and the closing NUL then replaces the 'Z'; with size 19 or less nothing is copied and
  // the zero fill leaves an empty string, still with result 0.
  std::memset(out, 0, size);
  if (length <= size) std::memcpy(out, text, length);
  out[size - 1] = '\0';
  return 0;
}

// Appends one UTF-16 unit sequence for a code point.
void PushUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // Splits the 20 bits above 0x10000 into two halves of ten. U+1F3AE leaves 0xF3AE: the upper
    // bits, 0x3C, give D83C and the lower ones, 0x3AE, give DFAE.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void (*gTreeWalkHook)(const char* name) = nullptr;

// Empties the folder open as dirfd. Every step is taken relative to an opened
// folder and never follows a symbolic link, so a link swapped in while the walk
// runs is removed itself, or stops the walk, but is never entered.
int EmptyFolderAt(int dirfd) {
  // fdopendir takes over the descriptor it is given and closedir closes it. Working on a duplicate
  // leaves dirfd, which belongs to the caller, open for the calls below that name entries relative
  // to it.
  int listed = dup(dirfd);
  if (listed < 0) return errno;
  DIR* dir = fdopendir(listed);
  if (dir == nullptr) {
    int error = errno;
    close(listed);
    return error;
  }
  int result = 0;
  // readdir returns null both at the end and on an error, and errno alone tells them apart. It
  // must be 0 before each call, hence the reset at the foot of the loop too.
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat info {};
    if (fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      result = errno;
      break;
    }
    if (S_ISDIR(info.st_mode)) {
      if (gTreeWalkHook != nullptr) gTreeWalkHook(name);
      // If the name has become a link since the check above, this open fails and the walk ends
      // with that error.
      int child = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        result = errno;
        break;
      }
      result = EmptyFolderAt(child);
      close(child);
      if (result == 0 && unlinkat(dirfd, name, AT_REMOVEDIR) != 0) result = errno;
    } else if (unlinkat(dirfd, name, 0) != 0) {
      result = errno;
    }
    if (result != 0) break;
    errno = 0;
  }
  if (result == 0 && errno != 0) result = errno;
  closedir(dir);
  return result;
}

// Compares device and inode instead of the spelling, so "//", "/." and "/canary/.." are all
// recognised as the root.
bool IsRootFolder(int dirfd) {
  struct stat folder {}, root {};
  return fstat(dirfd, &folder) == 0 && stat("/", &root) == 0 && folder.st_dev == root.st_dev &&
         folder.st_ino == root.st_ino;
}

}  // namespace

std::u16string Utf8ToWide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c == 0) break;  // the result ends at the first NUL
    char32_t cp;
    size_t extra;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // Each continuation byte adds six bits: for E2 82 AC the lead gives 2, the next byte makes it
    // 0x82 and the last 0x20AC. The loop stops early at the end of the text or at a byte that is
    // no continuation, which leaves j <= extra.
    size_t j = 1;
    for (; j <= extra && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (s[i + j] & 0x3F);
    // Catches a code point written in more bytes than it needs: C0 AF decodes to 0x2F, which as
    // '/' takes a single byte.
    bool overlong = (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    if (j <= extra || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      i += j;  // skip the lead byte and the continuation bytes it had
      continue;
    }
    PushUtf16(out, cp);
    i += extra + 1;
  }
  return out;
}

std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      compat::AppendUtf8(cp, out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      compat::AppendUtf8(0xFFFD, out);
    } else {
      compat::AppendUtf8(u, out);
    }
  }
  return out;
}

std::u16string ToWideLongPath(const std::string& utf8Path) {
  std::u16string wide = Utf8ToWide(utf8Path);
  if (wide.size() < 240) return wide;
  // Windows does not turn '/' into '\' behind the long-path prefix, so the separators are changed
  // here.
  for (char16_t& c : wide)
    if (c == u'/') c = u'\\';
  if (wide.find(u"\\\\?\\") == std::u16string::npos) wide.insert(0, u"\\\\?\\");
  return wide;
}

void SetTreeWalkHookForTesting(void (*hook)(const char* name)) { gTreeWalkHook = hook; }

void SetExecutableDirectoryForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gExeMutex);
  gExeOverride = folder;
}

int PlatformOpenFile(FILE** out, const char* path, const char* mode) try {
  if (out == nullptr || path == nullptr || mode == nullptr) return kInvalidArgument;
  *out = nullptr;
  // "e": the descriptor is not inherited by programs the client starts.
  std::string m = std::string(mode) + "e";
  errno = 0;
  FILE* f = std::fopen(path, m.c_str());
  if (f == nullptr) return errno != 0 ? errno : kInvalidArgument;
  *out = f;
  return 0;
} catch (...) {
  LogCaught("Platform Open File");
  return ENOMEM;
}

int PlatformGetFileSize(const char* path, uint64_t& size) {
  if (path == nullptr) return kInvalidArgument;
  struct stat info {};
  if (stat(path, &info) != 0) return errno;
  size = static_cast<uint64_t>(info.st_size);
  return 0;
}

int PlatformGetFileLastWriteTime(const char* path, uint64_t& time) {
  if (path == nullptr) return kInvalidArgument;
  struct stat info {};
  if (stat(path, &info) != 0) return errno;
  // Seconds between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta = 11644473600LL;
  int64_t seconds = static_cast<int64_t>(info.st_mtim.tv_sec) + kEpochDelta;
  // For 2020-01-01 the Unix time 1577836800 becomes 13222310400 seconds since 1601, and
  // 132223104000000000 units. The nanoseconds are divided by 100, which drops what is finer than
  // one unit.
  time = static_cast<uint64_t>(seconds) * 10000000ULL + static_cast<uint64_t>(info.st_mtim.tv_nsec / 100);
  return 0;
}

// Follows links, so a link whose target is gone counts as absent here, while PlatformRenameFile
// sees it as an obstacle.
bool PlatformPathExists(const char* path) {
  if (path == nullptr) return false;
  struct stat info {};
  return stat(path, &info) == 0;
}

int PlatformCreateDirectory(const char* path) {
  if (path == nullptr || path[0] == '\0') return kInvalidArgument;
  if (mkdir(path, 0777) == 0) return 0;
  if (errno != EEXIST) return errno;
  // Only an existing folder counts as made; a file of that name is in the way.
  struct stat info {};
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 0 : EEXIST;
}

int PlatformRenameFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return kInvalidArgument;
  // The kernel checks the target and renames in one step, so a file created meanwhile is not
  // overwritten.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without no-replace renames: test, then rename.
  struct stat info {};
  if (lstat(to, &info) == 0) return EEXIST;
  return std::rename(from, to) == 0 ? 0 : errno;
}

int PlatformDeleteFile(const char* path) {
  if (path == nullptr) return kInvalidArgument;
  struct stat info {};
  // Lifts write protection from a regular file first. A link is left out because chmod would
  // change its target. The result of chmod is not looked at, since unlink gives the final answer.
  if (lstat(path, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0)
    chmod(path, info.st_mode | S_IWUSR);
  return unlink(path) == 0 ? 0 : errno;
}

int PlatformDeleteDirectory(const char* path, bool recursive) try {
  if (path == nullptr || path[0] == '\0') return kInvalidArgument;
  std::string folder = AsFolder(path);
  if (recursive) {
    // Drops the last '/'. For the root folder nothing remains, which the checks on named below
    // allow for.
    std::string named = folder.substr(0, folder.size() - 1);
    struct stat info {};
    // A link to a folder is removed itself; its target is left alone.
    if (!named.empty() && lstat(named.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      return unlink(named.c_str()) == 0 ? 0 : errno;
    // Without the trailing '/', which would make the open follow a link after all.
    int dirfd = open(named.empty() ? "/" : named.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing folder, a plain file and a folder without read permission all come back as 22
    // here, not as their errno.
    if (dirfd < 0) return kInvalidArgument;
    // Never the whole file system, however the path spells it.
    int result = IsRootFolder(dirfd) ? kInvalidArgument : EmptyFolderAt(dirfd);
    close(dirfd);
    if (result != 0) return result;
  }
  return rmdir(folder.c_str()) == 0 ? 0 : errno;
} catch (...) {
  LogCaught("Platform Delete Directory");
  return ENOMEM;
}

int PlatformVisitFilesInDirectory(const char* path, PlatformFileVisitor visit, void* context) try {
  if (path == nullptr || path[0] == '\0' || visit == nullptr) return kInvalidArgument;
  std::string root = AsFolder(path);
  // Folders still to list, relative to root and ending in '/'; "" is root itself. New ones join at
  // the back and the next comes from the front, so the files of "sub/" are reported before those
  // of "sub/inner/".
  std::deque<std::string> folders{""};
  while (!folders.empty()) {
    std::string folder = folders.front();
    folders.pop_front();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((root + folder).c_str()), &closedir);
    if (dir == nullptr) return kInvalidArgument;
    errno = 0;
    int result = 0;
    while (dirent* entry = readdir(dir.get())) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string relative = folder + entry->d_name;
      struct stat info {};
      bool listed = false;
      if (lstat((root + relative).c_str(), &info) != 0) {
        // vanished while listing
      } else if (S_ISDIR(info.st_mode)) {
        folders.push_back(relative + "/");
      } else if (S_ISLNK(info.st_mode)) {
        // A link whose target is missing fails this stat and is listed like a link to a file.
        struct stat target {};
        // Links to folders are not descended; links to files are listed.
        listed = stat((root + relative).c_str(), &target) != 0 || !S_ISDIR(target.st_mode);
      } else {
        listed = true;
      }
      if (listed && !visit(relative.c_str(), static_cast<unsigned>(relative.size()), context)) {
        result = ECANCELED;
        break;
      }
      errno = 0;
    }
    if (result == 0 && errno != 0) result = errno;
    if (result != 0) return result;
  }
  return 0;
} catch (...) {
  LogCaught("Platform Visit Files In Directory");
  return ENOMEM;
}

void PlatformGetExecutableDirectory(char* out, unsigned size) try {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(gExeMutex);
    folder = gExeOverride;
  }
  if (folder.empty()) {
    char buffer[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n > 0) {
      folder.assign(buffer, static_cast<size_t>(n));
      size_t slash = folder.rfind('/');
      folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    }
  }
  folder = Slashes(folder);
  // An empty folder stays empty; adding '/' would name the root folder after a failed lookup.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  CopyTextBounded(folder, out, size);
} catch (...) {
  LogCaught("Platform Get Executable Directory");
  CopyTextBounded("", 0, out, size);
}

void PlatformGetUniqueMachineGUID(unsigned char out[16]) try {
  std::memset(out, 0, 16);
  std::string digits = compat::MachineIdText();
  if (digits.size() != 32) return;  // unreadable identity: sixteen zero bytes
  for (int i = 0; i < 16; ++i) {
    char pair[3] = {digits[2 * i], digits[2 * i + 1], 0};
    out[i] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
  }
} catch (...) {
  LogCaught("Platform Get Unique Machine GUID");
  std::memset(out, 0, 16);
}

int PlatformGetCurrentUTCTime(char* out, unsigned size) { return FormatClock(out, size, true); }

int PlatformGetCurrentLocalTime(char* out, unsigned size) { return FormatClock(out, size, false); }

int PlatformGetCurrentWorkingDirectory(char* out, unsigned size) try {
  char buffer[PATH_MAX + 1];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) {
    int error = errno;
    CopyTextBounded("", 0, out, size);
    return error;
  }
  std::string folder = Slashes(buffer);
  if (folder.empty() || folder.back() != '/') folder += '/';
  CopyTextBounded(folder, out, size);
  return 0;
} catch (...) {
  LogCaught("Platform Get Current Working Directory");
  CopyTextBounded("", 0, out, size);
  return ENOMEM;
}

void PlatformGetAbsolutePath(const char* in, char* out, unsigned size) try {
  if (in == nullptr || out == nullptr) return;
  std::string path = Slashes(in);
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX + 1];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return;
    path = std::string(cwd) + "/" + path;
  }
  // Lexical normalisation, like _wfullpath: the path need not exist.
  bool trailing = path.back() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../.." gives "/". Links are
      // not looked up: the part before ".." goes even if it is a link to elsewhere.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  if (result.empty()) result.assign(1, '/');  // not = "/": GCC 12 -O3 warns falsely (-Wrestrict)
  if (trailing && result.back() != '/') result += '/';
  if (result.size() >= kAbsolutePathCapacity) return;
  // Strictly smaller, to leave room for the NUL. The input may be the same buffer as out, because
  // its text was copied at the start.
  if (result.size() < size) std::memcpy(out, result.c_str(), result.size() + 1);
} catch (...) {
  LogCaught("Platform Get Absolute Path");
  // out is left as it was, as for any failure
}

void PlatformExpandEnvironmentVariables(const char* in, char* out, unsigned size) try {
  if (in == nullptr) {
    CopyTextBounded("", 0, out, size);
    return;
  }
  std::string text = in;
  // Each round replaces one reference and searches again from the start, so references inside a
  // value expand too: "%A%" with A = "%B%/x" and B = "y" gives "%B%/x", then "y/x". The limit
  // counts all replacements in the text, not the depth.
  for (int round = 0; round < kMaxExpansions; ++round) {
    size_t begin = text.find("${");
    size_t nameStart, end, endLength = 1;
    // A "${" is taken first wherever it stands; '%' is tried once no "${" is left.
    if (begin != std::string::npos) {
      nameStart = begin + 2;
      end = text.find('}', nameStart);
    } else {
      begin = text.find('%');
      if (begin == std::string::npos) break;
      nameStart = begin + 1;
      end = text.find('%', nameStart);
    }
    // A reference without its end stays as it is and ends the expansion, so "100%" passes through.
    if (end == std::string::npos) break;
    std::string name = text.substr(nameStart, end - nameStart);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr && std::strlen(value) >= kEnvValueCapacity) {
      std::string message = std::to_string(ERANGE) + name;
      Logger::Log("Error in expanding environment variable :", message.c_str(), Logger::Debug);
      break;
    }
    // Backslashes change to '/' in the value alone; the rest of the text keeps its own.
    std::string expanded = text.substr(0, begin) + Slashes(value != nullptr ? value : "") + text.substr(end + endLength);
    if (expanded == text) break;  // expands to itself
    text = std::move(expanded);
  }
  CopyTextBounded(text, out, size);
} catch (...) {
  LogCaught("Platform Expand Environment Variables");
  CopyTextBounded("", 0, out, size);
}

void PlatformResolvePath(const char* in, char* out, unsigned size) {
  PlatformExpandEnvironmentVariables(in, out, size);
  // If normalisation gives up, out still holds the expanded text.
  PlatformGetAbsolutePath(out, out, size);
}

int PlatformSetFileSize(const char* path, uint64_t size, uint64_t& position) {
  if (path == nullptr) return kInvalidArgument;
  // Without O_TRUNC, existing content up to size is kept. Growth reads as zeros.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int result = ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  close(fd);
  if (result == 0) position = size;
  return result;
}

}  // namespace Rovanel
