/*
 * Opens, reads, writes, moves, replaces and hashes files, mostly returning 0 or an errno value,
 * while the task-facing hash functions return an EProductErrorCode. Replacement parks the old file
 * as ".alt" between two renames, and reads put that copy back when the file itself is missing, so
 * the replacing, reading and deleting code must agree on that suffix. Digests are kept in a memo
 * the caller passes in, keyed by a hash of the path and checked against the last-write time.
 */
#include "RVNFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Logger.h"
#include "Platform.h"
#include "core/Caught.h"
#include "core/Allocator.h"
#include "core/PlatformInternal.h"
#include "core/TextCopy.h"
#include "files/ContentHash.h"
#include "files/RVNFileInternal.h"
#include "files/TaskErrorBridge.h"

namespace Rovanel {
namespace RVNFile {
namespace {

constexpr int kInvalidArgument = 22;
// Pause, abort and progress are looked at once per block of a whole-file digest.
constexpr uint64_t kHashBlockSize = 32ull * 1024 * 1024;
// The block is read in pieces small enough to stay in the processor's cache
// between the read that brings them and the hash that uses them.
constexpr size_t kHashReadSize = 64 * 1024;
constexpr unsigned kMaxReattempts = 10;

void LogWarning(const std::string& text) { Logger::Log(text.c_str(), Logger::Warning); }

std::string ParentFolder(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

bool ModeWrites(const char* mode) {
  for (int i = 0; i < 50 && mode[i] != '\0'; ++i) {
    if (mode[i] == 'w' || mode[i] == 'W') return true;
  }
  return false;
}

bool ModeAppends(const char* mode) {
  for (int i = 0; i < 50 && mode[i] != '\0'; ++i) {
    if (mode[i] == 'a' || mode[i] == 'A') return true;
  }
  return false;
}

// A rename's directory entry reaches the disk only when its folder is synced.
void SyncParentFolder(const char* path) {
  std::string parent = ParentFolder(path);
  int fd = open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Holds the hook set by SetRenameFaultForTesting. A non-zero result from it is returned in place
// of the rename. The plain std::rename calls in CopyFileThroughTemporary and MoveOpenFile do not
// consult it.
std::function<int(const char*, const char*)>& RenameFault() {
  static std::function<int(const char*, const char*)> fault;
  return fault;
}

int InjectedFault(const char* from, const char* to) { return RenameFault() ? RenameFault()(from, to) : 0; }

// Never replaces an existing target.
int RenameNoReplace(const char* from, const char* to) {
  int fault = InjectedFault(from, to);
  return fault != 0 ? fault : PlatformRenameFile(from, to);
}

// POSIX rename replaces the target atomically: it is never missing meanwhile.
int RenameReplacing(const char* from, const char* to) {
  int fault = InjectedFault(from, to);
  if (fault != 0) return fault;
  return std::rename(from, to) == 0 ? 0 : errno;
}

// Returns 0 when the stream's error flag is clear, as after a plain end of file. A set flag with
// errno at 0 still has to read as a failure, hence EIO.
int StreamError(FILE* file) {
  if (ferror(file) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

// Copies source into target + ".tmp", flushed, then renames it over target.
int CopyFileThroughTemporary(const char* source, const char* target, bool keepTime) {
  ScopedFileHandle in;
  int result = OpenFile(source, "rb", in);
  if (result != 0) return result;
  std::string temporary = std::string(target) + ".tmp";
  ScopedFileHandle out;
  result = OpenFile(temporary.c_str(), "wb", out);
  if (result != 0) return result;
  std::vector<unsigned char> buffer(1u << 20);
  // A short fread means either end of file or an error, and StreamError tells them apart: a 2.5
  // MiB source gives two full reads and one of half a MiB, then 0. A short write is a failure in
  // any case, so a clear error flag becomes EIO there.
  for (;;) {
    size_t got = std::fread(buffer.data(), 1, buffer.size(), in.GetHandle());
    if (got > 0 && std::fwrite(buffer.data(), 1, got, out.GetHandle()) != got) {
      result = StreamError(out.GetHandle());
      if (result == 0) result = EIO;
      break;
    }
    if (got < buffer.size()) {
      result = StreamError(in.GetHandle());
      break;
    }
  }
  // The bytes must be on disk before the rename below; otherwise a crash could leave the target's
  // name on a file with missing content.
  if (result == 0 && (std::fflush(out.GetHandle()) != 0 || fsync(fileno(out.GetHandle())) != 0)) result = errno;
  if (result == 0 && keepTime) {
    // A moved file keeps its last-write time, as a rename would.
    struct stat info {};
    if (fstat(fileno(in.GetHandle()), &info) == 0) {
      struct timespec times[2] = {info.st_atim, info.st_mtim};
      futimens(fileno(out.GetHandle()), times);
    }
  }
  int closed = out.Close();
  if (result == 0) result = closed;
  if (result == 0) result = std::rename(temporary.c_str(), target) == 0 ? 0 : errno;
  if (result != 0) {
    PlatformDeleteFile(temporary.c_str());
    return result;
  }
  SyncParentFolder(target);
  return 0;
}

// A replacement cut short between its two renames leaves only the ".alt" copy:
// put it back before the file is used.
bool RecoverInterruptedReplace(const char* path) {
  if (path == nullptr) return false;
  std::string backup = std::string(path) + ".alt";
  // Acts only when the path is missing and the ".alt" copy is there: with both present the new
  // file was already in place and the copy is merely left over.
  if (PlatformPathExists(path) || !PlatformPathExists(backup.c_str())) return false;
  if (RenameNoReplace(backup.c_str(), path) != 0) return false;
  LogWarning("Recovered file " + std::string(path) + " from " + backup);
  return true;
}

// Every read of a file goes through here: a file that is missing only because
// its replacement was cut short is put back, and the read is tried again.
template <typename Read>
int ReadRecovering(const char* path, Read read) {
  // The callable has to report a missing file as ENOENT, and it runs at most twice. Other errors
  // come back at once, without touching the ".alt" copy.
  int result = read();
  if (result == ENOENT && RecoverInterruptedReplace(path)) result = read();
  return result;
}

}  // namespace

// A question with a side effect: when only the ".alt" copy exists, it is renamed back and the
// answer is true.
bool FileExists(const char* path) {
  return ReadRecovering(path, [&] { return PlatformPathExists(path) ? 0 : ENOENT; }) == 0;
}

// ---- ScopedFileHandle ----

ScopedFileHandle::ScopedFileHandle() : file_(nullptr), reattempts_(0) {}
ScopedFileHandle::~ScopedFileHandle() { Close(); }
// A copy takes the counter but not the file: two owners of one FILE* would
// close it twice.
ScopedFileHandle::ScopedFileHandle(const ScopedFileHandle& other) : file_(nullptr), reattempts_(other.reattempts_) {}
ScopedFileHandle& ScopedFileHandle::operator=(const ScopedFileHandle& other) {
  if (this != &other) {
    Close();
    reattempts_ = other.reattempts_;
  }
  return *this;
}

// Hands out the slot for an opener to fill. Closing first keeps an earlier FILE* from being
// overwritten and leaked.
FILE** ScopedFileHandle::Init() {
  Close();
  return &file_;
}

// A second call finds null and returns 0. The pointer is dropped even when fclose fails, because
// the stream may not be used again after fclose, whatever it returned.
int ScopedFileHandle::Close() {
  int result = 0;
  if (file_ != nullptr) result = std::fclose(file_) == 0 ? 0 : errno;
  file_ = nullptr;
  return result;
}

// ---- exported functions ----

int OpenFile(const char* path, const char* mode, ScopedFileHandle& handle) try {
  handle.Close();
  if (path == nullptr || mode == nullptr) return kInvalidArgument;
  auto open = [&] { return PlatformOpenFile(handle.Init(), path, mode); };
  int result;
  // The mode decides the route. Writing starts from empty content, so no ".alt" copy is put back;
  // a missing folder is made and the open tried once more. Reading makes no folders and retries
  // only after a copy was recovered.
  if (ModeWrites(mode)) {
    result = open();
    if (result == ENOENT) {
      CreateDirectories(ParentFolder(path).c_str());
      result = open();
    }
  } else if (ModeAppends(mode)) {
    // Appending would make a new file beside the one waiting as ".alt".
    RecoverInterruptedReplace(path);
    result = open();
  } else {
    result = ReadRecovering(path, open);
  }
  return handle.IsOpen() ? 0 : result;
} catch (...) {
  LogCaught("Open File");
  handle.Close();
  return ENOMEM;
}

int Write(ScopedFileHandle& handle, const void* data, unsigned size) {
  if (!handle.IsOpen() || (data == nullptr && size != 0)) return kInvalidArgument;
  if (size == 0) return 0;
  if (std::fwrite(data, 1, size, handle.GetHandle()) == size) return 0;
  int result = StreamError(handle.GetHandle());
  return result != 0 ? result : EIO;
}

// Returns 0 only when the full size was read. Asking for 100 bytes with 60 left returns 1, the
// end-of-file result, though those 60 are already in the buffer.
int Read(ScopedFileHandle& handle, void* buffer, unsigned size) {
  if (!handle.IsOpen() || (buffer == nullptr && size != 0)) return kInvalidArgument;
  if (size == 0) return 0;
  if (std::fread(buffer, 1, size, handle.GetHandle()) == size) return 0;
  if (std::feof(handle.GetHandle())) return 1;
  int result = StreamError(handle.GetHandle());
  return result != 0 ? result : EIO;
}

int Seek(ScopedFileHandle& handle, unsigned long long offset) {
  if (!handle.IsOpen() || offset > static_cast<unsigned long long>(INT64_MAX)) return kInvalidArgument;
  return fseeko(handle.GetHandle(), static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : errno;
}

int GetFileSize(const char* path, unsigned long long& size) try {
  uint64_t value = 0;
  int result = ReadRecovering(path, [&] { return PlatformGetFileSize(path, value); });
  if (result == 0) size = value;
  return result;
} catch (...) {
  LogCaught("Get File Size");
  return ENOMEM;
}

int FileRead(const char* path, void* buffer, unsigned size) try {
  if (buffer == nullptr || size == 0) return kInvalidArgument;
  ScopedFileHandle handle;
  int result = OpenFile(path, "rb", handle);
  if (result != 0) return result;
  return Read(handle, buffer, size);
} catch (...) {
  LogCaught("File Read");
  return ENOMEM;
}

int ReadFileContents(const char* path, ChunkerFileData* data) try {
  if (path == nullptr || data == nullptr) return kInvalidArgument;
  unsigned long long size = 0;
  int result = GetFileSize(path, size);
  if (result != 0) return result;
  if (size == 0) return 0;
  if (size > UINT32_MAX) return EFBIG;
  unsigned char* buffer = static_cast<unsigned char*>(LibAlloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return ENOMEM;
  // The old buffer is freed only once the new one exists, and only if this struct owns it. From
  // here on the struct owns the new buffer, so the error returns below leave it in place instead
  // of freeing it.
  if (data->owns_data && data->data != nullptr) LibFree(data->data);
  data->data = buffer;
  data->size = size;
  data->data_size = size;
  data->owns_data = true;
  uint64_t time = 0;
  result = PlatformGetFileLastWriteTime(path, time);
  if (result != 0) return result;
  data->last_write_time = time;
  return FileRead(path, buffer, static_cast<unsigned>(size));
} catch (...) {
  LogCaught("Read File Contents");
  return ENOMEM;
}

int FileWrite(const char* path, const void* data, unsigned size, const char* mode, bool) try {
  if (data == nullptr || size == 0) return kInvalidArgument;
  ScopedFileHandle handle;
  int result = OpenFile(path, mode, handle);
  if (result != 0) return result;
  result = Write(handle, data, size);
  int closed = handle.Close();
  return result != 0 ? result : closed;
} catch (...) {
  LogCaught("File Write");
  return ENOMEM;
}

// Writes in place, so a crash midway can leave part of the data under this name; WriteFileSafely
// therefore hands it a ".tmp" name. A size of 0 is allowed and leaves an empty file.
int WriteFileDurably(const char* path, const void* data, uint64_t size) {
  if (path == nullptr || (data == nullptr && size != 0)) return kInvalidArgument;
  ScopedFileHandle handle;
  int result = OpenFile(path, "wb", handle);
  if (result != 0) return result;
  if (size != 0 && std::fwrite(data, 1, static_cast<size_t>(size), handle.GetHandle()) != size) {
    result = StreamError(handle.GetHandle());
    if (result == 0) result = EIO;
  }
  if (result == 0 && (std::fflush(handle.GetHandle()) != 0 || fsync(fileno(handle.GetHandle())) != 0)) {
    result = errno;
  }
  int closed = handle.Close();
  return result != 0 ? result : closed;
}

int WriteFileSafely(const char* path, void* data, unsigned size) try {
  if (path == nullptr || data == nullptr || size == 0) return kInvalidArgument;
  std::string temporary = std::string(path) + ".tmp";
  int result = WriteFileDurably(temporary.c_str(), data, size);
  if (result != 0) {
    PlatformDeleteFile(temporary.c_str());
    LogWarning("Unable to get file for writing: " + temporary);
    return result;
  }
  result = ReplaceFile(temporary.c_str(), path);
  if (result != 0) PlatformDeleteFile(temporary.c_str());
  return result;
} catch (...) {
  LogCaught("Write File Safely");
  return ENOMEM;
}

// Tries the full path first and climbs only when that fails. For "a/b/c" with only "a" present,
// "a/b" is made on the way back and then "a/b/c" is tried again. A part without separators ends
// the climb. The parent's result is ignored because the last create call reports the outcome.
int CreateDirectories(const char* path) try {
  if (path == nullptr) return kInvalidArgument;
  if (PlatformCreateDirectory(path) == 0) return 0;
  std::string text(path);
  if (text.find_first_of("/\\") == std::string::npos) return 0;
  CreateDirectories(ParentFolder(text).c_str());
  return PlatformCreateDirectory(path);
} catch (...) {
  LogCaught("Create Directories");
  return ENOMEM;
}

int FileCopy(const char* source, const char* target) try {
  if (source == nullptr || target == nullptr) return kInvalidArgument;
  return CopyFileThroughTemporary(source, target, false);
} catch (...) {
  LogCaught("File Copy");
  return ENOMEM;
}

int FileDelete(const char* path) try {
  if (path == nullptr) return kInvalidArgument;
  // A left-over ".alt" would bring the deleted file back at its next read.
  std::string backup = std::string(path) + ".alt";
  // Both names are tried. When only the ".alt" copy existed, the first delete gives ENOENT and the
  // second 0; that counts as success, since a read would have found the file.
  int result = PlatformDeleteFile(path);
  int stale = PlatformDeleteFile(backup.c_str());
  return result == ENOENT && stale == 0 ? 0 : result;
} catch (...) {
  LogCaught("File Delete");
  return ENOMEM;
}

int FileMove(const char* source, const char* target) try {
  if (source == nullptr || target == nullptr) return kInvalidArgument;
  CreateDirectories(ParentFolder(target).c_str());
  // A rename works only inside one file system. EXDEV is the sole error that leads to the copy;
  // others go straight back to the caller.
  int result = RenameReplacing(source, target);
  if (result != EXDEV) return result;
  // Different file systems: copy, then delete the source.
  result = CopyFileThroughTemporary(source, target, true);
  if (result != 0) return result;
  return PlatformDeleteFile(source);
} catch (...) {
  LogCaught("File Move");
  return ENOMEM;
}

int MoveOpenFile(int fd, const char* source, const char* target) try {
  if (fd < 0 || source == nullptr || target == nullptr) return kInvalidArgument;
  struct stat opened {};
  // Device and inode number identify the file behind the descriptor. sameFile compares them with
  // what a path names now, and lstat keeps a symbolic link from passing as the file it points to.
  if (fstat(fd, &opened) != 0) return errno;
  auto sameFile = [&](const char* path) {
    struct stat now {};
    return lstat(path, &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
  };
  CreateDirectories(ParentFolder(target).c_str());
  int result = RenameReplacing(source, target);
  if (result == 0) {
    if (sameFile(target)) return 0;
    // Another file was put at the source after it was opened: it goes back,
    // and nothing of it is installed.
    std::rename(target, source);
    return ESTALE;
  }
  if (result != EXDEV) return result;
  // Different file systems: the open file's own bytes are copied.
  std::string temporary = std::string(target) + ".tmp";
  int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, opened.st_mode & 0777);
  if (out < 0) return errno;
  std::vector<unsigned char> buffer(1u << 20);
  off_t offset = 0;
  result = 0;
  for (;;) {
    ssize_t got = pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result = errno;
    if (got <= 0) break;
    // write may take fewer bytes than asked: if 600 of 1000 are stored, the next call goes on with
    // the other 400. A result of 0 becomes EIO so the loop cannot spin.
    for (ssize_t done = 0; result == 0 && done < got;) {
      ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) result = put < 0 ? errno : EIO;
      done += put > 0 ? put : 0;
    }
    if (result != 0) break;
    offset += got;
  }
  if (result == 0 && fsync(out) != 0) result = errno;
  if (result == 0) {
    // A moved file keeps its last-write time, as a rename would.
    struct timespec times[2] = {opened.st_atim, opened.st_mtim};
    futimens(out, times);
  }
  if (close(out) != 0 && result == 0) result = errno;
  if (result == 0) result = std::rename(temporary.c_str(), target) == 0 ? 0 : errno;
  if (result != 0) {
    unlink(temporary.c_str());
    return result;
  }
  SyncParentFolder(target);
  // The source goes only while it is still the file that was copied.
  if (sameFile(source)) unlink(source);
  return 0;
} catch (...) {
  LogCaught("Move Open File");
  return ENOMEM;
}

// Joins a relative name to a folder by text alone, without consulting the disk. The folder
// "base\x" and the name "a\b.txt" give "base/x/a/b.txt", with needed = 15 including the
// terminator.
int JoinCheckedPathInto(std::string_view folder, std::string_view name, char* out, size_t outSize,
                        size_t& needed) try {
  auto refuse = [&](const char* why) {
    LogWarning(std::string("Refused path name (") + why + ")");
    return kInvalidArgument;
  };
  if (name.empty()) return refuse("empty");
  if (name.find('\0') != std::string_view::npos) return refuse("NUL byte");
  if (name[0] == '/' || name[0] == '\\') return refuse("absolute");
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return refuse("drive");
  }
  std::string relative;
  relative.reserve(name.size());
  size_t start = 0;
  // The bound includes name.size(), so a trailing separator yields one last empty part and is
  // kept: "a\" becomes "a/". Empty parts in the middle stay too.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return refuse("parent part");
    // "." names the folder itself: "." or "./" is the base, which a later
    // recursive delete of the joined path would remove.
    if (part == ".") return refuse("current-folder part");
    relative.append(part);
    if (end < name.size()) relative.push_back('/');
    start = end + 1;
  }
  if (folder.find('\0') != std::string_view::npos) return refuse("NUL byte");
  std::string joined(folder);
  for (char& c : joined) {
    if (c == '\\') c = '/';
  }
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined += relative;
  // Set before the size test, so a call with a null buffer returns ERANGE and tells the caller how
  // much to allocate. A refused name leaves it unset.
  needed = joined.size() + 1;
  if (out == nullptr || outSize < needed) return ERANGE;
  std::memcpy(out, joined.c_str(), needed);
  return 0;
} catch (...) {
  LogCaught("Join Checked Path Into");
  return ENOMEM;
}

// ---- internal operations ----

int ReplaceFile(const char* temporary, const char* target) {
  if (temporary == nullptr || target == nullptr) return kInvalidArgument;
  // Brings back a copy stranded by an earlier interrupted run, so that it counts as the existing
  // target and is parked again below instead of being left beside a new file.
  RecoverInterruptedReplace(target);
  bool targetExists = PlatformPathExists(target);
  std::string backup = std::string(target) + ".alt";
  if (targetExists) {
    // The rename below refuses an existing target, so an old ".alt" has to go first. The target
    // itself exists at this point, so the old copy is not the last one.
    PlatformDeleteFile(backup.c_str());
    int result = RenameNoReplace(target, backup.c_str());
    if (result != 0) {
      LogWarning("Unable to rename file from " + std::string(target) + " to " + backup);
      return result;
    }
  }
  int result = RenameNoReplace(temporary, target);
  if (result != 0) {
    LogWarning("Unable to rename file from " + std::string(temporary) + " to " + target);
    if (targetExists) RenameNoReplace(backup.c_str(), target);
    return result;
  }
  // Synced while the ".alt" copy still exists, so the new name is sent to disk before the old
  // content goes.
  SyncParentFolder(target);
  if (!targetExists) return 0;
  // The new file is already in place here. An error after the second try, 300 ms later, concerns
  // only the leftover copy.
  if (PlatformDeleteFile(backup.c_str()) == 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  result = PlatformDeleteFile(backup.c_str());
  if (result != 0) {
    LogWarning("Unable to delete file " + backup);
    return result;
  }
  return 0;
}

int PreallocateFile(const char* path, uint64_t size) {
  if (path == nullptr) return kInvalidArgument;
  CreateDirectories(ParentFolder(path).c_str());
  uint64_t position = 0;
  int result = PlatformSetFileSize(path, size, position);
  if (result == 0 && position == size) return 0;
  return result != 0 ? result : EIO;
}

// Moves a folder's files one by one so that a failure can be rolled back: a new file is staged
// next to its destination, the file it replaces goes to "__backup/" under the source, and only
// then does the staged one take its name. On success the source folder is deleted as well.
int MoveDirectoryWithBackup(const std::string& sourceIn, const std::string& targetIn, std::string& error) {
  std::string source = sourceIn;
  std::string target = targetIn;
  if (source.empty() || (source.back() != '/' && source.back() != '\\')) source += "/";
  if (target.empty() || (target.back() != '/' && target.back() != '\\')) target += "/";
  const std::string backup = source + "__backup/";

  // Files kept by an earlier restore that failed are the only copies of what
  // they replaced: a new move would mix its backups with them, and its clean-up
  // would delete them.
  std::vector<std::string> kept;
  if (PlatformPathExists(backup.c_str()) &&
      (PlatformGetAllFilesInDirectory(backup.c_str(), kept) != 0 || !kept.empty())) {
    error = "Files kept by an earlier failed restore are in " + backup;
    LogWarning(error);
    return EEXIST;
  }

  std::vector<std::string> files;
  int result = PlatformGetAllFilesInDirectory(source.c_str(), files);
  if (result != 0) {
    error = "Error getting list of files in directory: " + source;
    return result;
  }

  struct Moved {
    std::string name;
    bool replaced;
  };
  std::vector<Moved> moved;
  bool restoreFailed = false;
  result = 0;
  for (const std::string& name : files) {
    std::string from = source + name;
    std::string to = target + name;
    std::string staged = to + ".tmp";
    std::string old = backup + name;
    // FileMove may have to copy between file systems; staging gets that slow step over while the
    // old file still has its place.
    result = FileMove(from.c_str(), staged.c_str());
    if (result != 0) {
      error = "Unable to move file from " + from + " to " + staged;
      break;
    }
    bool replaced = PlatformPathExists(to.c_str());
    if (replaced) {
      result = FileMove(to.c_str(), old.c_str());
      if (result != 0) {
        error = "Unable to move file from " + to + " to " + old;
        // The failed entry is not in moved yet, so it is undone here; the loops further down
        // handle only earlier, finished entries.
        if (FileMove(staged.c_str(), from.c_str()) != 0) restoreFailed = true;
        break;
      }
    }
    result = FileMove(staged.c_str(), to.c_str());
    if (result != 0) {
      error = "Unable to move file from " + staged + " to " + to;
      if (FileMove(staged.c_str(), from.c_str()) != 0) restoreFailed = true;
      if (replaced && FileMove(old.c_str(), to.c_str()) != 0) restoreFailed = true;
      break;
    }
    moved.push_back({name, replaced});
  }

  if (result != 0) {
    LogWarning("Encountered error moving directory from " + source + " to " + target + ". Restoring files now.");
    std::vector<bool> movedBack(moved.size());
    // New files go back first, since they occupy the names the old files need. If a.txt replaced a
    // file and b.txt was new, both return to the source, and then only the old a.txt comes out of
    // the backup.
    for (size_t i = 0; i < moved.size(); ++i) {
      movedBack[i] = FileMove((target + moved[i].name).c_str(), (source + moved[i].name).c_str()) == 0;
      if (!movedBack[i]) restoreFailed = true;
    }
    for (size_t i = 0; i < moved.size(); ++i) {
      // A new file that could not go back still stands in the target: its old
      // version stays in the backup rather than overwrite the only copy of it.
      if (!moved[i].replaced || !movedBack[i]) continue;
      if (FileMove((backup + moved[i].name).c_str(), (target + moved[i].name).c_str()) != 0) restoreFailed = true;
    }
  }

  // The backup holds the only copy of files that could not be put back.
  if (restoreFailed) {
    error += "; files that could not be put back stay where they are, and the files they replaced are kept in " +
             backup;
    LogWarning("Restoring files failed; keeping " + backup);
  } else {
    PlatformDeleteDirectory(backup.c_str(), true);
  }
  if (result == 0) PlatformDeleteDirectory(sourceIn.c_str(), true);
  return result;
}

EProductErrorCode OpenFileReattempt(const std::string& path, ScopedFileHandle& handle, TaskHandle task,
                                    const char* mode) {
  if (handle.IsOpen()) return EProductErrorCode_Success;
  int result = OpenFile(path.c_str(), mode, handle);
  if (result == 0) {
    handle.SetReattempts(0);
    return EProductErrorCode_Success;
  }
  unsigned attempts = handle.GetReattempts();
  // The count lives in the handle, so callers must pass the same one again. Failures 1 to 9 sleep
  // 100 ms and return Pending; the tenth records the error. The counter then stays at 10, so later
  // failures report at once until an open succeeds.
  if (attempts < kMaxReattempts) handle.SetReattempts(++attempts);
  if (attempts < kMaxReattempts) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return EProductErrorCode_Pending;
  }
  std::string info = "Unable to open file " + path;
  return RecordTaskError(task, EProductErrorCode_FileAccessError, static_cast<unsigned>(result), kSourceFileRVNFile,
                         __LINE__, info.c_str());
}

std::string PathDigestKey(const char* path) {
  size_t length = std::strlen(path);
  if (length > 780) length = 780;
  return SHA224HexOf(path, length);
}

EProductErrorCode HashWholeFile(const char* path, TaskHandle task, TaskTimer* timer, std::string& digest,
                                uint64_t fileSize) {
  ScopedFileHandle handle;
  if (path == nullptr || OpenFile(path, "rb", handle) != 0) return EProductErrorCode_FileAccessError;
  return HashWholeOpenFile(fileno(handle.GetHandle()), task, timer, digest, fileSize);
}

// The caller keeps ownership of fd. fileSize sets how much is read: bytes past it are left out,
// and 80 MiB runs as blocks of 32, 32 and 16 MiB, with pause and abort looked at before each.
EProductErrorCode HashWholeOpenFile(int fd, TaskHandle task, TaskTimer* timer, std::string& digest,
                                    uint64_t fileSize) {
  if (fd < 0) return EProductErrorCode_FileAccessError;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t offset = 0;
  size_t bufferSize = fileSize < kHashReadSize ? static_cast<size_t>(fileSize) : kHashReadSize;
  // With fileSize 0 the loop still runs once, reads nothing and produces the digest of empty
  // input; the one-byte buffer only avoids a zero-size allocation.
  if (bufferSize == 0) bufferSize = 1;
  unsigned char* buffer = static_cast<unsigned char*>(LibAlloc(bufferSize));
  if (buffer == nullptr) return EProductErrorCode_OutOfMemory;
  SHA224State sha;
  uint64_t hashed = 0;
  const uint64_t before = TimerProcessedBytes(timer);
  do {
    if (IsTaskAbortedByHandle(task)) {
      LibFree(buffer);
      return EProductErrorCode_Aborted;
    }
    // A paused task gives its thread back; the step hashes the file again
    // once it runs, so the progress made here is taken back.
    if (IsTaskPausedByHandle(task)) {
      LibFree(buffer);
      TimerSetProcessedBytes(timer, before);
      return EProductErrorCode_Pending;
    }
    uint64_t block = fileSize - hashed < kHashBlockSize ? fileSize - hashed : kHashBlockSize;
    // A short read is hashed as far as it got; the digest then differs.
    uint64_t got = 0;
    while (got < block) {
      size_t want = block - got < bufferSize ? static_cast<size_t>(block - got) : bufferSize;
      // From the start whatever the descriptor's position: a caller may hash a file it has read before.
      ssize_t n = pread(fd, buffer, want, offset);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both stop here. The function then still returns Success, so
      // that code means a digest was made, not that fileSize bytes were read.
      if (n <= 0) break;
      offset += n;
      sha.Process(buffer, static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
    }
    hashed += block;
    TimerAddBytes(timer, block);
    if (got < block) break;
  } while (hashed < fileSize);
  LibFree(buffer);
  char text[kSHA224HexSize];
  digest = FinishSHA224Hex(sha, text, sizeof(text)) ? text : "";
  return EProductErrorCode_Success;
}

// Pending and Aborted pass through unchanged, so HashMismatch is returned only for a finished
// digest, including that of a file shorter than fileSize.
EProductErrorCode HashAndCompareFile(const char* path, TaskHandle task, TaskTimer* timer, const std::string& expected,
                                     uint64_t fileSize) {
  std::string digest;
  EProductErrorCode result = HashWholeFile(path, task, timer, digest, fileSize);
  if (result != EProductErrorCode_Success) return result;
  return digest == expected ? EProductErrorCode_Success : EProductErrorCode_HashMismatch;
}

EProductErrorCode CalculateFileSHA(FileDigestMemo& memo, const char* path, char* out, unsigned outSize,
                                   TaskHandle task, TaskTimer* timer) {
  if (out != nullptr && outSize != 0) std::memset(out, 0, outSize);
  if (path == nullptr) return EProductErrorCode_FileAccessError;
  unsigned long long size = 0;
  uint64_t time = 0;
  // Size and time are taken before hashing. If the write time changes meanwhile, the entry holds
  // the older one, and the next call sees the difference and hashes again.
  if (GetFileSize(path, size) != 0) return EProductErrorCode_FileAccessError;
  if (PlatformGetFileLastWriteTime(path, time) != 0) return EProductErrorCode_FileAccessError;
  std::string key = PathDigestKey(path);
  auto copyOut = [&](const char* text) { CopyTextBounded(text, strnlen(text, 56), out, outSize); };
  auto found = memo.entries.find(key);
  if (found != memo.entries.end()) {
    // An entry may hold chunk digests without a file digest, because CalculateChunkSHA makes
    // entries as well, so a matching time is not enough.
    if (found->second.lastWriteTime == time && found->second.digest[0] != '\0') {
      copyOut(found->second.digest);
      TimerAddProcessedBytes(timer, size);
      return EProductErrorCode_Success;
    }
    found->second.Reset();
  }
  std::string digest;
  // A host asking for a digest waits out a pause, as it always did.
  EProductErrorCode result;
  // Pending means the hash was dropped at a block boundary; the next round starts over from the
  // first byte. An abort ends the wait with its own code and leaves out zeroed.
  while ((result = HashWholeFile(path, task, timer, digest, size)) == EProductErrorCode_Pending) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (result != EProductErrorCode_Success) return result;
  FileDigestEntry& entry = memo.entries[key];
  entry.lastWriteTime = time;
  CopyTextBounded(digest, entry.digest, sizeof(entry.digest));
  copyOut(entry.digest);
  return EProductErrorCode_Success;
}

// Looks up a chunk digest by path key, chunk size and index, and hashes the data only on a miss. A
// keyBuffer of 57 bytes or more (56 digits and the terminator) keeps the path key, so a caller
// passing the same buffer for further chunks spares hashing the path again.
void CalculateChunkSHA(FileDigestMemo& memo, const char* path, uint64_t lastWriteTime, uint32_t chunkIndex,
                       const unsigned char* data, uint32_t size, char* out, unsigned outSize, char* keyBuffer,
                       unsigned keyBufferSize, TaskTimer* timer) {
  std::string key;
  if (keyBuffer != nullptr && keyBufferSize >= 57) {
    if (keyBuffer[0] == '\0' && path != nullptr) {
      std::string made = PathDigestKey(path);
      CopyTextBounded(made, keyBuffer, keyBufferSize);
    }
    key = keyBuffer;
  } else if (path != nullptr) {
    key = PathDigestKey(path);
  }
  auto found = memo.entries.find(key);
  if (found != memo.entries.end() && found->second.lastWriteTime == lastWriteTime) {
    // One file may be split at different sizes, so a size has its own list, and index 3 of one is
    // unrelated to index 3 of another. An empty string marks a chunk not hashed yet.
    auto list = found->second.chunks.find(size);
    if (list != found->second.chunks.end() && chunkIndex < list->second.size() &&
        !list->second[chunkIndex].empty()) {
      TimerAddProcessedBytes(timer, size);
      CopyTextBounded(list->second[chunkIndex], out, outSize);
      return;
    }
  }
  if (out == nullptr || outSize < 57) return;
  std::string digest = SHA224HexOf(data, data == nullptr ? 0 : size);
  CopyTextBounded(digest, out, outSize);
  TimerAddBytes(timer, size);
  std::vector<std::string>& list = memo.entries[key].chunks[size];
  // Index 5 on a new list grows it to six entries, with 0 to 4 left empty. Widening before the
  // addition keeps the largest index from wrapping to 0.
  if (list.size() <= chunkIndex) list.resize(static_cast<size_t>(chunkIndex) + 1);
  list[chunkIndex] = digest;
}

void SetRenameFaultForTesting(std::function<int(const char*, const char*)> fault) {
  RenameFault() = std::move(fault);
}

}  // namespace RVNFile

// Slashes are not in the list, so "a/b.txt" passes while "C:/b.txt" fails on the colon. Parts such
// as ".." pass too; JoinCheckedPathInto is the one that refuses them.
bool ValidateFileName(const char* name, bool showMessage) try {
  static const char kInvalid[] = ":*?\"<>|";
  if (name == nullptr) return false;
  if (std::strpbrk(name, kInvalid) == nullptr) return true;
  if (showMessage) {
    std::string text = std::string("Any of the following characters ") + kInvalid;
    Logger::Log(text.c_str(), Logger::Warning);
  }
  return false;
} catch (...) {
  LogCaught("Validate File Name");
  return false;
}

// The digest is a 16-byte MD5 despite the name. Null data is accepted only with size 0, and a size
// of UINT32_MAX is turned away before the digest call.
bool CalculateSHA128(const unsigned char* data, unsigned size, unsigned char* out, unsigned outSize) {
  if (out == nullptr || outSize < 16 || size == UINT32_MAX) return false;
  if (data == nullptr && size != 0) return false;
  return ComputeMD5Digest(data, size, out, outSize);
}

}  // namespace Rovanel
