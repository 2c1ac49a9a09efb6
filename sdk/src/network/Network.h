#pragma once
// The SDK's transport: a queue of posted jobs, a queue of callbacks going back
// to the application, and network loops, each on a thread of its own, that
// hold one idle session and connection per server they serve.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Callback/Callback.h"
#include "FreeLessHeap.h"
#include "Job.h"
#include "Quor.h"
#include "configuration/ConfigurationVariable.h"
#include "network/ConnectionInfo.h"
#include "os/IdleConnection.h"

namespace quor {

// The HTTP client's error numbers and the system's socket error numbers in
// the SDK's terms.
QuorError TranslateWinHttpError(long long code);
QuorError TranslateSocketError(long long code);
// The calling thread's last HTTP client error, translated.
QuorError TranslateLastWinHttpError();
void SetLastWinHttpError(uint32_t code);
// The HTTP client error number our connection object's failure stands for.
uint32_t WinHttpErrorOf(compat::ConnectStatus status);

constexpr uint32_t kSecureProtocols = 0xA80;  // TLS 1.0, 1.1 and 1.2
constexpr uint32_t kAlreadyOpen = 7;

class WinHttpConnection {
 public:
  // 0; 7 when a connection is open already (nothing changes); else the
  // translated failure, with nothing left open. The abort flag cuts a
  // connect short.
  QuorError Open(const ConnectionInfo& info, const std::atomic<bool>* abort = nullptr);
  void Close();
  bool IsOpen() const { return m_connection && m_connection->IsOpen(); }
  bool Secure() const { return m_secure; }
  const compat::IdleSession* Session() const { return m_session.get(); }

 private:
  UniquePtr<compat::IdleSession> m_session;
  UniquePtr<compat::IdleConnection> m_connection;
  bool m_secure = false;
};

struct ConnectionEntry {
  ConnectionInfo info;
  WinHttpConnection connection;
};

class IHttpConnectionProvider {
 public:
  virtual ~IHttpConnectionProvider() = default;
  // Throws std::out_of_range for a slot of 12 or more.
  virtual bool IsServerEnabled(int slot) const = 0;
  // Null for a slot no entry serves.
  virtual WinHttpConnection* GetConnection(int slot) = 0;
  virtual const ConnectionInfo* GetConnectionInfo(int slot) const = 0;
  virtual uint8_t GetAbortFlag() const = 0;
  virtual QuorError Reconnect(int slot) = 0;
};

class Network;

class NetworkLoop : public Sequence<ta::ThreadSafe>, public IHttpConnectionProvider {
 public:
  // Slots with the same host, port and secure flag share one entry.
  NetworkLoop(const ConnectionInfo* infos, uint16_t enabledServers, uint32_t loopSleepMs, Network* network);
  ~NetworkLoop() override;

  void OnStart() override;
  void OnUpdate() override;
  bool IsFinished() override;
  void AddJob(UniquePtr<Job> job) override;

  bool IsServerEnabled(int slot) const override;
  WinHttpConnection* GetConnection(int slot) override;
  const ConnectionInfo* GetConnectionInfo(int slot) const override;
  uint8_t GetAbortFlag() const override { return m_abort.load() ? 1 : 0; }
  QuorError Reconnect(int slot) override;

  // From any thread; acted on at the loop's next step (a connect under way is
  // cut short).
  void RequestStop();
  static void ThreadBody(NetworkLoop* loop);

  uint32_t LoopSleepMs() const { return m_sleepMs; }
  IHttpConnectionProvider* Provider() const { return m_provider; }
  std::size_t EntryCount() const { return m_entries.size(); }
  int EntryOfSlot(int slot) const { return slot >= 0 && slot < kServerCount ? m_slotEntry[slot] : -1; }

 private:
  void CloseAll();

  _impl::SmallVector<ConnectionEntry, 12> m_entries;
  uint16_t m_enabled;
  int m_slotEntry[kServerCount];
  uint32_t m_sleepMs;
  IDispenser<Job>* m_dispenser;
  IHttpConnectionProvider* m_provider;
  Network* m_network;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_abort{false};
  QuorError m_lastFailure = 0;
  FixedText<255> m_lastFailureHost;
  bool m_counted = false;
};

class Network : public IDispenser<Job>, public IHttpConnectionProvider {
 public:
  static constexpr std::size_t kHeapSize = 0x300000;
  static constexpr std::size_t kStackSize = 0x200000;

