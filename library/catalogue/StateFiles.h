#pragma once
// The library's state files: read whole within a bound; written privately,
// 0600 from their first byte, in folders made 0700.

#include <cstddef>
#include <string>
#include <vector>

namespace Rovanel {

// Makes the folder and its missing parents 0700; an existing folder keeps
// its mode. 0 or the system's error number.
int EnsurePrivateFolder(const std::string& folder);
// Leaves an empty "<path>.tmp" of mode 0600, so the safe replacement that
// writes it next keeps that mode and the file never exists readable by others.
int PreparePrivateTemporary(const std::string& path);
// The safe replacement of RVNFile with the new file 0600.
int WritePrivateFileSafely(const std::string& path, void* data, unsigned size);

// Largest state file read into memory.
constexpr size_t kMaxStateFileSize = 512u << 20;

// The whole file plus one NUL byte into out. 0, ENOENT for a missing file,
// EFBIG beyond maxSize, or the read's error.
int ReadStateFile(const std::string& path, size_t maxSize, std::vector<unsigned char>& out);

}  // namespace Rovanel
