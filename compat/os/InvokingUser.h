#pragma once
// The user behind a process that runs with administrator rights: the one
// that pkexec (PKEXEC_UID) or sudo (SUDO_UID) names. Work that must not run
// as root (rendering outside content, checking what that user may do) runs
// in a child that has dropped to this user.

#include <sys/types.h>

#include <string>
#include <vector>

namespace compat {

struct InvokingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;           // "" when the system does not know the id
  std::string home;           // "" when the system names none
};

// Only while this process is root: the user PKEXEC_UID (first) or SUDO_UID
// names, with the groups the system gives it. False when neither names a
// user other than root. Reads the user database: call it before threads start
// or from a thread that may allocate.
bool FindInvokingUser(InvokingUser& user);

// In a child after fork, before exec: drops every right of root for good
// (groups, then group, then user). False when any step failed; the child
// must then end without running anything.
bool DropToUser(const InvokingUser& user);

// Whether the user may read, write and enter the folder, asked of the system
// by a child that has dropped to the user. False when that cannot be learnt.
bool UserMayWriteFolder(const InvokingUser& user, const std::string& folder);

}  // namespace compat
