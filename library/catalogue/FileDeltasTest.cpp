// File deltas from a chunk store: every delta checked by Debian's xdelta3 (an
// independent decoder) and sized beside its own, the mismatches that must
// never become deltas, and the registration the simulator receives over HTTPS.
#include "catalogue/FileDeltas.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "catalogue/LibraryTestSupport.h"
#include "files/ChunkCodec.h"
#include "files/ContentHash.h"
#include "vcdiff/Encoder.h"
#include "vcdiff/TestData.h"

namespace Rovanel::testing {
namespace {

namespace fs = std::filesystem;
using vcdiff::testing::EditBinary;
using vcdiff::testing::EditText;
using vcdiff::testing::RandomBytes;
using vcdiff::testing::Text;

// The literal "store/7/" in AddStoredFile and the "projects/7/" paths of the registration checks
// repeat this number, so they have to change with it.
constexpr uint64_t kProduct = 7;
// Content of 600000 bytes is stored as chunks of 262144, 262144 and 75712 bytes.
constexpr uint64_t kChunkBytes = 256 << 10;

// An empty PATH entry stands for the current directory, as in a POSIX shell. The result is empty
// when no entry holds an executable of that name.
std::string FindOnPath(const std::string& name) {
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The path must not contain a single quote, which would end the quoting in the shell.
std::string Quote(const std::string& path) { return "'" + path + "'"; }

struct Codec {
  EDepotCompression compression = Compression_Zlib;
  EDepotEncryption encryption = Encryption_AES256;
};
constexpr Codec kZlibAes{};
constexpr Codec kPlain{Compression_None, Encryption_None};

class FileDeltaTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    mXdelta = FindOnPath("xdelta3");
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so a missing xdelta3
    // fails each test here instead of skipping it.
    ASSERT_FALSE(mXdelta.empty()) << "xdelta3 is not on PATH (scripts/setup installs it)";
    mStore = mFolder / "store";
  }

  // xdelta3 with the arguments (our own quoted paths); true when it succeeded.
  bool Xdelta(const std::string& args) {
    // A result of 0 means that the shell ran the command and it exited with 0. With -f an output
    // file that already exists is overwritten.
    return std::system((Quote(mXdelta) + " -q -f " + args + " 2>&1").c_str()) == 0;
  }

  // Derives key and iv from the properties id alone, so that storing, the catalogue and decoding
  // agree without passing a key around. Ids 55 and 56 give different keys: the first key byte is
  // 385 mod 256 = 129 for one and 392 mod 256 = 136 for the other.
  static ServerEncryptionKey KeyOf(uint64_t properties) {
    std::vector<unsigned char> key(32), iv(32);
    for (int i = 0; i < 32; ++i) {
      key[i] = static_cast<unsigned char>(properties * 7 + i);
      iv[i] = static_cast<unsigned char>(properties * 13 + 3 * i);
    }
    return ServerEncryptionKey(key.data(), iv.data());
  }

  // CreateFileDelta accepts only type 2, so another value is passed just to see the build refused.
  void AddDeltaBuild(uint64_t id, uint32_t type = 2) {
    BuildSpecification spec;
    spec.id = id;
    spec.product_id = kProduct;
    spec.build_type = type;
    ScopedWriteLock lock(BuildsLock);
    ASSERT_NE(Impl().AddBuild(spec, "", true), nullptr);
  }

