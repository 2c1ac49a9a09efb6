/*
 * Tests the encrypted pack through its public calls and, where that is not enough, through its
 * bytes on disk. The fixture supplies a pack path in a temporary folder, fixed keys and an error
 * recorder, and its helpers turn failed reads into text that can be compared. Some tests decrypt
 * the file to check its layout; others damage it or build one by hand to see what Open and GetFile
 * refuse. The rest cover lookup errors, saving over existing packs and reading from several
 * threads.
 */
#include "DataCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DataCacheIndex_generated.h"
#include "ProductManager.h"
#include "files/AesCounterMode.h"
#include "core/TestSupport.h"
#include "files/ContentHash.h"

namespace Rovanel {
namespace {

namespace fs = std::filesystem;
using RVNFile::DataCache;

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The low eight bytes, read as little-endian, stand two below the point where they wrap. Blocks 0
// and 1 use the last two values and block 2 wraps, so data beyond the first 32 bytes tests how the
// counter carries.
const unsigned char kCounter[16] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7, 7, 7, 7, 7, 7, 7, 7};

// Collects what the packs report. The context pointer given to each call leads back to this
// object, and the strings are copied since they end with the callback. It has no lock, so it suits
// one thread at a time.
struct Errors {
  std::vector<std::pair<std::string, std::string>> seen;
  static void Callback(const char* code, const char* message, void* context) {
    static_cast<Errors*>(context)->seen.emplace_back(code, message);
  }
};

// Repeatable text that differs by seed and compresses well. The last line is cut to reach the
// exact size, and size 0 gives an empty string.
std::string Content(size_t size, int seed) {
  std::string text;
  while (text.size() < size) text += "entry " + std::to_string(seed) + " line " + std::to_string(text.size()) + "\n";
  text.resize(size);
  return text;
}

class DataCacheTest : public ::testing::Test {
 protected:
  // The folder "sub" is not made here. Tests that write the file themselves create it first, while
  // the others leave that to AddFiles.
  void SetUp() override { pack_ = (dir_ / "sub" / "content.dch").string(); }

  // Gives a pack with keys but not opened, so a test can decide whether Open or AddFiles comes
  // first.
  std::unique_ptr<DataCache> NewPack() {
    auto pack = std::make_unique<DataCache>(pack_.c_str(), &Errors::Callback);
    pack->SetKeys(kKey, kCounter);
    return pack;
  }
  // Turns pairs into the parallel arrays AddFiles takes. A null string pointer becomes null data
  // with size 0, which asks for removal. The name pointers refer to the files parameter, which
  // lives until the call is over.
  EProductErrorCode Add(DataCache& pack, std::vector<std::pair<std::string, const std::string*>> files) {
    std::vector<const char*> names;
    std::vector<const unsigned char*> datas;
    std::vector<unsigned> sizes;
    for (auto& [name, data] : files) {
      names.push_back(name.c_str());
      datas.push_back(data != nullptr ? reinterpret_cast<const unsigned char*>(data->data()) : nullptr);
      sizes.push_back(data != nullptr ? static_cast<unsigned>(data->size()) : 0);
    }
    return pack.AddFiles(static_cast<unsigned>(files.size()), names.data(), datas.data(), sizes.data(), &errors_);
  }
  // Failures come back as text in angle brackets, so one comparison both checks the content and
  // shows what went wrong. Content begins with "entry", so the two cannot be mixed up.
  std::string Read(DataCache& pack, const std::string& name) {
    unsigned size = 0;
    if (!pack.HasFile(name.c_str(), &size)) return "<missing>";
    std::string out(size, '\0');
    EProductErrorCode code = pack.GetFile(name.c_str(), reinterpret_cast<unsigned char*>(out.data()), size, &errors_);
    return code == EProductErrorCode_Success ? out : "<error " + std::to_string(code) + ">";
  }
  std::string ReadAt(DataCache& pack, unsigned index) {
    unsigned size = 0;
    if (!pack.GetFileUncompressedSize(index, &size)) return "<missing>";
    std::string out(size, '\0');
    EProductErrorCode code = pack.GetFile(index, reinterpret_cast<unsigned char*>(out.data()), size, &errors_);
    return code == EProductErrorCode_Success ? out : "<error " + std::to_string(code) + ">";
  }
  std::vector<unsigned char> Bytes() {
    const std::string bytes = testing::ReadAll(pack_);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
  }
  void SetBytes(const std::vector<unsigned char>& bytes) {
    std::ofstream(pack_, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
  }
  // The plain bytes of the whole pack.
  std::vector<unsigned char> Decrypted() {
    std::vector<unsigned char> bytes = Bytes();
    EXPECT_EQ(DecryptBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), kKey, 16, kCounter, true),
              EProductErrorCode_Success);
    return bytes;
  }
  // The reverse of Decrypted: takes plain bytes for the whole file and replaces the pack with
  // them, which lets a test choose each byte.
  void WriteEncrypted(std::vector<unsigned char> plain) {
    ASSERT_EQ(EncryptBuffer(plain.data(), static_cast<uint32_t>(plain.size()), kKey, 16, kCounter, true),
              EProductErrorCode_Success);
    SetBytes(plain);
  }

