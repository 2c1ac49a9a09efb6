// What the task engine costs, beside a plain reference in the same run.
//  - Idle: CPU time of the process per second of wall time while the scheduler
//    has no task, and while its only task is a paused download (the two task
//    threads are the only ones that could be busy).
//  - Throughput: one-step tasks through queue -> run -> callback, submitted
//    from one thread, timed from the first submission to the last callback.
//    The reference is the same road with nothing else on it: a mutex and
//    condition-variable queue to a worker thread, a second one to a callback
//    thread. Rounds alternate ours and the reference; the ratio is taken per
//    pair of rounds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tasks/RVNTaskManager.h"

namespace {

using namespace Rovanel;
using Clock = std::chrono::steady_clock;

double CpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// CPU milliseconds per second of wall time over the given stretch.
double CpuPerSecond(std::chrono::milliseconds stretch) {
  const double before = CpuMilliseconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(stretch);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return (CpuMilliseconds() - before) / wall;
}

class WaitingTask : public RVNTask {
 public:
  bool Run() override {
    ran.store(true);
    SetStatus(EProductErrorCode_Pending);
    return true;
  }
  std::atomic<bool> ran{false};
};

class OneStepTask : public RVNTask {
 public:
  bool Run() override {
    SetStatus(EProductErrorCode_Success);
    return true;
  }
};

// Counts callbacks; the submitter waits for the last one.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable all;
  unsigned count = 0;
  unsigned expected = 0;
  static void Callback(unsigned, EProductErrorCode, void* self) {
    auto* arrivals = static_cast<Arrivals*>(self);
    std::lock_guard<std::mutex> lock(arrivals->mutex);
    if (++arrivals->count == arrivals->expected) arrivals->all.notify_one();
  }
  void Await() {
    std::unique_lock<std::mutex> lock(mutex);
    all.wait(lock, [&] { return count == expected; });
  }
};

double OursTasksPerSecond(RVNTaskManager& manager, unsigned tasks) {
  Arrivals arrivals;
  arrivals.expected = tasks;
  const auto start = Clock::now();
  for (unsigned i = 0; i < tasks; ++i) {
    const TaskHandle handle = manager.CreateTask<OneStepTask>();
    manager.PrepareTask(handle, ERVNTaskType_GetProductInfo, &Arrivals::Callback, &arrivals, 1);
    if (manager.QueueTask(handle) != EProductErrorCode_Success) std::abort();
  }
  arrivals.Await();
  return tasks / std::chrono::duration<double>(Clock::now() - start).count();
}

// The same road with nothing on it but the two hand-offs.
class Reference {
 public:
  struct Item {
    TaskCallback callback;
    void* userData;
    EProductErrorCode status;
  };
  Reference() : mWorker([this] { Work(); }), mCaller([this] { Call(); }) {}
  ~Reference() {
    Push(mQueueMutex, mQueue, mQueueReady, nullptr);
    mWorker.join();
    mCaller.join();
  }
  void Submit(TaskCallback callback, void* userData) {
    Push(mQueueMutex, mQueue, mQueueReady, new Item{callback, userData, EProductErrorCode_Pending});
  }

 private:
  static void Push(std::mutex& mutex, std::deque<Item*>& queue, std::condition_variable& ready, Item* item) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(item);
    }
    ready.notify_one();
  }
  static Item* Pop(std::mutex& mutex, std::deque<Item*>& queue, std::condition_variable& ready) {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return !queue.empty(); });
    Item* item = queue.front();
    queue.pop_front();
    return item;
  }
  void Work() {
    for (;;) {
      Item* item = Pop(mQueueMutex, mQueue, mQueueReady);
      if (item != nullptr) item->status = EProductErrorCode_Success;
      Push(mDoneMutex, mDone, mDoneReady, item);
      if (item == nullptr) return;
    }
  }
  void Call() {
    for (;;) {
      Item* item = Pop(mDoneMutex, mDone, mDoneReady);
      if (item == nullptr) return;
      item->callback(0, item->status, item->userData);
      delete item;
    }
  }

  std::mutex mQueueMutex;
  std::condition_variable mQueueReady;
  std::deque<Item*> mQueue;
  std::mutex mDoneMutex;
  std::condition_variable mDoneReady;
  std::deque<Item*> mDone;
  std::thread mWorker;
  std::thread mCaller;
};

double ReferenceTasksPerSecond(Reference& reference, unsigned tasks) {
  Arrivals arrivals;
  arrivals.expected = tasks;
  const auto start = Clock::now();
  for (unsigned i = 0; i < tasks; ++i) reference.Submit(&Arrivals::Callback, &arrivals);
  arrivals.Await();
  return tasks / std::chrono::duration<double>(Clock::now() - start).count();
}

void Idle() {
  std::printf("== idle scheduler: CPU time per second of wall time (2 s each)\n");
  {
    RVNTaskManager manager;
    manager.StartThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("  no task                %8.3f ms/s\n", CpuPerSecond(std::chrono::seconds(2)));
  }
  RVNTaskManager manager;
  manager.StartThreads();
  const TaskHandle handle = manager.CreateTask<WaitingTask>();
  std::shared_ptr<RVNTask> task = manager.GetTask(handle);
  manager.PrepareBranchTask(handle, ERVNTaskType_DownloadBranch, 1, nullptr, nullptr, 1);
  manager.QueueTask(handle);
  while (!static_cast<WaitingTask&>(*task).ran.load()) std::this_thread::yield();
  manager.Pause(handle);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double paused = CpuPerSecond(std::chrono::seconds(2));
  std::printf("  one paused download    %8.3f ms/s  (%.3f%% of one core)\n", paused, paused / 10.0);
  manager.SetAbort(handle);
}

void Throughput(unsigned tasks, int rounds) {
  std::printf("== one-step tasks, queue -> run -> callback, %u per round, %d alternating rounds\n", tasks, rounds);
  RVNTaskManager manager;
  manager.StartThreads();
  Reference reference;
  OursTasksPerSecond(manager, tasks / 10);  // warm-up: table grown, threads awake
  ReferenceTasksPerSecond(reference, tasks / 10);
  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < rounds; ++round) {
    const double a = OursTasksPerSecond(manager, tasks);
    const double b = ReferenceTasksPerSecond(reference, tasks);
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("  task manager           %10.0f tasks/s (median)\n", median(ours));
  std::printf("  plain two-queue road   %10.0f tasks/s (median)\n", median(theirs));
  std::printf("  ratio ours/reference   min %.2f  median %.2f  max %.2f\n",
              *std::min_element(ratios.begin(), ratios.end()), median(ratios),
              *std::max_element(ratios.begin(), ratios.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned tasks = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  Idle();
  Throughput(tasks == 0 ? 20000 : tasks, rounds <= 0 ? 9 : rounds);
  return 0;
}
