/*
 * Advances jobs one step per Execute call and lets a composite drive its children by the same
 * steps. A composite's update moves pending jobs into m_running, executes one child or all of
 * them, passes a non-zero child status to its own Finish, and then drops the finished children.
 * Finish ends in Cancel, whose OnCancel hands the cancel on to the children.
 */
#include "Job.h"

namespace quor {

void Job::Finish(uint32_t status) {
  uint32_t expected = 0;
  // Only a stored 0 is replaced: after Finish(5), Finish(7) leaves 5. Finish(0) stores no failure
  // but still ends the job.
  m_status.compare_exchange_strong(expected, status, std::memory_order_acq_rel);
  Cancel();
}

void Job::Cancel() {
  // The exchange lets Cancel from another thread and Finish on the running
  // thread call OnCancel at most once between them.
  if (!m_done.exchange(true, std::memory_order_acq_rel)) OnCancel();
}

bool Job::Execute() {
  if (IsFinished()) return true;
  if (!m_started) {
    OnStart();
    m_started = true;
  }
  OnUpdate();
  return IsFinished();
}

namespace _detail {

void Composite::TakePending() {
  auto& queue = GetQueue();
  queue.Swap();
  auto& pending = queue.Consumer();
  m_running.reserve(m_running.size() + pending.size());
  for (auto& job : pending) m_running.push_back(std::move(job));
  pending.clear();
}

void Composite::OnCancel() {
  // Pending jobs are taken first, so that children that never ran are cancelled too.
  TakePending();
  for (std::size_t i = 0; i < m_running.size(); ++i) m_running[i]->Cancel();
}

bool Composite::IsFinished() { return IsStarted() && m_running.empty() && GetQueue().IsEmpty(); }

// Compacts in place and keeps the order: if only the middle one of three is finished, the third
// moves to index 1 and kept ends at 2.
void Composite::RemoveFinished() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < m_running.size(); ++i) {
    if (m_running[i]->IsFinished()) continue;
    if (kept != i) m_running[kept] = std::move(m_running[i]);
    ++kept;
  }
  m_running.shrink_to(kept);
}

void implComposite<ta::ThreadSafe>::RemoveFinished() {
  std::lock_guard<_impl::CriticalSection> lock(m_lock);
  Composite::RemoveFinished();
}

}  // namespace _detail

void Sequence<ta::ThreadSafe>::OnUpdate() {
  TakePending();
  if (!m_running.empty()) {
    Job& first = *m_running[0];
    first.Execute();
    const uint32_t status = first.Status();
    if (status != 0) Finish(status);
  }
  RemoveFinished();
}

void Parallel<ta::ThreadSafe>::OnUpdate() {
  TakePending();
  // By index: a Finish below takes pending jobs into the vector.
  for (std::size_t i = 0; i < m_running.size(); ++i) {
    Job& child = *m_running[i];
    child.Execute();
    const uint32_t status = child.Status();
    if (status != 0) Finish(status);
  }
  RemoveFinished();
}

}  // namespace quor
