// The patch side of a download: the patch list of stage 7, the preparation
// of each patched file in stage 8, the transfer of the patch's pieces in
// stage 9 into the local patch file, their checks, and the fall-back to the
// whole file. Patch pieces share the request limit and the budget with
// chunks; they are decoded and written on the scheduler thread.

#include <algorithm>
#include <cstring>
#include <new>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/JsonAccess.h"
#include "core/JsonBuffer.h"
#include "files/ChunkCodec.h"
#include "files/ContentHash.h"
#include "files/RVNFileInternal.h"
#include "net/RequestManager.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "workers/ChunkTransfer.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {
namespace {

const char kCategory[] = "Download";
const char kCanceled[] = "User canceled download operation.";
constexpr size_t kPatchListReserve = 40960;
// A patch list names every patched file of a build: far more than the
// reservation, never more than this.
constexpr uint64_t kPatchListBound = 64ull << 20;

void Log(const std::string& text, Logger::LoggerLevel level) { Logger::Log(kCategory, text.c_str(), level); }

// Gives null when no ProductManager exists. The callers below test the result and give
// EProductErrorCode_CacheError before they touch the catalogue.
ProductManagerImpl* Impl() {
  ProductManager* manager = ProductManager::GetInstance();
  return manager != nullptr ? ProductManagerAccess::Impl(*manager) : nullptr;
}

// Accepts 56 characters, the hex form of a 28-byte SHA-224 digest. Lower case is refused, because
// digests are later compared as plain strings. ReadPatchList therefore folds each digest to upper
// case before it calls this.
bool IsUpperHexDigest(const std::string& sha) {
  if (sha.size() != 56) return false;
  for (char c : sha)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A storage key becomes part of an address: plain names and "/" only, no
// climbing out, nothing absolute.
bool IsSafeStorageKey(const std::string& key) {
  if (key.empty() || key.front() == '/' || key.size() > 512) return false;
  size_t start = 0;
  // The bound is "<=" so that a key ending in "/" gets one more turn with an empty part and is
  // refused. For "a/b/" (size 4) the part "b" ends at 3, start becomes 4, and the part from 4 is
  // empty. For "a/b" (size 3) start becomes 4 after "b" and the loop ends.
  while (start <= key.size()) {
    const size_t end = std::min(key.find('/', start), key.size());
    const std::string part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
      if (!plain) return false;
    }
    start = end + 1;
  }
  return true;
}

// Numbers in a patch file are stored lowest byte first whatever the host's byte order: 300 becomes
// 2C 01 00 00. The header writers and readers below depend on this layout.
void PutU32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
void PutU64(unsigned char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
// The inverse of PutU64: it starts at the highest byte, in[7], and shifts down to in[0].
uint64_t GetU64(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// Turns a failed read into the detail code of an error: 1 for end of file, EIO for anything else,
// including a missing handle.
int ReadIndicator(FILE* file) { return file != nullptr && std::feof(file) ? 1 : EIO; }

}  // namespace

// ---- the patch list ----

bool ChunkTransfer::PatchSizesAgree(const ServerFileDelta& delta) {
  // The delta holds together when it lists one size per block and the sizes add up to its total.
  // With blocks of 64, 64 and 10 bytes, blockCount must be 3 and uncompressedSize 138. File
  // offsets and the preallocated size are derived from these numbers, so a delta that fails here
  // is replaced by the whole file.
  if (delta.uncompressedBlocks.size() != delta.blockCount) return false;
  uint64_t sum = 0;
  for (uint64_t size : delta.uncompressedBlocks) {
    // Tested before the addition, so that a sum that wraps around cannot happen to match the
    // total.
    if (size > UINT64_MAX - sum) return false;
    sum += size;
  }
  return sum == delta.uncompressedSize;
}

// Works as a polled step. The first call sends the request and returns Pending; later calls find
// the request by the task handle and poll it until it ends. The request list is the only place
// that tells the two cases apart, so the request must be removed once it is answered, or the next
// fetch would poll the old one.
EProductErrorCode ChunkTransfer::FetchPatchList(uint64_t fromBuild, uint64_t toBuild, bool requireKnownDiff) {
  ProductManager* manager = ProductManager::GetInstance();
  RequestManager* requests = GetRequestManager();
  if (manager == nullptr || requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  POSTAndGETRequestCommonParams& options = context.requestOptions;
  options.task = context.taskHandle;
  if (requests->HasRequest(context.taskHandle)) {
    const EProductErrorCode polled = requests->PollGetRequest(options);
    if (polled == EProductErrorCode_Pending) return polled;
    HTTPRequest* request = requests->GetRequest(context.taskHandle);
    // A retry or the fall-back to the admin server was started: not done yet.
    if (request != nullptr && request->state != RequestState_Ended) return EProductErrorCode_Pending;
    // The index is looked up after polling. The reply is read before the request is removed,
    // because ReadPatchList parses it out of the request itself.
    const int index = requests->IndexOf(request);
    EProductErrorCode result = polled;
    if (polled == EProductErrorCode_Success && request != nullptr) result = ReadPatchList(*request, index);
    if (index >= 0) requests->RemoveRequestAt(static_cast<size_t>(index));
    // The options are shared by the requests of this context, so the fallback flag set for this
    // one is cleared again as soon as it has ended.
    options.buildInfoFallback = false;
    if (polled == EProductErrorCode_ResourceNotFound) {
      // No patch list is no patches: the branch stays.
      Log("No file patch list for branch: " + std::to_string(context.targetBranch) + " from build: " +
              std::to_string(fromBuild),
          Logger::Info);
      return EProductErrorCode_Success;
    }
    return result;
  }
  // There is nothing to ask for without an installed build, when both builds are the same, or with
  // no depots to download. This counts as success, and files without a patch are fetched whole.
  if (fromBuild == 0 || fromBuild == toBuild || context.targetDepots.empty()) return EProductErrorCode_Success;
  // With requireKnownDiff set, the server is asked only if the catalogue already knows of a diff
  // from this build. Otherwise the step ends at once without a request.
  if (requireKnownDiff && !ProductManagerAccess::HasDiffAgainstBuild(*manager, context.targetBranch, fromBuild))
    return EProductErrorCode_Success;
  Log("Enumerate file patch list for branch: " + std::to_string(context.targetBranch) +
          " from build: " + std::to_string(fromBuild),
      Logger::Info);
  HTTPRequest* request = requests->AddRequest();
  if (request == nullptr) return Fail(EProductErrorCode_OutOfMemory, __LINE__);
  request->owner = context.taskHandle;
  request->reply.reserve(kPatchListReserve);
  request->replyBound = kPatchListBound;
  request->relativePath = "projects/" + std::to_string(context.productId) + "/branches/" +
                          std::to_string(context.targetBranch) + "/from_build/" + std::to_string(fromBuild) +
                          (context.onDeck ? "/to_on_deck/.json" : "/.json");
  options.buildInfoFallback = true;
  // If sending fails, the task's requests are removed. A request left in the list would make
  // HasRequest true, and the next call would poll something that was never started.
  const EProductErrorCode sent = requests->GetFromBuildInfoServer(options);
  if (sent != EProductErrorCode_Success) {
    requests->RemoveTaskRequests(context.taskHandle);
    return sent;
  }
  return EProductErrorCode_Pending;
}

EProductErrorCode ChunkTransfer::ReadPatchList(HTTPRequest& request, size_t index) {
  (void)index;
  // Gathers usable patches in two parallel lists and stores them with one call at the end. A
  // broken document or a missing id is a hard error and leaves the catalogue as it was, while an
  // entry that merely does not add up is skipped. A reply without "file_diffs" means no patches
  // and is a success.
  ProductManager* manager = ProductManager::GetInstance();
  JsonDocument document;
  ParseJsonBuffer(request.reply, document);
  if (document.HasParseError() || !document.IsObject())
    return Fail(EProductErrorCode_InvalidServerData, __LINE__);
  const JsonValue* diffs = JsonFindArray(document, "file_diffs");
  std::vector<uint64_t> files;
  std::vector<ServerFileDelta> deltas;
  if (diffs == nullptr) return EProductErrorCode_Success;
  const uint64_t toBuild = context.TargetBuild();
  for (const JsonValue& entry : diffs->GetArray()) {
    if (!entry.IsObject()) return Fail(EProductErrorCode_InvalidServerData, __LINE__);
    uint64_t to = 0, from = 0;
    if (const JsonValue* v = JsonFindMember(entry, "to_file_id")) JsonToId(*v, to);
    // The target file is the one field an entry cannot do without, since it names the file that
    // the patch builds. A missing "from_file_id" leaves from at 0.
    if (to == 0) return Fail(EProductErrorCode_InvalidServerData, __LINE__);
    if (const JsonValue* v = JsonFindMember(entry, "from_file_id")) JsonToId(*v, from);
    ServerFileDelta delta;
    delta.fromFile = from;
    delta.toBuild = toBuild;
    if (const JsonValue* v = JsonFindString(entry, "storage_key")) delta.storageKey = std::string(JsonStringView(*v));
    if (const JsonValue* v = JsonFindString(entry, "sha")) delta.sha = std::string(JsonStringView(*v));
    std::transform(delta.sha.begin(), delta.sha.end(), delta.sha.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    if (const JsonValue* v = JsonFindMember(entry, "block_count")) JsonToU32(*v, delta.blockCount);
    if (const JsonValue* v = JsonFindMember(entry, "block_size")) JsonToU32(*v, delta.serverBlockSize);
    if (const JsonValue* v = JsonFindMember(entry, "uncompressed_size")) JsonToId(*v, delta.uncompressedSize);
    if (const JsonValue* blocks = JsonFindArray(entry, "uncompressed_blocks")) {
      // Bounds the block table. As blockCount must equal the number of listed sizes, a patch
      // accepted from this list has a header of at most 8 + 8 * 65536 = 524296 bytes.
      if (blocks->Size() > 65536) return Fail(EProductErrorCode_InvalidServerData, __LINE__);
      for (const JsonValue& size : blocks->GetArray()) {
        uint64_t value = 0;
        if (!JsonToId(size, value)) return Fail(EProductErrorCode_InvalidServerData, __LINE__);
        delta.uncompressedBlocks.push_back(value);
      }
    }
    uint64_t perChunk = 0;
    {
      // The builds lock is taken before the depots lock. The depot's id and chunk size are copied
      // out inside the scope, so that the rest of the entry is parsed without holding either lock.
      ScopedReadLock builds(BuildsLock);
      ScopedReadLock depots(DepotsLock);
      const ServerDepot* depot = ProductManagerAccess::GetDepotForFile(*manager, to, toBuild);
      if (depot == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
      delta.toDepot = depot->specification.id;
      perChunk = depot->specification.bytes_per_chunk;
    }
    // An empty storage key is allowed here, and PreparePatch handles that case. A key that is
    // present must pass the name check, because TransferPatch puts it straight into the request's
    // path.
    bool usable = PatchSizesAgree(delta) && IsUpperHexDigest(delta.sha) &&
                  (delta.storageKey.empty() || IsSafeStorageKey(delta.storageKey));
    // Pieces numbered across the blocks in block order, within a block in
    // chunk order.
    if (const JsonValue* blocks = JsonFindArray(entry, "blocks"); blocks != nullptr && usable) {
      struct Block {
        uint32_t index;
        const JsonValue* chunks;
      };
      std::vector<Block> ordered;
      for (const JsonValue& block : blocks->GetArray()) {
        uint32_t blockIndex = 0;
        const JsonValue* v = JsonFindMember(block, "index");
        const JsonValue* list = JsonFindArray(block, "chunk_list");
        // The index must lie below blockCount because it is used further down to look up the
        // block's size in uncompressedBlocks.
        if (v == nullptr || !JsonToU32(*v, blockIndex) || list == nullptr || blockIndex >= delta.blockCount) {
          usable = false;
          break;
        }
        ordered.push_back({blockIndex, list});
      }
      std::stable_sort(ordered.begin(), ordered.end(), [](const Block& a, const Block& b) { return a.index < b.index; });
      uint32_t piece = 0;
      for (const Block& block : ordered) {
        struct Piece {
          uint32_t order;
          DeltaChunk chunk;
        };
        std::vector<Piece> pieces;
        for (const JsonValue& c : block.chunks->GetArray()) {
          Piece p;
          const JsonValue* sha = JsonFindString(c, "sha");
          const JsonValue* size = JsonFindMember(c, "chunk_size");
          const JsonValue* order = JsonFindMember(c, "index");
          if (sha == nullptr || size == nullptr || order == nullptr || !JsonToId(*size, p.chunk.compressedSize) ||
              !JsonToU32(*order, p.order)) {
            usable = false;
            break;
          }
          std::string digest(JsonStringView(*sha));
          std::transform(digest.begin(), digest.end(), digest.begin(),
                         [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch; });
          if (!IsUpperHexDigest(digest)) {
            usable = false;
            break;
          }
          // Copies 57 bytes: the 56 digits and the terminating zero. The digest check just above
          // guarantees that length.
          std::memcpy(p.chunk.sha, digest.c_str(), 57);
          p.chunk.blockIndex = block.index;
          pieces.push_back(p);
        }
        if (!usable) break;
        std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.order < b.order; });
        uint64_t others = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
          DeltaChunk chunk = pieces[i].chunk;
          // The place within the block is counted afresh after sorting, so gaps in the server's
          // own numbering do no harm.
          chunk.indexInBlock = static_cast<uint32_t>(i);
          // The list gives only compressed chunk sizes, so the decoded ones are worked out: each
          // chunk but the last is a full perChunk, and the last takes the rest. With perChunk 100
          // and a block of 250 bytes, three chunks get 100, 100 and 50. Four chunks would put 300
          // before the last, more than the block holds, and the patch is refused.
          if (i + 1 < pieces.size()) {
            chunk.uncompressedSize = perChunk;
            others += perChunk;
          } else {
            const uint64_t whole = delta.uncompressedBlocks[block.index];
            if (others > whole) {
              usable = false;
              break;
            }
            chunk.uncompressedSize = whole - others;
          }
          // The number runs on from block to block without gaps, starting at 0. PieceOffset and
          // TransferPatch count upwards through these keys and depend on that.
          delta.chunks[piece++] = chunk;
        }
        if (!usable) break;
      }
    }
    if (!usable) {
      // The delta's sizes, digests or names do not hold together: the whole
      // file is fetched instead.
      Log("File patch for file " + std::to_string(to) + " is refused: its sizes or names do not agree",
          Logger::Warning);
      continue;
    }
    files.push_back(to);
    deltas.push_back(std::move(delta));
  }
  if (files.empty()) return EProductErrorCode_Success;
  // Both lists have the same length and order: files[i] is the file that deltas[i] builds.
  return ProductManagerAccess::SetDiffList(*manager, files, deltas, context.taskHandle);
}

// ---- stage 8 ----

EProductErrorCode ChunkTransfer::PreparePatch(const ServerFileDelta& delta, uint64_t file, uint64_t depot,
                                              bool& needsTransfer) {
  // Decides how one patched file is obtained. Either its patch is transferred, or a kept patch is
  // already good and nothing is needed, or the delta is dropped and the file's own chunks are
  // registered. It may return Pending while files are being hashed and is then called again from
  // the top; the record is rebuilt each time, so repeating it does no harm.
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  PatchRecord patch;
  patch.blockTableOffset = 8;
  // The header holds four bytes of mark and version, four bytes of block count, and eight bytes
  // per block for its size. With three blocks it is 8 + 24 = 32 bytes, and the first block starts
  // at offset 32.
  patch.headerSize = 8 + 8 * delta.blockCount;
  patch.sha = delta.sha;
  patch.blockSizes = delta.uncompressedBlocks;
  patch.targetDepot = delta.toDepot != 0 ? delta.toDepot : depot;
  patch.patchSize = delta.uncompressedSize;
  patch.blockCount = delta.blockCount;
  patch.storageKey = delta.storageKey;
  patch.pieces = delta.chunks;
  // These stay empty when the old file is unknown, there is no install folder or its path cannot
  // be built. An empty digest is treated below like a mismatch. The values are copied under the
  // lock so that the slow hashing happens after it is released.
  std::string fromPath, fromDigest;
  {
    ScopedReadLock files(FilesLock);
    if (GetDiffPath(patch.patchFilePath, file, context.intermediateFolder) != EProductErrorCode_Success)
      return Fail(EProductErrorCode_CacheError, __LINE__);
    const ServerFile* from = impl->GetFile(delta.fromFile);
    if (from != nullptr && !context.installFolder.empty() &&
        BuildFilePath(fromPath, delta.fromFile, context.installFolder) == EProductErrorCode_Success)
      fromDigest = from->specification.sha;
  }
  // The whole file is fetched instead: its chunks join the plan, which left
  // it out while it had a delta, and its copy goes to the "tmp" folder.
  auto forget = [&] {
    context.patches.erase(file);
    ProductManagerAccess::RemoveFileDiff(*manager, file);
    // In the preload form the file's intermediate path is left as it is. Otherwise it is set back
    // to the whole file's place, since the patch no longer decides where the data goes.
    if (!PreloadForm()) {
      ScopedWriteLock files(FilesLock);
      if (ServerFile* record = impl->GetFile(file)) {
        std::string path;
        if (BuildFilePath(path, file, context.intermediateFolder) == EProductErrorCode_Success)
          record->intermediatePath = path;
      }
    }
    return RegisterFileChunks(file);
  };
  // Checked again here because the delta comes in from the caller, and the sizes are about to
  // decide file offsets.
  if (!PatchSizesAgree(delta)) {
    needsTransfer = true;
    return forget();
  }
  if (context.onDeck && delta.chunks.empty()) {
    // Whole blocks are kept as they arrive, encoded, and the list does not
    // give those lengths: their places in a kept patch cannot be known. The
    // file is kept whole instead.
    needsTransfer = true;
    return forget();
  }
  // Stored before the outcome is known, because PreallocatePatchFile and TransferPatch look the
  // record up by file id. The branches below that need no transfer take it out again.
  context.patches[file] = patch;
  // On deck the patch is fetched without looking at the installed file or at a kept patch.
  if (context.onDeck) {
    needsTransfer = true;
    return EProductErrorCode_Success;
  }
  const EProductErrorCode compared =
      fromDigest.empty() ? EProductErrorCode_HashMismatch
                         : ProductManagerAccess::CompareFileSHA(*manager, fromPath, fromDigest, context.taskHandle,
                                                                nullptr, true);
  if (compared == EProductErrorCode_Aborted) {
    Log(kCanceled, Logger::Info);
    return EProductErrorCode_Aborted;
  }
  if (compared == EProductErrorCode_Pending) return compared;
  if (compared != EProductErrorCode_Success) {
    // The installed file is not the one the delta starts from: the whole new
    // file is fetched, and the install must not look for a patch.
    needsTransfer = true;
    return forget();
  }
  // A delta without a storage key stays in the catalogue, but no patch file is fetched or marked
  // for it.
  if (patch.storageKey.empty()) {
    context.patches.erase(file);
    needsTransfer = false;
    return EProductErrorCode_Success;
  }
  // A patch file left by an earlier run is kept if its blocks still hash to the delta's digest, so
  // a restarted download does not fetch it twice.
  const EProductErrorCode verified = VerifyPatchFile(patch.patchFilePath, patch.sha);
  if (verified == EProductErrorCode_Pending || verified == EProductErrorCode_Aborted) return verified;
  if (verified == EProductErrorCode_Success) {
    SetFilePendingInstall(file, true);
    context.patches.erase(file);
    needsTransfer = false;
    return EProductErrorCode_Success;
  }
  // The mark is cleared while the patch file is incomplete. CompletePatchPiece sets it again once
  // the last piece is in.
  SetFilePendingInstall(file, false);
  needsTransfer = true;
  return EProductErrorCode_Success;
}

// Gives the patch file its final size before any piece is written, so that pieces can land at
// their offsets in any order. With blocks of 64, 64 and 10 bytes the target is 32 + 138 = 170. On
// deck the pieces are stored as they arrive, so their compressed sizes are added up instead.
EProductErrorCode ChunkTransfer::PreallocatePatchFile(uint64_t file, bool& continueFlag) {
  const auto found = context.patches.find(file);
  if (found == context.patches.end()) return Fail(EProductErrorCode_CacheError, __LINE__);
  const PatchRecord& patch = found->second;
  uint64_t target = patch.headerSize;
  if (context.onDeck) {
    for (const auto& [index, piece] : patch.pieces) target += piece.compressedSize;
  } else {
    target += patch.patchSize;
  }
  uint64_t size = 0;
  // A file that already has exactly this size is left alone, and continueFlag keeps its value. The
  // flag is cleared only when the file has just been sized.
  if (PlatformGetFileSize(patch.patchFilePath.c_str(), size) == 0 && size == target) return EProductErrorCode_Success;
  if (!RetryDue()) return EProductErrorCode_Pending;
  const int result = RVNFile::PreallocateFile(patch.patchFilePath.c_str(), target);
  if (result != 0) {
    // A failed attempt is repeated on later passes. Until the retry time comes the method returns
    // Pending, and after kWriteRetries failures it gives the error. The counter goes back to 0 on
    // either end, so that the next file starts afresh.
    if (++context.retryCount < kWriteRetries) {
      SetRetryDue();
      return EProductErrorCode_Pending;
    }
    context.retryCount = 0;
    return Fail(EProductErrorCode_FileAccessError, __LINE__,
                ("Unable to preallocate file " + patch.patchFilePath).c_str(), static_cast<unsigned>(result));
  }
  context.retryCount = 0;
  continueFlag = false;
  return EProductErrorCode_Success;
}

// ---- stage 9 ----

uint64_t ChunkTransfer::PieceSize(const PatchRecord& patch, uint32_t piece) const {
  // The number of bytes a piece takes up in the local patch file. Without a piece map a piece is a
  // whole block. With one it is a chunk, counted compressed on deck and decoded otherwise. An
  // unknown piece counts as 0.
  if (patch.pieces.empty()) return piece < patch.blockSizes.size() ? patch.blockSizes[piece] : 0;
  const auto found = patch.pieces.find(piece);
  if (found == patch.pieces.end()) return 0;
  return context.onDeck ? found->second.compressedSize : found->second.uncompressedSize;
}

uint64_t ChunkTransfer::PieceOffset(const PatchRecord& patch, uint32_t piece) const {
  // Adds up the sizes of the pieces before this one, so the offset does not depend on the order of
  // arrival. With a 32-byte header and pieces of 64, 64 and 10 bytes, piece 2 starts at 32 + 128 =
  // 160.
  uint64_t offset = patch.headerSize;
  for (uint32_t i = 0; i < piece; ++i) offset += PieceSize(patch, i);
  return offset;
}

EProductErrorCode ChunkTransfer::TransferPatch(TaskTimer& timer) {
  // Handles the patch at the front of the file queue and is called pass after pass. In transfer
  // state 0 it writes the header and resets the counters; after that each pass asks for as many
  // pieces as the limits allow. The patch leaves the queue once every piece has been asked for,
  // while its record stays in context.patches for the replies still to come.
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  RequestManager* requests = GetRequestManager();
  if (impl == nullptr || requests == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (context.fileQueue.empty()) return Fail(EProductErrorCode_CacheError, __LINE__);
  const FileSpecification file = context.fileQueue.front();
  const auto found = context.patches.find(file.file_id);
  if (found == context.patches.end()) return Fail(EProductErrorCode_CacheError, __LINE__);
  PatchRecord& patch = found->second;
  if (context.transferState == 0) {
    Log("Download file patch " + std::to_string(file.file_id) + " for file " + patch.patchFilePath, Logger::Info);
    RVNFile::ScopedFileHandle handle;
    // "rb+" keeps the file's contents and length, so PreallocatePatchFile must have created it
    // before this step.
    const int opened = RVNFile::OpenFile(patch.patchFilePath.c_str(), "rb+", handle);
    if (opened != 0)
      return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to open file " + patch.patchFilePath).c_str(),
                  static_cast<unsigned>(opened));
    // The block table starts out as zeros, and WritePatchBlockSize fills in each size when that
    // block is complete. If the transfer is interrupted, the zeros make VerifyPatchFile hash too
    // few bytes, so the partial file is not taken for a finished one.
    std::vector<unsigned char> header(patch.headerSize, 0);
    std::memcpy(header.data(), "CFD", 3);
    header[3] = 1;
    PutU32(header.data() + 4, patch.blockCount);
    const int wrote = RVNFile::Write(handle, header.data(), static_cast<unsigned>(header.size()));
    if (wrote != 0 || handle.Close() != 0)
      return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to write file " + patch.patchFilePath).c_str(),
                  static_cast<unsigned>(wrote));
    context.requestOptions.lowSpeedLimitOn = true;
    context.requestOptions.sendHeaders = false;
    mNextPiece = 0;
    patch.piecesDone = 0;
    {
      ScopedReadLock depots(DepotsLock);
      const ServerDepot* depot = impl->GetDepot(patch.targetDepot);
      if (depot == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
      context.currentPropertiesId = depot->propertiesId;
    }
    {
      ScopedWriteLock files(FilesLock);
      ServerFile* record = impl->GetFile(file.file_id);
      if (record == nullptr)
        return Fail(EProductErrorCode_CacheError, __LINE__,
                    ("File data not found for ID: " + std::to_string(file.file_id)).c_str());
      // While the patch is in transfer, the file's intermediate path names the patch file.
      // HandlePatchFailure has to set it back when the whole file is fetched after all.
      record->intermediatePath = patch.patchFilePath;
    }
    context.transferState = 1;
  }
  const uint32_t count = PieceCount(patch);
  // Plan the batch as for chunks.
  const size_t listed = requests->RequestCount();
  const uint32_t free = listed >= kMaxChunkRequests ? 0 : static_cast<uint32_t>(kMaxChunkRequests - listed);
  // The inner min keeps the subtraction from wrapping if mNextPiece has passed count.
  uint32_t batch = std::min(count - std::min(count, mNextPiece), free);
  {
    // Counts how many of the next pieces fit into what is left of the budget. With a budget of
    // 200, nothing requested and pieces of 64 bytes, the rest falls to 136, 72 and 8; the fourth
    // piece no longer fits, so three go out. A first piece larger than the whole budget is let
    // through when nothing has been requested yet, as it could otherwise never start.
    uint64_t left = budget > mBytesRequested ? budget - mBytesRequested : 0;
    uint32_t fits = 0;
    for (uint32_t piece = mNextPiece; piece < count && fits < batch; ++piece) {
      const uint64_t size = PieceSize(patch, piece);
      if (size >= left) {
        if (fits == 0 && mBytesRequested == 0) fits = 1;
        break;
      }
      left -= size;
      ++fits;
    }
    batch = std::min(batch, fits);
  }
  ServerEncryptionKey keys;
  const DepotSpecification* depot = nullptr;
  for (const DepotSpecification& d : context.targetDepots)
    if (d.id == patch.targetDepot) depot = &d;
  // On deck nothing is decoded: pieces are kept encoded, and DecodeKeptPatch decodes them when the
  // kept patch is applied.
  const bool decode = !context.onDeck && depot != nullptr;
  if (decode) keys = ProductManagerAccess::GetEncryptionData(*manager, patch.targetDepot);
  size_t added = 0;
  for (uint32_t n = 0; n < batch && mNextPiece < count; ++n) {
    if (Aborted(kCanceled)) return EProductErrorCode_Aborted;
    const uint32_t piece = mNextPiece++;
    HTTPRequest* request = requests->AddRequest();
    if (request == nullptr) return Fail(EProductErrorCode_OutOfMemory, __LINE__);
    const uint64_t size = PieceSize(patch, piece);
    if (patch.pieces.empty()) {
      // Whole blocks are addressed by storage key and block number. A block of 1048576 bytes gets
      // a reply bound of 1048576 + 16384 + 65536 = 1130496.
      request->relativePath = patch.storageKey + "_" + std::to_string(piece);
      // A whole block arrives compressed: a little beyond its size at most.
      request->replyBound = size + size / 64 + (64u << 10);
    } else {
      const DeltaChunk& chunk = patch.pieces.at(piece);
      request->relativePath = std::to_string(context.productId) + "/" + std::to_string(context.currentPropertiesId) +
                              "/" + chunk.sha;
      request->replyBound = std::max<uint64_t>(chunk.compressedSize, 1);
      request->expectedSize = chunk.compressedSize;
    }
    request->reply.reserve(static_cast<size_t>(std::min<uint64_t>(kPatchPieceReserve, request->replyBound)));
    request->fileId = file.file_id;
    // The piece number travels with the request. Replies may come back in any order, and
    // CompletePatchPiece uses this number to find the place to write.
    request->userValue = piece;
    request->attemptLimit = attemptLimit;
    request->owner = context.taskHandle;
    // The request carries its own decoding flags and key, so that the reply can be decoded later
    // without looking up the depot again.
    request->decrypt = decode && depot->encryption_type != Encryption_None && !keys.Empty();
    request->decompress = decode && depot->compression_type != Compression_None;
    if (request->decrypt) {
      request->key = keys.key;
      request->counterStart = keys.iv;
    }
    mAdded[request] = size;
    mBytesRequested += size;
    ++added;
  }
  EProductErrorCode result = EProductErrorCode_Pending;
  if (added > 0) {
    context.requestOptions.task = context.taskHandle;
    context.requestOptions.reportProgress = false;
    const EProductErrorCode started = StartNewest(added);
    if (started != EProductErrorCode_Success) return started;
    result = PumpRequests(timer);
  } else if (mNextPiece < count) {
    // Pieces remain but none could be added, because the request list is full or the budget is
    // used up. Running the open requests makes room for a later pass. State 2 is not 0, so the
    // header is not written again.
    result = PumpRequests(timer);
    if (result == EProductErrorCode_Success || result == EProductErrorCode_Pending) context.transferState = 2;
  }
  if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
  // A piece that failed while the requests ran may have ended in HandlePatchFailure, which erases
  // the patch record and puts the file back as a whole one. That is why the queue's front and the
  // record are looked up anew, and only the copies file and count are used from here on, not the
  // patch reference.
  if (mNextPiece >= count && !context.fileQueue.empty() && context.fileQueue.front().file_id == file.file_id &&
      context.patches.count(file.file_id) != 0) {
    // Every piece is asked for; they finish on later passes.
    context.fileQueue.erase(context.fileQueue.begin());
    context.transferState = 0;
    mNextPiece = 0;
    if (context.fileQueue.empty()) return NextDepot();
  }
  return EProductErrorCode_Pending;
}

EProductErrorCode ChunkTransfer::CompletePatchPiece(HTTPRequest& request, PatchRecord& patch, TaskTimer& timer) {
  // Takes one finished piece through decoding, checking, writing, the block table and progress.
  // The order matters: the downloaded mark is set after the write, the block's size is summed from
  // those marks, and the whole-patch check needs the count that WritePatchBlockSize raises.
  const uint32_t piece = request.userValue;
  const bool blocks = patch.pieces.empty();
  if (!blocks) {
    const auto found = patch.pieces.find(piece);
    if (found == patch.pieces.end()) return Fail(EProductErrorCode_CacheError, __LINE__);
    if (found->second.downloaded) return EProductErrorCode_Success;  // counted once
  }
  std::vector<char> data;
  // Decoding works on a copy of the reply with the key stored in the request. If it fails,
  // HandlePatchFailure erases the record that patch refers to, so its result is returned at once
  // and patch is not used again.
  if (!context.onDeck && (request.decrypt || request.decompress)) {
    std::vector<unsigned char> bytes(request.reply.begin(), request.reply.end());
    ServerEncryptionKey keys;
    keys.key = request.key;
    keys.iv = request.counterStart;
    const EProductErrorCode decoded =
        DecodeChunk(bytes, keys, request.decompress, request.decrypt && !keys.Empty(), context.taskHandle);
    if (decoded != EProductErrorCode_Success) {
      // A piece that cannot be decoded is a failed piece: the whole file instead.
      const int index = GetRequestManager()->IndexOf(&request);
      return HandlePatchFailure(index >= 0 ? static_cast<size_t>(index) : 0, request.fileId);
    }
    data.assign(bytes.begin(), bytes.end());
  } else {
    data = request.reply;
  }
  // Checked before anything is written.
  if (!blocks && !context.onDeck) {
    const DeltaChunk& chunk = patch.pieces.at(piece);
    if (SHA224HexOf(data.data(), data.size()) != chunk.sha) return Fail(EProductErrorCode_HashMismatch, __LINE__);
  }
  if (blocks && (piece >= patch.blockSizes.size() || data.size() != patch.blockSizes[piece]))
    return Fail(EProductErrorCode_FileSizeMismatch, __LINE__);
  uint64_t limit = patch.headerSize + patch.patchSize;
  if (context.onDeck) {
    limit = patch.headerSize;
    for (const auto& [index, p] : patch.pieces) limit += p.compressedSize;
  }
  const uint64_t offset = PieceOffset(patch, piece);
  // Written as a subtraction after the first test, so that a large offset plus the length cannot
  // overflow and slip past the limit.
  if (offset > limit || data.size() > limit - offset) return Fail(EProductErrorCode_CacheError, __LINE__);
  OpenFile* entry = nullptr;
  const EProductErrorCode opened = OpenEntry(request.fileId, patch.patchFilePath, entry);
  if (opened != EProductErrorCode_Success) return opened;
  const EProductErrorCode wrote = WriteAt(*entry, data, offset, limit, piece);
  if (wrote != EProductErrorCode_Success) return wrote;
  if (!blocks) {
    DeltaChunk& chunk = patch.pieces.at(piece);
    if (!context.onDeck && data.size() != chunk.uncompressedSize)
      return Fail(EProductErrorCode_FileAccessError, __LINE__,
                  "Diff's chunk's uncompressed size does not match with expected value");
    chunk.downloaded = true;
  }
  // From here on the reply holds the decoded bytes. WritePatchBlockSize takes a whole block's
  // length from reply.size(), so this must come before it.
  request.reply.swap(data);
  const EProductErrorCode sized = WritePatchBlockSize(request, patch);
  if (sized != EProductErrorCode_Success) return sized;
  const EProductErrorCode verified = VerifyPatchPiece(request, patch);
  if (verified != EProductErrorCode_Success) return verified;
  // Progress.
  if (blocks) {
    timer.AddBytes(patch.blockSizes[piece]);
    // Whole blocks were counted at their decoded size. After the last one the total is corrected
    // to the stored size: with a patch of 138 bytes and 100 stored, 138 were added and 38 are
    // taken off again.
    if (patch.piecesDone == patch.blockCount) {
      const uint64_t stored = StoredSize(request.fileId);
      if (stored > patch.patchSize)
        timer.AddBytes(stored - patch.patchSize);
      else
        timer.SubtractBytes(patch.patchSize - stored);
    }
  } else {
    timer.AddBytes(PieceSize(patch, piece));
  }
  // The patch is complete. Its handles are closed before the file is marked for installation and
  // its digest recorded, so that whoever acts on the mark finds the file finished.
  if (patch.piecesDone == PieceCount(patch)) {
    CloseEntries(request.fileId);
    const EProductErrorCode marked = SetFilePendingInstall(request.fileId, true);
    if (marked != EProductErrorCode_Success) return marked;
    if (ProductManager* manager = ProductManager::GetInstance())
      ProductManagerAccess::AddFileSha(*manager, patch.patchFilePath, patch.headerSize + patch.patchSize, patch.sha);
  }
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::WritePatchBlockSize(HTTPRequest& request, PatchRecord& patch) {
  // Enters a block's size in the table once the whole block is there, and counts the piece as done
  // in either case. If block 1 has chunks of 100, 100 and 50 bytes, the first two arrivals leave
  // its entry at zero, and the third writes 250 at offset 16. The count must go up exactly once
  // per piece, because completion is recognised by it.
  const uint32_t piece = request.userValue;
  uint32_t block = piece;
  uint64_t size = request.reply.size();
  if (!patch.pieces.empty()) {
    block = patch.pieces.at(piece).blockIndex;
    size = 0;
    for (const auto& [index, chunk] : patch.pieces) {
      if (chunk.blockIndex != block) continue;
      if (!chunk.downloaded) {
        size = 0;
        break;
      }
      size += context.onDeck ? chunk.compressedSize : chunk.uncompressedSize;
    }
  }
  if (size != 0) {
    unsigned char bytes[8];
    PutU64(bytes, size);
    OpenFile* entry = FindEntry(request.fileId);
    // The entry for block b lies at 8 + 8 * b, so block 2 is at offset 24. A missing open entry is
    // reported as EBADF, and a failed seek, write or flush as EIO.
    const int wrote = entry != nullptr ? [&] {
      FILE* f = entry->handle->GetHandle();
      return f != nullptr && std::fseek(f, 8 + 8 * static_cast<long>(block), SEEK_SET) == 0 &&
                     std::fwrite(bytes, 1, 8, f) == 8 && std::fflush(f) == 0
                 ? 0
                 : EIO;
    }() : EBADF;
    if (wrote != 0)
      return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to write file " + patch.patchFilePath).c_str(),
                  static_cast<unsigned>(wrote));
  }
  ++patch.piecesDone;
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::HashPatchBlocks(const std::string& path, uint64_t from, uint64_t size,
                                                 std::string& digest) {
  // Hashes size bytes starting at from, through a handle of its own and in portions of at most
  // HashPiece() bytes, so a large patch is not loaded at once. The caller starts behind the
  // header, because the delta's digest covers the blocks but not the block table.
  RVNFile::ScopedFileHandle handle;
  if (RVNFile::OpenFile(path.c_str(), "rb", handle) != 0) return Fail(EProductErrorCode_FileAccessError, __LINE__);
  if (RVNFile::Seek(handle, from) != 0) return Fail(EProductErrorCode_FileAccessError, __LINE__);
  SHA224State state;
  const uint64_t most = HashPiece();
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(size, most)));
  uint64_t left = size;
  while (left > 0) {
    const unsigned piece = static_cast<unsigned>(std::min<uint64_t>(left, most));
    const int read = RVNFile::Read(handle, buffer.data(), piece);
    if (read != 0) {
      return Fail(EProductErrorCode_FileAccessError, __LINE__, nullptr,
                  read == 1 ? 1u : static_cast<unsigned>(ReadIndicator(handle.GetHandle())));
    }
    state.Process(buffer.data(), piece);
    left -= piece;
  }
  char hex[kSHA224HexSize] = {};
  if (!FinishSHA224Hex(state, hex, sizeof hex)) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  digest = hex;
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::VerifyPatchPiece(HTTPRequest& request, PatchRecord& patch) {
  (void)request;
  if (context.onDeck || !patch.pieces.empty()) return EProductErrorCode_Success;  // chunks were checked before
  // The digest spans all blocks, so it cannot be checked until the last one has been written.
  if (patch.piecesDone != patch.blockCount) return EProductErrorCode_Success;
  OpenFile* entry = FindEntry(request.fileId);
  // HashPatchBlocks opens the file a second time. Bytes still in this handle's buffer would be
  // missing there and give a false mismatch.
  if (entry != nullptr && entry->handle->GetHandle() != nullptr) std::fflush(entry->handle->GetHandle());
  std::string digest;
  const EProductErrorCode hashed = HashPatchBlocks(patch.patchFilePath, patch.headerSize, patch.patchSize, digest);
  if (hashed != EProductErrorCode_Success) return hashed;
  if (digest != patch.sha) return Fail(EProductErrorCode_HashMismatch, __LINE__);
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::HandlePatchFailure(size_t index, uint64_t file) {
  (void)index;
  // Gives up one patch and puts the whole file back into the download. It stops the patch's
  // requests, queues the file again, removes the delta and the patch file, resets the file's
  // record and registers its chunks.
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  RequestManager* requests = GetRequestManager();
  if (impl == nullptr || requests == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  const auto found = context.patches.find(file);
  // Several pieces of one patch can fail. The first failure does the work and erases the record;
  // the later ones find nothing and count as success.
  if (found == context.patches.end()) return EProductErrorCode_Success;
  const PatchRecord patch = found->second;
  // Marks every request this task has for the file, finished or not, because the patch file their
  // data belongs to is about to be deleted.
  for (size_t i = 0; i < requests->RequestCount(); ++i) {
    HTTPRequest* request = requests->RequestAt(i);
    if (request->owner == context.taskHandle && request->fileId == file) request->state = RequestState_Consumed;
  }
  Log("File patch for file " + std::to_string(file) + " failed; the whole file is downloaded instead",
      Logger::Warning);
  const uint64_t target = patch.targetDepot;
  context.depotFileLists[target].push_back(file);
  const bool current = context.depotIndex < context.targetDepots.size() &&
                       context.targetDepots[context.depotIndex].id == target;
  if (current) {
    // If the file is still at the front of the queue, state 0 makes its transfer start over. If it
    // has already left the queue, it is appended at the end.
    if (!context.fileQueue.empty() && context.fileQueue.front().file_id == file) {
      context.transferState = 0;
    } else {
      FileSpecification spec;
      if (ProductManagerAccess::GetFileSpec(*manager, spec, file)) context.fileQueue.push_back(spec);
    }
  } else {
    ScopedReadLock depots(DepotsLock);
    // The patch's depot is not the current one, so it is listed again to be visited for this file.
    // Appending may move the elements of targetDepots, so pointers into it must not be used after
    // this call.
    if (const ServerDepot* depot = impl->GetDepot(target)) context.targetDepots.push_back(depot->specification);
    if (context.transferState == 3) context.transferState = 0;
  }
  ProductManagerAccess::RemoveFileDiff(*manager, file);
  // Closed before the deletion, since Windows does not normally delete a file that is still open.
  CloseEntries(file);
  PlatformDeleteFile(patch.patchFilePath.c_str());
  context.patches.erase(file);
  {
    // The copy goes back to its place in the "tmp" folder, so the whole
    // file's chunks are never written into the deleted patch file.
    const std::string folder = IntermediateDirectory(target, "tmp");
    ScopedWriteLock files(FilesLock);
    ServerFile* record = impl->GetFile(file);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    std::string path;
    if (BuildFilePath(path, file, folder) != EProductErrorCode_Success) return Fail(EProductErrorCode_CacheError, __LINE__);
    record->intermediatePath = path;
    // The file starts from nothing as a whole file: no chunk of it counts as downloaded, and it is
    // not ready to install.
    record->downloadedChunks.clear();
    record->pendingInstall = false;
  }
  mGeometry.erase(file);
  const EProductErrorCode sized = PreallocateFile(file, target, "tmp");
  // Pending is no failure here. The file is remembered in mSizeBeforeStart, and its chunks are
  // registered all the same.
  if (sized == EProductErrorCode_Pending)
    mSizeBeforeStart.insert(file);
  else if (sized != EProductErrorCode_Success)
    return sized;
  return RegisterFileChunks(file);
}

EProductErrorCode ChunkTransfer::VerifyPatchFile(const std::string& path, const std::string& digest) {
  // Checks a patch file on disk by hashing its blocks as the block table lists them. A missing,
  // short or inconsistent file gives a plain GenericFailure without going through Fail, because
  // PreparePatch treats that as a patch still to be fetched.
  uint64_t size = 0;
  if (PlatformGetFileSize(path.c_str(), size) != 0) return EProductErrorCode_GenericFailure;
  RVNFile::ScopedFileHandle handle;
  if (RVNFile::OpenFile(path.c_str(), "rb", handle) != 0) return EProductErrorCode_GenericFailure;
  unsigned char header[8];
  if (RVNFile::Read(handle, header, 8) != 0) return EProductErrorCode_GenericFailure;
  uint32_t blocks = 0;
  for (int i = 3; i >= 0; --i) blocks = (blocks << 8) | header[4 + i];
  // The eight header bytes were read, so size - 8 does not wrap. Testing the count against the
  // file's size keeps a damaged header from causing a huge allocation: a file of 170 bytes can
  // have at most 162 / 8 = 20 blocks.
  if (blocks > (size - 8) / 8) return EProductErrorCode_GenericFailure;
  std::vector<unsigned char> table(static_cast<size_t>(blocks) * 8);
  if (blocks > 0 && RVNFile::Read(handle, table.data(), static_cast<unsigned>(table.size())) != 0)
    return EProductErrorCode_GenericFailure;
  uint64_t left = size - 8 - table.size();
  SHA224State state;
  std::vector<unsigned char> buffer;
  uint64_t done = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    // The scheduler runs no paused task: look again on the next pass.
    if (TaskIsPaused(context.taskHandle)) return EProductErrorCode_Pending;
    if (Aborted(kCanceled)) return EProductErrorCode_Aborted;
    uint64_t blockSize = GetU64(table.data() + 8 * b);
    // Each size must fit into what is left after the table. For 170 bytes with blocks of 64, 64
    // and 10, left goes from 138 to 74, 10 and 0.
    if (blockSize > left) return EProductErrorCode_GenericFailure;
    left -= blockSize;
    while (blockSize > 0) {
      const unsigned piece = static_cast<unsigned>(std::min<uint64_t>(blockSize, HashPiece()));
      buffer.resize(piece);
      if (RVNFile::Read(handle, buffer.data(), piece) != 0) return EProductErrorCode_GenericFailure;
      state.Process(buffer.data(), piece);
      blockSize -= piece;
      done += piece;
    }
    Logger::Log("Reading",
                (std::to_string(done / 1048576) + "/" + std::to_string(size / 1048576) + " MB").c_str(),
                Logger::Debug);
  }
  char hex[kSHA224HexSize] = {};
  if (!FinishSHA224Hex(state, hex, sizeof hex)) return EProductErrorCode_GenericFailure;
  return digest == hex ? EProductErrorCode_Success : EProductErrorCode_GenericFailure;
}

EProductErrorCode ChunkTransfer::DecodeKeptPatch(const std::string& keptPath, const std::string& outputPath) {
  // Turns a kept patch, whose blocks are still encoded, into a plain one with the same layout at
  // outputPath. The output is opened first and emptied by "wb", so the two paths must differ. A
  // call repeated after Pending starts the output from the beginning.
  RVNFile::ScopedFileHandle output;
  const int opened = RVNFile::OpenFile(outputPath.c_str(), "wb", output);
  if (opened != 0)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Cannot open file " + outputPath).c_str(),
                static_cast<unsigned>(opened));
  if (!context.fileQueue.empty())
    Logger::Log("\tProcess Preloaded File ", context.fileQueue.front().name, Logger::Debug);
  RVNFile::ScopedFileHandle kept;
  const int keptOpened = RVNFile::OpenFile(keptPath.c_str(), "rb", kept);
  if (keptOpened != 0) {
    if (++context.retryCount < kWriteRetries) {
      SetRetryDue();
      return EProductErrorCode_Pending;
    }
    context.retryCount = 0;
    return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to open delta file " + keptPath).c_str(),
                static_cast<unsigned>(keptOpened));
  }
  context.retryCount = 0;
  unsigned char magic[4];
  int read = RVNFile::Read(kept, magic, 4);
  if (read != 0)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, "Unable to read diff file ",
                read == 1 ? 1u : static_cast<unsigned>(read));
  if (std::memcmp(magic, "CFD", 3) != 0 || magic[3] != 1)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, ("File delta header is invalid for file " + keptPath).c_str());
  unsigned char countBytes[4];
  read = RVNFile::Read(kept, countBytes, 4);
  if (read != 0) return Fail(EProductErrorCode_FileAccessError, __LINE__, "Unable to read diff file ", read == 1 ? 1u : static_cast<unsigned>(read));
  uint32_t blocks = 0;
  for (int i = 3; i >= 0; --i) blocks = (blocks << 8) | countBytes[i];
  uint64_t keptSize = 0;
  PlatformGetFileSize(keptPath.c_str(), keptSize);
  // The count is checked against the real file size before the table is allocated. A size that
  // could not be read stays 0 and is refused as well.
  if (keptSize < 8 || blocks > (keptSize - 8) / 8)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, "Unable to read delta file ");
  std::vector<unsigned char> table(static_cast<size_t>(blocks) * 8);
  if (blocks > 0 && (read = RVNFile::Read(kept, table.data(), static_cast<unsigned>(table.size()))) != 0)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, "Unable to read delta file ", read == 1 ? 1u : static_cast<unsigned>(read));
  const uint64_t headerSize = 8 + table.size();
  // Room is left for the header and the table, which are written last. The decoded sizes are not
  // known until each block has been decoded, and an interrupted output has no valid header.
  if (RVNFile::Seek(output, headerSize) != 0)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Cannot write file " + outputPath).c_str());
  ServerEncryptionKey keys;
  const DepotSpecification* depot = nullptr;
  // The keys and the encoding come from the depot that is current in the context, so depotIndex
  // must point at the file's depot. With no such depot the blocks are copied without decoding.
  if (context.depotIndex < context.targetDepots.size()) depot = &context.targetDepots[context.depotIndex];
  if (depot != nullptr) {
    if (ProductManager* manager = ProductManager::GetInstance())
      keys = ProductManagerAccess::GetEncryptionData(*manager, depot->id);
  }
  std::vector<unsigned char> decodedTable(table.size(), 0);
  uint64_t left = keptSize - headerSize;
  for (uint32_t b = 0; b < blocks; ++b) {
    if (TaskIsAborted(context.taskHandle)) {
      Log("User canceled install operation.", Logger::Info);
      return EProductErrorCode_Aborted;
    }
    const uint64_t stored = GetU64(table.data() + 8 * b);
    // A block must fit into the rest of the file and may not exceed 2 GiB. This is tested before
    // the buffer is allocated and before the size is narrowed to unsigned.
    if (stored > left || stored > (1ull << 31))
      return Fail(EProductErrorCode_FileAccessError, __LINE__, "Unable to read delta file ");
    left -= stored;
    std::vector<unsigned char> block(static_cast<size_t>(stored));
    if (stored > 0 && RVNFile::Read(kept, block.data(), static_cast<unsigned>(stored)) != 0)
      return Fail(EProductErrorCode_FileAccessError, __LINE__, "Unable to read delta file ");
    const bool decrypt = depot != nullptr && depot->encryption_type != Encryption_None && !keys.Empty();
    const bool decompress = depot != nullptr && depot->compression_type != Compression_None;
    const EProductErrorCode decoded = DecodeChunk(block, keys, decompress, decrypt, context.taskHandle);
    if (decoded != EProductErrorCode_Success) return decoded;
    if (!block.empty() && RVNFile::Write(output, block.data(), static_cast<unsigned>(block.size())) != 0)
      return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Cannot write file " + outputPath).c_str());
    // DecodeChunk replaces the block's contents, so its size is now the decoded one. A block
    // stored in 40 bytes that decodes to 64 gets 64 in the new table.
    PutU64(decodedTable.data() + 8 * b, block.size());
  }
  unsigned char head[8];
  std::memcpy(head, "CFD", 3);
  head[3] = 1;
  PutU32(head + 4, blocks);
  // The header goes in after all blocks have been written. Closing is part of the test, because
  // buffered data may fail to reach the disk only at that point.
  if (RVNFile::Seek(output, 0) != 0 || RVNFile::Write(output, head, 8) != 0 ||
      (blocks > 0 && RVNFile::Write(output, decodedTable.data(), static_cast<unsigned>(decodedTable.size())) != 0) ||
      output.Close() != 0)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Cannot write file " + outputPath).c_str());
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::ApplyKeptPatch(uint64_t file, PatchRecord& patch) {
  // Decodes the kept patch into the intermediate folder, checks the result against the delta's
  // digest and hands it to FinishAssembledFile. When the check returns Pending, the next call
  // decodes the patch again from the start.
  std::string output;
  {
    ScopedReadLock files(FilesLock);
    if (GetDiffPath(output, file, context.intermediateFolder) != EProductErrorCode_Success)
      return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  const EProductErrorCode decoded = DecodeKeptPatch(patch.patchFilePath, output);
  if (decoded != EProductErrorCode_Success) return decoded;
  const EProductErrorCode verified = VerifyPatchFile(output, patch.sha);
  if (verified == EProductErrorCode_Aborted) {
    Log("User canceled install operation.", Logger::Info);
    return verified;
  }
  if (verified == EProductErrorCode_Pending) return verified;
  if (verified == EProductErrorCode_Success) {
    // Progress goes to the task's own timer if the task still exists, otherwise to a throwaway
    // one. The shared pointer keeps the task, and with it the timer, alive during the call.
    TaskTimer unused;
    std::shared_ptr<RVNTask> task;
    if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) task = tasks->GetTask(context.taskHandle);
    return FinishAssembledFile(file, output, patch.headerSize + patch.patchSize, patch.sha,
                               task ? task->timer : unused);
  }
  Log("File SHA mismatch for the patch file " + output + ". Will attempt to install the complete downloaded file.",
      Logger::Warning);
  // The mismatch is returned to the caller as it is; the delta and the kept patch are not removed
  // here.
  return verified;
}

}  // namespace Rovanel
