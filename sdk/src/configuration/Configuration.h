#pragma once
// The process-wide store of named run-time settings and its entries, which
// live in fixed pools.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "CriticalSection.h"
#include "FixedText.h"
#include "SmallVector.h"
#include "configuration/ConfigurationVariable.h"
#include "impl/memory/UniquePtrFactory.h"

namespace quor {

namespace _impl {

class RefCount {
 public:
  virtual ~RefCount() = default;
  void AddRef() { m_count.fetch_add(1, std::memory_order_relaxed); }
  // True when this was the last reference.
  bool DropRef() { return m_count.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  int Count() const { return m_count.load(); }

 private:
  std::atomic<int> m_count{1};
};

// Shared between an entry and its observers; freed with the last reference.
class SharedMutex : public RefCount {
 public:
  static SharedMutex* Create();  // null when there is no memory
  static void Release(SharedMutex* mutex);
  CriticalSection& Lock() { return m_lock; }

 private:
  CriticalSection m_lock{100};
};

class IPool {
 public:
  virtual ~IPool() = default;
  virtual void* Allocate() = 0;
  virtual void Free(void* block) = 0;
  virtual std::size_t BlockSize() const = 0;
};

// Count blocks of Size bytes handed out from a ring of free blocks; beyond
// them the pool falls back to its allocator.
template <std::size_t Size, std::size_t Count>
class FixedPool : public IPool {
 public:
  FixedPool(AllocateFunction allocate, FreeFunction release) : m_allocate(allocate), m_release(release) {
    for (std::size_t i = 0; i < Count; ++i) m_ring[i] = m_storage + i * Size;
  }
  FixedPool(const FixedPool&) = delete;
  FixedPool& operator=(const FixedPool&) = delete;

  void* Allocate() override {
    if (m_ring[m_take] != nullptr) {
      void* block = m_ring[m_take];
      m_ring[m_take] = nullptr;
      m_take = (m_take + 1) % Count;
      return block;
    }
    return m_allocate(static_cast<unsigned int>(Size));
  }
  void Free(void* block) override {
    if (block == nullptr) return;
    if (Contains(block)) {
      m_ring[m_give] = static_cast<unsigned char*>(block);
      m_give = (m_give + 1) % Count;
      return;
    }
    m_release(block);
  }
  std::size_t BlockSize() const override { return Size; }
  bool Contains(const void* block) const {
    auto* p = static_cast<const unsigned char*>(block);
    return p >= m_storage && p < m_storage + sizeof(m_storage);
  }

 private:
  alignas(std::max_align_t) unsigned char m_storage[Size * Count];
  unsigned char* m_ring[Count];
  std::size_t m_take = 0;
  std::size_t m_give = 0;
  AllocateFunction m_allocate;
  FreeFunction m_release;
};

template <typename Observed>
class OneToManyObservable;

template <>
class OneToManyObservable<ConfigurationEntry> {
 public:
  using Observer = OneToManyObserver<ConfigurationEntry>;
  // Takes over a shared mutex whose count is 1.
  explicit OneToManyObservable(SharedMutex* mutex) : m_mutex(mutex) {}
  OneToManyObservable(const OneToManyObservable&) = delete;
  OneToManyObservable& operator=(const OneToManyObservable&) = delete;
  // Every observer is told the entry is gone (its pointer becomes null).
  virtual ~OneToManyObservable();

  SharedMutex* Mutex() const { return m_mutex; }
  std::size_t ObserverCount() const;

 protected:
  void Notify(ConfigurationEntry& entry);

 private:
  friend class OneToManyObserver<ConfigurationEntry>;
  // Both under the shared mutex, held by the caller.
  void AddObserver(Observer* observer);
  void RemoveObserver(Observer* observer);

  SmallVector<Observer*, 10> m_observers;
  SharedMutex* m_mutex;
};

}  // namespace _impl

class ConfigurationEntry;

class IDynamicVariableDeleter {
 public:
  virtual ~IDynamicVariableDeleter() = default;
  // Destroys the entry and gives its block back to the pool.
  virtual void Release(ConfigurationEntry* entry) = 0;
};

// Every setter and getter refuses in the base; each entry type accepts its own.
class ConfigurationEntry : public _impl::OneToManyObservable<ConfigurationEntry> {
 public:
  // The name is not copied and must outlive the entry.
  ConfigurationEntry(_impl::SharedMutex* mutex, const char* name, IDynamicVariableDeleter* pool)
      : OneToManyObservable(mutex), m_name(name), m_pool(pool) {}
  ~ConfigurationEntry() override = default;

