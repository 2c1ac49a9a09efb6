/*
 * Runs the file layer on real files below a temporary folder and checks both the returned error
 * numbers and what is left on disk. Failures that a healthy disk would not give are forced through
 * the rename fault, a hook shared by the whole file layer, so it has to be removed before the disk
 * is used normally again. Many checks turn on the ".tmp" and ".alt" neighbours of a file: a
 * finished or rolled back replacement leaves neither, and an interrupted one is repaired by the
 * next access. The later tests cover the digest memo, repeated opens and the move of whole folders
 * with its rollback.
 */
#include "RVNFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <cstring>
#include <string>

#include "Platform.h"
#include "core/TestSupport.h"
#include "files/ContentHash.h"
#include "files/RVNFileInternal.h"

namespace Rovanel {
namespace {

namespace fs = std::filesystem;
using namespace RVNFile;
using testing::ReadAll;

// Base of the disk tests. GoogleTest builds a new fixture object for each test, so root_ is not
// carried from one test to the next, while the rename fault lives outside the fixture and needs
// the reset in TearDown.
class RVNFileTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body before its own reset. Without this one, the hook would
  // keep a lambda whose captured locals are gone, and the next test's renames would call it.
  void TearDown() override { SetRenameFaultForTesting(nullptr); }
  std::string P(const std::string& relative) const { return root_ / relative; }
  static void Put(const std::string& path, const std::string& content) {
    // An ofstream doesn't create folders, and nothing here checks the stream, so a missing parent
    // would silently leave no file.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static bool Has(const std::string& path) { return fs::exists(path); }
  // Rewrites a file and gives it back its old modification time.
  static void RewriteKeepingTime(const std::string& path, const std::string& content) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    Put(path, content);
    // Both times are copied with their nanoseconds, since a write time that differs would count as
    // a changed file for the digest memo.
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static void SetTime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  testing::TempFolder root_;
};

TEST_F(RVNFileTest, OpenMakesFoldersOnlyForWriting) {
  ScopedFileHandle handle;
  // The mode decides: "rb" reports ENOENT and leaves even "x" uncreated, while "wb" on the same
  // path builds "x/y" first.
  EXPECT_EQ(OpenFile(P("x/y/z.bin").c_str(), "rb", handle), ENOENT);
  EXPECT_FALSE(Has(P("x")));
  ASSERT_EQ(OpenFile(P("x/y/z.bin").c_str(), "wb", handle), 0);
  EXPECT_TRUE(handle.IsOpen());
  EXPECT_EQ(Write(handle, "abc", 3), 0);
  EXPECT_EQ(handle.Close(), 0);
  EXPECT_EQ(ReadAll(P("x/y/z.bin")), "abc");

  char buffer[8];
  ASSERT_EQ(OpenFile(P("x/y/z.bin").c_str(), "rb", handle), 0);
  EXPECT_EQ(Read(handle, buffer, 2), 0);
  // Two of the three bytes are consumed, so a request for five can't be filled and gives 1. The
  // seek that follows counts from the start of the file: offset 1 of "abc" leaves "bc".
  EXPECT_EQ(Read(handle, buffer, 5), 1);  // past the end
  EXPECT_EQ(Seek(handle, 1), 0);
  EXPECT_EQ(Read(handle, buffer, 2), 0);
  EXPECT_EQ(std::string(buffer, 2), "bc");
  // 22 is EINVAL. The file exists and holds three bytes, so the null buffer alone causes the
  // refusal; the next line gets the same answer for a write of zero bytes.
  EXPECT_EQ(FileRead(P("x/y/z.bin").c_str(), nullptr, 3), 22);
  EXPECT_EQ(FileWrite(P("w").c_str(), "a", 0, "wb", false), 22);
}

TEST_F(RVNFileTest, CreateDirectoriesMakesEveryLevel) {
  EXPECT_EQ(CreateDirectories(P("a/b/c").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));
  // Levels that already exist as folders count as success, so callers may repeat the call. A file
  // at the last level gives EEXIST, and one further up gives ENOTDIR.
  EXPECT_EQ(CreateDirectories(P("a/b/c").c_str()), 0);
  Put(P("a/file"), "x");
  EXPECT_EQ(CreateDirectories(P("a/file").c_str()), EEXIST);  // a file is in the way
  EXPECT_EQ(CreateDirectories(P("a/file/below").c_str()), ENOTDIR);
}

TEST_F(RVNFileTest, WriteFileSafelyReplacesAndLeavesNothingBehind) {
  std::string path = P("state/file.dat");
  std::string first = "first", second = "second content";
  ASSERT_EQ(WriteFileSafely(path.c_str(), first.data(), 5), 0);
  EXPECT_EQ(ReadAll(path), "first");
  // The first write had no old file to set aside. This one does, so it is the call that could
  // leave an ".alt" behind.
  ASSERT_EQ(WriteFileSafely(path.c_str(), second.data(), static_cast<unsigned>(second.size())), 0);
  EXPECT_EQ(ReadAll(path), second);
  EXPECT_FALSE(Has(path + ".tmp"));
  EXPECT_FALSE(Has(path + ".alt"));
  EXPECT_EQ(WriteFileSafely(path.c_str(), nullptr, 4), 22);
}

TEST_F(RVNFileTest, FailedMoveAtEachStepKeepsOldContent) {
  std::string path = P("file.dat");
  // Step 1 moves the target aside, step 2 moves the new file in.
  for (int failing = 1; failing <= 2; ++failing) {
    Put(path, "old");
    int call = 0;
    // The counter covers every rename, including those of the rollback. With failing = 2, rename 1
    // moves the old file aside, rename 2 gives EIO, and rename 3, which puts the old file back, is
    // let through.
    SetRenameFaultForTesting([&](const char*, const char*) { return ++call == failing ? EIO : 0; });
    std::string fresh = "new";
    EXPECT_EQ(WriteFileSafely(path.c_str(), fresh.data(), 3), EIO) << failing;
    SetRenameFaultForTesting(nullptr);
    EXPECT_EQ(ReadAll(path), "old") << failing;
    EXPECT_FALSE(Has(path + ".tmp")) << failing;
    EXPECT_FALSE(Has(path + ".alt")) << failing;
  }
}

TEST_F(RVNFileTest, InterruptedReplacementIsRecovered) {
  // Only the ".alt" copy is left: a read brings it back.
  std::string path = P("a.dat");
  Put(path + ".alt", "kept");
  ScopedFileHandle handle;
  ASSERT_EQ(OpenFile(path.c_str(), "rb", handle), 0);
  handle.Close();
  EXPECT_EQ(ReadAll(path), "kept");
  EXPECT_FALSE(Has(path + ".alt"));

  // A write brings it back first, so a failing write still keeps it.
  std::string other = P("b.dat");
  Put(other + ".alt", "kept too");
  // Only the rename that starts from the ".tmp" file fails. The earlier one from ".alt" back to
  // the real name must run, or the test would not show that recovery comes before the write.
  SetRenameFaultForTesting([&](const char* from, const char*) {
    return std::string(from) == other + ".tmp" ? EIO : 0;
  });
  std::string fresh = "new";
  EXPECT_NE(WriteFileSafely(other.c_str(), fresh.data(), 3), 0);
  SetRenameFaultForTesting(nullptr);
  EXPECT_EQ(ReadAll(other), "kept too");
}

// A replacement cut short leaves only "<name>.alt": every read finds the file.
TEST_F(RVNFileTest, EveryReadRecoversAnInterruptedReplacement) {
  // The SHA-224 digest of the three bytes "abc", in the upper-case form the layer produces.
  const std::string abc = "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7";
  // One row for each way to read. The name also becomes the file name, so every row starts with
  // its own unrecovered ".alt" and can't profit from a recovery done by the row before.
  struct Read {
    const char* what;
    std::function<bool(const std::string&)> reads;
  } reads[] = {
      {"FileRead", [](const std::string& path) {
         char buffer[3];
         return FileRead(path.c_str(), buffer, 3) == 0 && std::string(buffer, 3) == "abc";
       }},
      {"ReadFileContents", [](const std::string& path) {
         ChunkerFileData data;
         return ReadFileContents(path.c_str(), &data) == 0 && data.size == 3;
       }},
      {"GetFileSize", [](const std::string& path) {
         unsigned long long size = 0;
         return GetFileSize(path.c_str(), size) == 0 && size == 3;
       }},
      {"CalculateFileSHA", [&](const std::string& path) {
         FileDigestMemo memo;
         char out[57];
         return CalculateFileSHA(memo, path.c_str(), out, sizeof(out), kNoTask, nullptr) == EProductErrorCode_Success &&
                out == abc;
       }},
      {"FileExists", [](const std::string& path) { return FileExists(path.c_str()); }},
  };
  for (const Read& read : reads) {
    std::string path = P(std::string(read.what) + ".dat");
    Put(path + ".alt", "abc");
    EXPECT_TRUE(read.reads(path)) << read.what;
    EXPECT_EQ(ReadAll(path), "abc") << read.what;
    EXPECT_FALSE(Has(path + ".alt")) << read.what;
  }
}

TEST_F(RVNFileTest, DeletedFileNeverComesBack) {
  // A stale ".alt" beside the file (its second delete failed once), or alone.
  std::string both = P("both.dat"), alone = P("alone.dat");
  Put(both, "new");
  Put(both + ".alt", "old");
  Put(alone + ".alt", "old");
  for (const std::string& path : {both, alone}) {
    // Deleting has to take the ".alt" along. If it stayed, the FileRead below would take it for an
    // interrupted replacement and bring the old content back instead of giving ENOENT. The file
    // that exists only as ".alt" still counts as deleted with success.
    EXPECT_EQ(FileDelete(path.c_str()), 0) << path;
    char buffer[3];
    EXPECT_EQ(FileRead(path.c_str(), buffer, 3), ENOENT) << path;
    EXPECT_FALSE(Has(path)) << path;
    EXPECT_FALSE(Has(path + ".alt")) << path;
  }
  EXPECT_EQ(FileDelete(P("never.dat").c_str()), ENOENT);
}

TEST_F(RVNFileTest, WholeFileDigestAcrossReadsAndBlocks) {
  // Sizes around the read piece and across a 32 MiB block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, (size_t{32} << 20) + 5}) {
    std::string content(size, '\0');
    // Takes bits 13 to 20 of the product: index 0 gives 0x00 and index 1 gives 0xBB. Neighbouring
    // bytes always differ, so content shifted by one byte at a piece boundary doesn't pass as the
    // same.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    Put(P("h.bin"), content);
    std::string digest;
    ASSERT_EQ(HashWholeFile(P("h.bin").c_str(), kNoTask, nullptr, digest, size), EProductErrorCode_Success) << size;
    // The expected value comes from hashing the whole buffer in one call, so it doesn't depend on
    // how the file was cut into pieces. Size 0 must give the digest of no bytes, not an error.
    EXPECT_EQ(digest, SHA224HexOf(content.data(), content.size())) << size;
  }
}

TEST_F(RVNFileTest, FileMoveReplacesOnlyOnceTheSourceIsThere) {
  Put(P("src"), "new");
  Put(P("dst"), "old");
  ASSERT_EQ(FileMove(P("src").c_str(), P("dst").c_str()), 0);
  EXPECT_EQ(ReadAll(P("dst")), "new");
  EXPECT_FALSE(Has(P("src")));
  // A missing source leaves the target alone.
  EXPECT_EQ(FileMove(P("missing").c_str(), P("dst").c_str()), ENOENT);
  EXPECT_EQ(ReadAll(P("dst")), "new");
  // Into folders that do not exist yet.
  ASSERT_EQ(FileMove(P("dst").c_str(), P("deep/er/dst").c_str()), 0);
  EXPECT_EQ(ReadAll(P("deep/er/dst")), "new");
}

TEST_F(RVNFileTest, FileMoveAcrossDevicesCopiesKeepingTime) {
  Put(P("src"), "content");
  SetTime(P("src"), 1500000000);
  bool first = true;
  // EXDEV is what rename reports between two file systems. Only the first call gets it, which
  // forces the copying path, while later renames go through so that the copy can still reach its
  // final name.
  SetRenameFaultForTesting([&](const char*, const char*) {
    bool fail = first;
    first = false;
    return fail ? EXDEV : 0;
  });
  ASSERT_EQ(FileMove(P("src").c_str(), P("other/dst").c_str()), 0);
  SetRenameFaultForTesting(nullptr);
  EXPECT_FALSE(Has(P("src")));
  EXPECT_EQ(ReadAll(P("other/dst")), "content");
  struct stat info {};
  ASSERT_EQ(stat(P("other/dst").c_str(), &info), 0);
  // A plain copy would carry the current time. The digest memo goes by write time, so a moved file
  // has to keep the one it had.
  EXPECT_EQ(info.st_mtim.tv_sec, 1500000000);
  EXPECT_FALSE(Has(P("other/dst.tmp")));
}

TEST_F(RVNFileTest, FileMoveAcrossRealFileSystems) {
  struct stat here {}, shm {};
  // Two paths are on different file systems when their st_dev differs. Where /dev/shm is absent or
  // on the same device, a plain rename would do and the test would prove nothing, so it is
  // skipped.
  if (stat(root_.Root().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  std::string target = "/dev/shm/rvnfile-move-" + std::to_string(getpid());
  Put(P("src"), "across");
  ASSERT_EQ(FileMove(P("src").c_str(), target.c_str()), 0);
  EXPECT_EQ(ReadAll(target), "across");
  EXPECT_FALSE(Has(P("src")));
  // The target lies outside root_, so it has to be removed here.
  fs::remove(target);
}

TEST_F(RVNFileTest, FileCopyIncludingEmptyFiles) {
  Put(P("empty"), "");
  // With no bytes to write, the target must still be created. A missing source further down is the
  // opposite case: it gives ENOENT and must not leave an empty target.
  ASSERT_EQ(FileCopy(P("empty").c_str(), P("copy/empty").c_str()), 0);
  EXPECT_TRUE(Has(P("copy/empty")));
  EXPECT_EQ(fs::file_size(P("copy/empty")), 0u);
  Put(P("full"), std::string(3u << 20, 'q'));
  ASSERT_EQ(FileCopy(P("full").c_str(), P("copy/full").c_str()), 0);
  EXPECT_EQ(ReadAll(P("copy/full")), ReadAll(P("full")));
  EXPECT_EQ(FileCopy(P("none").c_str(), P("copy/none").c_str()), ENOENT);
  EXPECT_FALSE(Has(P("copy/none")));
}

TEST_F(RVNFileTest, ReadFileContentsFillsTheRecord) {
  Put(P("f"), "hello");
  ChunkerFileData data;
  ASSERT_EQ(ReadFileContents(P("f").c_str(), &data), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data), data.size), "hello");
  EXPECT_TRUE(data.owns_data);
  EXPECT_NE(data.last_write_time, 0u);
  ChunkerFileData empty;
  Put(P("e"), "");
  EXPECT_EQ(ReadFileContents(P("e").c_str(), &empty), 0);
  // An empty file is a success with a null pointer, so callers must judge by the result and the
  // size, not by whether data is null.
  EXPECT_EQ(empty.data, nullptr);
}

TEST_F(RVNFileTest, PreallocateSetsTheSize) {
  ASSERT_EQ(PreallocateFile(P("pre/big.bin").c_str(), 1u << 20), 0);
  EXPECT_EQ(fs::file_size(P("pre/big.bin")), 1u << 20);
}

TEST_F(RVNFileTest, JoinRefusesHostileNames) {
  std::string out = "unchanged";
  // "." parts name the folder itself: a recursive delete of "base/." is one of the base.
  const std::string hostile[] = {"../x", "/etc/passwd", "a/../../b", "", std::string("a\0b", 3),
                                 "a\\..\\b", "..", "x/..", "\\server\\share", "C:/Windows", "c:x",
                                 ".", "./", "a/.", ".\\", "a/./b"};
  for (const std::string& name : hostile) {
    EXPECT_EQ(JoinCheckedPath(P("base"), name, out), 22) << name;
    EXPECT_EQ(out, "unchanged");
  }
  EXPECT_EQ(JoinCheckedPath("/games/x", "data/a.pak", out), 0);
  EXPECT_EQ(out, "/games/x/data/a.pak");
  // The base's own trailing slash is not doubled and backslashes become slashes. "..b.txt" passes
  // because only a part that is exactly ".." climbs out of the folder.
  EXPECT_EQ(JoinCheckedPath("/games/x/", "dir\\sub\\..b.txt", out), 0);
  EXPECT_EQ(out, "/games/x/dir/sub/..b.txt");
  EXPECT_EQ(JoinCheckedPath("/games/x/", ".hidden/.b", out), 0);
  EXPECT_EQ(out, "/games/x/.hidden/.b");

  // Into a caller's buffer: one too small is left alone and told the size.
  char small[8] = "keep";
  size_t needed = 0;
  // "/games/a.pak" has 12 characters and needs 13 bytes with its terminator. A buffer of 8 gets
  // ERANGE and the number 13; the buffer of exactly 13 below is enough.
  EXPECT_EQ(JoinCheckedPathInto("/games", "a.pak", small, sizeof(small), needed), ERANGE);
  EXPECT_EQ(needed, std::string("/games/a.pak").size() + 1);
  EXPECT_STREQ(small, "keep");
  char exact[13];
  EXPECT_EQ(JoinCheckedPathInto("/games", "a.pak", exact, sizeof(exact), needed), 0);
  EXPECT_STREQ(exact, "/games/a.pak");
}

TEST(RVNFileNames, ValidateFileNameAndMd5) {
  EXPECT_FALSE(ValidateFileName(nullptr, false));
  EXPECT_FALSE(ValidateFileName("what?.txt", true));
  EXPECT_FALSE(ValidateFileName("a|b", false));
  EXPECT_TRUE(ValidateFileName("readme.txt", false));

  unsigned char out[16];
  std::memset(out, 0xAA, sizeof(out));
  // One byte too few is refused before anything is written, which the untouched 0xAA fill shows.
  EXPECT_FALSE(CalculateSHA128(reinterpret_cast<const unsigned char*>("abc"), 3, out, 15));
  EXPECT_EQ(out[0], 0xAA);
  ASSERT_TRUE(CalculateSHA128(reinterpret_cast<const unsigned char*>("abc"), 3, out, 16));
  // The MD5 digest of "abc": despite its name, CalculateSHA128 computes MD5.
  const unsigned char md5abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                    0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(out, md5abc, 16), 0);
}

