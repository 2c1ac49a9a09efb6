/*
 * Runs FileHashCache on real files in a temporary folder, with write times set by hand so that
 * each test decides whether size, time or digest differs. Most compares pass false for
 * hashWhenNotCached: with the switch on, a Success can then come only from a record, since a
 * missing one gives HashMismatch. Some tests also build or open the stored file themselves with
 * the fixture's keys, to pin its format apart from Save and Load. Each cache saves again when it
 * is destroyed, so its scope decides when the file is rewritten.
 */
#include "files/FileHashCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ProductManager.h"
#include "core/TestSupport.h"
#include "files/LocalFileKeys.h"
#include "files/AesCounterMode.h"
#include "files/Compressor.h"

namespace Rovanel {
namespace {

namespace fs = std::filesystem;
// SHA-224 of the three bytes "abc". Digests are compared as text, so the upper case matters.
const std::string kAbc = "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7";

class FileHashCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Game");
    folder_ = dir_.string() + "/";
    BuiltInTableKey(key_, iv_);
  }
  void TearDown() override {
    // The switch is process-wide, so a test that turned it off would otherwise change the ones
    // after it.
    ProductManager::EnableFileHashConfig(true);
  }
  // Folder and keys go in before Load, which needs both. The caller owns the cache, and letting it
  // go writes the file.
  std::unique_ptr<FileHashCache> NewCache() {
    auto cache = std::make_unique<FileHashCache>();
    cache->SetDirectory(folder_);
    cache->SetKeys(key_, iv_);
    cache->Load();
    return cache;
  }
  std::string Put(const std::string& relative, const std::string& content, time_t seconds) {
    std::string path = (dir_ / relative).string();
    // The temporary stream closes at the end of this statement, before the time is set; a later
    // flush would move the time again.
    std::ofstream(path, std::ios::binary) << content;
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // Has to stay above dir_, which is initialised from it. Caches local to a test are destroyed
  // before the fixture, so the folder is still there for their last save.
  testing::TempFolder temp_;
  fs::path dir_ = temp_.Root();
  std::string folder_;
  unsigned char key_[32];
  unsigned char iv_[32];
};

TEST_F(FileHashCacheTest, CachedAnswersNeedNoReading) {
  std::string path = Put("Game/Data.bin", "abc", 1700000000);
  auto cache = NewCache();
  EXPECT_EQ(cache->CompareFileSHA(path, kNoTask, nullptr, kAbc, false), EProductErrorCode_HashMismatch);
  // Hashing leaves no record behind, which is why the next line adds one.
  EXPECT_EQ(cache->CompareFileSHA(path, kNoTask, nullptr, kAbc, true), EProductErrorCode_Success);
  cache->AddFileSha(path, 3, kAbc);
  // Other bytes, same size and time: the record answers without reading.
  Put("Game/Data.bin", "xyz", 1700000000);
  EXPECT_EQ(cache->CompareFileSHA(path, kNoTask, nullptr, kAbc, false), EProductErrorCode_Success);
  // The key is the lower-cased absolute path; the file is read by its real name.
  std::string upper = dir_.string() + "/GAME/DATA.BIN";
  std::string relative = fs::relative(path, fs::current_path()).string();
  EXPECT_EQ(FileHashCache::KeyOf(upper), FileHashCache::KeyOf(path));
  EXPECT_EQ(FileHashCache::KeyOf(relative), FileHashCache::KeyOf(path));
  EXPECT_EQ(cache->CompareFileSHA(relative, kNoTask, nullptr, kAbc, false), EProductErrorCode_Success);
  // The key would match, but the size is asked for first, and on a case-sensitive file system this
  // name belongs to no file.
  EXPECT_EQ(cache->CompareFileSHA(upper, kNoTask, nullptr, kAbc, false), EProductErrorCode_FileAccessError);
  // Written again: a new time is a mismatch, even with the old content.
  Put("Game/Data.bin", "abc", 1700000500);
  EXPECT_EQ(cache->CompareFileSHA(path, kNoTask, nullptr, kAbc, false), EProductErrorCode_HashMismatch);
  // The recorded time again but 4 bytes instead of 3, so size alone decides.
  Put("Game/Data.bin", "abcd", 1700000000);
  EXPECT_EQ(cache->CompareFileSHA(path, kNoTask, nullptr, kAbc, false), EProductErrorCode_FileSizeMismatch);
  // The mismatches above left the record in place; it takes this call to remove it.
  cache->DeleteFileSha(path);
  EXPECT_TRUE(cache->Records().empty());
}

TEST_F(FileHashCacheTest, SavedFileLoadsInANewCache) {
  std::string path = Put("Game/a.bin", "abc", 1700000000);
  {
    auto cache = NewCache();
    cache->AddFileSha(path, 3, kAbc);
    // Called directly because the destructor's save, which follows at the end of the block,
    // reports nothing.
    ASSERT_EQ(cache->Save(kNoTask), EProductErrorCode_Success);
  }
  ASSERT_TRUE(fs::exists(folder_ + "rvnfilehash.dat"));
  auto cache = NewCache();
  ASSERT_EQ(cache->Records().size(), 1u);
  EXPECT_EQ(cache->CompareFileSHA(path, kNoTask, nullptr, kAbc, false), EProductErrorCode_Success);

  // The stored form: zlib of compact JSON, AES-256 with the big-endian counter.
  const std::string stored = testing::ReadAll(folder_ + "rvnfilehash.dat");
  std::vector<unsigned char> bytes(stored.begin(), stored.end());
  ASSERT_EQ(DecryptBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), key_, 32, iv_, false),
            EProductErrorCode_Success);
  Compressor inflater;
  inflater.source = bytes.data();
  inflater.sourceSize = static_cast<uint32_t>(bytes.size());
  ASSERT_EQ(inflater.Decompress(), EProductErrorCode_Success);
  std::string json(reinterpret_cast<char*>(inflater.output), inflater.outputSize);
  std::string key = FileHashCache::KeyOf(path);
  uint64_t time = cache->Records().at(key).lastWriteTime;
  // One record keeps the text predictable, as the map has no fixed order. The fields must come in
  // the order Save writes them.
  EXPECT_EQ(json, "{\"" + key + "\":{\"sha\":\"" + kAbc + "\",\"last_modified\":" + std::to_string(time) +
                      ",\"size\":3}}");
}

