// The chunk transfer over HTTPS against the simulator: small builds of 64 KiB
// chunks, shared digests fetched once and written everywhere, digest
// mismatches that write nothing, write failures tried again, the request
// limit and the budget, refused digests and lengths, and offsets past 4 GiB.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "Platform.h"

#include "workers/TransferTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;

std::string Build() {
  // Four whole chunks of the same letter, so one digest has four places within a single file.
  const std::string zeros(4 * kChunk, 'z');
  return R"({"products":[{"id":7,"entitlement":70,
  "branches":[{"id":71,"build":701}],
  "builds":[{"id":701,"depots":[
   {"id":7001,"bytes_per_chunk":65536,"files":[
     {"name":"a.bin","size":196708,"seed":"s"},
     {"name":"dir/b.bin","size":131077,"seed":"s"},
     {"name":"zeros.bin","text":")" + zeros + R"("},
     {"name":"empty.txt","text":""},
     {"name":"c.bin","size":327680,"seed":"c"}]},
   {"id":7002,"bytes_per_chunk":65536,"compression":"none","encryption":"none","files":[
     {"name":"plain.bin","size":196609,"seed":"p"}]}]}]}]})";
}

// Loads the build above before each test. Tests that run several cases call TearDown and SetUp
// themselves at the top of the loop, so each case begins with fresh records; the framework's own
// SetUp is undone by the first pass and its TearDown serves the last one.
class ChunkTransferTest : public TransferTest {
 protected:
  std::string Catalogue() const override { return Build(); }
  void SetUp() override {
    TransferTest::SetUp();
    Load(7, 71, 701);
  }
  // The request path the simulator sees for one chunk, which ends in the chunk's digest. The
  // callers pass the depot's id as properties. The digest is read from the live record under the
  // lock, so a test that has altered the record gets the altered path.
  std::string ChunkPath(uint64_t file, uint32_t index, uint64_t properties) {
    ScopedReadLock files(FilesLock);
    return "/content/7/" + std::to_string(properties) + "/" + Impl().GetFile(file)->chunks.at(index).sha;
  }
  // Hashes the assembled copy as a whole, so a chunk written at the wrong offset shows up even
  // though each chunk passed its own digest check.
  void ExpectFileRight(uint64_t depot, uint64_t file, const char* name) {
    const std::string bytes = ReadAll(TmpPath(depot, name));
    EXPECT_EQ(SHA224HexOf(bytes.data(), bytes.size()), CatalogueSha(file)) << name;
    EXPECT_TRUE(FileRecord(file).pendingInstall) << name;
  }
};