TEST_F(RVNFileTest, DigestMemoAnswersWithoutRereading) {
  const std::string abc = "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7";
  std::string path = P("f.bin");
  Put(path, "abc");
  SetTime(path, 1600000000);
  FileDigestMemo memo;
  char out[57];
  ASSERT_EQ(CalculateFileSHA(memo, path.c_str(), out, sizeof(out), kNoTask, nullptr), EProductErrorCode_Success);
  EXPECT_EQ(std::string(out), abc);
  // Same time, other bytes: the memo answers, so the file was not read.
  RewriteKeepingTime(path, "xyz");
  ASSERT_EQ(CalculateFileSHA(memo, path.c_str(), out, sizeof(out), kNoTask, nullptr), EProductErrorCode_Success);
  EXPECT_EQ(std::string(out), abc);
  // A new write time means a new digest.
  SetTime(path, 1600000100);
  ASSERT_EQ(CalculateFileSHA(memo, path.c_str(), out, sizeof(out), kNoTask, nullptr), EProductErrorCode_Success);
  EXPECT_NE(std::string(out), abc);
  EXPECT_EQ(CalculateFileSHA(memo, P("missing").c_str(), out, sizeof(out), kNoTask, nullptr),
            EProductErrorCode_FileAccessError);

  std::string digest;
  EXPECT_EQ(HashWholeFile(P("missing").c_str(), kNoTask, nullptr, digest, 0), EProductErrorCode_FileAccessError);
  Put(P("abc"), "abc");
  EXPECT_EQ(HashAndCompareFile(P("abc").c_str(), kNoTask, nullptr, abc, 3), EProductErrorCode_Success);
  // Dropping the first digit and adding a "0" keeps the length at 56, so the mismatch comes from
  // comparing the digits and not from a wrong length.
  EXPECT_EQ(HashAndCompareFile(P("abc").c_str(), kNoTask, nullptr, abc.substr(1) + "0", 3),
            EProductErrorCode_HashMismatch);
}

