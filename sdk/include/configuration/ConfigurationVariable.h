#pragma once
// A named run-time setting: the variable finds its entry in the process-wide
// store (or creates it with the default) and keeps a copy of its value that is
// refreshed whenever the entry is set.

#include <atomic>

namespace quor {

class ConfigurationEntry;

namespace _impl {

class SharedMutex;

template <typename Observed>
class OneToManyObserver;
template <typename Observed>
class OneToManyObservable;

template <>
class OneToManyObserver<ConfigurationEntry> {
 public:
  OneToManyObserver() = default;
  OneToManyObserver(const OneToManyObserver&) = delete;
  OneToManyObserver& operator=(const OneToManyObserver&) = delete;
  // Leaves the entry's list under the shared mutex, then drops its reference.
  virtual ~OneToManyObserver();
  virtual void OnChanged(ConfigurationEntry& entry) = 0;

  ConfigurationEntry* ObservedEntry() const;

 protected:
  // Watches the entry (once, however often called) and holds a reference on
  // its shared mutex.
  void Subscribe(ConfigurationEntry& entry);

 private:
  template <typename>
  friend class OneToManyObservable;
  ConfigurationEntry* m_entry = nullptr;  // cleared under the mutex when the entry goes
  SharedMutex* m_mutex = nullptr;
};

}  // namespace _impl

template <typename Value>
class ConfigurationVariable;

template <>
class ConfigurationVariable<int> : public _impl::OneToManyObserver<ConfigurationEntry> {
 public:
  // When the store cannot supply an entry the variable keeps its default.
  ConfigurationVariable(const char* name, int defaultValue);
  void OnChanged(ConfigurationEntry& entry) override;

  int Get() const { return m_value.load(std::memory_order_acquire); }
  operator int() const { return Get(); }
  const char* Name() const { return m_name; }

 private:
  const char* m_name;
  std::atomic<int> m_value;
};

}  // namespace quor
