/*
 * Drives the job classes, the double-buffered queue, the bump heap and UniquePtr from small tests
 * with countable results. StepJob stands in for real work: it finishes after a set number of
 * updates and can write its id to a shared log, so a test reads the order of execution from that
 * log. The composite tests call Execute in a loop with a limit of 20, so a job that never finishes
 * fails the test instead of hanging it.
 */
#include "Job.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FreeLessHeap.h"
#include "ProducerConsumerQueue.h"
#include "TestAllocator.h"

namespace quor {
namespace {

// Finishes with `status` after `steps` updates; records what ran.
class StepJob : public Job {
 public:
  // The log is held as a raw pointer and must outlive the job; null means nothing is recorded.
  StepJob(int steps, uint32_t status, std::vector<int>* log = nullptr, int id = 0)
      : m_steps(steps), m_finalStatus(status), m_log(log), m_id(id) {}
  void OnStart() override { ++starts; }
  void OnUpdate() override {
    if (m_log) m_log->push_back(m_id);
    // The count drops before the test, so steps of 0 and 1 both finish on the first update.
    if (--m_steps <= 0) Finish(m_finalStatus);
  }
  void OnCancel() override { ++cancels; }
  // Done covers cancelled as well as finished, which lets a composite drop a cancelled child that
  // never used up its steps.
  bool IsFinished() override { return IsDone(); }
  int starts = 0;
  int cancels = 0;

 private:
  int m_steps;
  uint32_t m_finalStatus;
  std::vector<int>* m_log;
  int m_id;
};

TEST(JobTest, FirstStatusStaysAndCancelRunsOnce) {
  StepJob job(1, 0);
  job.Finish(5);
  job.Finish(7);
  // Finish has already marked the job done, so this call must not reach OnCancel again.
  job.Cancel();
  EXPECT_EQ(job.Status(), 5u);
  EXPECT_EQ(job.cancels, 1);
  EXPECT_TRUE(job.Execute());  // finished jobs do not start
  EXPECT_EQ(job.starts, 0);
}

TEST(JobTest, ExecuteStartsOnceThenUpdates) {
  StepJob job(3, 0);
  EXPECT_FALSE(job.Execute());
  EXPECT_FALSE(job.Execute());
  // With three steps the count goes 2, 1, 0, and the third update calls Finish.
  EXPECT_TRUE(job.Execute());
  EXPECT_EQ(job.starts, 1);
  EXPECT_EQ(job.Status(), 0u);
}

TEST(JobTest, CompositeNeverExecutedIsNotFinished) {
  Sequence<ta::ThreadSafe> sequence;
  // An empty composite must not count as finished before its first step, or Execute would return
  // early and never start it.
  EXPECT_FALSE(sequence.IsFinished());
  EXPECT_TRUE(sequence.Execute());  // started and empty
}

// Job 1 uses two rounds and is dropped. Job 2 fails in the third with 9, which becomes the status
// of the sequence and cancels job 3 before its turn.
TEST(JobTest, SequenceRunsInOrderAndStopsAtFirstFailure) {
  std::vector<int> log;
  Sequence<ta::ThreadSafe> sequence;
  sequence.AddJob(MakeUnique<StepJob>(2, 0, &log, 1));
  auto failing = MakeUnique<StepJob>(1, 9, &log, 2);
  sequence.AddJob(std::move(failing));
  sequence.AddJob(MakeUnique<StepJob>(1, 4, &log, 3));
  int steps = 0;
  while (!sequence.Execute() && ++steps < 20) {
  }
  EXPECT_EQ(sequence.Status(), 9u);
  EXPECT_EQ(log, (std::vector<int>{1, 1, 2}));  // job 3 never ran: it was cancelled
}

// Job 2 fails in the second round, after job 1 has made its second update. The parallel's
// Finish(6) then cancels all three, so the loop reaches job 3 but its Execute returns without an
// update, and status 8 is never set.
TEST(JobTest, ParallelRunsSideBySideAndKeepsFirstStatus) {
  std::vector<int> log;
  Parallel<ta::ThreadSafe> parallel;
  parallel.AddJob(MakeUnique<StepJob>(3, 0, &log, 1));
  parallel.AddJob(MakeUnique<StepJob>(2, 6, &log, 2));
  parallel.AddJob(MakeUnique<StepJob>(2, 8, &log, 3));
  int steps = 0;
  while (!parallel.Execute() && ++steps < 20) {
  }
  EXPECT_EQ(parallel.Status(), 6u);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 1, 2}));  // job 3 cancelled once job 2 failed
}

TEST(JobTest, ParallelOfSuccessesFinishesWithZero) {
  UserProcessorCollection collection;
  for (int i = 0; i < 3; ++i) collection.AddJob(MakeUnique<StepJob>(i + 1, 0));
  int steps = 0;
  while (!collection.Execute() && ++steps < 20) {
  }
  EXPECT_TRUE(collection.IsFinished());
  EXPECT_EQ(collection.Status(), 0u);
  // The children need one, two and three rounds. The third Execute returns true and ends the loop
  // before the increment, so steps stays at 2.
  EXPECT_EQ(steps, 2);
}

