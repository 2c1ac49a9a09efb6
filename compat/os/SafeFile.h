#pragma once
// The safe replacement of a whole file for the stand-ins: the new content goes
// to a temporary file beside it, is flushed to disk and renamed over the old
// one, so a reader (or a crash at any moment) sees the old file or the new,
// never a part of either.

#include <string>
#include <sys/types.h>

namespace compat {

// 0 or the system's error number. The file gets the given mode; its folder
// must exist. The temporary file gets a unique name, or the one given by a
// caller that holds a lock of its own (a writer killed midway then leaves no
// stray files behind, the next one reuses the name).
int WriteFileReplacing(const std::string& path, const std::string& content, mode_t mode = 0600,
                       const std::string& temporary = "");

}  // namespace compat