TEST_F(ChunkTransferTest, DownloadsTheBuildFetchingEachDigestOnce) {
  PlanAll();
  ASSERT_EQ(Prepare(), EProductErrorCode_Success);
  // Cleared after stage 8, so the count further down covers the requests of the transfer alone.
  mSim->ClearLog();
  size_t inFlight = 0;
  ASSERT_EQ(Drive(&inFlight), EProductErrorCode_Success) << LastError();
  ExpectFileRight(7001, 1, "a.bin");
  ExpectFileRight(7001, 2, "dir/b.bin");
  ExpectFileRight(7001, 3, "zeros.bin");
  ExpectFileRight(7001, 4, "empty.txt");
  ExpectFileRight(7001, 5, "c.bin");
  ExpectFileRight(7002, 6, "plain.bin");
  std::set<std::string> digests;
  for (uint64_t file = 1; file <= 6; ++file)
    for (const auto& [index, chunk] : FileRecord(file).chunks) digests.insert(chunk.sha);
  // a.bin and b.bin share two chunks, zeros.bin repeats one four times.
  EXPECT_EQ(digests.size(), 4u + 1u + 1u + 5u + 4u);
  // The six files have 20 places (4 + 3 + 4 + 0 + 5 + 4) but 15 digests. Equality shows both that
  // shared chunks were fetched once and that no request had to be repeated.
  EXPECT_EQ(Requests("/content/7/"), digests.size());
  EXPECT_EQ(mTimer->Processed(), mTimer->Total());
  // What a request adds to the bytes requested is taken off again when it is settled, so a
  // remainder here would mean that budget had leaked.
  EXPECT_EQ(mTransfer->BytesRequested(), 0u);
  EXPECT_EQ(mTransfer->OpenFileCount(), 0u);  // every complete file is closed
  EXPECT_LE(inFlight, kMaxChunkRequests);
  // Each place once in the downloaded set.
  EXPECT_EQ(FileRecord(3).downloadedChunks, (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(ChunkTransferTest, ADigestMismatchFailsWithNothingWritten) {
  PlanAll();
  ASSERT_EQ(Prepare(), EProductErrorCode_Success);
  // The file comes from the depot without compression or encryption, so the damaged body still
  // gets through decoding and it is the digest comparison that must refuse it. The fault stays on,
  // so asking again cannot bring a good body.
  mSim->Fault(R"({"path":")" + ChunkPath(6, 1, 7002) + R"(","corrupt":[10],"always":true})");
  ASSERT_EQ(Drive(), EProductErrorCode_HashMismatch);
  const std::string bytes = ReadAll(TmpPath(7002, "plain.bin"));
  // Stage 8 already gave the copy its full length, so the refused chunk's place, bytes 65,536 to
  // 131,071, exists and must still read as zeros.
  ASSERT_EQ(bytes.size(), 196609u);
  EXPECT_EQ(bytes.substr(kChunk, kChunk), std::string(kChunk, '\0'));
  const ServerFile record = FileRecord(6);
  EXPECT_FALSE(record.pendingInstall);
  EXPECT_EQ(std::count(record.downloadedChunks.begin(), record.downloadedChunks.end(), 1u), 0);
}

TEST_F(ChunkTransferTest, AChunkNeverServedEndsTheDownloadAfterItsAttempts) {
  RequestRetrySchedule().baseMilliseconds = 1;  // the product's 100 attempts, without their 400 s
  // A transfer takes its attempt limit from the retry schedule when it is made, so a new one is
  // made here to run with the schedule's limit.
  mTransfer = std::make_unique<ChunkTransfer>(mContext);
  PlanAll();
  ASSERT_EQ(Prepare(), EProductErrorCode_Success);
  // The third chunk of c.bin, whose digest no other file carries, so the requests counted for this
  // path all belong to one place.
  const std::string path = ChunkPath(5, 2, 7001);
  mSim->Fault(R"({"path":")" + path + R"(","status":404,"always":true})");
  mSim->ClearLog();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Drive(), EProductErrorCode_ResourceNotFound) << LastError();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(Requests(path), 101u);  // the first send and 100 more
  const ServerFile record = FileRecord(5);
  EXPECT_FALSE(record.pendingInstall);
  EXPECT_EQ(std::count(record.downloadedChunks.begin(), record.downloadedChunks.end(), 2u), 0);
}

// Pins the limit from both sides: after nine failures the tenth try is let through and the file
// completes, while a tenth failure ends the download with the file access error.
TEST_F(ChunkTransferTest, WritesAreTriedTenTimes) {
  struct Case {
    int failures;
    EProductErrorCode result;
  } cases[] = {{9, EProductErrorCode_Success}, {10, EProductErrorCode_FileAccessError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    TearDown();
    SetUp();
    PlanAll();
    ASSERT_EQ(Prepare(), EProductErrorCode_Success);
    // Atomic because the fault function runs on the decode pool's threads while the test's thread
    // reads the count for its message.
    std::atomic<int> left{c.failures};
    SetChunkWriteFaultForTesting([&](uint64_t file, uint32_t index) {
      // The count is taken down for place (5, 2) alone, as the tests before it short-circuit.
      // Starting from 9, the calls see 9 down to 1 and fail, then the tenth sees 0 and lets the
      // write run.
      return file == 5 && index == 2 && left.fetch_sub(1) > 0 ? ENOSPC : 0;
    });
    ASSERT_EQ(Drive(), c.result) << LastError() << " left " << left.load();
    if (c.result == EProductErrorCode_Success) {
      ExpectFileRight(7001, 5, "c.bin");
      EXPECT_EQ(mTimer->Processed(), mTimer->Total());
    } else {
      EXPECT_NE(LastError().find("Unable to write file: 5"), std::string::npos) << LastError();
      EXPECT_FALSE(FileRecord(5).pendingInstall);
    }
  }
}

TEST_F(ChunkTransferTest, AFailedSecondPlaceOfASharedChunkIsWrittenOnceAndCountedOnce) {
  PlanAll();
  ASSERT_EQ(Prepare(), EProductErrorCode_Success);
  // (1,1) and (2,1) carry one digest; (3,0) to (3,3) another.
  std::map<std::pair<uint64_t, uint32_t>, int> failures = {{{2, 1}, 1}, {{3, 1}, 1}};
  std::mutex mutex;
  SetChunkWriteFaultForTesting([&](uint64_t file, uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = failures.find({file, index});
    // The value is compared before it is lowered: the first call sees 1 and fails, the second sees
    // 0 and passes, leaving -1. A third write of the same place would leave -2, which is what the
    // checks after the run would catch.
    return found != failures.end() && found->second-- > 0 ? EIO : 0;
  });
  const uint64_t before = mTimer->Processed();
  ASSERT_EQ(Drive(), EProductErrorCode_Success) << LastError();
  // Each failed once, then was written once.
  EXPECT_EQ((failures[{2, 1}]), -1);
  EXPECT_EQ((failures[{3, 1}]), -1);
  ExpectFileRight(7001, 1, "a.bin");
  ExpectFileRight(7001, 2, "dir/b.bin");
  ExpectFileRight(7001, 3, "zeros.bin");
  EXPECT_EQ(FileRecord(2).downloadedChunks, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(FileRecord(3).downloadedChunks, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(mTimer->Processed() - before, mTimer->Total() - before);
  // A place entered twice in the progress would carry it past the total, and a place left out
  // would keep it short.
  EXPECT_EQ(mTimer->Processed(), mTimer->Total());
}

// With 153,600 bytes two regular chunks fit (131,072) and a third would not (196,608). With 32,768
// bytes not even one regular chunk fits, and a strict limit would never start it, so it has to be
// let through while nothing else is running.
TEST_F(ChunkTransferTest, TheBudgetBoundsWhatIsInFlight) {
  struct Case {
    uint64_t budget;
    uint64_t most;
  } cases[] = {{150 * 1024, 150 * 1024}, {32 * 1024, kChunk}};  // one chunk above the budget runs alone
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    TearDown();
    SetUp();
    PlanAll();
    ASSERT_EQ(Prepare(), EProductErrorCode_Success);
    // Set before the first launch, since the budget is consulted when requests are started and not
    // when the copies are sized.
    mTransfer->budget = c.budget;
    size_t inFlight = 0;
    uint64_t bytes = 0;
    ASSERT_EQ(Drive(&inFlight, &bytes), EProductErrorCode_Success) << LastError();
    EXPECT_LE(bytes, c.most);
    EXPECT_GE(inFlight, 1u);
    if (c.budget < kChunk) {
      EXPECT_EQ(inFlight, 1u);
    }
    EXPECT_EQ(mTransfer->BytesRequested(), 0u);
    ExpectFileRight(7001, 5, "c.bin");
  }
}

// 100 chunks of 4 KiB in one file: more than the request limit.
class ChunkSlotTest : public TransferTest {
 protected:
  // 409,600 / 4,096 gives 100 chunks against a limit of 64 requests, so the file cannot be asked
  // for in one go.
  std::string Catalogue() const override {
    return R"({"products":[{"id":7,"entitlement":70,"branches":[{"id":71,"build":701}],
      "builds":[{"id":701,"depots":[{"id":7001,"bytes_per_chunk":4096,"files":[
        {"name":"many.bin","size":409600,"seed":"m"}]}]}]}]})";
  }
  void SetUp() override {
    TransferTest::SetUp();
    Load(7, 71, 701);
  }
};

