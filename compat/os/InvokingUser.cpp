/*
 * Finds the user who started a root process through pkexec or sudo, and runs checks with that
 * user's rights. FindInvokingUser collects the ids and groups that DropToUser later applies.
 * UserMayWriteFolder forks and drops only in the child, so the calling process keeps its own
 * rights.
 */
#include "os/InvokingUser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace compat {
namespace {

// Accepts a whole decimal number from 1 to 4294967294. The value above that is (uid_t)-1, which
// setresuid takes as "leave unchanged", and strtoul would accept a leading minus and wrap it.
bool ReadUid(const char* text, uid_t& uid) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || value == 0 || value >= 0xFFFFFFFFul) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

bool FindInvokingUser(InvokingUser& user) {
  if (geteuid() != 0) return false;
  uid_t uid = 0;
  if (!ReadUid(std::getenv("PKEXEC_UID"), uid) && !ReadUid(std::getenv("SUDO_UID"), uid)) return false;
  InvokingUser found;
  found.uid = uid;
  // Stands only when neither the user database nor SUDO_GID gives a group.
  found.gid = static_cast<gid_t>(uid);
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    found.gid = entry.pw_gid;
    found.name = entry.pw_name ? entry.pw_name : "";
    found.home = entry.pw_dir ? entry.pw_dir : "";
  } else if (uid_t gid = 0; ReadUid(std::getenv("SUDO_GID"), gid)) {
    found.gid = static_cast<gid_t>(gid);
  }
  found.groups = {found.gid};
  if (!found.name.empty()) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too small, getgrouplist stores the needed size in count: for 100 groups it
    // fails with 64, and the second call has room for 100.
    if (getgrouplist(found.name.c_str(), found.gid, groups.data(), &count) < 0 && count > 64) {
      groups.resize(static_cast<size_t>(count));
      getgrouplist(found.name.c_str(), found.gid, groups.data(), &count);
    }
    if (count > 0) found.groups.assign(groups.begin(), groups.begin() + count);
  }
  user = std::move(found);
  return true;
}

bool DropToUser(const InvokingUser& user) {
  if (user.uid == 0) return false;
  // Groups go first, because once the user id has changed the process may no longer set them.
  if (setgroups(user.groups.size(), user.groups.data()) != 0) return false;
  if (setresgid(user.gid, user.gid, user.gid) != 0) return false;
  if (setresuid(user.uid, user.uid, user.uid) != 0) return false;
  // No way back: a process that could become root again has not dropped.
  return setuid(0) != 0 && geteuid() == user.uid;
}

bool UserMayWriteFolder(const InvokingUser& user, const std::string& folder) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!DropToUser(user)) _exit(2);
    // access() judges by the real user id, which DropToUser has changed too. _exit keeps the child
    // from running exit handlers inherited from the parent.
    _exit(access(folder.c_str(), R_OK | W_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace compat
