// Patches during the transfer over HTTPS against the simulator: the patch
// list read into deltas, whole-block and chunked patches fetched into the
// local patch file, an installed file that does not match its delta, a
// failing piece that turns into the whole file, and patch lists that mean
// "no patches".

#include <cstring>
#include <tuple>

#include "Platform.h"

#include "workers/TransferTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;

// Text that does not repeat within a chunk, so deltas are not trivial.
std::string Words(const std::string& seed, size_t size) {
  std::string out;
  uint32_t x = 2166136261u;
  for (char c : seed) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 26);
    if ((x >> 8) % 7 == 0) out += ' ';
  }
  out.resize(size);
  return out;
}

const std::string kOldA = Words("a", 120000), kNewA = kOldA.substr(0, 60000) + Words("a2", 9000) + kOldA.substr(60000);
const std::string kOldB = Words("b", 150000), kNewB = Words("b2", 150000);
const std::string kOldC = Words("c", 90000), kNewC = kOldC + Words("c2", 5000);

std::string Catalogue(const std::string& replyOfA) {
  auto file = [](const char* name, int id, const std::string& text) {
    return std::string(R"({"name":")") + name + R"(","file_id":)" + std::to_string(id) + R"(,"text":")" + text + "\"}";
  };
  return R"({"products":[{"id":7,"entitlement":70,
  "branches":[{"id":71,"build":701}],
  "builds":[
   {"id":700,"depots":[{"id":7000,"properties_id":55,"bytes_per_chunk":65536,"files":[)" +
         file("a.bin", 1, kOldA) + "," + file("b.bin", 2, kOldB) + "," + file("c.bin", 3, kOldC) + R"(]}]},
   {"id":701,"depots":[{"id":7001,"properties_id":55,"bytes_per_chunk":65536,"files":[)" +
         file("a.bin", 11, kNewA) + "," + file("b.bin", 12, kNewB) + "," + file("c.bin", 13, kNewC) + R"(]}]}],
  "patches":[{"branch":71,"from_build":700,"files":[
    {"to_file_id":11,"from_file_id":1,"block_size":1000)" + replyOfA + R"(},
    {"to_file_id":12,"from_file_id":2,"chunked":true,"block_size":100000},
    {"to_file_id":13,"from_file_id":3,"block_size":4096}]}]}]})";
}

class PatchTransferTest : public TransferTest {
 protected:
  std::string Catalogue() const override { return Rovanel::Catalogue(mReplyOfA); }
  void SetUp() override {
    TransferTest::SetUp();
    mInstall = mFolder.Path() + "game/";
    mFolder.Write("game/a.bin", kOldA);
    mFolder.Write("game/b.bin", kOldB);
    mFolder.Write("game/c.bin", kOldC + "altered");  // not what its delta starts from
    Load(7, 71, 701, mInstall);
    ASSERT_EQ(ProductManagerAccess::InternalEnumerateFileListForSetBuild(Manager(), 7, 700, mTask),
              EProductErrorCode_Success);
    mContext.branch.current_build_id = 700;
  }

  EProductErrorCode PatchList() {
    EProductErrorCode result;
    do {
      result = mTransfer->FetchPatchList(700, 701, false);
    } while (result == EProductErrorCode_Pending);
    // Then the storage location, as the stage does.
    EXPECT_EQ(mContext.SetStorageLocation(), EProductErrorCode_Success);
    return result;
  }
  bool HasDiff(uint64_t file) {
    ServerFileDelta delta;
    return ProductManagerAccess::GetFileDiff(Manager(), file, &delta);
  }

  // The chunk plan leaves out patched files.
  void PlanUnpatched() {
    for (uint64_t file : FilesOf(7001)) {
      if (HasDiff(file)) continue;
      ASSERT_EQ(mTransfer->RegisterFileChunks(file), EProductErrorCode_Success);
      ScopedWriteLock files(FilesLock);
      std::string path;
      ASSERT_EQ(BuildFilePath(path, file, mIntermediate + "7001/tmp"), EProductErrorCode_Success);
      Impl().GetFile(file)->intermediatePath = path;
    }
  }

  // The blocks of a local patch file, checked against its header.
  std::string PatchBlocks(const std::string& path) {
    const std::string bytes = ReadAll(path);
    EXPECT_GE(bytes.size(), 8u);
    if (bytes.size() < 8) return "";
    EXPECT_EQ(bytes.substr(0, 4), std::string("CFD\x01", 4));
    uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 4, 4);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t size = 0;
      std::memcpy(&size, bytes.data() + 8 + 8 * i, 8);
      sum += size;
    }
    const size_t header = 8 + 8 * count;
    EXPECT_EQ(bytes.size(), header + sum);
    return bytes.substr(header);
  }

  std::string mReplyOfA;
  std::string mInstall;
};

TEST_F(PatchTransferTest, FetchesPatchesAndTheWholeFileWhereTheInstalledOneDiffers) {
  ASSERT_EQ(PatchList(), EProductErrorCode_Success) << LastError();
  ServerFileDelta a, b;
  ASSERT_TRUE(ProductManagerAccess::GetFileDiff(Manager(), 11, &a));
  ASSERT_TRUE(ProductManagerAccess::GetFileDiff(Manager(), 12, &b));
  EXPECT_TRUE(a.chunks.empty());
  EXPECT_GT(a.blockCount, 1u);
  EXPECT_FALSE(b.chunks.empty());
  PlanUnpatched();
  ASSERT_EQ(Prepare(), EProductErrorCode_Success) << LastError();
  EXPECT_FALSE(HasDiff(13));  // c.bin was altered: its delta is not used
  mTransfer->hashPiece = 333;  // a.bin's blocks are read back in several pieces each
  mSim->ClearLog();
  ASSERT_EQ(Drive(), EProductErrorCode_Success) << LastError();
  for (const auto& [file, delta, name] : {std::tuple{11, a, "a.bin"}, std::tuple{12, b, "b.bin"}}) {
    const std::string blocks = PatchBlocks(mIntermediate + "7001/tmp/" + name + "_diff_" + std::to_string(file));
    EXPECT_EQ(blocks.size(), delta.uncompressedSize) << name;
    EXPECT_EQ(SHA224HexOf(blocks.data(), blocks.size()), delta.sha) << name;
    EXPECT_TRUE(FileRecord(file).pendingInstall) << name;
    EXPECT_FALSE(PlatformPathExists(TmpPath(7001, name).c_str())) << name;
  }
  const std::string c = ReadAll(TmpPath(7001, "c.bin"));
  EXPECT_EQ(SHA224HexOf(c.data(), c.size()), CatalogueSha(13));
  EXPECT_EQ(Requests("/content/patches/7/13_3_"), 0u);
  EXPECT_EQ(Requests("/content/patches/7/11_1_"), a.blockCount);
}

TEST_F(PatchTransferTest, PatchBlocksAreHashedInBoundedPieces) {
  const std::vector<std::string> blocks = {Words("x", 2500), Words("y", 999), "", Words("z", 1000)};
  std::string all;
  for (const std::string& block : blocks) all += block;
  const std::string path = mFolder.Path() + "p.diff";
  WritePatchFile(path, blocks);
  const std::string digest = SHA224HexOf(all.data(), all.size());
  // Pieces smaller than, equal to and larger than the blocks; the largest
  // asked for is held to the bound.
  for (uint64_t piece : {uint64_t{1}, uint64_t{999}, uint64_t{1000}, uint64_t{4096}, kPatchHashPiece, uint64_t{1} << 40}) {
    SCOPED_TRACE(piece);
    mTransfer->hashPiece = piece;
    EXPECT_EQ(mTransfer->VerifyPatchFile(path, digest), EProductErrorCode_Success);
    EXPECT_EQ(mTransfer->VerifyPatchFile(path, std::string(56, 'A')), EProductErrorCode_GenericFailure);
  }
}

TEST_F(PatchTransferTest, AFailingPieceFetchesTheWholeFile) {
  ASSERT_EQ(PatchList(), EProductErrorCode_Success);
  mSim->Fault(R"({"path":"/content/patches/7/11_1_3","status":404,"always":true})");
  RequestRetrySchedule().baseMilliseconds = 1;  // the product's 100 attempts, without their 400 s
  PlanUnpatched();
  ASSERT_EQ(Prepare(), EProductErrorCode_Success) << LastError();
  mSim->ClearLog();
  ASSERT_EQ(Drive(), EProductErrorCode_Success) << LastError();
  EXPECT_EQ(Requests("/content/patches/7/11_1_3"), 101u);  // the first send and 100 more
  const std::string a = ReadAll(TmpPath(7001, "a.bin"));
  EXPECT_EQ(SHA224HexOf(a.data(), a.size()), CatalogueSha(11));
  EXPECT_TRUE(FileRecord(11).pendingInstall);
  EXPECT_EQ(FileRecord(11).intermediatePath, TmpPath(7001, "a.bin"));
  EXPECT_FALSE(PlatformPathExists((TmpPath(7001, "a.bin") + "_diff_11").c_str()));
  EXPECT_FALSE(HasDiff(11));  // the install copies the whole file
  EXPECT_TRUE(HasDiff(12));
}

class PatchListTest : public PatchTransferTest {
 protected:
  void SetUp() override {
    mReplyOfA = R"(,"reply":{"uncompressed_size":5})";
    PatchTransferTest::SetUp();
  }
};

TEST_F(PatchListTest, ListsThatMeanNoPatchForAFile) {
  // Sizes that do not add up: that file is fetched whole, the others patched.
  ASSERT_EQ(PatchList(), EProductErrorCode_Success) << LastError();
  EXPECT_FALSE(HasDiff(11));
  EXPECT_TRUE(HasDiff(12));
  // No list at all (404 on both servers) is no patches; the branch stays.
  ProductManagerAccess::DeleteBuildDiffs(Manager(), 701);
  mSim->Fault(R"({"path":"/build-info/projects/7/branches/71/from_build/700/.json","status":404})");
  mSim->Fault(R"({"path":"/rvn-user/projects/7/branches/71/from_build/700/.json","status":404})");
  ASSERT_EQ(PatchList(), EProductErrorCode_Success) << LastError() << DrainLog();
  EXPECT_FALSE(HasDiff(12));
  EXPECT_NE(ProductManagerAccess::GetBranch(Manager(), 71), nullptr);
  EXPECT_FALSE(GetRequestManager()->HasRequest(mTask));
}

}  // namespace
}  // namespace Rovanel