TEST_F(ChunkSlotTest, ARequestsSlotIsFreeOnceItsBodyHasArrived) {
  PlanAll();
  ASSERT_EQ(Prepare(), EProductErrorCode_Success);
  // Every decode is held at its write: chunks whose bodies arrived must not
  // keep the next ones from being requested.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // The pool's threads stop here until the test opens the gate, so no chunk can finish. The
  // predicate makes a thread that arrives after the opening pass straight through.
  SetChunkWriteFaultForTesting([&](uint64_t, uint32_t) {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [&] { return release; });
    return 0;
  });
  size_t mostListed = 0, mostHolding = 0;
  const auto start = std::chrono::steady_clock::now();
  auto open = [&] {
    // The flag is changed under the mutex, so a thread that has just found it false cannot miss
    // the wake-up before it starts to wait.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    released.notify_all();
  };
  RequestManager* requests = GetRequestManager();
  const EProductErrorCode result = Drive(&mostHolding, nullptr, [&] {
    // Requests whose bodies arrived leave the list and are parked while their chunks decode, so
    // both groups are added up. If a parked request still held its slot, the sum would stop at 64
    // and never reach 100.
    size_t mine = requests->ParkedCount(mTask);
    for (size_t i = 0; i < requests->RequestCount(); ++i) mine += requests->RequestAt(i)->owner == mTask;
    mostListed = std::max(mostListed, mine);
    EXPECT_LE(requests->RequestCount(), kMaxChunkRequests);
    // The gate opens once all 100 are out. The ten seconds keep a regression from hanging the
    // test: it then fails at the count below.
    if (mine == 100 || std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) open();
  });
  // Drive may return early with an error while the gate is still shut. Pool threads left waiting
  // would then block the transfer's destructor, which waits for its running decodes. Opening twice
  // does no harm.
  open();
  ASSERT_EQ(result, EProductErrorCode_Success) << LastError();
  EXPECT_EQ(mostListed, 100u) << "every chunk requested while the first ones were still decoding";
  EXPECT_LE(mostHolding, kMaxChunkRequests);
  EXPECT_EQ(mTransfer->BytesRequested(), 0u);
  const std::string bytes = ReadAll(TmpPath(7001, "many.bin"));
  EXPECT_EQ(SHA224HexOf(bytes.data(), bytes.size()), CatalogueSha(1));
}