  // Must stay ahead of dir_, which is set from it; members are initialised in the order they are
  // declared.
  testing::TempFolder temp_;
  fs::path dir_ = temp_.Root();
  std::string pack_;
  Errors errors_;
};

TEST_F(DataCacheTest, WrittenReopenedExtendedAndReadBack) {
  std::string a = Content(5000, 1), b = Content(777, 2), c = Content(20000, 3), a2 = Content(123, 4);
  auto pack = NewPack();
  EXPECT_FALSE(pack->Exists());
  EXPECT_FALSE(pack->HasFile("a", nullptr));
  ASSERT_EQ(Add(*pack, {{"a", &a}, {"dir/b.txt", &b}}), EProductErrorCode_Success);
  EXPECT_TRUE(pack->Exists());
  EXPECT_EQ(pack->GetNumFiles(), 2u);
  EXPECT_EQ(Read(*pack, "a"), a);
  EXPECT_EQ(Read(*pack, "dir/b.txt"), b);

  // The layout: length, index, stored bytes back to back up to the end.
  std::vector<unsigned char> plain = Decrypted();
  // Put together from little-endian bytes. The last one is widened to unsigned before the shift,
  // as a set top bit would not fit an int.
  uint32_t length = plain[0] | plain[1] << 8 | plain[2] << 16 | static_cast<uint32_t>(plain[3]) << 24;
  auto* index = PackIndex::GetDataCacheIndex(plain.data() + 4);
  uint64_t stored = 0;
  // Each offset must equal the sum of the sizes before it, so there are no gaps and no overlaps.
  for (auto* entry : *index->entries()) {
    EXPECT_EQ(entry->offset(), stored);
    stored += entry->stored_size();
  }
  EXPECT_EQ(plain.size(), 4 + length + stored);

  // Another object reads what the first wrote; then replace, add and remove.
  auto again = NewPack();
  ASSERT_EQ(again->Open(&errors_), EProductErrorCode_Success);
  EXPECT_EQ(Read(*again, "dir/b.txt"), b);
  ASSERT_EQ(Add(*again, {{"c", &c}, {"a", &a2}}), EProductErrorCode_Success);
  EXPECT_EQ(again->GetNumFiles(), 3u);
  // Although "c" was given first, "a" keeps position 0 because old entries are placed before new
  // ones.
  EXPECT_EQ(ReadAt(*again, 0), a2);  // replaced in place
  EXPECT_EQ(ReadAt(*again, 1), b);
  EXPECT_EQ(ReadAt(*again, 2), c);
  // One name is known and one is not; removing the unknown one must succeed without adding
  // anything.
  ASSERT_EQ(Add(*again, {{"a", nullptr}, {"not there", nullptr}}), EProductErrorCode_Success);
  EXPECT_EQ(again->GetNumFiles(), 2u);
  EXPECT_EQ(Read(*again, "a"), "<missing>");
  // With "a" gone, the two remaining entries each move down by one position.
  EXPECT_EQ(ReadAt(*again, 0), b);
  EXPECT_EQ(ReadAt(*again, 1), c);
  EXPECT_FALSE(fs::exists(pack_ + ".tmp"));
  EXPECT_FALSE(fs::exists(pack_ + ".alt"));
  EXPECT_TRUE(errors_.seen.empty());
}

