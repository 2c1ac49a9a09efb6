/*
 * Sets a download context up from catalogue records and steps a ChunkTransfer over it until its
 * requests are gone. Load must come first: it fills the catalogue and mContext and creates
 * mTransfer, which the planning, preparing and driving steps use without a null check. PlanAll
 * then registers chunks and copy paths, Prepare runs the sizing passes and Drive queues files and
 * pumps requests, all sharing mContext, mTask and the task's own timer. The small readers copy
 * catalogue records out under their locks, so a test can compare them afterwards.
 */
#pragma once
// Shared by the transfer tests: the library against its simulator with a
// small build served from content storage, a download context set up for
// that build as the stages before the transfer leave it, and a driver that
// runs the transfer as the transfer stage does, one pass at a time.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "catalogue/CatalogueRequests.h"
#include "catalogue/LibraryTestSupport.h"
#include "files/ContentHash.h"
#include "net/RequestManager.h"
#include "workers/ChunkTransfer.h"
#include "workers/DownloadContext.h"
#include "workers/WorkerSteps.h"

namespace Rovanel::testing {

constexpr uint64_t kChunk = 64 * 1024;

// A local patch file: magic and version, block count, block table, blocks.
inline void WritePatchFile(const std::string& path, const std::vector<std::string>& blocks) {
  std::string out("CFD\x01", 4);
  // Integers go out in the machine's own byte order. Two blocks of 3 and 5 bytes make a file of 4
  // + 4 + 2 * 8 + 8 = 32 bytes.
  const uint32_t count = static_cast<uint32_t>(blocks.size());
  out.append(reinterpret_cast<const char*>(&count), 4);
  for (const std::string& block : blocks) {
    const uint64_t size = block.size();
    out.append(reinterpret_cast<const char*>(&size), 8);
  }
  // The bodies follow the whole size table, so the first one starts at 8 + 8 * count.
  for (const std::string& block : blocks) out += block;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so a caller
  // can read the file at once.
  std::ofstream(path, std::ios::binary) << out;
}

class TransferTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    mIntermediate = mFolder.Path() + "staging/";
    Impl().Intermediate().Set(mIntermediate.c_str());
    mTask = ErrorTask();
    // Borrowed from the task's record, so it is good only while that task exists.
    mTimer = &RVNTaskManager::GetInstance()->GetTask(mTask)->timer;
  }
  void TearDown() override {
    // The write fault and the retry schedule outlive a fixture; left set, they would leak into the
    // next test.
    SetChunkWriteFaultForTesting(nullptr);
    RequestRetrySchedule() = RetrySchedule{};
    mTransfer.reset();
    LibraryTest::TearDown();
  }

  // The build's tree and the branch's keys into the catalogue, then a
  // context for a plain download of the build into installFolder.
  void Load(uint64_t product, uint64_t branch, uint64_t build, const std::string& installFolder = "") {
    AddProduct(product);
    Entitle({product}, {{product, {branch}}});
    // A fatal assertion returns from Load alone, not from the test that called it; mTransfer is
    // then not created by this call.
    ASSERT_EQ(ProductManagerAccess::InternalEnumerateFileListForSetBuild(Manager(), product, build, mTask),
              EProductErrorCode_Success);
    ASSERT_EQ(ProductManagerAccess::InternalEnumerateDepotListOfBranch(Manager(), product, branch, mTask),
              EProductErrorCode_Success);
    mContext.Reset();
    mContext.productId = product;
    mContext.targetBranch = branch;
    mContext.taskHandle = mTask;
    mContext.branch.id = branch;
    mContext.branch.build = build;
    mContext.installFolder = installFolder;
    mContext.useCatalogueSizes = true;
    {
      // The records are reached by pointer into the catalogue, so both locks are held for the
      // walk; the specifications are copied into the context.
      ScopedReadLock builds(BuildsLock);
      ScopedReadLock depots(DepotsLock);
      for (uint64_t id : Impl().GetBuild(build)->depotIds) {
        const DepotSpecification& spec = Impl().GetDepot(id)->specification;
        mContext.targetDepots.push_back(spec);
        mContext.totalDownloadBytes += spec.download_size;
        mContext.totalSizeOnDisk += spec.size_on_disk;
      }
    }
    ASSERT_EQ(mContext.SetStorageLocation(), EProductErrorCode_Success);
    mTransfer = std::make_unique<ChunkTransfer>(mContext);
  }

  // Returns a copy, so PlanAll can walk the ids with no depot lock held.
  std::vector<uint64_t> FilesOf(uint64_t depot) {
    ScopedReadLock depots(DepotsLock);
    return Impl().GetDepot(depot)->fileIds;
  }

  // What the chunk plan leaves: every file's chunks in the shared table and
  // its copy's place in its depot's "tmp" folder.
  void PlanAll() {
    for (const DepotSpecification& depot : mContext.targetDepots) {
      char folder[780] = {};
      ProductManagerAccess::GetIntermediateDirectory(Manager(), depot.id, folder, sizeof folder, "tmp");
      for (uint64_t file : FilesOf(depot.id)) {
        ASSERT_EQ(mTransfer->RegisterFileChunks(file), EProductErrorCode_Success);
        // Taken per file, because the shared record's path is written below; a failing assertion
        // releases it on the way out.
        ScopedWriteLock files(FilesLock);
        std::string path;
        ASSERT_EQ(BuildFilePath(path, file, folder), EProductErrorCode_Success);
        Impl().GetFile(file)->intermediatePath = path;
      }
    }
  }

  EProductErrorCode Prepare() {
    EProductErrorCode result = EProductErrorCode_Success;
    // Pending counts as progress here. The pass limit ends a preparation that never advances, in
    // which case the last result is returned although depots remain.
    for (int pass = 0; pass < 100000 && mContext.prepareDepotIndex < mContext.targetDepots.size(); ++pass) {
      result = mTransfer->PrepareFiles(*mTimer);
      if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
    }
    return result;
  }

  // The plain path of the transfer stage, until the task is idle or fails.
  // eachPass, when given, looks at the request list after every pass.
  EProductErrorCode Drive(size_t* maxInFlight = nullptr, uint64_t* maxBytes = nullptr,
                          const std::function<void()>& eachPass = {}) {
    // Only the depot position and the state start afresh; entries already in fileQueue are worked
    // off first, as files of depot 0.
    mContext.depotIndex = 0;
    mContext.transferState = 0;
    RequestManager* requests = GetRequestManager();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      EProductErrorCode result = EProductErrorCode_Success;
      if (mContext.depotIndex < mContext.targetDepots.size()) {
        const DepotSpecification depot = mContext.targetDepots[mContext.depotIndex];
        if (mContext.fileQueue.empty()) mContext.RefillFileQueue(depot.id);
        // Still empty after a refill means that the depot has nothing left to queue. Moving on
        // skips the hooks and the end check, so even a build with no files gets one further pass,
        // which sees that the task is idle.
        if (mContext.fileQueue.empty()) {
          ++mContext.depotIndex;
          continue;
        }
        char folder[780] = {};
        ProductManagerAccess::GetIntermediateDirectory(Manager(), depot.id, folder, sizeof folder, "tmp");
        mContext.intermediateFolder = folder;
        // Patches are keyed by the id of the file they produce, so one lookup decides between the
        // patch and whole chunks.
        if (mContext.patches.count(mContext.fileQueue.front().file_id) != 0)
          result = mTransfer->TransferPatch(*mTimer);
        else
          result = mTransfer->StepFileTransfer(depot, *mTimer, true, mContext.fileQueue.front());
      } else if (mContext.transferState == 3 || requests->HasRequest(mTask)) {
        // With every depot queued, only outstanding requests are left to finish. State 3 is pumped
        // even when the task holds no request.
        result = mTransfer->PumpRequests(*mTimer);
      }
      // The hook and the peaks come before the result is judged, so they also see the pass that
      // fails.
      if (eachPass) eachPass();
      // The caller's starting value takes part in the maximum: it must be initialised, and reusing
      // it carries the earlier peak over.
      if (maxBytes != nullptr) *maxBytes = std::max(*maxBytes, mTransfer->BytesRequested());
      if (maxInFlight != nullptr) {
        size_t mine = 0;
        for (size_t i = 0; i < requests->RequestCount(); ++i)
          if (requests->RequestAt(i)->owner == mTask && requests->RequestAt(i)->state != RequestState_Consumed &&
              !requests->RequestAt(i)->bodyHandedOff)
            ++mine;
        *maxInFlight = std::max(*maxInFlight, mine);
      }
      if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
      // An exhausted depot list is not enough, since chunks asked for in earlier passes may still
      // be under way.
      if (mContext.depotIndex >= mContext.targetDepots.size() && !requests->HasRequest(mTask))
        return EProductErrorCode_Success;
    }
    // These failures are non-fatal, so the position and every listed request are reported before
    // the timeout is returned.
    ADD_FAILURE() << "stuck: state " << mContext.transferState << " depot " << mContext.depotIndex << " queue "
                  << mContext.fileQueue.size() << " requests " << requests->RequestCount();
    for (size_t i = 0; i < requests->RequestCount(); ++i)
      ADD_FAILURE() << requests->RequestAt(i)->relativePath << " state " << requests->RequestAt(i)->state;
    return EProductErrorCode_TimedOut;
  }

  std::string TmpPath(uint64_t depot, const char* name, const char* suffix = "tmp") {
    char folder[780] = {};
    ProductManagerAccess::GetIntermediateDirectory(Manager(), depot, folder, sizeof folder, suffix);
    return std::string(folder) + "/" + name;
  }
  std::string CatalogueSha(uint64_t file) {
    ScopedReadLock files(FilesLock);
    return Impl().GetFile(file)->specification.sha;
  }
  ServerFile FileRecord(uint64_t file) {
    ScopedReadLock files(FilesLock);
    // The id must be in the catalogue, as the pointer is dereferenced unchecked.
    return *Impl().GetFile(file);
  }
  // GET requests whose path holds part.
  size_t Requests(const std::string& part) {
    size_t n = 0;
    rapidjson::Document log = mSim->Log();
    // Plain substring match, repeats counted: "/content/7/" does not match
    // "/content/patches/7/32_2_0", but "/builds/70" would match "/builds/700/tree".
    for (const auto& entry : log["entries"].GetArray())
      if (std::string(entry["path"].GetString()).find(part) != std::string::npos) ++n;
    return n;
  }
  std::string LastError() {
    const std::vector<std::string> errors = Errors(mTask);
    return errors.empty() ? "" : errors.back();
  }

  std::string mIntermediate;
  TaskHandle mTask = kNoTask;
  TaskTimer* mTimer = nullptr;
  DownloadContext mContext;
  // Declared after mContext, so it is destroyed before the context it was built on.
  std::unique_ptr<ChunkTransfer> mTransfer;
};

}  // namespace Rovanel::testing
