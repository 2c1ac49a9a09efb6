#pragma once
// The content side of a download: stage 8 (what is already on disk, and the
// copies sized before anything is written) and stage 9 (one request per chunk
// against the content storage, each addressed by its digest; decoding, the
// digest check and the write at the chunk's offset; completion bookkeeping),
// in its normal form into the depots' "tmp" folders and its preload form
// into their "pre" folders, plus the patch side of both stages.
//
// Everything here runs on the scheduler thread inside the owning task's
// stage and never blocks on the network: requests are started, pumped a step
// and the stage returns (50: call again). Finished chunks are decoded,
// checked and written on the decode pool, beside the pump; the results come
// back to the scheduler thread, which alone touches the catalogue records,
// the context and the request list. A place (file, chunk index) counts once:
// the file record's downloaded list is the set of written places, progress
// grows when a place enters it, and a file is complete when the set holds
// all its chunks.
//
// Failures are recorded on the task under the transfer engine's source number.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ProductErrorCodes.h"
#include "RVNFile.h"
#include "Records.h"
#include "tasks/TaskTimer.h"
#include "workers/DecodePool.h"
#include "workers/DownloadContext.h"

namespace Rovanel {

struct HTTPRequest;
struct ChunkJob;
class ChunkFileCache;

constexpr uint32_t kMaxChunkRequests = 64;
constexpr uint64_t kChunkRequestBudget = 256ull << 20;
constexpr uint32_t kMaxOpenFiles = 96;
constexpr uint32_t kWriteRetries = 10;
constexpr uint32_t kPatchPieceReserve = 3u << 20;
// Copies of stage 8 being sized on the decode pool at once, at most.
constexpr size_t kSizingAhead = 32;
// Large patch blocks are read back in pieces of at most this size to hash them.
constexpr uint64_t kPatchHashPiece = 32ull << 20;

// Tests make chunk writes fail: the function sees (file, chunk index) and
// returns the error to give, or 0 to let the write run. Empty removes it.
void SetChunkWriteFaultForTesting(std::function<int(uint64_t file, uint32_t index)> fault);

class ChunkTransfer {
 public:
  explicit ChunkTransfer(DownloadContext& context);
  // Waits for the decodes still running for this transfer.
  ~ChunkTransfer();
  ChunkTransfer(const ChunkTransfer&) = delete;
  ChunkTransfer& operator=(const ChunkTransfer&) = delete;

  // Forgets everything of an earlier transfer; jobs still running finish
  // first.
  void Reset();

  // ---- stage 8 ----
  EProductErrorCode PrepareFiles(TaskTimer& timer);
  // Sizes the file's copy in the depot's intermediate folder (suffix "tmp"
  // or "pre"). One try per call: 50 while it fails (tried again no sooner
  // than 100 ms later), 14 at the tenth failure.
  EProductErrorCode PreallocateFile(uint64_t file, uint64_t depot, const char* suffix);