TEST_F(ChunkTransferTest, ACopyThatCannotBeSizedIsTriedTenTimesThenFails) {
  PlanAll();
  // A folder stands where c.bin's copy goes: sizing it fails every time.
  ASSERT_TRUE(std::filesystem::create_directories(TmpPath(7001, "c.bin")));
  const auto start = std::chrono::steady_clock::now();
  // Steps stage 8 by hand. Success from one call does not mean that all copies are sized, so the
  // loop goes on until the depots are used up, an error comes back or twenty seconds have passed.
  EProductErrorCode result = EProductErrorCode_Pending;
  while ((result == EProductErrorCode_Success || result == EProductErrorCode_Pending) &&
         mContext.prepareDepotIndex < mContext.targetDepots.size() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
    result = mTransfer->PrepareFiles(*mTimer);
  EXPECT_EQ(result, EProductErrorCode_FileAccessError);
  EXPECT_NE(LastError().find("Unable to preallocate file " + TmpPath(7001, "c.bin")), std::string::npos) << LastError();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));  // nine pauses of 100 ms
  // The files before it in the queue were sized to their length.
  uint64_t size = 0;
  ASSERT_EQ(PlatformGetFileSize(TmpPath(7001, "a.bin").c_str(), size), 0);
  EXPECT_EQ(size, 196708u);
}

// The limit of 64 counts the whole list, whoever owns the requests. With 60 foreign ones, four
// slots remain. With 70 the list is already past the limit, where an unsigned 64 - 70 would wrap
// to a huge number of free slots; nothing may be launched then.
TEST_F(ChunkTransferTest, OtherTasksRequestsLeaveOnlyTheFreeSlots) {
  PlanAll();
  ASSERT_EQ(Prepare(), EProductErrorCode_Success);
  RequestManager* requests = GetRequestManager();
  const TaskHandle other = ErrorTask();
  struct Case {
    int foreign;
    size_t added;
  } cases[] = {{60, 4}, {70, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.foreign);
    for (int i = 0; i < c.foreign; ++i) requests->AddRequest()->owner = other;
    // The test calls StartFile and LaunchChunkRequests directly, so it sets the per-file state and
    // the intermediate folder that they work with.
    mContext.transferState = 0;
    FileSpecification file = FileRecord(5).specification;
    const DepotSpecification depot = mContext.targetDepots[0];
    mContext.intermediateFolder = mIntermediate + "7001/tmp";
    ASSERT_EQ(mTransfer->StartFile(file, depot, false), EProductErrorCode_Success);
    mContext.transferState = 1;
    const EProductErrorCode launched = mTransfer->LaunchChunkRequests(file, true, depot, *mTimer);
    EXPECT_TRUE(launched == EProductErrorCode_Success || launched == EProductErrorCode_Pending) << launched;
    // Counted by the chunks taken up, not by the list: the launch's pump may
    // already have parked a request whose body came back.
    EXPECT_EQ(mContext.nextChunkIndex, c.added);
    size_t listed = requests->ParkedCount(mTask);
    for (size_t i = 0; i < requests->RequestCount(); ++i) listed += requests->RequestAt(i)->owner == mTask;
    EXPECT_LE(listed, c.added);
    // The requests go before the Reset. The transfer keeps its jobs and budget shares by request
    // address, and Reset drops those entries, so a request of the next case cannot be taken for an
    // old one at the same address.
    requests->RemoveTaskRequests(mTask);
    requests->RemoveTaskRequests(other);
    mTransfer->Reset();
  }
}