TEST(JobTest, EleventhChildMovesToHeapInOrder) {
  std::vector<int> log;
  Parallel<ta::ThreadSafe> parallel;
  // Five steps each keep the children alive through both rounds, so none is removed before the
  // counts are checked.
  for (int i = 0; i < 10; ++i) parallel.AddJob(MakeUnique<StepJob>(5, 0, &log, i));
  parallel.Execute();
  EXPECT_TRUE(parallel.RunningIsInline());
  parallel.AddJob(MakeUnique<StepJob>(5, 0, &log, 10));
  // Drops the ids of the first round, so that the log shows only the order after the move.
  log.clear();
  parallel.Execute();
  EXPECT_FALSE(parallel.RunningIsInline());
  ASSERT_EQ(parallel.RunningCount(), 11u);
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(JobTest, CancelReachesPendingAndRunningChildren) {
  Parallel<ta::ThreadSafe> parallel;
  auto running = MakeUnique<StepJob>(5, 0);
  StepJob* runningRaw = running.get();
  parallel.AddJob(std::move(running));
  parallel.Execute();
  auto pending = MakeUnique<StepJob>(5, 0);
  StepJob* pendingRaw = pending.get();
  parallel.AddJob(std::move(pending));
  // Cancel takes the pending child into the running list but removes nothing, so both raw pointers
  // are still valid below.
  parallel.Cancel();
  EXPECT_EQ(runningRaw->cancels, 1);
  EXPECT_EQ(pendingRaw->cancels, 1);
  parallel.Cancel();
  EXPECT_EQ(runningRaw->cancels, 1);
}

// Carries its producer and its place in that producer's series, so the consumer can check the
// order.
struct Item {
  virtual ~Item() = default;
  int producer;
  int sequence;
  Item(int p, int s) : producer(p), sequence(s) {}
};

// Items of different producers may mix, but those of one producer must arrive in the order pushed.
// The consumer works while the producers still push, so swaps and pushes overlap.
TEST(ProducerConsumerQueueTest, SeveralProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  ProducerConsumerQueue<UniquePtr<Item>, ta::ThreadSafe> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int s = 0; s < kItems; ++s) queue.Push(MakeUnique<Item>(p, s));
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  bool ordered = true;
  while (received < kProducers * kItems) {
    queue.Swap();
    for (auto& item : queue.Consumer()) {
      // next holds the sequence number expected from each producer; a lost, repeated or reordered
      // item breaks the match.
      ordered = ordered && item->sequence == next[item->producer];
      next[item->producer] = item->sequence + 1;
      ++received;
    }
    // The half must be empty before the next Swap makes it the producer half, or its items would
    // come round again and be counted twice.
    queue.Consumer().clear();
    if (received < kProducers * kItems) std::this_thread::yield();
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received, kProducers * kItems);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(ProducerConsumerQueueTest, SizeCountsBothHalves) {
  ProducerConsumerQueue<UniquePtr<Item>, ta::ThreadSafe> queue;
  queue.Push(MakeUnique<Item>(0, 0));
  // The first item is now in the consumer half and the second goes to the other one: Size gives 2,
  // Consumer only 1.
  queue.Swap();
  queue.Push(MakeUnique<Item>(0, 1));
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_FALSE(queue.IsEmpty());
  EXPECT_EQ(queue.Consumer().size(), 1u);
}

TEST(FreeLessHeapTest, BumpsInsideTheBlockAndFallsBackBeyond) {
  FreeLessHeap heap(64);
  auto* a = static_cast<uint8_t*>(heap.Allocate(40));
  // 40 and 24 fill the 64 bytes exactly, leaving nothing for the next request.
  auto* b = static_cast<uint8_t*>(heap.Allocate(24));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b, a + 40);  // no alignment, no gap
  EXPECT_TRUE(heap.Contains(b));
  void* big = heap.Allocate(1);  // the block is full
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(heap.Contains(big));
  heap.Free(a);    // inside: nothing happens
  heap.Free(big);  // outside: back to the hooks (ASan would see a leak otherwise)
  // With no room left even an empty request goes to the hooks, since the cursor points just past
  // the block.
  void* empty = heap.Allocate(0);
  EXPECT_FALSE(heap.Contains(empty));
  heap.Free(empty);
}

TEST(FreeLessHeapTest, OversizedRequestComesFromTheHooks) {
  AcquirableFreeLessHeap heap(16);
  void* p = heap.Allocate(17);
  ASSERT_NE(p, nullptr);
  heap.Free(p);
  // The refused 17 bytes did not move the cursor, so the whole block of 16 is still free.
  EXPECT_NE(heap.Allocate(16), nullptr);
}

TEST(UniquePtrTest, PointerWithoutDeleterIsReported) {
  // Static, so that the lambda can reach them without a capture and still convert to a plain
  // function pointer.
  static int reports;
  static std::string expression, message;
  reports = 0;
  _detail::SetAssertHandler([](const char* e, const char* m, const char*, int) {
    ++reports;
    expression = e;
    message = m;
    return false;
  });
  int value = 3;
  {
    UniquePtr<int> p(&value, nullptr);
    EXPECT_EQ(p.get(), &value);  // kept as made
  }
  // Cleared only after the inner scope, so the handler is in place for the destructor too.
  _detail::SetAssertHandler(nullptr);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(expression, "m_ptr == nullptr || m_deleter != nullptr");
  EXPECT_EQ(message, "Expected no deleter with null pointer");
}

TEST(UniquePtrTest, MakeUniqueFailsEmptyWhenTheHookFails) {
  quor_test::FailAllocations fail;
  EXPECT_FALSE(MakeUnique<Item>(1, 2));
}

}  // namespace
}  // namespace quor