  // ---- stage 9 ----
  EProductErrorCode DownloadDepotFile(const DepotSpecification& depot, TaskTimer& timer, bool decode);
  EProductErrorCode StepFileTransfer(const DepotSpecification& depot, TaskTimer& timer, bool decode,
                                     FileSpecification file);
  EProductErrorCode StartFile(const FileSpecification& file, const DepotSpecification& depot, bool skipPrepared);
  EProductErrorCode LaunchChunkRequests(const FileSpecification& file, bool decode, const DepotSpecification& depot,
                                        TaskTimer& timer);
  EProductErrorCode ContinueTransfer(const FileSpecification& file, bool decode, const DepotSpecification& depot,
                                     TaskTimer& timer);
  EProductErrorCode PumpRequests(TaskTimer& timer);
  // mayWait false: the pump pass does not wait for activity.
  EProductErrorCode PumpRequests(TaskTimer& timer, bool mayWait);
  EProductErrorCode ProcessFinishedRequests(TaskTimer& timer);
  EProductErrorCode HandleFinishedRun(size_t first, size_t count, TaskTimer& timer);
  // A normal chunk whose body arrived: decoded, compared with its digest
  // (59 before anything is written) and written to every place that carries
  // it, on the decode pool; then its places are entered on this thread.
  // 50 while the pool works on it or a write waits to be tried again.
  EProductErrorCode CompleteChunk(HTTPRequest& request, TaskTimer& timer);
  // A preload chunk's reply written as received at its place in the file's
  // stored copy: after the stored sizes of the chunks before it. 16 when the
  // record is missing or the place lies past the stored size, 18 for a reply
  // of another length; a failing write 50 up to ten times, then 14.
  EProductErrorCode WriteChunk(HTTPRequest& request, uint32_t index, uint64_t file);
  // Adds every (file, index) of the file's chunk map to the shared-chunk table.
  EProductErrorCode RegisterFileChunks(uint64_t file);
  // Pops the front file; with updateState the per-file state returns to 0
  // (then 50 while files remain, else NextDepot).
  EProductErrorCode FinishFile(bool updateState);
  EProductErrorCode NextDepot();
  // The end of a file assembled from kept chunks: pending install, its digest
  // in the file-hash cache, its stored size added to the progress.
  EProductErrorCode FinishAssembledFile(uint64_t file, const std::string& path, uint64_t size,
                                        const std::string& digest, TaskTimer& timer);
  EProductErrorCode DownloadPreloadDepots(TaskTimer& timer);
  EProductErrorCode FinishPreloadTransfer(TaskTimer& timer);
  EProductErrorCode SetDepotsPreloadBuild(uint64_t build);
  EProductErrorCode DeleteDownloadedBuildFolders(uint64_t branch, const char* suffix, uint64_t build);
  EProductErrorCode SetFilePendingInstall(uint64_t file, bool pending);

  // ---- patches ----
  EProductErrorCode FetchPatchList(uint64_t fromBuild, uint64_t toBuild, bool requireKnownDiff);
  EProductErrorCode PreparePatch(const ServerFileDelta& delta, uint64_t file, uint64_t depot, bool& needsTransfer);
  EProductErrorCode PreallocatePatchFile(uint64_t file, bool& continueFlag);
  EProductErrorCode TransferPatch(TaskTimer& timer);
  // A piece request of the file's patch failed for good: the whole file is
  // fetched instead.
  EProductErrorCode HandlePatchFailure(size_t index, uint64_t file);
  // 0 when the blocks of the local patch file hash to the digest; 50 while
  // the task is paused (look again on the next pass).
  EProductErrorCode VerifyPatchFile(const std::string& path, const std::string& digest);
  EProductErrorCode DecodeKeptPatch(const std::string& keptPath, const std::string& outputPath);
  EProductErrorCode ApplyKeptPatch(uint64_t file, PatchRecord& patch);

  // ---- tunable internals (tests) ----
  uint64_t budget = kChunkRequestBudget;
  // Patch blocks are read back in pieces of at most this many bytes to hash.
  uint64_t hashPiece = kPatchHashPiece;
  // Attempts of each chunk or piece request: the retry schedule's limit when
  // the transfer is made.
  uint32_t attemptLimit;

  // ---- read by tests ----
  uint64_t BytesRequested() const { return mBytesRequested; }
  size_t OpenFileCount() const;
  bool IsPrepared(uint64_t file) const { return mPrepared.count(file) != 0; }

 private:
  struct OpenFile {
    uint64_t file = 0;
    std::shared_ptr<RVNFile::ScopedFileHandle> handle;
    uint32_t writeRetries = 0;
  };
  // A file's chunk layout: its size, chunk count and regular chunk size.
  struct Geometry {
    uint64_t size = 0;
    uint32_t count = 0;
    uint64_t regular = 0;
    uint64_t Expected(uint32_t index) const;
  };