  void AddCodecDepot(uint64_t id, uint64_t build, uint64_t properties, Codec codec = kZlibAes) {
    DepotSpecification spec;
    spec.id = id;
    spec.build_id = build;
    spec.compression_type = codec.compression;
    spec.encryption_type = codec.encryption;
    spec.compression_level = 5;
    spec.compression_memory_level = 8;
    spec.bytes_per_chunk = kChunkBytes;
    {
      // BuildsLock comes before DepotsLock. The build has to be in the catalogue already, because
      // its record is handed to AddOrUpdateDepot.
      ScopedWriteLock builds(BuildsLock);
      ScopedWriteLock depots(DepotsLock);
      ServerDepot* depot = Impl().AddOrUpdateDepot(spec, Impl().GetBuild(build));
      ASSERT_NE(depot, nullptr);
      // Names the depot's folder in the store and is what the container processing pairs depots
      // by, so depots of two builds that belong together need the same value.
      depot->propertiesId = properties;
    }
    const ServerEncryptionKey key = KeyOf(properties);
    // The container processing fetches the key from here by properties id, whereas tests that go
    // through Delta pass KeyOf themselves. Both have to yield the same key.
    Impl().Entitlements().AddEncryptionKey(properties, key.key.data(), key.iv.data());
  }

  // The file in the catalogue, its chunks encoded as its depot says in the
  // store. catalogued: the content the catalogue describes (default: the
  // stored one).
  void AddStoredFile(uint64_t depotId, uint64_t file, const std::string& name, const std::string& content,
                     const std::string* catalogued = nullptr) {
    // A copy, so the chunks are encoded without a lock. The read lock has to be gone before the
    // write lock on the same DepotsLock is taken further down.
    ServerDepot depot;
    {
      ScopedReadLock lock(DepotsLock);
      ASSERT_NE(Impl().GetDepot(depotId), nullptr);
      depot = *Impl().GetDepot(depotId);
    }
    const ServerEncryptionKey key = KeyOf(depot.propertiesId);
    struct Stored {
      std::string sha;
      uint64_t size;
    };
    std::vector<Stored> chunks;
    // Empty content gives no chunks at all, which ReadFileFromChunkStore reads back as an empty
    // file.
    for (size_t at = 0; at < content.size(); at += kChunkBytes) {
      const std::string plain = content.substr(at, kChunkBytes);
      ChunkerFileData encoded;
      ASSERT_EQ(EncodeChunk(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<uint32_t>(plain.size()),
                            encoded, &depot.specification.compression_level,
                            &depot.specification.compression_memory_level, key, depot.specification),
                EProductErrorCode_Success);
      // The digest of the plain bytes names the chunk file, while the size recorded with it is
      // that of the encoded bytes. Equal chunks under one properties id therefore share a file.
      const std::string sha = SHA224HexOf(plain.data(), plain.size());
      mFolder.Write("store/7/" + std::to_string(depot.propertiesId) + "/" + sha,
                    std::string(reinterpret_cast<char*>(encoded.data), encoded.data_size));
      chunks.push_back({sha, encoded.data_size});
    }
    const std::string& described = catalogued != nullptr ? *catalogued : content;
    // The same lock order as in InternalTCSProcessFileDiffContainer: depots, then files.
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    ServerFile* record = Impl().AddOrUpdateFile(depotId, file, SHA224HexOf(described.data(), described.size()).c_str(),
                                                name.c_str(), described.size(), chunks.size(), false, 0);
    ASSERT_NE(record, nullptr);
    for (size_t i = 0; i < chunks.size(); ++i)
      record->AddChunk(static_cast<uint32_t>(i), chunks[i].sha.c_str(), chunks[i].size);
  }

  // Copied under the lock, so a test holds no pointer into the catalogue. The id must exist, as
  // the result of GetBuild is dereferenced unchecked; FileCopy asks the same of its id.
  ServerBuild BuildCopy(uint64_t id) {
    ScopedReadLock lock(BuildsLock);
    return *Impl().GetBuild(id);
  }
  ServerFile FileCopy(uint64_t id) {
    ScopedReadLock lock(FilesLock);
    return *Impl().GetFile(id);
  }

  // The depots used with this helper have properties 55, so the default gives the key their chunks
  // were encoded with, and another value gives a wrong key.
  EProductErrorCode Delta(uint64_t fromBuild, uint64_t fromFile, uint64_t toBuild, uint64_t toFile, uint32_t& blocks,
                          uint64_t window = kFileDeltaWindowBytes, uint64_t properties = 55) {
    return CreateFileDelta(kProduct, mStore, BuildCopy(fromBuild), FileCopy(fromFile), BuildCopy(toBuild),
                           FileCopy(toFile), KeyOf(properties), blocks, window);
  }

