#pragma once
// The file layer's library-internal operations.

#include <cstdint>
#include <functional>
#include <string>

#include "ProductErrorCodes.h"
#include "RVNFile.h"
#include "files/FileDigestMemo.h"

namespace Rovanel {

class TaskTimer;

namespace RVNFile {

// Moves temporary onto target; the old target waits as target + ".alt". A
// target that is missing beside a left-over ".alt" is recovered first.
int ReplaceFile(const char* temporary, const char* target);
// Whether path names a file or folder. A file left only as path + ".alt" by a
// replacement cut short is put back first, as every read of the layer does
// (OpenFile for reading, GetFileSize and all that is built on them).
bool FileExists(const char* path);
int PreallocateFile(const char* path, uint64_t size);
// Moves every file of source to the same place under target, keeping replaced
// files in source + "__backup/" until all moves have worked.
int MoveDirectoryWithBackup(const std::string& source, const std::string& target, std::string& error);

// 0 when open, 50 while failing (100 ms apart), 14 at the tenth failure.
EProductErrorCode OpenFileReattempt(const std::string& path, ScopedFileHandle& handle, TaskHandle task,
                                    const char* mode);

EProductErrorCode CalculateFileSHA(FileDigestMemo& memo, const char* path, char* out, unsigned outSize,
                                   TaskHandle task, TaskTimer* timer);
void CalculateChunkSHA(FileDigestMemo& memo, const char* path, uint64_t lastWriteTime, uint32_t chunkIndex,
                       const unsigned char* data, uint32_t size, char* out, unsigned outSize, char* keyBuffer,
                       unsigned keyBufferSize, TaskTimer* timer);
// Pending (50) while the task is paused, with the progress taken back: the
// caller hashes again once the task runs.
EProductErrorCode HashWholeFile(const char* path, TaskHandle task, TaskTimer* timer, std::string& digest,
                                uint64_t fileSize);
EProductErrorCode HashAndCompareFile(const char* path, TaskHandle task, TaskTimer* timer, const std::string& expected,
                                     uint64_t fileSize);
// The same through a file already open, read from its start.
EProductErrorCode HashWholeOpenFile(int fd, TaskHandle task, TaskTimer* timer, std::string& digest,
                                    uint64_t fileSize);

// Moves the file that fd holds open from source to target (replacing it), so
// that what was checked through fd is what arrives: after the rename target
// must be that file, else it goes back and the result is ESTALE; across file
// systems fd's own bytes are copied and source is removed only while it is
// still that file. 0 or an error number.
int MoveOpenFile(int fd, const char* source, const char* target);

// The memo key of a path: SHA-224 text of its first 780 bytes.
std::string PathDigestKey(const char* path);

// Writes data to path and flushes it to the disk before closing.
int WriteFileDurably(const char* path, const void* data, uint64_t size);

// Tests make renames of the file layer fail: the function sees (from, to) and
// returns the error to give, or 0 to let the rename run. Empty removes it.
void SetRenameFaultForTesting(std::function<int(const char*, const char*)> fault);

}  // namespace RVNFile
}  // namespace Rovanel
