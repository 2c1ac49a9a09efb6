#pragma once
// Per-user folders that only their owner may enter, and the runtime folder
// that holds the named objects (mutex files, pipe sockets) of the stand-ins.

#include <string>

namespace compat {

// Creates path and any missing parents; the folders it makes get mode 0700.
// True only when path then is a real folder (no symbolic link), owned by this
// process's user, that no other user may write to.
bool EnsurePrivateFolder(const std::string& path);

// True when path is a folder owned by this process's user with no access for
// anyone else (mode & 077 == 0), not reached through a symbolic link.
bool IsPrivateFolder(const std::string& path);

// The user's runtime folder, in a place no other user can take first:
// XDG_RUNTIME_DIR when it is set, absolute and private; else the system's
// /run/user/<uid> when it is private; else "quorin-runtime" in the user's
// cache folder ($XDG_CACHE_HOME, else $HOME/.cache), made 0700, when every
// folder on the way is a real folder of root or of this user that nobody
// else may write. A shared folder such as /tmp is never used: another user
// could make the name first. "" when none will do; why then says so.
std::string UserRuntimeFolder(std::string* why = nullptr);

// The folder of the named objects: the runtime folder followed by "/quorin",
// private. "" when it cannot be made; why then says so.
std::string NamedObjectFolder(std::string* why = nullptr);

// A name made safe as one file name: ASCII letters, digits, '-', '_' and '.'
// (not first) stay, every other byte becomes %XX. Different names never give
// the same result.
std::string EncodeObjectName(const std::string& name);

}  // namespace compat
