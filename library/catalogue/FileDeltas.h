#pragma once
// File deltas between two builds, made for a content-service tool that holds
// the builds' chunks on disk: each changed file's VCDIFF delta, cut into
// blocks of 512 MiB windows, encoded like a chunk of its depot and written
// beside the store, then the list of deleted, unchanged and changed files
// posted to the admin server.
//
// The chunk store: <store>/<product>/<properties id>/<chunk digest>, each
// chunk as stored (compressed and encrypted as its depot says). A delta
// block: <store>/<product>/diffs/<from build>/<to file>_<block>.
//
// A delta is written only once it has been decoded against its dictionary
// and rebuilt the target's SHA-224, and only from contents that hash to the
// catalogue's digests of the two files: a wrong delta is an error, never a
// registered one. The deltas carry the Adler-32 of each VCDIFF window, which
// the library's patch decoder (and xdelta3) verify when they apply them.
//
// Nothing here runs on the scheduler thread: the registration is sent from
// the caller's thread through the request list, which has no lock, so the
// tool calls this while no task of the library runs.

#include <cstdint>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"
#include "catalogue/CatalogueRecords.h"
#include "core/JsonBuffer.h"
#include "files/ServerEncryptionKey.h"

namespace Rovanel {

// The content that one delta block covers, of each file: both are cut at
// multiples of it, so one block's dictionary and target stay bounded.
constexpr uint64_t kFileDeltaWindowBytes = 0x20000000;

// The whole decoded content of the file from the store, chunk by chunk in
// index order (decrypted unless the depot's encryption is None, inflated
// unless its compression is None). 16 for a missing chunk index, 14 for a
// chunk file that cannot be read as the chunk's stored size, 31 for content
// beyond the file's catalogue size, or the codec's code. A file without
// chunks is empty.
EProductErrorCode ReadFileFromChunkStore(uint64_t product, std::vector<unsigned char>& out, const ServerDepot& depot,
                                         const ServerFile& file, const std::string& store,
                                         const ServerEncryptionKey& key);

// The delta blocks that turn the "from" file into the "to" file, written
// under the store; blockCount receives their number. Both builds must be of
// "build_type" 2 (else 41); each file's depot is the first of its build that
// lists it (16 when none). 59 when a content read from the store is not the
// file the catalogue describes, 30 when a block cannot be encoded or does not
// decode back to its target, 14 when a block cannot be written, or the code
// of the read or of the chunk codec. windowBytes is for tests.
EProductErrorCode CreateFileDelta(uint64_t product, const std::string& store, const ServerBuild& fromBuild,
                                  const ServerFile& fromFile, const ServerBuild& toBuild, const ServerFile& toFile,
                                  const ServerEncryptionKey& key, uint32_t& blockCount,
                                  uint64_t windowBytes = kFileDeltaWindowBytes);

// Whether the VCDIFF delta, decoded against the dictionary, gives exactly the
// bytes whose SHA-224 is digest (28 bytes).
bool DeltaRebuildsTarget(const unsigned char* dictionary, size_t size, const std::string& delta,
                         const unsigned char* digest);

// The file of one delta block.
std::string FileDeltaBlockPath(const std::string& store, uint64_t product, uint64_t fromBuild, uint64_t toFile,
                               uint32_t block);

// POSTs a non-empty JSON array as "projects/<p>/filediffcontainers/<c>/list_register/"
// to the admin server and waits for it; the POST's result. Anything else
// sends nothing and gives 0. The reply is not read.
EProductErrorCode RegisterFileDiffsWithAdminServer(uint64_t product, uint64_t container, const JsonValue& list);

}  // namespace Rovanel