  virtual bool SetBool(bool) { return false; }
  virtual bool SetFloat(float) { return false; }
  virtual bool SetLong(long long) { return false; }
  virtual bool SetInt(int) { return false; }
  virtual bool SetString(const char*) { return false; }
  virtual bool GetBool(bool& success) const { return success = false, false; }
  virtual int GetInt(bool& success) const { return success = false, 0; }
  virtual long long GetLong(bool& success) const { return success = false, 0; }
  virtual float GetFloat(bool& success) const { return success = false, 0.0f; }
  virtual const char* GetString(bool& success) const { return success = false, ""; }

  const char* Name() const { return m_name; }
  IDynamicVariableDeleter* Pool() const { return m_pool; }

 private:
  const char* m_name;
  IDynamicVariableDeleter* m_pool;
};

class ConfigurationEntryInteger : public ConfigurationEntry {
 public:
  ConfigurationEntryInteger(_impl::SharedMutex* mutex, const char* name, IDynamicVariableDeleter* pool, int value)
      : ConfigurationEntry(mutex, name, pool), m_value(value) {}
  bool SetFloat(float value) override;
  bool SetLong(long long value) override;
  bool SetInt(int value) override;
  int GetInt(bool& success) const override;
  long long GetLong(bool& success) const override;
  float GetFloat(bool& success) const override;

 private:
  bool Store(int32_t value);
  std::atomic<int32_t> m_value;
};

// The other types have pools but no entries in this client; each keeps its
// own type only.
class ConfigurationEntryLong : public ConfigurationEntry {
 public:
  using ConfigurationEntry::ConfigurationEntry;
  bool SetLong(long long value) override;
  long long GetLong(bool& success) const override;

 private:
  std::atomic<long long> m_value{0};
};

class ConfigurationEntryFloat : public ConfigurationEntry {
 public:
  using ConfigurationEntry::ConfigurationEntry;
  bool SetFloat(float value) override;
  float GetFloat(bool& success) const override;

 private:
  std::atomic<float> m_value{0.0f};
};

class ConfigurationEntryBoolean : public ConfigurationEntry {
 public:
  using ConfigurationEntry::ConfigurationEntry;
  bool SetBool(bool value) override;
  bool GetBool(bool& success) const override;

 private:
  std::atomic<bool> m_value{false};
};

class ConfigurationEntryString : public ConfigurationEntry {
 public:
  using ConfigurationEntry::ConfigurationEntry;
  bool SetString(const char* value) override;
  const char* GetString(bool& success) const override;

 private:
  FixedText<255> m_value;
};

namespace _impl {
// Blocks must hold the entry on this platform and keep the next one aligned.
constexpr std::size_t PoolBlock(std::size_t designed, std::size_t needed) {
  std::size_t size = designed > needed ? designed : needed;
  return (size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
}
}  // namespace _impl

template <typename Entry, typename Value, std::size_t DesignedSize>
class ConfigurationEntryPool : public IDynamicVariableDeleter, public _impl::IPool {
 public:
  ConfigurationEntryPool() : m_pool(&_impl::AllocateTrampoline, &_impl::FreeTrampoline) {}
  void* Allocate() override { return m_pool.Allocate(); }
  void Free(void* block) override { m_pool.Free(block); }
  std::size_t BlockSize() const override { return m_pool.BlockSize(); }
  void Release(ConfigurationEntry* entry) override {
    if (entry == nullptr) return;
    entry->~ConfigurationEntry();
    m_pool.Free(entry);
  }

 private:
  _impl::FixedPool<_impl::PoolBlock(DesignedSize, sizeof(Entry)), 50> m_pool;
};

class DynamicConfiguration {
 public:
  // Creates the singleton through the SDK hooks unless it exists; false when
  // there is no memory for it.
  static bool Initialize();
  // Frees every entry and the singleton (at SDK shutdown, after the variables).
  static void Shutdown();
  static DynamicConfiguration* GetInstance();

  ConfigurationEntry* FindEntry(const char* name);
  // Null when the pool cannot supply a block.
  ConfigurationEntry* CreateIntegerEntry(const char* name, int defaultValue);
  void AddEntry(ConfigurationEntry* entry);
  std::size_t EntryCount() const { return m_entries.size(); }

  DynamicConfiguration() = default;
  ~DynamicConfiguration();
  DynamicConfiguration(const DynamicConfiguration&) = delete;
  DynamicConfiguration& operator=(const DynamicConfiguration&) = delete;

 private:
  // GetInstance's assertion text names it.
  static DynamicConfiguration* m_instance;

  bool m_needsSorting = false;
  _impl::SmallVector<ConfigurationEntry*, 40> m_entries;
  ConfigurationEntryPool<ConfigurationEntryInteger, int, 76> m_integers;
  ConfigurationEntryPool<ConfigurationEntryLong, long long, 80> m_longs;
  ConfigurationEntryPool<ConfigurationEntryFloat, float, 76> m_floats;
  ConfigurationEntryPool<ConfigurationEntryBoolean, bool, 76> m_booleans;
  ConfigurationEntryPool<ConfigurationEntryString, char const*, 344> m_strings;
};

}  // namespace quor