  // Starts the loops' threads at once.
  Network(const ConnectionInfo* infos, const SdkSettings& settings, UniquePtr<BaseCallback> statusHolder,
          UniquePtr<BaseCallback>* httpHolder);
  // Stops and joins the threads first.
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  UniquePtr<Job> Dispense() override;
  // Hands a job to whichever loop asks next.
  void PostJob(UniquePtr<Job> job) { m_jobs.Push(std::move(job)); }
  // Cancels every loop and waits for its thread; safe to call again.
  void Stop();

  bool IsServerEnabled(int slot) const override;
  WinHttpConnection* GetConnection(int slot) override;
  const ConnectionInfo* GetConnectionInfo(int slot) const override;
  uint8_t GetAbortFlag() const override;
  QuorError Reconnect(int slot) override;

  // Called by the loops.
  void AddError(QuorError code, const char* text);
  void LoopFinished();

  struct ErrorEntry {
    QuorError code = 0;
    FixedText<255> text;
  };
  std::size_t ErrorCount() const;
  ErrorEntry Error(std::size_t index) const;
  bool AllLoopsFinished() const { return m_allFinished.load() != 0; }
  // Waits until every loop has finished on its own; false on time-out.
  bool WaitForAllLoops(std::chrono::milliseconds timeout);
  uint32_t LoopCount() const { return m_loopCount; }
  uint32_t ThreadCount() const { return m_threadCount.load(); }
  NetworkLoop* Loop(uint32_t index) const { return index < m_loopCount ? m_loops[index].get() : nullptr; }
  bool WinsockStarted() const { return m_winsockStarted; }
  int MaxPumpExecutionTimeMs() const { return m_maxPumpExecutionTimeMs ? m_maxPumpExecutionTimeMs->Get() : 10; }
  IHeap* Heap() const { return m_heap.get(); }
  IProducerConsumerQueue<UniquePtr<BaseCallback>>& Callbacks() { return *m_callbackQueue; }
  BaseCallback* StatusCallback() const { return m_status.get(); }
  BaseCallback* HttpCallback() const { return m_http != nullptr ? m_http->get() : nullptr; }
  uint8_t Flag() const { return m_flag; }

 private:
  struct ThreadRecord {
    UniquePtr<BaseCallback> caller;
    pthread_t handle{};
    bool running = false;
    int32_t priority = 0;
  };
  static void* ThreadEntry(void* record);
  void StartThread(uint32_t index, const SdkSettings& settings);

  _impl::SmallVector<ErrorEntry, 3> m_errors;
  mutable _impl::CriticalSection m_errorLock{100};
  bool m_winsockStarted = false;
  ProducerConsumerQueue<UniquePtr<BaseCallback>, ta::ThreadSafe> m_callbacks;
  ProducerConsumerQueue<UniquePtr<Job>, ta::ThreadSafe> m_jobs;
  std::size_t m_dispenseIndex = 0;
  _impl::CriticalSection m_dispenseLock{100};
  ConnectionInfo m_infos[kServerCount];
  // The loop set.
  ConnectionInfo m_loopInfos[kServerCount];
  uint16_t m_enabled = 0;
  uint32_t m_sleepMs = 10;
  uint32_t m_loopCount = 0;
  UniquePtr<NetworkLoop> m_loops[SdkSettings::kMaxLoops];
  UniquePtr<BaseCallback> m_status;
  UniquePtr<BaseCallback>* m_http = nullptr;
  std::atomic<uint8_t> m_allFinished{0};
  std::atomic<uint8_t> m_starting{1};
  ThreadRecord m_threads[SdkSettings::kMaxLoops];
  std::atomic<uint32_t> m_threadCount{0};
  std::atomic<uint32_t> m_finishedLoops{0};
  std::mutex m_finishedMutex;
  std::condition_variable m_finishedSignal;
  UniquePtr<AcquirableFreeLessHeap> m_heap;
  UniquePtr<ConfigurationVariable<int>> m_maxPumpExecutionTimeMs;
  IProducerConsumerQueue<UniquePtr<BaseCallback>>* m_callbackQueue = nullptr;
  uint8_t m_flag = 0;
};

}  // namespace quor
