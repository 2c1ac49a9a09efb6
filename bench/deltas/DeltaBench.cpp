// CreateFileDelta between two versions of a file held in a chunk store (1 MiB
// chunks, zlib and AES as a depot stores them), beside `xdelta3 -e -9 -S none
// -A -n` on the same two plain files, in the same process run. Rounds
// alternate which side goes first. Our block is decoded by `xdelta3 -d` and
// compared with the target before any round is timed.
//   delta_bench <from> <to> <rounds>
// Prints "key value" lines: per round "round <ours s> <xdelta3 s>", then the
// sizes of our VCDIFF block, of the stored block and of xdelta3's delta.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tesselcore.h"
#include "catalogue/FileDeltas.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/PlatformInternal.h"
#include "files/ChunkCodec.h"
#include "files/ContentHash.h"
#include "os/MachineId.h"

using namespace Rovanel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kProduct = 7;
// The second folder level of the store and the id the key is registered under. Add puts it in the
// chunk paths and in each depot's propertiesId, so these must stay equal.
constexpr uint64_t kProperties = 55;
constexpr uint64_t kChunkBytes = 1 << 20;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "delta_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) Fail("cannot write " + path.string());
}

// Runs the program with the arguments, its output discarded; true on exit 0.
bool Run(const std::vector<std::string>& args) {
  std::fflush(nullptr);  // the child must not write our buffered lines again
  const pid_t child = fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when the exec fails. _exit leaves the parent's exit handlers and stdio buffers
    // alone in the child, and 127 makes Run return false, as for a missing xdelta3.
    _exit(127);
  }
  int status = 0;
  // A failed fork gives -1 and stops at the first test. Death by a signal fails WIFEXITED, so it
  // isn't mistaken for exit status 0.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fixed pattern, so the chunks, the registered key, CreateFileDelta and DecodeChunk work with
// the same pair in each run. Values wrap at 256: iv[31] is 13 * 31 + 3 = 406, stored as 150.
ServerEncryptionKey Key() {
  unsigned char key[32], iv[32];
  for (int i = 0; i < 32; ++i) {
    key[i] = static_cast<unsigned char>(7 * i + 1);
    iv[i] = static_cast<unsigned char>(13 * i + 3);
  }
  return ServerEncryptionKey(key, iv);
}

// Runs the library on a throwaway root with a chunk store beneath it. The instance and the test
// paths are process-wide, so two Stores must not live at once. The paths are set before Initialize
// and reset after Shutdown, so the library runs with them for its whole life.
class Store {
 public:
  explicit Store(const fs::path& root) : mRoot(root), mStore((root / "store").string()) {
    WriteAll(root / "machine-id", "00112233445566778899aabbccddeeff\n");
    compat::SetMachineIdPathForTesting((root / "machine-id").string());
    SetExecutableDirectoryForTesting(root.string());
    Initialize(kProduct, "delta_bench", "1", nullptr, nullptr, nullptr);
    if (ProductManager::sInstance == nullptr) Fail("the library did not start");
    Impl().Entitlements().AddEncryptionKey(kProperties, Key().key.data(), Key().iv.data());
  }
  ~Store() {
    Shutdown();
    SetExecutableDirectoryForTesting("");
    compat::SetMachineIdPathForTesting("");
  }

  ProductManagerImpl& Impl() { return *ProductManagerAccess::Impl(*ProductManager::sInstance); }
  const std::string& Path() const { return mStore; }

  // Build id with one depot holding the file id, its chunks in the store.
  void Add(uint64_t build, uint64_t file, const std::string& content) {
    BuildSpecification bs;
    bs.id = build;
    bs.product_id = kProduct;
    bs.build_type = 2;
    DepotSpecification ds;
    ds.id = build * 10;
    ds.build_id = build;
    ds.compression_type = Compression_Zlib;
    ds.encryption_type = Encryption_AES256;
    ds.compression_level = 5;
    ds.compression_memory_level = 8;
    ds.bytes_per_chunk = kChunkBytes;
    std::vector<std::pair<std::string, uint64_t>> chunks;
    // Content of 2.5 MiB gives chunks of 1, 1 and 0.5 MiB; empty content gives none, and the file
    // is then added with zero chunks.
    for (size_t at = 0; at < content.size(); at += kChunkBytes) {
      const size_t n = std::min<size_t>(kChunkBytes, content.size() - at);
      ChunkerFileData encoded;
      if (EncodeChunk(reinterpret_cast<const unsigned char*>(content.data() + at), static_cast<uint32_t>(n), encoded,
                      &ds.compression_level, &ds.compression_memory_level, Key(), ds) != EProductErrorCode_Success)
        Fail("cannot encode a chunk");
      // The name is the digest of the plain bytes, not of the encoded ones, so a chunk that both
      // versions share lands in one file.
      const std::string sha = SHA224HexOf(content.data() + at, n);
      WriteAll(fs::path(mStore) / std::to_string(kProduct) / std::to_string(kProperties) / sha,
               std::string(reinterpret_cast<const char*>(encoded.data), encoded.data_size));
      chunks.emplace_back(sha, encoded.data_size);
    }
    // Encoding and disk writes are done by now, so the locks cover just the catalogue changes. All
    // three are held to the end, so build, depot and file appear as one step.
    ScopedWriteLock builds(BuildsLock);
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    ServerBuild* b = Impl().AddBuild(bs, "", true);
    ServerDepot* d = b ? Impl().AddOrUpdateDepot(ds, b) : nullptr;
    if (d == nullptr) Fail("cannot add the build");
    d->propertiesId = kProperties;
    ServerFile* f = Impl().AddOrUpdateFile(ds.id, file, SHA224HexOf(content.data(), content.size()).c_str(), "file",
                                           content.size(), chunks.size(), false, 0);
    if (f == nullptr) Fail("cannot add the file");
    for (size_t i = 0; i < chunks.size(); ++i) f->AddChunk(static_cast<uint32_t>(i), chunks[i].first.c_str(), chunks[i].second);
  }