  // A delta block as VCDIFF: the block file decoded as its depot's chunks are.
  std::string VcdiffOf(const std::string& path, Codec codec, uint64_t properties = 55) {
    const std::string stored = ReadAll(path);
    EXPECT_FALSE(stored.empty()) << path;
    std::vector<unsigned char> bytes(stored.begin(), stored.end());
    EXPECT_EQ(DecodeChunk(bytes, KeyOf(properties), codec.compression != Compression_None,
                          codec.encryption != Encryption_None, kNoTask),
              EProductErrorCode_Success);
    return std::string(bytes.begin(), bytes.end());
  }

  // What xdelta3 rebuilds from the dictionary with the delta.
  std::string XdeltaDecode(const std::string& dictionary, const std::string& delta) {
    mFolder.Write("x/dictionary", dictionary);
    mFolder.Write("x/delta", delta);
    // Removes the output of an earlier call, so a failed run cannot pass by leaving the old file
    // to be read.
    std::remove((mFolder / "x/out").c_str());
    EXPECT_TRUE(Xdelta("-d -s " + Quote(mFolder / "x/dictionary") + " " + Quote(mFolder / "x/delta") + " " +
                       Quote(mFolder / "x/out")));
    return ReadAll(mFolder / "x/out");
  }

  size_t XdeltaSize(const std::string& from, const std::string& to) {
    mFolder.Write("x/from", from);
    mFolder.Write("x/to", to);
    // Best compression (-9) of the plain VCDIFF format: no secondary compression (-S none), no
    // application header (-A) and no window checksums (-n). The library's own deltas do carry
    // checksums, so the two sizes are close but not like for like.
    EXPECT_TRUE(Xdelta("-e -9 -S none -A -n -s " + Quote(mFolder / "x/from") + " " + Quote(mFolder / "x/to") + " " +
                       Quote(mFolder / "x/xdelta")));
    return fs::file_size(mFolder / "x/xdelta");
  }

  std::string BlockPath(uint64_t fromBuild, uint64_t toFile, uint32_t block) {
    return FileDeltaBlockPath(mStore, kProduct, fromBuild, toFile, block);
  }

  std::string mXdelta;
  // Root of the chunk store. AddStoredFile writes to the same folder through the literal "store/"
  // under mFolder, so the two names must stay equal.
  std::string mStore;
};

TEST_F(FileDeltaTest, DeltasOfEditedInsertedDeletedAndUnrelatedContentRebuildTheTargetWithXdelta3) {
  const std::string text = Text(700000, 1);
  const std::string binary = RandomBytes(1 << 20, 2);
  std::string inserted = binary, deleted = binary;
  // Goes from the highest offset down, so that an insert or an erase does not shift the offsets
  // still to come. The offset also serves as the seed, which makes the three inserted regions
  // differ.
  for (size_t at : {900000u, 500000u, 100000u}) inserted.insert(at, RandomBytes(20000, at));
  for (size_t at : {900000u, 500000u, 100000u}) deleted.erase(at, 30000);
  struct Case {
    const char* name;
    std::string from, to;
    Codec codec;
  };
  // The unrelated pair uses the plain codec, which takes the path without decompression and
  // decryption. The emptied pair has a target without chunks and still yields one block, because
  // the loop in CreateFileDelta runs at least once.
  const Case cases[] = {
      {"edited text", text, EditText(text, 3), kZlibAes},
      {"edited binary", binary, EditBinary(binary, 4), kZlibAes},
      {"inserted regions", binary, inserted, kZlibAes},
      {"deleted regions", binary, deleted, kZlibAes},
      {"unrelated", binary.substr(0, 300000), RandomBytes(400000, 5), kPlain},
      {"emptied", text.substr(0, 5000), "", kZlibAes},
  };
  // Each case takes four fresh ids, as the catalogue is shared by the whole test: the first case
  // has files 101 and 102, builds 103 and 104, and depots 1030 and 1040.
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t from = ++id, to = ++id, fromBuild = ++id, toBuild = ++id;
    AddDeltaBuild(fromBuild);
    AddDeltaBuild(toBuild);
    AddCodecDepot(fromBuild * 10, fromBuild, 55, c.codec);
    AddCodecDepot(toBuild * 10, toBuild, 55, c.codec);
    AddStoredFile(fromBuild * 10, from, "game.bin", c.from);
    AddStoredFile(toBuild * 10, to, "game.bin", c.to);
    uint32_t blocks = 0;
    ASSERT_EQ(Delta(fromBuild, from, toBuild, to, blocks), EProductErrorCode_Success);
    ASSERT_EQ(blocks, 1u);
    const std::string delta = VcdiffOf(BlockPath(fromBuild, to, 0), c.codec);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents when they differ.
    EXPECT_TRUE(XdeltaDecode(c.from, delta) == c.to);
    const size_t theirs = XdeltaSize(c.from, c.to);
    std::cout << "  " << c.name << ": delta " << delta.size() << " bytes, xdelta3 -9 " << theirs << "\n";
    // Allows 5 percent and 64 bytes over xdelta3: where its delta has 1000 bytes, up to 1114 pass.
    EXPECT_LE(delta.size(), theirs * 105 / 100 + 64);
  }
}

