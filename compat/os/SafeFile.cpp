/*
 * Replaces a file by filling a temporary one and renaming it over the target. The first failing
 * step keeps its error number in result, and the steps after it are skipped except for closing and
 * removing the temporary file. Until the rename succeeds, the target is untouched.
 */
#include "os/SafeFile.h"

#include "os/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace compat {
namespace {

std::string FolderOf(const std::string& path) {
  size_t at = path.find_last_of('/');
  if (at == std::string::npos) return ".";
  return at == 0 ? "/" : path.substr(0, at);
}

int WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    // write may take only part of the content, so the loop goes on from what was done.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int WriteFileReplacing(const std::string& path, const std::string& content, mode_t mode,
                       const std::string& temporary) {
  if (path.empty() || path.back() == '/') return EINVAL;
  std::string pattern = temporary.empty() ? path + ".XXXXXX" : temporary;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(temporary.empty() ? mkostemp(name.data(), O_CLOEXEC)
                                 : open(name.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errno;
  // Both ways of opening start with at most 0600, and a reused file keeps its old mode, so the
  // wanted one is set explicitly.
  int result = fchmod(fd.Get(), mode) == 0 ? 0 : errno;
  if (result == 0) result = WriteAll(fd.Get(), content);
  if (result == 0 && fsync(fd.Get()) != 0) result = errno;
  // Closed here, not by the owner: a failing close is a failed write.
  if (close(fd.Release()) != 0 && result == 0) result = errno;
  if (result == 0 && rename(name.data(), path.c_str()) != 0) result = errno;
  if (result != 0) {
    unlink(name.data());
    return result;
  }
  // The rename reaches the disk only with its folder.
  if (UniqueFd folder(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) fsync(folder.Get());
  return 0;
}

}  // namespace compat