  // Returns a copy made under the lock, so the caller can use it after the lock is gone. The id
  // must have been added before, as the lookup result is dereferenced.
  ServerBuild Build(uint64_t id) {
    ScopedReadLock lock(BuildsLock);
    return *Impl().GetBuild(id);
  }
  ServerFile File(uint64_t id) {
    ScopedReadLock lock(FilesLock);
    return *Impl().GetFile(id);
  }

 private:
  fs::path mRoot;
  std::string mStore;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: delta_bench <from> <to> <rounds>");
  const std::string fromPath = argv[1], toPath = argv[2];
  const int rounds = std::atoi(argv[3]);
  char pattern[] = "/tmp/delta-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("no temporary folder");
  const fs::path work = pattern;
  int status = 0;
  {
    // The inner scope ends the Store, and with it the library, before remove_all deletes the
    // folder it works in.
    Store store(work);
    const std::string from = ReadAll(fromPath), to = ReadAll(toPath);
    store.Add(1, 1, from);
    store.Add(2, 2, to);
    const ServerBuild fromBuild = store.Build(1), toBuild = store.Build(2);
    const ServerFile fromFile = store.File(1), toFile = store.File(2);
    const std::string block = FileDeltaBlockPath(store.Path(), kProduct, 1, 2, 0);
    const std::string xdelta = (work / "xdelta").string(), vcdiff = (work / "ours.vcdiff").string(),
                      rebuilt = (work / "rebuilt").string();

    // Returns wall seconds. The count must be 1 because the checks below read and decode a single
    // block file.
    const auto ours = [&] {
      uint32_t blocks = 0;
      const auto start = Clock::now();
      if (CreateFileDelta(kProduct, store.Path(), fromBuild, fromFile, toBuild, toFile, Key(), blocks) !=
              EProductErrorCode_Success || blocks != 1)
        Fail("CreateFileDelta failed");
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // The time includes fork, exec and process start as well as reading both files. -f lets each
    // round overwrite the delta of the last.
    const auto theirs = [&] {
      const auto start = Clock::now();
      if (!Run({"xdelta3", "-e", "-9", "-S", "none", "-A", "-n", "-f", "-s", fromPath, toPath, xdelta}))
        Fail("xdelta3 -e failed");
      return std::chrono::duration<double>(Clock::now() - start).count();
    };

    // Untimed: warms the page cache, checks our block with xdelta3.
    ours();
    theirs();
    std::vector<unsigned char> stored;
    {
      const std::string bytes = ReadAll(block);
      stored.assign(bytes.begin(), bytes.end());
    }
    // Taken before DecodeChunk, which replaces the contents of stored with the VCDIFF; afterwards
    // stored.size() is the unwrapped size.
    const size_t storedSize = stored.size();
    if (DecodeChunk(stored, Key(), true, true, kNoTask) != EProductErrorCode_Success) Fail("the block does not decode");
    WriteAll(vcdiff, std::string(stored.begin(), stored.end()));
    // Exit status 0 alone doesn't prove the block right, so the rebuilt bytes are compared too. A
    // mismatch sets the exit status, but the rounds still run.
    if (!Run({"xdelta3", "-d", "-f", "-s", fromPath, vcdiff, rebuilt}) || ReadAll(rebuilt) != to) {
      std::printf("xdelta3_rebuilds 0\n");
      status = 1;
    } else {
      std::printf("xdelta3_rebuilds 1\n");
    }
    for (int r = 0; r < rounds; ++r) {
      double a, b;
      // Rounds 0, 2, 4 start with ours and 1, 3, 5 with xdelta3, so neither side always gains from
      // caches the other warmed. a stays ours in both orders.
      if (r % 2 == 0) {
        a = ours();
        b = theirs();
      } else {
        b = theirs();
        a = ours();
      }
      std::printf("round %.4f %.4f\n", a, b);
    }
    std::printf("target %zu\nours %zu\nstored %zu\nxdelta3 %ju\n", to.size(), stored.size() /* the VCDIFF */, storedSize,
                static_cast<uintmax_t>(fs::file_size(xdelta)));
  }
  fs::remove_all(work);
  return status;
}
