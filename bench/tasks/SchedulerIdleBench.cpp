// What the scheduler costs while its only task is paused: CPU time of the
// process over one second of wall time (the two task threads are the only
// ones that could be busy).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "tasks/RVNTaskManager.h"

namespace {

using namespace Rovanel;

// Stays at pending after its first run and so does not finish by itself, which gives the scheduler
// a task that is present but has nothing to do.
class WaitingTask : public RVNTask {
 public:
  bool Run() override {
    // The benchmark spins on this flag before it calls Pause, so the pause cannot reach a task
    // whose Run was never entered.
    ran.store(true);
    SetStatus(EProductErrorCode_Pending);
    return true;
  }
  std::atomic<bool> ran{false};
};

// Counts the CPU time of all threads together, so scheduler work shows up although the measuring
// thread sleeps. A reading of 2 s and 500,000,000 ns gives 2500.
double CpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

void BM_SchedulerIdleWithPausedTask(benchmark::State& state) {
  RVNTaskManager manager;
  manager.StartThreads();
  TaskHandle handle = manager.CreateTask<WaitingTask>();
  // This reference keeps the task object alive for the spin below, whatever the manager does with
  // its own. The cast there holds because CreateTask made a WaitingTask under this handle.
  std::shared_ptr<RVNTask> task = manager.GetTask(handle);
  manager.PrepareBranchTask(handle, ERVNTaskType_DownloadBranch, 1, nullptr, nullptr, 1);
  manager.QueueTask(handle);
  while (!static_cast<WaitingTask&>(*task).ran.load()) std::this_thread::yield();
  manager.Pause(handle);
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double before = CpuMilliseconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Wall time is measured because sleep_for may sleep longer than asked.
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    cpu += CpuMilliseconds() - before;
  }
  // 6 ms of CPU over 3000 ms of wall time gives 6 / 3 = 2.
  state.counters["cpu_ms_per_s"] = cpu / (wall / 1000.0);
  manager.SetAbort(handle);
}
BENCHMARK(BM_SchedulerIdleWithPausedTask)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same with no task at all.
void BM_SchedulerIdleEmpty(benchmark::State& state) {
  RVNTaskManager manager;
  manager.StartThreads();
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double before = CpuMilliseconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    cpu += CpuMilliseconds() - before;
  }
  state.counters["cpu_ms_per_s"] = cpu / (wall / 1000.0);
}
BENCHMARK(BM_SchedulerIdleEmpty)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
