/*
 * Turns pairs of files from two builds into delta blocks and reports the pairs to the admin
 * server. InternalTCSProcessFileDiffContainer copies builds and file records under read locks,
 * sorts the files of the "from" build into deleted, unchanged and changed, and calls
 * CreateFileDelta for the changed ones after releasing those locks. CreateFileDelta reads both
 * contents through ReadFileFromChunkStore, compares them with the catalogue, then encodes, decodes
 * back and writes window by window. The JSON list goes out last through
 * RegisterFileDiffsWithAdminServer, so a block is on disk before the server hears of it.
 */
#include "core/Caught.h"
#include "catalogue/FileDeltas.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "Logger.h"
#include "ProductManager.h"
#include "RVNFile.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/JsonAccess.h"
#include "files/ChunkCodec.h"
#include "files/ContentHash.h"
#include "net/RequestManager.h"
#include "vcdiff/Decoder.h"
#include "vcdiff/Encoder.h"

namespace Rovanel {
namespace {

constexpr uint32_t kDeltaBuildType = 2;
// Room reserved up front for a file's content; a larger one grows as it is read.
constexpr uint64_t kMaxContentReserve = uint64_t{1} << 31;

std::string Decimal(uint64_t value) { return std::to_string(value); }

void Info(const std::string& text) { Logger::Log(text.c_str(), Logger::Info); }
void Warn(const std::string& text) { Logger::Log(text.c_str(), Logger::Warning); }

// A trailing backslash counts as a separator too, and an empty folder becomes "/".
std::string WithSlash(const std::string& folder) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder;
  return folder + "/";
}

// Relative paths are compared in their "/" form: a record may use either slash.
std::string SlashForm(const char* name) {
  // strnlen keeps the read inside the array when a name fills it without a NUL.
  std::string text(name, strnlen(name, sizeof(FileSpecification::name)));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Ignores ASCII letter case, so "ab12" equals "AB12". Two empty texts do not match, which keeps a
// record without a digest from passing as verified.
bool SameDigestText(std::string_view a, const char (&catalogue)[57]) {
  const std::string_view b(catalogue, strnlen(catalogue, sizeof catalogue));
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool DigestOf(const unsigned char* data, size_t size, unsigned char digest[kSHA224DigestSize]) {
  SHA224State state;
  return state.Process(data, size) && state.Finish(digest);
}

// The depot of the build that lists the file, copied; false when none.
bool FindDepotOfFile(ProductManagerImpl& impl, const ServerBuild& build, uint64_t file, ServerDepot& out) {
  // Held until the depot has been copied, because the pointer refers to the catalogue's own
  // record.
  ScopedReadLock depots(DepotsLock);
  for (uint64_t id : build.depotIds) {
    const ServerDepot* depot = impl.GetDepot(id);
    // The binary search relies on fileIds being sorted in ascending order; in an unsorted list a
    // listed file could be missed.
    if (depot != nullptr && std::binary_search(depot->fileIds.begin(), depot->fileIds.end(), file)) {
      out = *depot;
      return true;
    }
  }
  return false;
}

// The content as the catalogue describes it, or 59.
EProductErrorCode CheckContent(const std::vector<unsigned char>& content, const ServerFile& file) {
  const std::string digest = SHA224HexOf(content.data(), content.size());
  if (content.size() == file.specification.file_size && SameDigestText(digest, file.specification.sha))
    return EProductErrorCode_Success;
  Warn("The chunk store's content of file " + Decimal(file.specification.file_id) +
       " is not the file of the catalogue (" + Decimal(content.size()) + " bytes, SHA-224 " + digest + ")");
  return EProductErrorCode_HashMismatch;
}

// One window: [start, start + window) clipped to the content.
struct Span {
  // Borrowed from the content vector, so a span is valid only while that vector is neither resized
  // nor destroyed.
  const unsigned char* data;
  size_t size;
};
// For 700 bytes of content and a window of 512, start 0 gives 512 bytes, start 512 gives the
// remaining 188, and start 1024 gives a null pointer with size 0.
Span WindowOf(const std::vector<unsigned char>& content, uint64_t start, uint64_t window) {
  if (start >= content.size()) return {nullptr, 0};
  return {content.data() + start, static_cast<size_t>(std::min<uint64_t>(window, content.size() - start))};
}

}  // namespace

// Store "s", product 7, from build 700, target file 11 and block 0 give "s/7/diffs/700/11_0". The
// id of the "from" file is not part of the path.
std::string FileDeltaBlockPath(const std::string& store, uint64_t product, uint64_t fromBuild, uint64_t toFile,
                               uint32_t block) {
  return WithSlash(store) + Decimal(product) + "/diffs/" + Decimal(fromBuild) + "/" + Decimal(toFile) + "_" +
         Decimal(block);
}

// Loads one chunk file at a time into a reused buffer, decodes it there and appends the result to
// out. After an error code other than the out-of-memory one, out may still hold the chunks read so
// far, so a caller may use it only on success.
EProductErrorCode ReadFileFromChunkStore(uint64_t product, std::vector<unsigned char>& out, const ServerDepot& depot,
                                         const ServerFile& file, const std::string& store,
                                         const ServerEncryptionKey& key) try {
  out.clear();
  if (file.chunks.empty()) return EProductErrorCode_Success;
  const std::string folder = WithSlash(store) + Decimal(product) + "/" + Decimal(depot.propertiesId);
  const uint64_t limit = file.specification.file_size;
  out.reserve(static_cast<size_t>(std::min(limit, kMaxContentReserve)));
  const bool decrypt = depot.specification.encryption_type != Encryption_None;
  const bool decompress = depot.specification.compression_type != Compression_None;
  std::vector<unsigned char> chunk;
  // Asks for 0, 1, 2 and so on instead of walking the map, so that a gap shows: with only the
  // indices 0 and 2 the size is 2, and the lookup of 1 fails.
  for (uint32_t index = 0; index < file.chunks.size(); ++index) {
    const auto found = file.chunks.find(index);
    if (found == file.chunks.end()) return EProductErrorCode_CacheError;
    const ServerChunk& record = found->second;
    std::string path;
    // The digest comes from a build tree: it names a file of the folder and nothing else.
    if (RVNFile::JoinCheckedPath(folder, std::string_view(record.sha, strnlen(record.sha, sizeof record.sha)),
                                 path) != 0)
      return EProductErrorCode_FileAccessError;
    // The chunk file on disk, not the catalogue, bounds what is read.
    unsigned long long onDisk = 0;
    // The upper bound keeps the cast to unsigned below from cutting the size. A file longer than
    // chunk_size is accepted, but only chunk_size bytes are requested from it.
    if (record.chunk_size == 0 || record.chunk_size > UINT32_MAX ||
        RVNFile::GetFileSize(path.c_str(), onDisk) != 0 || onDisk < record.chunk_size)
      return EProductErrorCode_FileAccessError;
    chunk.resize(static_cast<size_t>(record.chunk_size));
    if (RVNFile::FileRead(path.c_str(), chunk.data(), static_cast<unsigned>(record.chunk_size)) != 0)
      return EProductErrorCode_FileAccessError;
    // Decodes within the same vector, so chunk.size() is the decoded size from here on, and that
    // is what counts towards the file size.
    EProductErrorCode decoded = DecodeChunk(chunk, key, decompress, decrypt, kNoTask);
    if (decoded != EProductErrorCode_Success) return decoded;
    // out never grows past limit, so the subtraction cannot wrap. With a limit of 100 and 60 bytes
    // read, a chunk of 40 fits and one of 41 is refused before it is appended.
    if (chunk.size() > limit - out.size()) return EProductErrorCode_FileSizeMismatch;
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  // Content shorter than the catalogue's size still succeeds here; CheckContent in CreateFileDelta
  // is what rejects it.
  return EProductErrorCode_Success;
} catch (const std::bad_alloc&) {
  out.clear();
  return EProductErrorCode_OutOfMemory;
}

// Feeds the decoder's output straight into the hash instead of collecting it in a buffer here. The
// order of the && chain matters: the digest may be taken only after the decoder has accepted the
// whole delta and finished, and rebuilt is compared only once it has been filled.
bool DeltaRebuildsTarget(const unsigned char* dictionary, size_t size, const std::string& delta,
                         const unsigned char* digest) {
  SHA224State state;
  vcdiff::Decoder decoder;
  decoder.Start(dictionary, size, [&state](const uint8_t* data, size_t n) { return state.Process(data, n); });
  unsigned char rebuilt[kSHA224DigestSize];
  return decoder.Feed(reinterpret_cast<const uint8_t*>(delta.data()), delta.size()) && decoder.Finish() &&
         state.Finish(rebuilt) && std::memcmp(rebuilt, digest, kSHA224DigestSize) == 0;
}

// blockCount is assigned only after the last block has been written, so a failure leaves the
// caller's value as it was. Blocks written before a failure stay in the store.
EProductErrorCode CreateFileDelta(uint64_t product, const std::string& store, const ServerBuild& fromBuild,
                                  const ServerFile& fromFile, const ServerBuild& toBuild, const ServerFile& toFile,
                                  const ServerEncryptionKey& key, uint32_t& blockCount, uint64_t windowBytes) try {
  if (fromBuild.specification.build_type != kDeltaBuildType || toBuild.specification.build_type != kDeltaBuildType)
    return EProductErrorCode_Reserved41;
  // A window of 0 would never advance the loop below, and the upper limit bounds the dictionary
  // and target of each block.
  if (windowBytes == 0 || windowBytes > kFileDeltaWindowBytes) return EProductErrorCode_InvalidInputParameter;
  ProductManager* manager = ProductManager::sInstance;
  if (manager == nullptr) return EProductErrorCode_InvalidTaskType;
  ProductManagerImpl& impl = *ProductManagerAccess::Impl(*manager);
  ServerDepot fromDepot, toDepot;
  if (!FindDepotOfFile(impl, fromBuild, fromFile.specification.file_id, fromDepot) ||
      !FindDepotOfFile(impl, toBuild, toFile.specification.file_id, toDepot))
    return EProductErrorCode_CacheError;

  std::vector<unsigned char> from, to;
  // The one key decodes both files and encodes the blocks, so where both depots are encrypted they
  // have to share it. The container loop looks the key up by the properties id on which it paired
  // the depots.
  EProductErrorCode result = ReadFileFromChunkStore(product, from, fromDepot, fromFile, store, key);
  if (result != EProductErrorCode_Success) return result;
  result = ReadFileFromChunkStore(product, to, toDepot, toFile, store, key);
  if (result != EProductErrorCode_Success) return result;
  // A delta between contents that are not the two files would rebuild the wrong file.
  if ((result = CheckContent(from, fromFile)) != EProductErrorCode_Success) return result;
  if ((result = CheckContent(to, toFile)) != EProductErrorCode_Success) return result;

  const DepotSpecification& codec = toDepot.specification;  // the depot the patch is fetched as
  vcdiff::EncoderOptions options;
  options.checksum = true;
  const uint64_t longest = std::max<uint64_t>(from.size(), to.size());
  uint32_t block = 0;
  std::string delta;
  // The longer file sets the number of blocks. With 512 MiB windows, files of 700 and 100 MiB give
  // two blocks, the second with an empty target. The body runs at least once, so two empty files
  // still give one block.
  do {
    const uint64_t start = uint64_t{block} * windowBytes;
    const Span dictionary = WindowOf(from, start, windowBytes);
    const Span target = WindowOf(to, start, windowBytes);
    delta.clear();
    if (!vcdiff::Encoder::EncodeAll(dictionary.data, dictionary.size, target.data, target.size, delta, options)) {
      Warn("The delta of file " + Decimal(toFile.specification.file_id) + " block " + Decimal(block) +
           " could not be encoded");
      return EProductErrorCode_DeltaPatchError;
    }
    unsigned char digest[kSHA224DigestSize];
    // The digest covers this window only, not the whole file, since each block is decoded on its
    // own against its own dictionary window.
    if (!DigestOf(target.data, target.size, digest) ||
        !DeltaRebuildsTarget(dictionary.data, dictionary.size, delta, digest)) {
      Warn("The delta of file " + Decimal(toFile.specification.file_id) + " block " + Decimal(block) +
           " does not rebuild its target");
      return EProductErrorCode_DeltaPatchError;
    }
    // EncodeChunk is given a 32-bit size, and the cast below would cut a longer delta short.
    if (delta.size() > UINT32_MAX) return EProductErrorCode_DeltaPatchError;
    ChunkerFileData encoded;
    // Uses the target depot's levels and codec, so DecodeChunk with that depot's settings and the
    // same key gives the VCDIFF bytes back.
    result = EncodeChunk(reinterpret_cast<const unsigned char*>(delta.data()), static_cast<uint32_t>(delta.size()),
                         encoded, &codec.compression_level, &codec.compression_memory_level, key, codec);
    if (result != EProductErrorCode_Success) return result;
    const std::string path = FileDeltaBlockPath(store, product, fromBuild.specification.id,
                                                toFile.specification.file_id, block);
    if (RVNFile::WriteFileSafely(path.c_str(), encoded.data, static_cast<unsigned>(encoded.data_size)) != 0) {
      Warn("Unable to write the delta file " + path);
      return EProductErrorCode_FileAccessError;
    }
    ++block;
  } while (uint64_t{block} * windowBytes < longest);
  blockCount = block;
  return EProductErrorCode_Success;
} catch (const std::bad_alloc&) {
  return EProductErrorCode_OutOfMemory;
}

// Serialises the list into the body of a new request, posts it on the calling thread and takes the
// request off the list again, whether or not the server accepted it.
EProductErrorCode RegisterFileDiffsWithAdminServer(uint64_t product, uint64_t container, const JsonValue& list) try {
  if (!list.IsArray() || list.Empty()) return EProductErrorCode_Success;
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return EProductErrorCode_HttpInitializationError;
  JsonStringBuffer text;
  JsonWriter writer(text);
  list.Accept(writer);
  HTTPRequest* request = requests->AddRequest();
  if (request == nullptr) return EProductErrorCode_OutOfMemory;
  // PostToAdminServerAndWait below is given this id, not the request itself.
  request->owner = kNoTask;
  request->relativePath = "projects/" + Decimal(product) + "/filediffcontainers/" + Decimal(container) +
                          "/list_register/";
  request->body.assign(text.GetString(), text.GetSize());
  const EProductErrorCode result = requests->PostToAdminServerAndWait(kNoTask);
  // The position is looked up after the wait instead of being remembered from AddRequest; a
  // negative index means the request is no longer in the list, and nothing is removed.
  const int index = requests->IndexOf(request);
  if (index >= 0) requests->RemoveRequestAt(static_cast<size_t>(index));
  return result;
} catch (const std::bad_alloc&) {
  return EProductErrorCode_OutOfMemory;
}

namespace {

// One entry of the list sent to the server.
void AddEntry(JsonDocument& list, uint64_t from, uint64_t to, const uint32_t* blocks) {
  // Callers pass null blocks for deleted and unchanged files, which leaves block_count out:
  // deleting file 3 gives {"from_file_id":3,"to_file_id":0}.
  auto& allocator = list.GetAllocator();
  JsonValue entry(rapidjson::kObjectType);
  entry.AddMember("from_file_id", JsonValue(from), allocator);
  entry.AddMember("to_file_id", JsonValue(to), allocator);
  if (blocks != nullptr) entry.AddMember("block_count", JsonValue(*blocks), allocator);
  // rapidjson moves the entry into the array, so the local value must not be used afterwards.
  list.PushBack(entry, allocator);
}

// What one file of the "from" depot comes to.
struct FilePlan {
  uint64_t id = 0;
  bool found = false;  // the file record is in the catalogue
  // This and toFile are filled only when to is neither 0 nor id, so records are copied just for
  // the pairs that need a delta.
  ServerFile from;
  uint64_t to = 0;  // 0: deleted
  ServerFile toFile;
};

}  // namespace

// Works through the "from" build depot by depot: plans are made under the locks, then carried out
// without them, because reading, encoding and writing whole files can take long. The returned code
// is that of the registration; a delta that fails does not change it.
EProductErrorCode ProductManager::InternalTCSProcessFileDiffContainer(uint64_t product, uint64_t headBuild,
                                                                      const FileDiffContainerSpecification* container,
                                                                      const char* storeFolder) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  if (container == nullptr || storeFolder == nullptr) return EProductErrorCode_InvalidInputParameter;
  product = mImpl->ProductOrDefault(product);
  Info("Processing FileDiffContainer: BuildID:" + Decimal(container->build_id) +
       "  Rollback:" + (container->rollback ? "1" : "0"));
  if (headBuild == container->build_id) {
    Info("FileDiffContainer has same build as Head build.");
    return EProductErrorCode_Success;
  }
  uint64_t fromId = container->build_id, toId = headBuild;
  // With container build 700 and head 701 the deltas lead from 700 to 701; a rollback makes them
  // lead from 701 back to 700.
  if (container->rollback) std::swap(fromId, toId);
  ServerBuild fromBuild, toBuild;
  {
    ScopedReadLock builds(BuildsLock);
    const ServerBuild* from = mImpl->GetBuild(fromId);
    if (from == nullptr) {
      Info("From Build " + Decimal(fromId) + " could not be found.");
      return EProductErrorCode_CacheError;
    }
    const ServerBuild* to = mImpl->GetBuild(toId);
    if (to == nullptr) {
      Info("To Build " + Decimal(toId) + " could not be found.");
      return EProductErrorCode_CacheError;
    }
    // Copies, so that BuildsLock is released before the depot and file locks are taken.
    fromBuild = *from;
    toBuild = *to;
  }

  const std::string store(storeFolder);
  JsonDocument list;
  list.SetArray();
  for (uint64_t depotId : fromBuild.depotIds) {
    // The depot's files and their counterparts, copied under the locks;
    // the deltas are made off them.
    uint64_t properties = 0;
    bool matched = false;
    std::vector<FilePlan> plans;
    {
      // DepotsLock is taken before FilesLock; code that needs both should keep this order, or two
      // threads could wait for each other. The continue below releases both.
      ScopedReadLock depots(DepotsLock);
      ScopedReadLock files(FilesLock);
      const ServerDepot* from = mImpl->GetDepot(depotId);
      if (from == nullptr) {
        Info("From Depot enumeration could not be found.");
        continue;
      }
      Info("Processing From Depot " + Decimal(depotId));
      properties = from->propertiesId;
      const ServerDepot* to = nullptr;
      // Depots of the two builds are paired by propertiesId, not by depot id, and the first match
      // in the "to" build wins.
      for (uint64_t id : toBuild.depotIds) {
        const ServerDepot* candidate = mImpl->GetDepot(id);
        if (candidate != nullptr && candidate->propertiesId == properties) {
          to = candidate;
          break;
        }
      }
      matched = to != nullptr;
      std::unordered_map<std::string, uint64_t> toByPath;
      if (matched) {
        toByPath.reserve(to->fileIds.size());
        // Ids without a file record are skipped, and emplace keeps the first id when two names
        // have the same slash form.
        for (uint64_t id : to->fileIds)
          if (const ServerFile* file = mImpl->GetFile(id)) toByPath.emplace(SlashForm(file->specification.name), id);
      } else {
        Info("No matching To Depot found");
      }
      plans.reserve(from->fileIds.size());
      for (uint64_t id : from->fileIds) {
        FilePlan plan;
        plan.id = id;
        if (matched) {
          const ServerFile* file = mImpl->GetFile(id);
          plan.found = file != nullptr;
          if (plan.found) {
            const auto counterpart = toByPath.find(SlashForm(file->specification.name));
            if (counterpart != toByPath.end()) {
              plan.to = counterpart->second;
              if (plan.to != id) {
                plan.from = *file;
                // Cannot be null: toByPath holds only ids for which GetFile returned a record, and
                // the same locks are still held.
                plan.toFile = *mImpl->GetFile(plan.to);
              }
            }
          }
        }
        plans.push_back(std::move(plan));
      }
    }
    for (FilePlan& plan : plans) {
      // Has to be tested before found, which stays false for the files of an unmatched depot.
      // Those are listed as deleted without their records being looked up.
      if (!matched) {
        Info("From File " + Decimal(plan.id) + " being marked for deletion.");
        AddEntry(list, plan.id, 0, nullptr);
      } else if (!plan.found) {
        // Without a record there is no path to look for in the other depot, so the file is logged
        // and left out of the list.
        Info("From File " + Decimal(plan.id) + " enumeration could not be found");
      } else if (plan.to == 0) {
        Info("From File " + Decimal(plan.id) + " marked for deletion.");
        AddEntry(list, plan.id, 0, nullptr);
      } else if (plan.to == plan.id) {
        Info("From File " + Decimal(plan.id) + " marked as unchanged.");
        AddEntry(list, plan.id, plan.id, nullptr);
      } else {
        const ServerEncryptionKey key = mImpl->Entitlements().GetEncryptionDataFromPropertiesID(properties);
        uint32_t blocks = 0;
        const EProductErrorCode result =
            CreateFileDelta(product, store, fromBuild, plan.from, toBuild, plan.toFile, key, blocks);
        Info("From File " + Decimal(plan.id) + " and To File " + Decimal(plan.to) +
             ": FileDiff result=" + Decimal(static_cast<uint64_t>(result)));
        // A pair whose delta failed is left out of the list, and the remaining files are still
        // processed.
        if (result == EProductErrorCode_Success) AddEntry(list, plan.id, plan.to, &blocks);
      }
    }
  }
  // An empty list sends nothing and counts as success.
  const EProductErrorCode result = RegisterFileDiffsWithAdminServer(product, container->container_id, list);
  Info("RegisterFileDiffsWithAdminServer Result:" + Decimal(static_cast<uint64_t>(result)));
  return result;
} catch (const std::bad_alloc&) {
  return EProductErrorCode_OutOfMemory;
} catch (...) {
  LogCaught("Internal TCS Process File Diff Container");
  return EProductErrorCode_GenericFailure;
}

}  // namespace Rovanel