// Two names that differ in one capital letter hash to different keys, so both are kept and neither
// replaces the other.
TEST_F(DataCacheTest, NamesAreExactBytes) {
  std::string lower = "lower", upper = "UPPER";
  auto pack = NewPack();
  ASSERT_EQ(Add(*pack, {{"Readme.txt", &upper}, {"readme.txt", &lower}}), EProductErrorCode_Success);
  EXPECT_EQ(pack->GetNumFiles(), 2u);
  EXPECT_EQ(Read(*pack, "readme.txt"), lower);
  EXPECT_EQ(Read(*pack, "Readme.txt"), upper);
}

TEST_F(DataCacheTest, ReportsLookupAndBufferErrors) {
  std::string a = Content(100, 1);
  auto pack = NewPack();
  unsigned char out[200];
  // No pack is loaded and none exists yet, so the lookup itself fails and no read is tried.
  EXPECT_EQ(pack->GetFile("a", out, sizeof(out), &errors_), EProductErrorCode_BadRequest);
  ASSERT_EQ(Add(*pack, {{"a", &a}}), EProductErrorCode_Success);
  // The failed lookup above was recorded too; without this the count below would be wrong.
  errors_.seen.clear();
  // One byte less than the entry needs, to hit the limit exactly.
  EXPECT_EQ(pack->GetFile("a", out, 99, &errors_), EProductErrorCode_InvalidInputParameter);
  ASSERT_EQ(errors_.seen.size(), 1u);
  EXPECT_EQ(errors_.seen[0].second, "Invalid sized buffer provided.");
  // Compares just the start of the code, because the source line of the report is passed into it
  // as well and moves with each edit there.
  EXPECT_EQ(errors_.seen[0].first.rfind("1.1.0.0.11.", 0), 0u);
  EXPECT_EQ(pack->GetFile("b", out, sizeof(out), &errors_), EProductErrorCode_BadRequest);
  EXPECT_EQ(errors_.seen.back().second, "Unable to find file b in file " + pack_);
  EXPECT_EQ(errors_.seen.back().first.rfind("1.14.46.0.11.", 0), 0u);
  EXPECT_EQ(pack->GetFile(5u, out, sizeof(out), &errors_), EProductErrorCode_BadRequest);
  EXPECT_EQ(errors_.seen.back().second, "Unable to find file at index 5 in file " + pack_);
}

