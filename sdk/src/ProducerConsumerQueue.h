#pragma once
// Double-buffered producer/consumer queue: producers append to one half while
// the single consumer drains the other without holding a lock.

#include <cstddef>
#include <mutex>
#include <utility>

#include "CriticalSection.h"
#include "SdkAllocator.h"
#include "impl/memory/UniquePtrFactory.h"

namespace quor {

namespace ta {
struct ThreadSafe {};
}  // namespace ta

template <typename Item>
class IProducerConsumerQueue;

template <typename T>
class IProducerConsumerQueue<UniquePtr<T>> {
 public:
  using Vector = _impl::SdkVector<UniquePtr<T>>;
  virtual ~IProducerConsumerQueue() = default;
  // Makes the producer half the consumer half (consumer thread only).
  virtual void Swap() = 0;
  virtual Vector& Consumer() = 0;
  virtual const Vector& Consumer() const = 0;
  virtual void Push(UniquePtr<T> item) = 0;
  virtual bool IsEmpty() const = 0;
  virtual std::size_t Size() const = 0;
};

template <typename Item, typename Policy>
class ProducerConsumerQueue;

template <typename T>
class ProducerConsumerQueue<UniquePtr<T>, ta::ThreadSafe> : public IProducerConsumerQueue<UniquePtr<T>> {
 public:
  using Vector = typename IProducerConsumerQueue<UniquePtr<T>>::Vector;

  void Push(UniquePtr<T> item) override {
    std::lock_guard<_impl::CriticalSection> first(m_halves[0].lock);
    std::lock_guard<_impl::CriticalSection> second(m_halves[1].lock);
    Half& producer = m_halves[m_producer];
    std::lock_guard<_impl::CriticalSection> again(producer.lock);
    producer.items.push_back(std::move(item));
  }

  void Swap() override {
    std::lock_guard<_impl::CriticalSection> first(m_halves[0].lock);
    std::lock_guard<_impl::CriticalSection> second(m_halves[1].lock);
    m_producer ^= 1;
  }

  // Only the consumer flips the halves, so it may read its own half unlocked.
  Vector& Consumer() override { return m_halves[m_producer ^ 1].items; }
  const Vector& Consumer() const override { return m_halves[m_producer ^ 1].items; }

  bool IsEmpty() const override {
    for (const Half& half : m_halves) {
      std::lock_guard<_impl::CriticalSection> lock(half.lock);
      if (!half.items.empty()) return false;
    }
    return true;
  }

  std::size_t Size() const override {
    std::size_t size = 0;
    for (const Half& half : m_halves) {
      std::lock_guard<_impl::CriticalSection> lock(half.lock);
      size += half.items.size();
    }
    return size;
  }

 private:
  struct Half {
    mutable _impl::CriticalSection lock{100};
    Vector items;
  };
  unsigned m_producer = 0;
  Half m_halves[2];
};

}  // namespace quor
