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

// XDG_RUNTIME_DIR when it is set, absolute and private; otherwise
// "/tmp/quorin-runtime-<uid>", made 0700 and checked. "" when neither is usable.
std::string UserRuntimeFolder();

// The folder of the named objects: the runtime folder followed by "/quorin",
// private. "" when it cannot be made.
std::string NamedObjectFolder();

// A name made safe as one file name: ASCII letters, digits, '-', '_' and '.'
// (not first) stay, every other byte becomes %XX. Different names never give
// the same result.
std::string EncodeObjectName(const std::string& name);

}  // namespace compat