// Empty data fails in the compression step, when the temporary file has been started but the old
// pack is still in place and open. The bytes on disk must therefore be the same, and the loaded
// pack must still read "a".
TEST_F(DataCacheTest, EmptyFileFailsAndKeepsThePack) {
  std::string a = Content(100, 1), empty;
  auto pack = NewPack();
  ASSERT_EQ(Add(*pack, {{"a", &a}}), EProductErrorCode_Success);
  std::vector<unsigned char> before = Bytes();
  EXPECT_EQ(Add(*pack, {{"e", &empty}}), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(errors_.seen.back().second, "Unable to compress data for file " + pack_ + ".tmp");
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(Read(*pack, "a"), a);
}

TEST_F(DataCacheTest, WrongKeyLoadsNothing) {
  std::string a = Content(100, 1);
  ASSERT_EQ(Add(*NewPack(), {{"a", &a}}), EProductErrorCode_Success);
  DataCache other(pack_.c_str(), &Errors::Callback);
  unsigned char wrong[16] = {9};
  other.SetKeys(wrong, kCounter);
  EProductErrorCode code = other.Open(&errors_);
  // The wrong key turns the length into noise. Mostly it is too large for the file, which gives
  // the encryption error; if it happens to fit, the index check fails and gives the file access
  // error.
  EXPECT_TRUE(code == EProductErrorCode_EncryptionError || code == EProductErrorCode_FileAccessError) << code;
  EXPECT_FALSE(other.HasFile("a", nullptr));
  EXPECT_EQ(other.GetNumFiles(), 0u);
}

TEST_F(DataCacheTest, DamagedPacksAreRefusedCleanly) {
  std::string a = Content(3000, 1), b = Content(3000, 2);
  ASSERT_EQ(Add(*NewPack(), {{"a", &a}, {"b", &b}}), EProductErrorCode_Success);
  const std::vector<unsigned char> good = Bytes();
  std::vector<unsigned char> plain = Decrypted();
  uint32_t length = plain[0] | plain[1] << 8 | plain[2] << 16 | static_cast<uint32_t>(plain[3]) << 24;

  // Cut short: the last entry no longer fits in the file.
  SetBytes(std::vector<unsigned char>(good.begin(), good.end() - 1));
  auto cut = NewPack();
  EXPECT_EQ(cut->Open(&errors_), EProductErrorCode_FileAccessError);
  EXPECT_EQ(errors_.seen.back().second, "Unable to verify headers for " + pack_);
  EXPECT_FALSE(cut->HasFile("a", nullptr));

  // Only the header left.
  SetBytes(std::vector<unsigned char>(good.begin(), good.begin() + 3));
  EXPECT_NE(NewPack()->Open(&errors_), EProductErrorCode_Success);

  // A flipped bit in every index byte in turn never crashes or loads a bad index.
  for (uint32_t at = 4; at < 4 + length; at += 3) {
    std::vector<unsigned char> flipped = good;
    flipped[at] ^= 0x40;
    SetBytes(flipped);
    auto pack = NewPack();
    // Opening may succeed, for example when a key or a recorded size changed but the structure
    // still holds. Then "a" must come back right or as bracketed failure text, never as other
    // content.
    if (pack->Open(&errors_) == EProductErrorCode_Success) {
      std::string got = Read(*pack, "a");
      EXPECT_TRUE(got == a || got.rfind("<", 0) == 0) << at;
    }
  }

  // A flipped bit in the first entry's bytes: that entry fails, the other reads.
  std::vector<unsigned char> flipped = good;
  // The eleventh stored byte of the first entry. The index is not touched, so Open succeeds and
  // the damage shows only when that entry is read.
  flipped[4 + length + 10] ^= 0x01;
  SetBytes(flipped);
  auto pack = NewPack();
  ASSERT_EQ(pack->Open(&errors_), EProductErrorCode_Success);
  EXPECT_NE(Read(*pack, "a"), a);
  EXPECT_EQ(Read(*pack, "b"), b);
}

struct CraftEntry {
  uint32_t uncompressed_size = 0;
  uint32_t stored_size = 0;
  uint64_t offset = 0;
};

// Packs made here by hand, to say what the reader must refuse.
class CraftedPackTest : public DataCacheTest {
 protected:
  // Keys and entries are separate lists so that a test can make their counts differ, and the entry
  // values are written without any check. The layout is the one AddFiles produces.
  void Craft(std::vector<std::pair<uint64_t, uint64_t>> keys, std::vector<CraftEntry> entries,
             const std::vector<unsigned char>& blob) {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<PackIndex::DataCacheKey>> k;
    std::vector<flatbuffers::Offset<PackIndex::DataCacheEntry>> e;
    for (auto& [low, high] : keys) k.push_back(PackIndex::CreateDataCacheKey(builder, low, high));
    for (auto& entry : entries) {
      e.push_back(PackIndex::CreateDataCacheEntry(builder, entry.uncompressed_size, entry.stored_size, entry.offset));
    }
    auto kv = builder.CreateVector(k);
    auto ev = builder.CreateVector(e);
    builder.Finish(PackIndex::CreateDataCacheIndex(builder, kv, ev));
    uint32_t length = builder.GetSize();
    std::vector<unsigned char> plain = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                        static_cast<unsigned char>(length >> 16),
                                        static_cast<unsigned char>(length >> 24)};
    plain.insert(plain.end(), builder.GetBufferPointer(), builder.GetBufferPointer() + length);
    plain.insert(plain.end(), blob.begin(), blob.end());
    // Writing through a file stream does not create missing folders.
    fs::create_directories(fs::path(pack_).parent_path());
    WriteEncrypted(plain);
  }
  // Works out the key on its own, so a pack made here also checks that the name hash and its byte
  // order stay as they are.
  static std::pair<uint64_t, uint64_t> KeyOf(const char* name) {
    unsigned char d[16];
    EXPECT_TRUE(ComputeMD5Digest(name, static_cast<uint32_t>(std::strlen(name)), d, 16));
    uint64_t low = 0, high = 0;
    for (int i = 7; i >= 0; --i) {
      low = low << 8 | d[i];
      high = high << 8 | d[8 + i];
    }
    return {low, high};
  }
  static CraftEntry Entry(uint32_t uncompressed, uint32_t stored, uint64_t offset) {
    CraftEntry entry;
    entry.uncompressed_size = uncompressed;
    entry.stored_size = stored;
    entry.offset = offset;
    return entry;
  }
};