TEST_F(FileDeltaTest, ContentsLongerThanAWindowAreCutIntoBlocksOfTheirOwnWindows) {
  // At 512 KiB windows what 512 MiB ones do to files of 700 MiB and 100 MiB:
  // the second block has 188 "MiB" of dictionary and an empty target.
  constexpr uint64_t kWindow = 512 << 10;
  struct Case {
    const char* name;
    std::string from, to;
    uint32_t blocks;
  };
  const std::string big = RandomBytes(700 << 10, 6);
  std::string overwritten = big.substr(0, kWindow);  // edited in place: still one window long
  // XOR with a non-zero constant changes every byte it touches and leaves the length alone.
  for (size_t at = 1000; at < overwritten.size(); at += 40000) overwritten[at] ^= 0x5a;
  // The longer content divided by the window, rounded up, gives the blocks: 700 KiB makes 2 and
  // about 1200 KiB makes 3. Exactly 512 KiB makes 1, which would become 2 if the loop in
  // CreateFileDelta compared with <= instead of <. In the second case the dictionary ends at 300
  // KiB, so blocks 1 and 2 are encoded against an empty one.
  const Case cases[] = {
      {"700 and 100", big, EditBinary(big.substr(0, 100 << 10), 7), 2},
      {"300 and 1200", big.substr(0, 300 << 10), big + EditBinary(big.substr(0, 500 << 10), 8), 3},
      {"exactly one window", big.substr(0, kWindow), overwritten, 1},
  };
  uint64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t from = ++id, to = ++id, fromBuild = ++id, toBuild = ++id;
    AddDeltaBuild(fromBuild);
    AddDeltaBuild(toBuild);
    AddCodecDepot(fromBuild * 10, fromBuild, 55);
    AddCodecDepot(toBuild * 10, toBuild, 55);
    AddStoredFile(fromBuild * 10, from, "big.pak", c.from);
    AddStoredFile(toBuild * 10, to, "big.pak", c.to);
    uint32_t blocks = 0;
    ASSERT_EQ(Delta(fromBuild, from, toBuild, to, blocks, kWindow), EProductErrorCode_Success);
    ASSERT_EQ(blocks, c.blocks);
    for (uint32_t k = 0; k < blocks; ++k) {
      // Cuts the expected windows as WindowOf does. The size is tested first because substr throws
      // when the start lies past the end.
      const auto window = [&](const std::string& s) { return k * kWindow < s.size() ? s.substr(k * kWindow, kWindow) : ""; };
      EXPECT_TRUE(XdeltaDecode(window(c.from), VcdiffOf(BlockPath(fromBuild, to, k), kZlibAes)) == window(c.to))
          << "block " << k;
    }
    // Block numbers start at 0, so this path is one past the last block, and no file may be there.
    EXPECT_FALSE(fs::exists(BlockPath(fromBuild, to, blocks)));
  }
}

