/*
 * Creates private folders and files and reads state files back whole, reporting failures as error
 * numbers. A write first prepares an owner-only temporary beside the target, then lets RVNFile put
 * the data in place. A read checks the size before it allocates.
 */
#include "catalogue/StateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "RVNFile.h"

namespace Rovanel {

int EnsurePrivateFolder(const std::string& folder) {
  if (folder.empty()) return 0;
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  size_t slash = path.find_last_of('/');
  // For "/a/b" this recurses into "/a", where the slash is at 0 and the recursion ends. A bare
  // relative name has no parent to make.
  if (slash != std::string::npos && slash > 0) {
    int parent = EnsurePrivateFolder(path.substr(0, slash));
    if (parent != 0) return parent;
  }
  // The folder may have appeared since the stat call.
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

int PreparePrivateTemporary(const std::string& path) {
  const std::string temporary = path + ".tmp";
  // O_NOFOLLOW makes the open fail on a symbolic link instead of truncating its target.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // A left-over temporary may have had another mode.
  int result = fchmod(fd, 0600) == 0 ? 0 : errno;
  close(fd);
  return result;
}

int WritePrivateFileSafely(const std::string& path, void* data, unsigned size) {
  if (data == nullptr || size == 0) return EINVAL;
  int prepared = PreparePrivateTemporary(path);
  if (prepared != 0) return prepared;
  return RVNFile::WriteFileSafely(path.c_str(), data, size);
}

int ReadStateFile(const std::string& path, size_t maxSize, std::vector<unsigned char>& out) {
  // The file layer's size query also puts back a file that a replacement cut
  // short left only as "<path>.alt".
  unsigned long long size = 0;
  if (RVNFile::GetFileSize(path.c_str(), size) != 0) return ENOENT;
  if (size > maxSize) return EFBIG;
  out.assign(static_cast<size_t>(size) + 1, 0);
  if (size == 0) return 0;
  return RVNFile::FileRead(path.c_str(), out.data(), static_cast<unsigned>(size));
}

}  // namespace Rovanel