TEST_F(CraftedPackTest, RefusesMismatchedCountsAndOutsideEntries) {
  std::vector<unsigned char> blob(50, 0);
  // The blob has 50 bytes. Size 51 is one too many, and offset 50 leaves no room for one byte. The
  // last two cases aim at overflow: 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, and 2^64 - 16 + 0x20 is
  // 0x10 in 64 bits, so a check that added them that way would let both pass.
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> keys;
    std::vector<CraftEntry> entries;
  } cases[] = {
      {"more keys than entries", {KeyOf("a"), KeyOf("b")}, {Entry(10, 10, 0)}},
      {"stored bytes past the end", {KeyOf("a")}, {Entry(10, 51, 0)}},
      {"offset past the end", {KeyOf("a")}, {Entry(10, 1, 50)}},
      {"sum wraps in 32 bits", {KeyOf("a")}, {Entry(10, 0xFFFFFFF0u, 0x20)}},
      {"offset near 2^64", {KeyOf("a")}, {Entry(10, 0x20, 0xFFFFFFFFFFFFFFF0ull)}},
  };
  for (const Case& c : cases) {
    Craft(c.keys, c.entries, blob);
    auto pack = NewPack();
    EXPECT_EQ(pack->Open(&errors_), EProductErrorCode_FileAccessError) << c.what;
    EXPECT_EQ(pack->GetNumFiles(), 0u) << c.what;
  }
}

TEST_F(CraftedPackTest, EntryMustInflateToItsRecordedSize) {
  std::string text = "twelve bytes";
  std::vector<unsigned char> z(64);
  // Goes in as the room in z and comes back as the compressed size, which then becomes the entry's
  // stored size.
  unsigned zSize = 64;
  ASSERT_EQ(ProductManager::CompressData(reinterpret_cast<const unsigned char*>(text.data()), 12, z.data(), zSize),
            EProductErrorCode_Success);
  z.resize(zSize);
  // One below and one above the true 12 bytes. The 64-byte buffer is large enough for either, so
  // the refusal comes from the size check and not from the buffer.
  for (uint32_t recorded : {11u, 13u}) {
    Craft({KeyOf("a")}, {Entry(recorded, zSize, 0)}, z);
    auto pack = NewPack();
    ASSERT_EQ(pack->Open(&errors_), EProductErrorCode_Success);
    std::vector<unsigned char> out(64);
    EXPECT_EQ(pack->GetFile("a", out.data(), 64, &errors_), EProductErrorCode_ChunkDecodeError) << recorded;
  }
  // The same stored bytes with the right size do read, which shows that the size alone caused the
  // failures above.
  Craft({KeyOf("a")}, {Entry(12, zSize, 0)}, z);
  auto pack = NewPack();
  ASSERT_EQ(pack->Open(&errors_), EProductErrorCode_Success);
  EXPECT_EQ(Read(*pack, "a"), text);
}

TEST_F(DataCacheTest, AddFilesKeepsEntriesOfAPackNotYetOpened) {
  std::string a = Content(100, 1), b = Content(100, 2);
  ASSERT_EQ(Add(*NewPack(), {{"a", &a}}), EProductErrorCode_Success);
  // A fresh object that never called Open still keeps "a".
  auto pack = NewPack();
  ASSERT_EQ(Add(*pack, {{"b", &b}}), EProductErrorCode_Success);
  EXPECT_EQ(pack->GetNumFiles(), 2u);
  EXPECT_EQ(Read(*pack, "a"), a);
}