TEST_F(RVNFileTest, ChunkDigestMemo) {
  std::string path = P("c.bin");
  Put(path, "abcabc");
  FileDigestMemo memo;
  uint64_t time = 0;
  char key[57] = {};
  char out[57];
  const unsigned char* chunk = reinterpret_cast<const unsigned char*>("abc");
  // The key buffer starts empty, and this call leaves the path's memo key in it. The second call
  // passes the buffer already filled.
  CalculateChunkSHA(memo, path.c_str(), time, 1, chunk, 3, out, sizeof(out), key, sizeof(key), nullptr);
  EXPECT_EQ(std::string(out), "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7");
  EXPECT_EQ(std::string(key), PathDigestKey(path.c_str()));
  // Same key, time and position: the stored text comes back, whatever the data.
  CalculateChunkSHA(memo, path.c_str(), time, 1, reinterpret_cast<const unsigned char*>("zzz"), 3, out, sizeof(out),
                    key, sizeof(key), nullptr);
  EXPECT_EQ(std::string(out), "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7");
  // Chunk digests are grouped by chunk size, here 3, and then stored by index. Storing index 1
  // grows the list to two entries, and entry 0 stays empty, meaning not hashed yet.
  EXPECT_EQ(memo.entries[key].chunks[3].size(), 2u);
  EXPECT_TRUE(memo.entries[key].chunks[3][0].empty());
}

