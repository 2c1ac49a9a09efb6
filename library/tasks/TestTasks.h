#pragma once
// Tasks and helpers for the task-engine tests: real threads, no sleeps; every
// wait has a watchdog time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Logger.h"
#include "tasks/RVNTaskManager.h"

namespace Rovanel {
namespace testing_tasks {

using namespace std::chrono_literals;
constexpr auto kWatchdog = 20s;

// Callbacks in the order the callback thread made them: the one way a test
// waits for its tasks' ends. A test that reads more inside the callback does
// so before handing on to Record, so what it read is in place once the wait
// returns.
class CallbackLog {
 public:
  static void Record(unsigned handle, EProductErrorCode status, void* self) {
    auto* log = static_cast<CallbackLog*>(self);
    std::lock_guard<std::mutex> lock(log->mMutex);
    log->mCalls.emplace_back(handle, status);
    log->mChanged.notify_all();
  }
  bool WaitForCount(size_t count, std::chrono::seconds limit = kWatchdog) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] { return mCalls.size() >= count; });
  }
  // The first callback's result, or 60 (no result) when none came in time.
  EProductErrorCode WaitForResult(std::chrono::seconds limit = kWatchdog) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, limit, [&] { return !mCalls.empty(); })) return EProductErrorCode_NoResult;
    return mCalls.front().second;
  }
  // The result of the handle's last callback; 60 (no result) when it had none.
  EProductErrorCode ResultOf(TaskHandle handle) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto call = mCalls.rbegin(); call != mCalls.rend(); ++call) {
      if (call->first == handle) return call->second;
    }
    return EProductErrorCode_NoResult;
  }
  std::vector<std::pair<TaskHandle, EProductErrorCode>> Calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls.size();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::pair<TaskHandle, EProductErrorCode>> mCalls;
};

// A step that reports 50 until the test opens it, then its final result. While
// shut, each step waits briefly on the gate, as a real waiting step paces
// itself, so the scheduler does not spin a core during the test.
class GateTask : public RVNTask {
 public:
  bool Run() override {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mRuns;
    mChanged.notify_all();
    if (!mOpen) mChanged.wait_for(lock, 2ms, [&] { return mOpen; });
    SetStatus(mOpen ? mFinal : EProductErrorCode_Pending);
    return true;
  }
  void OnTaskEnd(EProductErrorCode status) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mEnds.push_back(status);
    mChanged.notify_all();
  }
  void Open(EProductErrorCode final = EProductErrorCode_Success) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFinal = final;
    mOpen = true;
    mChanged.notify_all();
  }
  bool WaitForRuns(int runs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kWatchdog, [&] { return mRuns >= runs; });
  }
  int Runs() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRuns;
  }
  std::vector<EProductErrorCode> Ends() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEnds;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mRuns = 0;
  bool mOpen = false;
  EProductErrorCode mFinal = EProductErrorCode_Success;
  std::vector<EProductErrorCode> mEnds;
};

// Every step succeeds at once.
class CountingTask : public RVNTask {
 public:
  bool Run() override {
    runs.fetch_add(1);
    SetStatus(EProductErrorCode_Success);
    return true;
  }
  std::atomic<int> runs{0};
};

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    Logger::Initialize();
    Logger::SetInternalBufferSize(4u << 20);
    Take();
  }
  ~LogCapture() {
    Take();
    Logger::SetInternalBufferSize(0);
  }
  std::string Take() {
    std::string all;
    static char buffer[1 << 16];
    Logger* logger = Logger::GetInstance();
    while (logger != nullptr && logger->GetOutput(buffer, sizeof buffer)) all += buffer;
    return all;
  }
};

inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A task's error pairs as "text|info", read while the task exists (inside its
// callback); "(none readable)" when they do not fit in 16 slots.
inline std::vector<std::string> TaskErrorTexts(TaskHandle task) {
  char texts[16][64], infos[16][512];
  char* textPointers[16];
  char* infoPointers[16];
  unsigned textSizes[16], infoSizes[16];
  for (int i = 0; i < 16; ++i) {
    textPointers[i] = texts[i];
    infoPointers[i] = infos[i];
    textSizes[i] = sizeof texts[i];
    infoSizes[i] = sizeof infos[i];
    texts[i][0] = infos[i][0] = '\0';
  }
  RVNTaskManager* manager = RVNTaskManager::GetInstance();
  if (manager == nullptr || !manager->GetTaskErrorList(task, textPointers, textSizes, infoPointers, infoSizes, 16))
    return {"(none readable)"};
  std::vector<std::string> out;
  for (int i = 0; i < 16 && texts[i][0] != '\0'; ++i) out.push_back(std::string(texts[i]) + "|" + infos[i]);
  return out;
}

// Creates a task of the given worker class, sets it up and queues it.
template <typename Worker>
TaskHandle Submit(RVNTaskManager& manager, ERVNTaskType kind, uint64_t branch, CallbackLog* log,
                  uint64_t product = 1) {
  TaskHandle handle = manager.CreateTask<Worker>();
  if (RVNTaskManager::IsBranchKind(kind))
    manager.PrepareBranchTask(handle, kind, branch, &CallbackLog::Record, log, product);
  else
    manager.PrepareTask(handle, kind, &CallbackLog::Record, log, product);
  EXPECT_EQ(manager.QueueTask(handle), EProductErrorCode_Success);
  return handle;
}

template <typename Worker>
Worker& As(RVNTaskManager& manager, TaskHandle handle) {
  return static_cast<Worker&>(*manager.GetTask(handle));
}

}  // namespace testing_tasks
}  // namespace Rovanel