TEST_F(FileDeltaTest, AStoreThatDoesNotHoldTheCataloguesFilesMakesNoDelta) {
  const std::string from = Text(300000, 10), to = EditText(from, 11), other = EditText(from, 12);
  AddDeltaBuild(1);
  AddDeltaBuild(2);
  AddCodecDepot(10, 1, 55);
  AddCodecDepot(20, 2, 55);
  AddStoredFile(10, 1, "a", from);
  AddStoredFile(20, 2, "a", to);
  AddStoredFile(10, 3, "b", from, &other);  // the store holds other bytes than the catalogue says
  AddStoredFile(20, 4, "b", other, &to);
  uint32_t blocks = 0;
  // Here the dictionary side is wrong, in the next call the target side. Both contents are checked
  // before the first block is encoded, so neither call leaves a block file.
  EXPECT_EQ(Delta(1, 3, 2, 2, blocks), EProductErrorCode_HashMismatch);
  EXPECT_EQ(Delta(1, 1, 2, 4, blocks), EProductErrorCode_HashMismatch);
  EXPECT_FALSE(fs::exists(BlockPath(1, 2, 0)));
  EXPECT_FALSE(fs::exists(BlockPath(1, 4, 0)));
  // The same builds and depots with intact files succeed, which shows that the refusals above came
  // from the contents.
  ASSERT_EQ(Delta(1, 1, 2, 2, blocks), EProductErrorCode_Success);
}

TEST_F(FileDeltaTest, ADeltaRebuildsItsTargetOrIsRefused) {
  const std::string from = RandomBytes(200000, 13), to = EditBinary(from, 14);
  std::string delta;
  vcdiff::EncoderOptions options;
  options.checksum = true;
  ASSERT_TRUE(vcdiff::Encoder::EncodeAll(reinterpret_cast<const uint8_t*>(from.data()), from.size(),
                                         reinterpret_cast<const uint8_t*>(to.data()), to.size(), delta, options));
  unsigned char digest[kSHA224DigestSize];
  SHA224State state;
  ASSERT_TRUE(state.Process(to.data(), to.size()) && state.Finish(digest));
  const auto rebuilds = [&](const std::string& dictionary, const std::string& d, const unsigned char* want) {
    return DeltaRebuildsTarget(reinterpret_cast<const unsigned char*>(dictionary.data()), dictionary.size(), d, want);
  };
  EXPECT_TRUE(rebuilds(from, delta, digest));
  std::string otherDictionary = from;
  // Relies on the delta copying this byte from the dictionary. Had the edit replaced it, the
  // changed dictionary would still rebuild the target and the check would fail.
  otherDictionary[100000] ^= 1;
  EXPECT_FALSE(rebuilds(otherDictionary, delta, digest));
  // A delta cut short by one byte has to be refused even though nearly all of it decodes.
  EXPECT_FALSE(rebuilds(from, delta.substr(0, delta.size() - 1), digest));
  unsigned char otherDigest[kSHA224DigestSize];
  std::memcpy(otherDigest, digest, sizeof digest);
  otherDigest[0] ^= 1;
  // Dictionary and delta are both right here, so only the final digest comparison can refuse it.
  EXPECT_FALSE(rebuilds(from, delta, otherDigest));
}