TEST_F(RVNFileTest, OpenFileReattemptGivesUpAtTheTenth) {
  ScopedFileHandle handle;
  std::string path = P("late.bin");
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(OpenFileReattempt(path, handle, kNoTask, "rb"), EProductErrorCode_Pending) << i;
  }
  EXPECT_EQ(OpenFileReattempt(path, handle, kNoTask, "rb"), EProductErrorCode_FileAccessError);
  // Giving up leaves the count at 10. The successful open below sets it back to 0, so a handle
  // that is used again starts with all its attempts.
  EXPECT_EQ(handle.GetReattempts(), 10u);
  Put(path, "here");
  EXPECT_EQ(OpenFileReattempt(path, handle, kNoTask, "rb"), EProductErrorCode_Success);
  EXPECT_EQ(handle.GetReattempts(), 0u);
  EXPECT_EQ(OpenFileReattempt(path, handle, kNoTask, "rb"), EProductErrorCode_Success);
}

// Adds a source and a target tree that partly overlap, and a snapshot to compare them before and
// after a move.
class MoveDirectoryTest : public RVNFileTest {
 protected:
  void MakeTrees() {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/d.txt", "sub/e.txt"}) {
      Put(P(std::string("src/") + name), std::string("new ") + name);
    }
    // Two of the five source files replace something and three are new. keep.txt has no
    // counterpart in the source, so it must survive both a move and a rollback.
    Put(P("dst/a.txt"), "old a");
    Put(P("dst/sub/d.txt"), "old d");
    Put(P("dst/keep.txt"), "untouched");
  }
  // Maps each relative path to its content, so comparing two maps finds missing, extra and changed
  // files at once. Empty folders don't show up in it, and a missing folder gives an empty map.
  std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(P(folder))) return files;
    for (const auto& entry : fs::recursive_directory_iterator(P(folder))) {
      if (entry.is_regular_file())
        files[fs::relative(entry.path(), P(folder)).string()] = ReadAll(entry.path().string());
    }
    return files;
  }
};