TEST_F(ChunkTransferTest, RefusesDigestsAndLengthsThatDoNotFit) {
  struct Case {
    const char* name;
    std::function<void(ProductManagerImpl&)> change;
    EProductErrorCode result;
  } cases[] = {
      {"lower-case digest",
       [](ProductManagerImpl& impl) {
         // The catalogue's digests are upper-case hex, so lowering the letters gives the same
         // value in a form that must still be refused.
         ScopedWriteLock files(FilesLock);
         char* sha = impl.GetFile(5)->chunks.at(0).sha;
         for (char* c = sha; *c; ++c) *c = static_cast<char>(std::tolower(*c));
       },
       EProductErrorCode_InvalidServerData},
      {"digest with a path in it",
       [](ProductManagerImpl& impl) {
         ScopedWriteLock files(FilesLock);
         // 57 is the room for a SHA-224 digest: 56 hex digits and the terminator. As the digest
         // becomes the last part of the request path, text with path steps in it would ask for
         // something other than a chunk.
         std::snprintf(impl.GetFile(5)->chunks.at(0).sha, 57, "%s", "../../../rvn-user/version/.json");
       },
       EProductErrorCode_InvalidServerData},
      {"regular chunk of another length",
       [](ProductManagerImpl& impl) {
         ScopedWriteLock depots(DepotsLock);
         // c.bin's chunks still decode to 65,536 bytes, but the depot now declares 32,768. The
         // bodies arrive intact and are refused for their length, which is a different error from
         // that of a bad digest.
         impl.GetDepot(7001)->specification.bytes_per_chunk = 32768;
       },
       EProductErrorCode_ChunkDecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The record is changed before PlanAll, so the plan and the requests are made from the altered
    // values.
    c.change(Impl());
    // One depot and one file remain, so nothing but the altered file can decide the result.
    mContext.targetDepots.resize(1);
    mContext.depotFileLists[7001] = {5};
    PlanAll();
    ASSERT_EQ(Prepare(), EProductErrorCode_Success);
    mSim->ClearLog();
    EXPECT_EQ(Drive(), c.result) << LastError();
    EXPECT_FALSE(FileRecord(5).pendingInstall);
    if (c.result == EProductErrorCode_InvalidServerData) {
      // A digest of the wrong form must be refused before a request is made with it, so the
      // simulator may not have seen a single one.
      EXPECT_EQ(Requests("/"), 0u);
    }
  }
}

TEST_F(ChunkTransferTest, TheTasksSpeedCapIsSharedByItsTransfersRetriesIncluded) {
  // Collected in a scope of its own, so the read lock is released before the cases load the
  // catalogue again.
  size_t distinct = 0;
  {
    std::set<std::string> seen;
    ScopedReadLock files(FilesLock);
    for (uint64_t file = 1; file <= 6; ++file)
      for (const auto& [index, chunk] : Impl().GetFile(file)->chunks) seen.insert(chunk.sha);
    distinct = seen.size();
  }
  struct Case {
    const char* name;
    int failures;  // of the first chunk requests, each then sent again
  } cases[] = {{"first sends", 0}, {"retries at once and later", static_cast<int>(2 * distinct)}};
  // 1 MiB per second for the whole task: four running transfers may get 262,144 each. A retry
  // started with the full cap, or without sharing again, would push the sum past it.
  constexpr uint64_t kCap = 1u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    RequestRetrySchedule().baseMilliseconds = 1;
    PlanAll();
    ASSERT_EQ(Prepare(), EProductErrorCode_Success);
    if (c.failures > 0)
      mSim->Fault(R"({"path":"/content/7/*","status":500,"times":)" + std::to_string(c.failures) + "}");
    mSim->ClearLog();
    RequestManager* requests = GetRequestManager();
    requests->SetRequestedBandwidthLimit(kCap);
    uint64_t most = 0;
    size_t mostRunning = 0;
    const EProductErrorCode result = Drive(nullptr, nullptr, [&] {
      uint64_t sum = 0;
      size_t running = 0;
      for (size_t i = 0; i < requests->RequestCount(); ++i) {
        const HTTPRequest* request = requests->RequestAt(i);
        // A request that has not started or has already finished uses no bandwidth, so its old
        // share is left out of the sum.
        if (request->owner != mTask || request->state != RequestState_Started) continue;
        sum += request->handle->speedCap;
        ++running;
      }
      most = std::max(most, sum);
      mostRunning = std::max(mostRunning, running);
    });
    // Taken off before the assertion, which would leave the test early and keep the limit set for
    // the tests that follow.
    requests->SetRequestedBandwidthLimit(0);
    ASSERT_EQ(result, EProductErrorCode_Success) << LastError();
    ExpectFileRight(7001, 5, "c.bin");
    EXPECT_LE(most, kCap);
    // Guards the check above: with a single transfer running, the sum would stay within the cap
    // even if nothing were shared.
    EXPECT_GE(mostRunning, 4u);
    // With 15 digests and 30 failures that makes 45 requests: each failed one is sent again once,
    // and no chunk is fetched after it has succeeded.
    EXPECT_EQ(Requests("/content/7/"), distinct + static_cast<size_t>(c.failures));
  }
}

// A preload keeps the replies as received, so its copy in "pre" is as long as the stored chunk
// sizes together; a normal copy in "tmp" has the decoded file's length. The first case shows that
// flag_b by itself does not select the preload form.
TEST_F(ChunkTransferTest, CopiesAreSizedInPreOnlyForAPreloadOrAnOnDeckDownload) {
  struct Case {
    const char* name;
    bool flagB, preload, onDeck;
    bool pre;
  } cases[] = {
      {"flag_b alone", true, false, false, false},
      {"a preload branch", true, true, false, true},
      {"an on-deck download", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::filesystem::remove_all(mIntermediate);  // the copies of the case before
    mContext.flag_b = c.flagB;
    mContext.branch.preload = c.preload;
    mContext.onDeck = c.onDeck;
    ASSERT_EQ(Prepare(), EProductErrorCode_Success) << LastError();
    const ServerFile record = FileRecord(5);
    uint64_t stored = 0;
    for (const auto& [index, chunk] : record.chunks) stored += chunk.chunk_size;
    const std::string used = TmpPath(7001, "c.bin", c.pre ? "pre" : "tmp");
    uint64_t size = 0;
    ASSERT_EQ(PlatformGetFileSize(used.c_str(), size), 0) << used;
    EXPECT_EQ(size, c.pre ? stored : record.specification.file_size);
    // The other folder must stay empty, since a copy sized in both would pass the size check
    // above.
    EXPECT_FALSE(PlatformPathExists(TmpPath(7001, "c.bin", c.pre ? "tmp" : "pre").c_str()));
  }
}

TEST_F(ChunkTransferTest, APreloadChunkOfAnotherLengthIsNotStored) {
  mContext.branch.preload = true;
  for (uint64_t depot : {7001, 7002})
    for (uint64_t file : FilesOf(depot)) ASSERT_EQ(mTransfer->RegisterFileChunks(file), EProductErrorCode_Success);
  ASSERT_EQ(Prepare(), EProductErrorCode_Success);
  // Status 200 with a five-byte body: the request itself succeeds, so it is the length check
  // before the write that has to refuse it.
  mSim->Fault(R"({"path":")" + ChunkPath(5, 1, 7001) + R"(","status":200,"body":"short","always":true})");
  EProductErrorCode result = EProductErrorCode_Pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (result == EProductErrorCode_Pending && std::chrono::steady_clock::now() < deadline)
    result = mTransfer->DownloadPreloadDepots(*mTimer);
  EXPECT_EQ(result, EProductErrorCode_ChunkDecodeError) << LastError();
  const ServerFile record = FileRecord(5);
  EXPECT_EQ(std::count(record.downloadedChunks.begin(), record.downloadedChunks.end(), 1u), 0);
  // Its place in the kept copy holds nothing.
  const std::string copy = ReadAll(TmpPath(7001, "c.bin", "pre"));
  // Stored chunks lie one after another, so the second one starts at the stored size of the first
  // and not at 65,536.
  const uint64_t first = record.chunks.at(0).chunk_size, second = record.chunks.at(1).chunk_size;
  ASSERT_GE(copy.size(), first + second);
  EXPECT_EQ(copy.substr(first, second), std::string(second, '\0'));
}

TEST_F(ChunkTransferTest, PausedStepsReturnAtOnceAndGoOnWhenResumed) {
  PlanAll();
  const std::string patch = mFolder.Path() + "p.diff";
  WritePatchFile(patch, {"a block", "and another"});
  // Two digests of one patch file. This one covers the blocks' contents alone, joined together (7
  // + 11 = 18 bytes); the other covers the file as it lies on disk.
  const std::string digest = SHA224HexOf("a blockand another", 18);
  const std::string whole = ReadAll(patch);
  const std::string wholeDigest = SHA224HexOf(whole.data(), whole.size());
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  ASSERT_EQ(tasks->Pause(mTask), EProductErrorCode_Success);
  struct Step {
    const char* name;
    std::function<EProductErrorCode()> run;
  } steps[] = {
      {"sizing the copies", [&] { return mTransfer->PrepareFiles(*mTimer); }},
      {"checking a patch file", [&] { return mTransfer->VerifyPatchFile(patch, digest); }},
      {"hashing a whole file", [&] {
         return ProductManagerAccess::CompareFileSHA(*ProductManager::GetInstance(), patch, wholeDigest, mTask,
                                                     mTimer, true);
       }},
  };
  const uint64_t progress = mTimer->Processed();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A step that waited for the resume would hold the scheduler thread.
    auto ran = std::async(std::launch::async, step.run);
    if (ran.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the step waits while its task is paused";
      // The resume lets the stuck step finish. Without it the wait, and also the future's
      // destructor, would block for good. The task is then paused again for the next step.
      tasks->Resume(mTask);
      ran.wait();
      ASSERT_EQ(tasks->Pause(mTask), EProductErrorCode_Success);
    } else {
      EXPECT_EQ(ran.get(), EProductErrorCode_Pending);
    }
  }
  EXPECT_FALSE(PlatformPathExists(TmpPath(7001, "c.bin").c_str()));  // nothing sized while paused
  EXPECT_EQ(mTimer->Processed(), progress);                            // nor counted
  tasks->Resume(mTask);
  // The same calls now run to their end, which shows that returning early while paused left
  // nothing behind that stops them.
  ASSERT_EQ(Prepare(), EProductErrorCode_Success);
  EXPECT_TRUE(PlatformPathExists(TmpPath(7001, "c.bin").c_str()));
  EXPECT_EQ(mTransfer->VerifyPatchFile(patch, digest), EProductErrorCode_Success);
  EXPECT_EQ(ProductManagerAccess::CompareFileSHA(*ProductManager::GetInstance(), patch, wholeDigest, mTask, mTimer,
                                                 true),
            EProductErrorCode_Success);
}

// The open place starts at 81,919 x 65,536 = 5,368,643,584. Cut to 32 bits that would be
// 1,073,676,288, so a narrowed offset would put the chunk about 1 GiB into the copy and leave the
// place read below as zeros.
TEST_F(ChunkTransferTest, WritesAtOffsetsBeyondFourGiBOnASparseCopy) {
  // A file of 81,921 chunks (5 GiB and more) whose chunks are all written
  // but the one at 81,919 x 64 KiB, which carries plain.bin's first chunk.
  const uint32_t count = 81921;
  std::string sha;
  {
    ScopedReadLock files(FilesLock);
    // Copied out so that the read lock is gone before the write locks are taken; holding both
    // would lock the thread against itself.
    sha = Impl().GetFile(6)->chunks.at(0).sha;
  }
  {
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    ServerFile* big = Impl().AddOrUpdateFile(7002, 99, sha.c_str(), "big.bin", count * kChunk, count, false, 0);
    ASSERT_NE(big, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
      big->AddChunk(i, sha.c_str(), kChunk);
      // All places but one are entered as written, so a single request completes a file of more
      // than 5 GiB.
      if (i != count - 2) big->downloadedChunks.push_back(i);
    }
    big->intermediatePath = TmpPath(7002, "big.bin");
  }
  mContext.targetDepots = {mContext.targetDepots[1]};
  mContext.depotFileLists[7002] = {99};
  // Entered by hand in place of a plan: the digest's one place to write is index 81,919 of file
  // 99.
  mContext.sharedChunks[sha][99] = {count - 2};
  ASSERT_EQ(Prepare(), EProductErrorCode_Success);
  ASSERT_EQ(Drive(), EProductErrorCode_Success) << LastError();
  std::ifstream in(TmpPath(7002, "big.bin"), std::ios::binary);
  // Widened to 64 bits before the multiplication, so the test's own offset does not wrap. Only
  // this one chunk is read back, which avoids hashing 5 GiB of mostly empty file.
  in.seekg(static_cast<std::streamoff>(uint64_t{count - 2} * kChunk));
  std::string bytes(kChunk, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(kChunk));
  ASSERT_TRUE(in.good());
  EXPECT_EQ(SHA224HexOf(bytes.data(), bytes.size()), sha);
  EXPECT_TRUE(FileRecord(99).pendingInstall);
}


// The shelf of finished buffers gives back kept storage and never holds more
// than its bound, whatever is handed to it.
TEST(BufferShelfTest, ReusesKeptBuffersWithinItsBound) {
  BufferShelf<char> shelf;
  std::vector<char> first;
  first.reserve(1 << 20);
  // The size differs from the capacity on purpose: the shelf must judge a buffer by its capacity
  // and hand it out empty.
  first.resize(100);
  const char* storage = first.data();
  shelf.Give(std::move(first));
  std::vector<char> again = shelf.Take(1 << 20);
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
  // Too small: a fresh one.
  shelf.Give(std::move(again));
  // The shelf still holds the old buffer, so a fresh one cannot lie at the same address and the
  // comparison is reliable.
  EXPECT_NE(shelf.Take((1 << 20) + 1).data(), storage);
  // A kept buffer of up to a chunk's size serves a smaller chunk; one far
  // larger than both does not.
  std::vector<char> large;
  large.reserve(4 << 20);
  const char* largeStorage = large.data();
  shelf.Give(std::move(large));
  std::vector<char> small = shelf.Take(1000);
  EXPECT_EQ(small.data(), storage);
  // The 4 MiB buffer is the one left on the shelf now, and for 1,000 bytes it must be passed over
  // rather than tied up.
  EXPECT_NE(shelf.Take(1000).data(), largeStorage);
  shelf.Give(std::move(small));
  EXPECT_EQ(shelf.Take(1 << 20).data(), storage);
  // Past the bound, buffers are freed rather than kept.
  for (size_t i = 0; i < BufferShelf<char>::kMostBytes / (4 << 20) + 4; ++i) {
    std::vector<char> buffer;
    buffer.reserve(4 << 20);
    shelf.Give(std::move(buffer));
    EXPECT_LE(shelf.KeptBytes(), BufferShelf<char>::kMostBytes);
  }
  // The shelf must also be used: it may stop short of the bound by no more than one 4 MiB buffer.
  EXPECT_GE(shelf.KeptBytes(), BufferShelf<char>::kMostBytes - (4 << 20));
  std::vector<char> huge;
  huge.reserve(BufferShelf<char>::kLargest + 1);
  const size_t before = shelf.KeptBytes();
  shelf.Give(std::move(huge));
  EXPECT_EQ(shelf.KeptBytes(), before);
  shelf.Clear();
  EXPECT_EQ(shelf.KeptBytes(), 0u);
}

}  // namespace
}  // namespace Rovanel
