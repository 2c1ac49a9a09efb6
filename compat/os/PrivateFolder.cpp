/*
 * Finds and makes folders that other users cannot enter or replace, and turns object names into
 * file names for them. NamedObjectFolder builds on UserRuntimeFolder, which tries its candidates
 * in a fixed order and accepts one only after checking the owner, type and mode of what is really
 * there. An empty string means failure throughout, and the optional why then gets the reason.
 */
#include "os/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace compat {

bool IsPrivateFolder(const std::string& path) {
  // lstat looks at the last part itself, so a symbolic link there shows as a link and fails
  // S_ISDIR. Mode 0700 passes; 0750 leaves 050 under the mask and fails.
  struct stat info {};
  if (path.empty() || lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

bool EnsurePrivateFolder(const std::string& path) {
  if (path.empty()) return false;
  // Parents first, each made 0700 when missing; existing ones are left alone.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
  // Only write access of others counts here, so an existing 0755 folder passes although
  // IsPrivateFolder would refuse it.
  return (info.st_mode & 022) == 0;
}

namespace {

// Every folder from the root down to path is a real folder (no link) of root
// or of this user that nobody else may write, or a sticky one (like /tmp) in
// which others cannot move what is ours: no other user can change the way.
bool OnlyOursOnTheWay(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // For "/home/ann" the parts checked are "/", "/home" and "/home/ann"; the last comes when find
  // gives npos and substr takes the whole path.
  for (size_t at = 0;; at = path.find('/', at + 1)) {
    const std::string part = at == 0 ? "/" : path.substr(0, at);
    struct stat info {};
    if (lstat(part.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != 0 && info.st_uid != geteuid()) return false;
    if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
    if (at == std::string::npos) return true;
  }
}

std::string Absolute(const char* value) {
  // A relative value counts as not set, so the caller goes on to its next candidate.
  if (value == nullptr || value[0] != '/') return {};
  std::string path = value;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string UserRuntimeFolder(std::string* why) {
  const std::string runtime = Absolute(std::getenv("XDG_RUNTIME_DIR"));
  if (!runtime.empty() && IsPrivateFolder(runtime)) return runtime;
  const std::string system = "/run/user/" + std::to_string(geteuid());
  if (IsPrivateFolder(system)) return system;
  std::string cache = Absolute(std::getenv("XDG_CACHE_HOME"));
  if (cache.empty()) {
    const std::string home = Absolute(std::getenv("HOME"));
    if (!home.empty()) cache = home + "/.cache";
  }
  if (!cache.empty()) {
    const std::string folder = cache + "/quorin-runtime";
    mkdir(cache.c_str(), 0700);  // a missing cache folder is made; what is there is checked next
    // The way is checked before the folder is made in it, and the folder is checked even when it
    // was already there, since EEXIST says nothing about its owner or type.
    if (OnlyOursOnTheWay(cache) && (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) && IsPrivateFolder(folder))
      return folder;
  }
  if (why) {
    *why = "no private runtime folder: XDG_RUNTIME_DIR is " +
           (runtime.empty() ? std::string("not set") : runtime + ", which is not a private folder of this user") +
           ", " + system + " is not one either, and " +
           (cache.empty() ? std::string("no home folder is set")
                          : cache + "/quorin-runtime cannot be made one (a folder on its way is not a real folder of "
                                    "root or of this user, or others may write it)");
  }
  return {};
}

std::string NamedObjectFolder(std::string* why) {
  std::string runtime = UserRuntimeFolder(why);
  if (runtime.empty()) return {};
  std::string folder = runtime + "/quorin";
  // Someone may have made the folder earlier with another mode, so it is checked after mkdir in
  // either case.
  if ((mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) || !IsPrivateFolder(folder)) {
    if (why) *why = folder + " is not a private folder of this user";
    return {};
  }
  return folder;
}

std::string EncodeObjectName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // '%' is not plain, so it becomes "%25" and a name that already looks encoded cannot collide
    // with one that gets encoded.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && i != 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: '{' is 0x7B and gives "%7B".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace compat