TEST_F(MoveDirectoryTest, MovesEverythingAndCleansUp) {
  MakeTrees();
  fs::create_directories(P("src/__backup"));  // empty: nothing kept in it
  std::string error;
  ASSERT_EQ(MoveDirectoryWithBackup(P("src"), P("dst"), error), 0) << error;
  auto dst = Tree("dst");
  // Three files were in the target and three new ones arrive (b.txt, c.txt, sub/e.txt), which
  // makes six.
  EXPECT_EQ(dst.size(), 6u);
  EXPECT_EQ(dst["a.txt"], "new a.txt");
  EXPECT_EQ(dst["sub/d.txt"], "new sub/d.txt");
  EXPECT_EQ(dst["keep.txt"], "untouched");
  EXPECT_FALSE(Has(P("src")));
}

TEST_F(MoveDirectoryTest, FailureAtTheThirdFileRestoresBothTrees) {
  MakeTrees();
  auto srcBefore = Tree("src"), dstBefore = Tree("dst");
  // The listing order decides which file is third; fail on whichever it is.
  std::vector<std::string> files;
  ASSERT_EQ(PlatformGetAllFilesInDirectory(P("src").c_str(), files), 0);
  ASSERT_EQ(files.size(), 5u);
  std::string third = P("src/" + files[2]);
  // The match is on the full source path, so moving the first two files back from the target
  // during the rollback is not disturbed.
  SetRenameFaultForTesting([&](const char* from, const char*) { return third == from ? EACCES : 0; });
  std::string error;
  EXPECT_EQ(MoveDirectoryWithBackup(P("src"), P("dst"), error), EACCES);
  SetRenameFaultForTesting(nullptr);
  EXPECT_NE(error.find("Unable to move file from " + third), std::string::npos);
  EXPECT_EQ(Tree("src"), srcBefore);
  EXPECT_EQ(Tree("dst"), dstBefore);
  EXPECT_FALSE(Has(P("src/__backup")));
}