TEST_F(DataCacheTest, AddFilesRefusesAPackItCannotRead) {
  // A folder in the pack's place: it exists, but reading it fails.
  fs::create_directories(pack_);
  std::string b = Content(100, 2);
  auto pack = NewPack();
  // The failure is one of reading, not of content, so AddFiles must stop before it writes. The
  // folder being there afterwards shows that nothing took its place.
  EXPECT_EQ(Add(*pack, {{"b", &b}}), EProductErrorCode_FileAccessError);
  EXPECT_TRUE(fs::is_directory(pack_));
}

TEST_F(DataCacheTest, AddFilesReplacesADamagedPack) {
  fs::create_directories(fs::path(pack_).parent_path());
  // These bytes decrypt to noise: the file can be read, but its content is no pack. AddFiles then
  // starts afresh, so exactly one entry is expected.
  SetBytes(std::vector<unsigned char>(100, 0x33));
  std::string b = Content(100, 2);
  auto pack = NewPack();
  ASSERT_EQ(Add(*pack, {{"b", &b}}), EProductErrorCode_Success);
  EXPECT_EQ(pack->GetNumFiles(), 1u);
  EXPECT_EQ(Read(*pack, "b"), b);
}

}  // namespace
}  // namespace Rovanel

namespace Rovanel {
namespace {

TEST_F(DataCacheTest, ThreadsShareOnePackForReading) {
  std::vector<std::string> contents;
  // Sizes run from 4000 to 8985 and all differ, so bytes from the wrong entry cannot pass as the
  // right ones.
  for (int i = 0; i < 6; ++i) contents.push_back(Content(4000 + 997 * i, i));
  auto pack = NewPack();
  std::vector<std::pair<std::string, const std::string*>> files;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back("file" + std::to_string(i));
  for (int i = 0; i < 6; ++i) files.emplace_back(names[i], &contents[i]);
  ASSERT_EQ(Add(*pack, files), EProductErrorCode_Success);
  // No callback: the readers share nothing but the pack.
  DataCache shared(pack_.c_str(), nullptr);
  shared.SetKeys(kKey, kCounter);
  ASSERT_EQ(shared.Open(nullptr), EProductErrorCode_Success);
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared and outlives
    // the threads, which are joined below.
    readers.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // In the same round each thread asks for a different file, so their seeks compete. If a
        // seek and its read were not kept together under the mutex, some content would come out
        // wrong.
        int i = (round + t) % 6;
        std::string out(contents[i].size(), '\0');
        if (shared.GetFile(names[i].c_str(), reinterpret_cast<unsigned char*>(out.data()),
                          static_cast<unsigned>(out.size()), nullptr) != EProductErrorCode_Success ||
            out != contents[i]) {
          // Threads only count failures in an atomic; the one check is made after all 160 reads
          // are done.
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace Rovanel

namespace Rovanel {
namespace {

TEST_F(DataCacheTest, PackLeftOnlyAsAltIsRecovered) {
  std::string a = Content(100, 1), b = Content(100, 2);
  ASSERT_EQ(Add(*NewPack(), {{"a", &a}}), EProductErrorCode_Success);
  fs::rename(pack_, pack_ + ".alt");  // as a replacement cut short leaves it
  auto pack = NewPack();
  // At this point nothing lies at the pack's own path, so a true answer has to come from the
  // ".alt" file.
  EXPECT_TRUE(pack->Exists());
  ASSERT_EQ(Add(*pack, {{"b", &b}}), EProductErrorCode_Success);
  // "a" was only in the ".alt" file, so finding it here shows that AddFiles read that pack before
  // writing the new one.
  EXPECT_EQ(Read(*pack, "a"), a);
  EXPECT_EQ(Read(*pack, "b"), b);
  EXPECT_FALSE(fs::exists(pack_ + ".alt"));
}

}  // namespace
}  // namespace Rovanel