  EProductErrorCode Fail(EProductErrorCode code, unsigned line, const char* info = nullptr, unsigned detail = 0);
  bool Aborted(const char* message);
  bool PreloadForm() const { return context.IsPreloadTransfer(); }
  std::string IntermediateDirectory(uint64_t depot, const char* suffix) const;
  uint64_t StoredSize(uint64_t file) const;
  // Caller holds DepotsLock and FilesLock as reader.
  bool GeometryOf(uint64_t file, Geometry& out);
  uint32_t PlanBatch(const Geometry& geometry);
  // Another request could start now: a free slot, and the next chunk fits
  // the budget (or the next file follows).
  bool CanLaunchMore(const Geometry& geometry) const;
  // The entry of the open-file table for the file, opened "rb+" when new (50
  // while the open fails, 14 at the tenth failure).
  EProductErrorCode OpenEntry(uint64_t file, const std::string& path, OpenFile*& out);
  void CloseEntries(uint64_t file);
  OpenFile* FindEntry(uint64_t file);
  // One copy of stage 8 sized on the decode pool.
  struct SizingJob {
    std::string path;
    uint64_t target = 0;
    int result = 0;
    std::atomic<bool> done{false};
  };
  // Hands the front file of the queue, and the next ones that need nothing
  // decided first, to the decode pool to be sized.
  EProductErrorCode SubmitSizing(bool pre);
  // Has the decode pool put touched reply buffers of capacity bytes on the
  // shelf, when a launch had to take fresh ones.
  void StockReplyBuffers(size_t capacity);
  // Starts the newest count requests of the list, then shares the cap.
  EProductErrorCode StartNewest(size_t count);
  // Gives each of the task's running transfers an even share of the task's
  // receive-speed cap.
  void ShareSpeedCap();
  void Settle(size_t index);
  // A settled request's budget share, job and decoded bytes let go.
  void Release(const HTTPRequest* request);
  // The parked requests whose chunks the pool has decoded, settled in the
  // order they were parked.
  EProductErrorCode SettleParkedChunks(TaskTimer& timer);
  bool RetryDue();
  void SetRetryDue();

  // Normal chunks.
  EProductErrorCode SubmitChunk(HTTPRequest& request);
  // 0 settled, 50 still pending (a decode running or a write to try again).
  EProductErrorCode SettleChunk(HTTPRequest& request, ChunkJob& job, TaskTimer& timer);
  // Preload chunks, written as received (WriteChunk), then entered.
  EProductErrorCode WritePreloadChunk(HTTPRequest& request, TaskTimer& timer);
  EProductErrorCode WriteAt(OpenFile& entry, const std::vector<char>& data, uint64_t offset, uint64_t limit,
                            uint32_t index);
  // Patch pieces.
  EProductErrorCode CompletePatchPiece(HTTPRequest& request, PatchRecord& patch, TaskTimer& timer);
  EProductErrorCode WritePatchBlockSize(HTTPRequest& request, PatchRecord& patch);
  EProductErrorCode VerifyPatchPiece(HTTPRequest& request, PatchRecord& patch);
  uint64_t PieceOffset(const PatchRecord& patch, uint32_t piece) const;
  uint32_t PieceCount(const PatchRecord& patch) const { return patch.pieces.empty() ? patch.blockCount : static_cast<uint32_t>(patch.pieces.size()); }
  uint64_t PieceSize(const PatchRecord& patch, uint32_t piece) const;
  EProductErrorCode ReadPatchList(HTTPRequest& request, size_t index);
  // The sum of the patch's block sizes and their count agree with the delta.
  static bool PatchSizesAgree(const ServerFileDelta& delta);
  uint64_t HashPiece() const { return std::clamp<uint64_t>(hashPiece, 1, kPatchHashPiece); }
  EProductErrorCode HashPatchBlocks(const std::string& path, uint64_t from, uint64_t size, std::string& digest);

  DownloadContext& context;
  std::shared_ptr<JobSignal> mSignal;
  std::unordered_map<const HTTPRequest*, std::shared_ptr<ChunkJob>> mJobs;
  // What each request added to the bytes requested, taken off again exactly.
  std::unordered_map<const HTTPRequest*, uint64_t> mAdded;
  uint64_t mBytesRequested = 0;
  std::deque<OpenFile> mOpenFiles;  // oldest first
  // The files normal chunks are written into, opened by the decode pool.
  std::shared_ptr<ChunkFileCache> mChunkFiles;
  std::shared_ptr<std::atomic<bool>> mStocking = std::make_shared<std::atomic<bool>>(false);
  std::unordered_set<uint64_t> mPrepared;
  std::unordered_map<uint64_t, std::shared_ptr<SizingJob>> mSizing;
  // Requests out of the list while their chunks decode, oldest first.
  std::deque<HTTPRequest*> mParked;
  std::unordered_map<uint64_t, Geometry> mGeometry;
  // Files whose copy must still be sized before their transfer starts.
  std::unordered_set<uint64_t> mSizeBeforeStart;
  double mRetryDue = 0.0;
  uint32_t mNextPiece = 0;
  bool mPatchListAsked = false;
};

}  // namespace Rovanel
