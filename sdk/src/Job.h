#pragma once
// Jobs: small state machines that a thread advances one step at a time, and
// the composites that group them.

#include <atomic>
#include <cstdint>

#include "ProducerConsumerQueue.h"
#include "SmallVector.h"
#include "impl/memory/UniquePtrFactory.h"

namespace quor {

class Job {
 public:
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = default;
  virtual void OnStart() {}
  virtual void OnUpdate() {}
  // Runs once, when the job becomes done.
  virtual void OnCancel() {}
  // Keeps the first non-zero status, then marks the job done.
  virtual void Finish(uint32_t status);
  virtual bool IsFinished() = 0;

  void Cancel();
  // One step; true when the job is finished.
  bool Execute();

  uint32_t Status() const { return m_status.load(std::memory_order_acquire); }
  bool IsStarted() const { return m_started; }
  bool IsDone() const { return m_done.load(std::memory_order_acquire); }

 private:
  std::atomic<uint32_t> m_status{0};
  bool m_started = false;
  std::atomic<bool> m_done{false};
};

template <typename T>
class IDispenser;

template <>
class IDispenser<Job> {
 public:
  virtual ~IDispenser() = default;
  // The next job to run, or an empty pointer.
  virtual UniquePtr<Job> Dispense() = 0;
};

namespace _detail {

class Composite : public Job {
 public:
  void OnStart() override {}
  void OnUpdate() override { TakePending(); }
  void OnCancel() override;
  void Finish(uint32_t status) override { Job::Finish(status); }
  // Started, with no running child and nothing pending.
  bool IsFinished() override;
  virtual void AddJob(UniquePtr<Job> job) { GetQueue().Push(std::move(job)); }
  virtual void RemoveFinished();
  virtual IProducerConsumerQueue<UniquePtr<Job>>& GetQueue() = 0;
  virtual const IProducerConsumerQueue<UniquePtr<Job>>& GetQueue() const = 0;

  std::size_t RunningCount() const { return m_running.size(); }
  bool RunningIsInline() const { return m_running.IsInline(); }
  Job* Running(std::size_t i) const { return m_running[i].get(); }

 protected:
  // Moves every pending job, in order, behind the running ones.
  void TakePending();

  _impl::SmallVector<UniquePtr<Job>, 10> m_running;
};

template <typename Policy>
class implComposite;

template <>
class implComposite<ta::ThreadSafe> : public Composite {
 public:
  void RemoveFinished() override;

 protected:
  _impl::CriticalSection m_lock;
};

}  // namespace _detail

template <typename Policy>
class Composite;

template <>
class Composite<ta::ThreadSafe> : public _detail::implComposite<ta::ThreadSafe> {
 public:
  IProducerConsumerQueue<UniquePtr<Job>>& GetQueue() override { return m_pending; }
  const IProducerConsumerQueue<UniquePtr<Job>>& GetQueue() const override { return m_pending; }

 private:
  ProducerConsumerQueue<UniquePtr<Job>, ta::ThreadSafe> m_pending;
};

// Runs its children one after another; the first non-zero status ends it.
template <typename Policy>
class Sequence;

template <>
class Sequence<ta::ThreadSafe> : public Composite<ta::ThreadSafe> {
 public:
  void OnUpdate() override;
};

// Runs its children side by side; the first non-zero status ends it.
template <typename Policy>
class Parallel;

template <>
class Parallel<ta::ThreadSafe> : public Composite<ta::ThreadSafe> {
 public:
  void OnUpdate() override;
};

class UserProcessorCollection : public Parallel<ta::ThreadSafe> {};

}  // namespace quor