TEST_F(FileHashCacheTest, BadFilesLoadEmptyAndMissingShaNeverMatches) {
  // Takes the place of a stored file without being encrypted, compressed or JSON; Load has to give
  // up without adding records.
  std::ofstream(folder_ + "rvnfilehash.dat", std::ios::binary) << "not a cache at all";
  auto cache = NewCache();
  EXPECT_TRUE(cache->Records().empty());

  // A record without "sha" loads with an empty digest.
  std::string path = Put("Game/a.bin", "abc", 1700000000);
  std::string key = FileHashCache::KeyOf(path);
  // Comes to 133444736000000000, the time Put sets below 1601-based in 100 ns steps. Size and time
  // therefore both match, and the mismatch expected further down can only come from the empty
  // digest.
  std::string json = "{\"" + key + "\":{\"size\":3,\"last_modified\":" +
                     std::to_string((1700000000ull + 11644473600ull) * 10000000ull) + "}}";
  Compressor deflater;
  deflater.source = reinterpret_cast<const unsigned char*>(json.data());
  deflater.sourceSize = static_cast<uint32_t>(json.size());
  ASSERT_EQ(deflater.Compress(), EProductErrorCode_Success);
  std::vector<unsigned char> bytes(deflater.output, deflater.output + deflater.outputSize);
  ASSERT_EQ(EncryptBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), key_, 32, iv_, false),
            EProductErrorCode_Success);
  std::ofstream(folder_ + "rvnfilehash.dat", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto loaded = NewCache();
  ASSERT_EQ(loaded->Records().size(), 1u);
  EXPECT_EQ(loaded->Records().at(key).digest, "");
  EXPECT_EQ(loaded->CompareFileSHA(path, kNoTask, nullptr, kAbc, false), EProductErrorCode_HashMismatch);

  // Cut short: empty again, and the next save writes a good one.
  bytes.resize(bytes.size() / 2);
  std::ofstream(folder_ + "rvnfilehash.dat", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto cut = NewCache();
  EXPECT_TRUE(cut->Records().empty());
  cut->AddFileSha(path, 3, kAbc);
  ASSERT_EQ(cut->Save(kNoTask), EProductErrorCode_Success);
  // Reads back what cut has just saved. The caches made earlier in this test are still alive, so
  // their own saves can't overwrite the file before this check.
  EXPECT_EQ(NewCache()->Records().size(), 1u);
}

TEST_F(FileHashCacheTest, WithoutAFolderNothingIsSaved) {
  std::string path = Put("Game/a.bin", "abc", 1700000000);
  fs::path before = fs::current_path();
  // Relative names now resolve inside the test folder, so a stray file would be found there and
  // not be left elsewhere.
  fs::current_path(dir_);  // where a bare file name would land
  {
    // The block ends the cache's life while the working folder is still dir_, so the destructor's
    // save is covered by the check too.
    FileHashCache cache;
    cache.SetDirectory("");
    cache.SetKeys(key_, iv_);
    cache.AddFileSha(path, 3, kAbc);
    EXPECT_EQ(cache.Save(kNoTask), EProductErrorCode_Success);
    EXPECT_EQ(cache.CompareFileSHA(path, kNoTask, nullptr, kAbc, false), EProductErrorCode_Success);  // in memory
  }  // and the destructor's save
  bool written = fs::exists(dir_ / "rvnfilehash.dat");
  // The working folder belongs to the whole process, so it is put back before the result is
  // judged.
  fs::current_path(before);
  EXPECT_FALSE(written);
}

TEST_F(FileHashCacheTest, InterruptedReplacementIsStillTheFile) {
  std::string path = Put("Game/a.bin", "abc", 1700000000);
  fs::rename(path, path + ".alt");  // as a replacement cut short leaves it
  auto cache = NewCache();
  // There is no record, so Success means the content was hashed, and the file must be back under
  // its own name afterwards.
  EXPECT_EQ(cache->CompareFileSHA(path, kNoTask, nullptr, kAbc, true), EProductErrorCode_Success);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(FileHashCacheTest, SwitchedOffItHashesEveryTimeAndSavesNothing) {
  std::string path = Put("Game/a.bin", "abc", 1700000000);
  auto cache = NewCache();
  // Turned off only after the cache is set up, so folder and keys are in place and the switch
  // alone explains what follows.
  ProductManager::EnableFileHashConfig(false);
  cache->AddFileSha(path, 3, kAbc);
  EXPECT_TRUE(cache->Records().empty());
  // With no record and false passed, Success shows that the flag is ignored while the switch is
  // off and the file is hashed.
  EXPECT_EQ(cache->CompareFileSHA(path, kNoTask, nullptr, kAbc, false), EProductErrorCode_Success);
  // Same size and time, other bytes: a record would still have said Success, so the mismatch
  // proves the file was read again.
  Put("Game/a.bin", "xyz", 1700000000);
  EXPECT_EQ(cache->CompareFileSHA(path, kNoTask, nullptr, kAbc, false), EProductErrorCode_HashMismatch);
  EXPECT_EQ(cache->Save(kNoTask), EProductErrorCode_Success);
  EXPECT_FALSE(fs::exists(folder_ + "rvnfilehash.dat"));
}

}  // namespace
}  // namespace Rovanel
