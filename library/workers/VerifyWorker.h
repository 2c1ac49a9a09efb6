#pragma once
// The verify task: every installed file of a branch is checked against its
// digest, and each file that is missing or damaged is fetched again in place
// through the chunk transfer. Three stages on the scheduler thread:
//   0 PrepareVerify          the branch and its installed build's tree
//   1 SelectInstalledDepots  the installed depots, the one build they share
//   2 VerifyFiles            one file per pass, repairs spread over passes
// Files are hashed ahead of the pass on a few threads of the task, so that a
// build of many files is read as fast as the disk allows; the pass only takes
// the results in order and decides. Failures are recorded on the task under
// the download worker's source number (7).
//
// A repair rebuilds the file in the install folder from the installed build's
// chunks: its downloaded-chunk list and counter are cleared and its local
// path becomes its install path first, the content storage of the build that
// is installed ("current_build_id") is asked with the storage flags of a
// download, and a repaired file needs no install ("pending_install" cleared).
// The task writes neither the install state nor the file-hash cache.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "net/RequestManager.h"
#include "tasks/RVNTask.h"
#include "workers/ChunkTransfer.h"
#include "workers/DownloadContext.h"

namespace Rovanel {

// Hashes files on its own threads, in the order they were queued. Results are
// taken by the scheduler thread. Stops (queued work dropped, the file being
// read left at once) when told or when destroyed.
class FileHashPool {
 public:
  struct Result {
    bool missing = false;
    EProductErrorCode code = EProductErrorCode_Success;  // 0 equal, 59 differs, 32 aborted, 14 unreadable
    uint64_t hashed = 0;  // bytes added to the timer
  };

  // threads: at most this many (at least 1).
  FileHashPool(TaskHandle task, TaskTimer* timer, unsigned threads);
  ~FileHashPool();
  FileHashPool(const FileHashPool&) = delete;
  FileHashPool& operator=(const FileHashPool&) = delete;

  // check false: only whether the file exists.
  void Queue(uint64_t file, const std::string& path, const std::string& digest, uint64_t size, bool check);
  // The file's result once ready, waiting at most milliseconds; false while
  // it is not.
  bool Take(uint64_t file, Result& out, unsigned milliseconds);
  void Stop();

  // Hashing threads for a machine: its threads, at most 8, unless a test or
  // the benchmark has set a count (0 returns to the machine's).
  static unsigned DefaultThreadCount();
  static void SetThreadCountForTesting(unsigned threads);

 private:
  struct Job {
    uint64_t file;
    std::string path;
    std::string digest;
    uint64_t size;
    bool check;
  };
  void Work();
  Result Check(const Job& job);

  TaskHandle mTask;
  TaskTimer* mTimer;
  unsigned mMaxThreads;
  std::mutex mMutex;
  std::condition_variable mWake;
  std::condition_variable mDone;
  std::deque<Job> mJobs;
  std::unordered_map<uint64_t, Result> mResults;
  bool mStop = false;
  std::vector<std::thread> mThreads;
};

class VerifyWorker : public RVNTask {
 public:
  VerifyWorker();
  ~VerifyWorker() override;

  // The context's target branch; flag_b off, no URL, no install folder.
  void SetVerifyParams(uint64_t branchId, uint64_t productId, TaskHandle taskHandle);

  bool Run() override;
  bool IsStageComplete() override;
  void OnTaskEnd(EProductErrorCode status) override;

  // ---- the stages ----
  EProductErrorCode VerifyBranch();
  EProductErrorCode PrepareVerify();
  EProductErrorCode SelectInstalledDepots();
  EProductErrorCode VerifyFiles();

  // ---- read by tests ----
  const DownloadContext& Context() const { return mContext; }
  uint64_t VerifyBuild() const { return mVerifyBuild; }

 private:
  EProductErrorCode Fail(EProductErrorCode code, unsigned line, const std::string& info = "", unsigned detail = 0);
  bool IsDownloadIdle() const;
  // The closing checks of stage 0.
  EProductErrorCode FinishPrepare();
  // The request options aimed at the installed build's content storage.
  EProductErrorCode UseInstalledBuildStorage();
  EProductErrorCode VerifyNextFile();
  EProductErrorCode VerifyFile(const DepotSpecification& depot);
  // The chunks of earlier repairs, pumped while the front file waits.
  EProductErrorCode PumpBetweenFiles();
  EProductErrorCode RedownloadFile(const FileSpecification& file, const DepotSpecification& depot);
  EProductErrorCode ContinueRedownloadAfterKeys();
  EProductErrorCode StartFileRedownload(const FileSpecification& file, const DepotSpecification& depot);
  // Queues the hashes of the current file list.
  EProductErrorCode QueueHashes();
  // Every encrypted depot in the list has its content key.
  bool InstalledBuildHasKeys() const;
  // Repaired files whose last chunk is in: no install needed.
  void SettleRepairedFiles();
  EProductErrorCode FinishVerify();

  DownloadContext mContext;
  std::unique_ptr<ChunkTransfer> mTransfer;
  std::unique_ptr<FileHashPool> mHashes;
  bool mKeysUnchecked = true;
  bool mWaitingForDepotList = false;
  uint64_t mVerifyBuild = 0;
  std::vector<uint64_t> mPendingBuilds;
  // The depot-list request of the keys check goes to the admin server; it
  // must not change the options aimed at the content storage.
  POSTAndGETRequestCommonParams mKeyOptions;
  std::set<uint64_t> mRepairing;
  // A file found damaged while the previous repair's chunks were still out.
  uint64_t mRepairDue = 0;
  std::unordered_map<uint64_t, std::string> mPaths;  // file id -> install path
};

}  // namespace Rovanel