TEST_F(MoveDirectoryTest, FailedRestoreKeepsTheBackup) {
  MakeTrees();
  std::vector<std::string> files;
  ASSERT_EQ(PlatformGetAllFilesInDirectory(P("src").c_str(), files), 0);
  // a.txt replaced an old file; the last move fails and so does putting old a back.
  std::string last = P("src/" + files.back());
  std::string backupA = P("src/__backup/a.txt");
  // The first condition makes the move fail and starts the rollback, and the second breaks the
  // rollback itself. The backup then holds the only copy of the old a.txt, so cleaning it up would
  // lose that file.
  SetRenameFaultForTesting([&](const char* from, const char*) {
    return (last == from || backupA == from) ? EIO : 0;
  });
  std::string error;
  EXPECT_EQ(MoveDirectoryWithBackup(P("src"), P("dst"), error), EIO);
  SetRenameFaultForTesting(nullptr);
  EXPECT_EQ(ReadAll(backupA), "old a");
  EXPECT_NE(error.find("__backup"), std::string::npos);
}

TEST_F(MoveDirectoryTest, NewFileThatCannotGoBackKeepsItsBackupAndALaterMoveKeepsBoth) {
  MakeTrees();
  std::vector<std::string> files;
  ASSERT_EQ(PlatformGetAllFilesInDirectory(P("src").c_str(), files), 0);
  // The last move fails; then new a.txt cannot go back to the source.
  std::string last = P("src/" + files.back());
  std::string newA = P("dst/a.txt"), homeA = P("src/a.txt");
  // Matching both ends hits just the way back from target to source. Restoring the old a.txt over
  // the new one would then destroy the new file's only copy, so both must stay where they are.
  SetRenameFaultForTesting([&](const char* from, const char* to) {
    return (last == from || (newA == from && homeA == to)) ? EIO : 0;
  });
  std::string error;
  EXPECT_EQ(MoveDirectoryWithBackup(P("src"), P("dst"), error), EIO);
  SetRenameFaultForTesting(nullptr);
  EXPECT_EQ(ReadAll(newA), "new a.txt");  // not overwritten by its backup
  EXPECT_EQ(ReadAll(P("src/__backup/a.txt")), "old a");
  EXPECT_NE(error.find("kept in " + P("src/__backup/")), std::string::npos) << error;

  // A later move refuses rather than mix with, or delete, the kept files.
  auto srcBefore = Tree("src"), dstBefore = Tree("dst");
  // The snapshot of src includes __backup/a.txt, so the comparisons below also prove that the
  // refusal came before any file was moved and left the kept one in place.
  EXPECT_EQ(MoveDirectoryWithBackup(P("src"), P("dst"), error), EEXIST);
  EXPECT_NE(error.find(P("src/__backup/")), std::string::npos) << error;
  EXPECT_EQ(Tree("src"), srcBefore);
  EXPECT_EQ(Tree("dst"), dstBefore);
}

}  // namespace
}  // namespace Rovanel