TEST_F(FileDeltaTest, ChunkStoreAndBuildFaults) {
  const std::string content = Text(600000, 15);  // three chunks
  AddDeltaBuild(1);
  AddDeltaBuild(2);
  AddDeltaBuild(3, 1);
  AddCodecDepot(10, 1, 55);
  AddCodecDepot(20, 2, 55);
  AddCodecDepot(30, 3, 55);
  AddStoredFile(10, 1, "a", content);
  AddStoredFile(20, 2, "a", EditText(content, 16));
  AddStoredFile(30, 3, "a", EditText(content, 17));
  // The cases below damage copies of this record; the catalogue and the store stay intact between
  // them.
  const ServerFile good = FileCopy(2);
  const std::string firstChunk = mStore + "/7/55/" + good.chunks.at(0).sha;
  struct Case {
    const char* name;
    std::function<void(ServerFile&)> damage;
    EProductErrorCode want;
  };
  // Only the target record is damaged, so the "from" file is read without trouble and the code
  // comes from the second read. Erasing index 1 leaves 0 and 2, and the lookup of 1 fails. A
  // stored size one too large exceeds the chunk file, while one ten too small passes that check
  // and fails in decoding. A file size of one chunk is used up by the first, so the second no
  // longer fits.
  const Case cases[] = {
      {"chunk index missing", [](ServerFile& f) { f.chunks.erase(1); }, EProductErrorCode_CacheError},
      {"chunk file missing", [](ServerFile& f) { f.chunks[1].sha[0] = f.chunks[1].sha[0] == 'A' ? 'B' : 'A'; },
       EProductErrorCode_FileAccessError},
      {"digest naming another folder", [](ServerFile& f) { std::snprintf(f.chunks[1].sha, 57, "../55/x"); },
       EProductErrorCode_FileAccessError},
      {"stored size beyond the chunk file", [](ServerFile& f) { f.chunks[0].chunk_size += 1; },
       EProductErrorCode_FileAccessError},
      {"stored size short of the chunk", [](ServerFile& f) { f.chunks[0].chunk_size -= 10; },
       EProductErrorCode_ChunkDecodeError},
      {"content beyond the file size", [](ServerFile& f) { f.specification.file_size = kChunkBytes; },
       EProductErrorCode_FileSizeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFile damaged = good;
    c.damage(damaged);
    // A value none of these calls would store, to show that a failure leaves blockCount untouched.
    uint32_t blocks = 7;
    EXPECT_EQ(CreateFileDelta(kProduct, mStore, BuildCopy(1), FileCopy(1), BuildCopy(2), damaged, KeyOf(55), blocks),
              c.want);
    EXPECT_EQ(blocks, 7u);
  }
  uint32_t blocks = 0;
  EXPECT_EQ(Delta(1, 1, 3, 3, blocks), EProductErrorCode_Reserved41);  // a build of another type
  EXPECT_EQ(Delta(3, 3, 2, 2, blocks), EProductErrorCode_Reserved41);
  EXPECT_EQ(Delta(1, 1, 2, 2, blocks, kFileDeltaWindowBytes, 56), EProductErrorCode_ChunkDecodeError);  // wrong key
  // From here on file 2 cannot be read from the store, so this check has to stay last.
  fs::remove(firstChunk);
  EXPECT_EQ(Delta(1, 1, 2, 2, blocks), EProductErrorCode_FileAccessError);
  EXPECT_FALSE(fs::exists(BlockPath(1, 2, 0)));
}

// ---- a whole container, registered with the simulator ----

class FileDiffContainerTest : public FileDeltaTest {
 protected:
  // Build 700: depot 7000 (properties 55) with a changed, an unchanged, a
  // deleted, a changed file named with a backslash, and one whose new chunks
  // are missing; depot 7001 (properties 56), which build 701 lacks.
  // Build 701: depot 7010 (properties 55) with the new versions and a new file.
  void SetUp() override {
    FileDeltaTest::SetUp();
    mA = Text(400000, 20);
    mD = RandomBytes(300000, 21);
    AddDeltaBuild(700);
    AddDeltaBuild(701);
    AddCodecDepot(7000, 700, 55);
    AddCodecDepot(7001, 700, 56);
    AddCodecDepot(7010, 701, 55);
    AddStoredFile(7000, 1, "a.txt", mA);
    AddStoredFile(7000, 2, "same.bin", "same");
    AddStoredFile(7000, 3, "gone.txt", "gone");
    AddStoredFile(7000, 4, "d\\e.bin", mD);
    AddStoredFile(7000, 5, "broken.bin", "broken, old");
    AddStoredFile(7001, 6, "x", "x");
    AddStoredFile(7001, 7, "y", "y");
    AddStoredFile(7010, 11, "a.txt", EditText(mA, 22));
    {
      // Lists file 2 in the new depot under its old id. That is what makes it unchanged, since the
      // plan compares the ids found under a path, not the contents.
      ScopedWriteLock depots(DepotsLock);
      Impl().GetDepot(7010)->AddFileId(2);
    }
    AddStoredFile(7010, 14, "d/e.bin", EditBinary(mD, 23));
    AddStoredFile(7010, 15, "broken.bin", "broken, new");
    AddStoredFile(7010, 16, "new.txt", "new");
    // Breaks the new version only. Going forward its target cannot be read, and in a rollback its
    // dictionary cannot, so the pair fails in both directions.
    fs::remove(mStore + "/7/55/" + FileCopy(15).chunks.at(0).sha);
  }

  // The head build comes first and the container's build third. A local spec is enough, because
  // the container has been fully processed when the call returns.
  EProductErrorCode Process(uint64_t head, uint64_t container, uint64_t build, bool rollback) {
    FileDiffContainerSpecification spec;
    spec.container_id = container;
    spec.build_id = build;
    spec.rollback = rollback;
    return Manager().InternalTCSProcessFileDiffContainer(kProduct, head, &spec, mStore.c_str());
  }

  // The bodies the simulator received for the container, as JSON texts.
  std::vector<std::string> Registrations(uint64_t container) {
    const rapidjson::Document log =
        mSim->Log("/rvn-user/projects/7/filediffcontainers/" + std::to_string(container) + "/list_register/");
    std::vector<std::string> bodies;
    for (const auto& entry : log["entries"].GetArray()) {
      EXPECT_STREQ(entry["method"].GetString(), "POST");
      EXPECT_STREQ(entry["headers"]["content-type"].GetString(), "application/json");
      bodies.push_back(entry["body"].GetString());
    }
    return bodies;
  }

  std::string mA, mD;
};

TEST_F(FileDiffContainerTest, RegistersDeletedUnchangedAndChangedFilesOfTheOlderBuild) {
  ASSERT_EQ(Process(701, 9, 700, false), EProductErrorCode_Success);
  // Entries follow the order of the depots and of the file ids in them. File 5 is absent because
  // its delta failed, and file 16 because only files of the "from" build are walked. Files 6 and 7
  // are listed as deleted for want of a matching depot. Comparing with a vector of one body also
  // shows that the list was posted once.
  EXPECT_EQ(Registrations(9), std::vector<std::string>{
                                  R"([{"from_file_id":1,"to_file_id":11,"block_count":1},)"
                                  R"({"from_file_id":2,"to_file_id":2},{"from_file_id":3,"to_file_id":0},)"
                                  R"({"from_file_id":4,"to_file_id":14,"block_count":1},)"
                                  R"({"from_file_id":6,"to_file_id":0},{"from_file_id":7,"to_file_id":0}])"});
  EXPECT_TRUE(XdeltaDecode(mA, VcdiffOf(BlockPath(700, 11, 0), kZlibAes)) == EditText(mA, 22));
  EXPECT_TRUE(XdeltaDecode(mD, VcdiffOf(BlockPath(700, 14, 0), kZlibAes)) == EditBinary(mD, 23));
  // An unchanged file gets no block, and for file 15 the read fails before a block could be
  // written.
  EXPECT_FALSE(fs::exists(BlockPath(700, 2, 0)));
  EXPECT_FALSE(fs::exists(BlockPath(700, 15, 0)));
  const std::string log = DrainLog();
  // The wording tells the two kinds of deletion apart: "being marked" for a depot without a
  // counterpart, "marked" for a file missing from the matched depot.
  for (const char* line : {"Processing FileDiffContainer: BuildID:700  Rollback:0", "Processing From Depot 7001",
                           "No matching To Depot found", "From File 6 being marked for deletion.",
                           "From File 2 marked as unchanged.", "From File 3 marked for deletion.",
                           "From File 1 and To File 11: FileDiff result=0",
                           "From File 5 and To File 15: FileDiff result=14", "RegisterFileDiffsWithAdminServer Result:0"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(FileDiffContainerTest, RollbackMakesTheDeltasFromTheHeadBuildBackToTheContainersBuild) {
  ASSERT_EQ(Process(701, 9, 700, true), EProductErrorCode_Success);
  // Now depot 7010 is walked: file 16 exists only in the head build and counts as deleted, while
  // files 3, 6 and 7 of build 700 do not appear at all. File 15 is left out because its chunk is
  // missing.
  EXPECT_EQ(Registrations(9), std::vector<std::string>{
                                  R"([{"from_file_id":2,"to_file_id":2},)"
                                  R"({"from_file_id":11,"to_file_id":1,"block_count":1},)"
                                  R"({"from_file_id":14,"to_file_id":4,"block_count":1},)"
                                  R"({"from_file_id":16,"to_file_id":0}])"});
  // The folder carries the build the delta starts from, now 701, and the file name carries the old
  // file's id.
  EXPECT_TRUE(XdeltaDecode(EditText(mA, 22), VcdiffOf(BlockPath(701, 1, 0), kZlibAes)) == mA);
}

TEST_F(FileDiffContainerTest, ContainersWithNothingToRegisterSendNothing) {
  EXPECT_EQ(Process(700, 9, 700, false), EProductErrorCode_Success);
  EXPECT_NE(DrainLog().find("FileDiffContainer has same build as Head build."), std::string::npos);
  // An unknown container build is reported as the "from" side, an unknown head build as the "to"
  // side.
  EXPECT_EQ(Process(701, 9, 999, false), EProductErrorCode_CacheError);
  EXPECT_NE(DrainLog().find("From Build 999 could not be found."), std::string::npos);
  EXPECT_EQ(Process(999, 9, 700, false), EProductErrorCode_CacheError);
  EXPECT_NE(DrainLog().find("To Build 999 could not be found."), std::string::npos);
  AddDeltaBuild(702);  // no depots: an empty list
  // Without depots the loop adds nothing, and registering an empty list succeeds without a
  // request.
  EXPECT_EQ(Process(701, 9, 702, false), EProductErrorCode_Success);
  EXPECT_EQ(Manager().InternalTCSProcessFileDiffContainer(kProduct, 701, nullptr, mStore.c_str()),
            EProductErrorCode_InvalidInputParameter);
  // Checked once at the end, so it covers all the calls above.
  EXPECT_TRUE(Registrations(9).empty());
}

TEST_F(FileDiffContainerTest, TheServersRefusalIsTheResult) {
  // Answers one request only: the second registration below gets 201.
  mSim->Fault(R"({"path":"/rvn-user/projects/7/filediffcontainers/9/list_register/","status":400,)"
              R"("body":"{\"non_field_errors\":[\"FileDiffContainer could not be found\"]}"})");
  EXPECT_EQ(Process(701, 9, 700, false), EProductErrorCode_BadRequest);
  EXPECT_NE(DrainLog().find("RegisterFileDiffsWithAdminServer Result:46"), std::string::npos);
  // The request is gone from the list; the next one is sent.
  EXPECT_EQ(Process(701, 9, 700, false), EProductErrorCode_Success);
  const rapidjson::Document log = mSim->Log("/rvn-user/projects/7/filediffcontainers/9/list_register/");
  // Fatal, so that the entries are not indexed when there are fewer than two.
  ASSERT_EQ(log["entries"].Size(), 2u);
  EXPECT_EQ(log["entries"][0]["status"].GetInt(), 400);
  EXPECT_EQ(log["entries"][1]["status"].GetInt(), 201);
}

}  // namespace
}  // namespace Rovanel::testing
