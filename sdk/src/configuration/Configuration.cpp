/*
 * Keeps named settings in one list and pushes each change to the variables that watch them. A
 * variable looks its name up in the store, creates an integer entry if none exists, subscribes and
 * copies the entry's value; later a setter on the entry stores a new value and calls the
 * subscribers, which read it back. An entry and its subscribers share one reference-counted mutex
 * that guards the links between them, so either side can be destroyed first. Initialize has to run
 * before the first variable is built.
 */
#include "configuration/Configuration.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace quor {

namespace _impl {

SharedMutex* SharedMutex::Create() {
  void* memory = Allocate(sizeof(SharedMutex));
  return memory != nullptr ? new (memory) SharedMutex() : nullptr;
}

void SharedMutex::Release(SharedMutex* mutex) {
  // DropRef is true for the last holder alone, so the destructor and Free run once.
  if (mutex == nullptr || !mutex->DropRef()) return;
  mutex->~SharedMutex();
  Free(mutex);
}

OneToManyObservable<ConfigurationEntry>::~OneToManyObservable() {
  if (m_mutex != nullptr) {
    // Observers read their entry pointer under this same mutex. The block ends before Release,
    // which may free the mutex and so must not run with it locked.
    std::lock_guard<CriticalSection> lock(m_mutex->Lock());
    for (Observer* observer : m_observers) observer->m_entry = nullptr;
    m_observers.clear();
  }
  SharedMutex::Release(m_mutex);
}

std::size_t OneToManyObservable<ConfigurationEntry>::ObserverCount() const {
  std::lock_guard<CriticalSection> lock(m_mutex->Lock());
  return m_observers.size();
}

void OneToManyObservable<ConfigurationEntry>::Notify(ConfigurationEntry& entry) {
  // Held during the callbacks, so no other thread can alter the list while it is walked.
  std::lock_guard<CriticalSection> lock(m_mutex->Lock());
  for (Observer* observer : m_observers) observer->OnChanged(entry);
}

void OneToManyObservable<ConfigurationEntry>::AddObserver(Observer* observer) {
  // A repeated subscription is ignored, so an observer gets one call per change and a single
  // removal is enough.
  if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end()) return;
  m_observers.push_back(observer);
}

// Order is not kept: removing A from A, B, C leaves C, B. An observer that is not in the list
// changes nothing.
void OneToManyObservable<ConfigurationEntry>::RemoveObserver(Observer* observer) {
  for (std::size_t i = 0; i < m_observers.size(); ++i) {
    if (m_observers[i] != observer) continue;
    m_observers[i] = m_observers.back();  // the last one takes its place
    m_observers.pop_back();
    return;
  }
}

OneToManyObserver<ConfigurationEntry>::~OneToManyObserver() {
  if (m_mutex == nullptr) return;
  {
    std::lock_guard<CriticalSection> lock(m_mutex->Lock());
    // Null here means the entry was destroyed first and has already cleared the link.
    if (m_entry != nullptr) m_entry->RemoveObserver(this);
    m_entry = nullptr;
  }
  SharedMutex::Release(m_mutex);
}

ConfigurationEntry* OneToManyObserver<ConfigurationEntry>::ObservedEntry() const {
  if (m_mutex == nullptr) return nullptr;
  std::lock_guard<CriticalSection> lock(m_mutex->Lock());
  return m_entry;
}

void OneToManyObserver<ConfigurationEntry>::Subscribe(ConfigurationEntry& entry) {
  SharedMutex* mutex = entry.Mutex();
  {
    std::lock_guard<CriticalSection> lock(mutex->Lock());
    entry.AddObserver(this);
    // Already subscribed: the mutex reference was taken the first time and must not be counted
    // again.
    if (m_entry == &entry) return;
    m_entry = &entry;
  }
  if (m_mutex != mutex) {
    SharedMutex::Release(m_mutex);
    // The observer's own reference keeps the mutex usable after the entry has gone, as the
    // destructor and ObservedEntry need.
    mutex->AddRef();
    m_mutex = mutex;
  }
}

}  // namespace _impl

// ---- entries ----

bool ConfigurationEntryInteger::Store(int32_t value) {
  // Stored before notifying, because observers are handed the entry and read the value from it.
  m_value.store(value);
  Notify(*this);
  return true;
}

bool ConfigurationEntryInteger::SetFloat(float value) {
  // Truncated toward zero, low 32 bits; values no 64-bit integer holds are
  // pinned first so the conversion stays defined.
  long long whole = 0;
  // NaN skips the conversion and leaves 0. 1e30 is pinned to 2^63 - 1, whose low 32 bits are all
  // ones, so -1 is stored.
  if (!std::isnan(value)) {
    if (value >= 9.2233720368547758e18f) {
      whole = 0x7FFFFFFFFFFFFFFFLL;
    } else if (value <= -9.2233720368547758e18f) {
      whole = static_cast<long long>(0x8000000000000000ULL);
    } else {
      whole = static_cast<long long>(value);
    }
  }
  return Store(static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(whole))));
}

// Keeps the low 32 bits and still reports success: 2^32 + 5 is stored as 5.
bool ConfigurationEntryInteger::SetLong(long long value) {
  return Store(static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value))));
}

bool ConfigurationEntryInteger::SetInt(int value) { return Store(value); }

int ConfigurationEntryInteger::GetInt(bool& success) const {
  success = true;
  return m_value.load();
}

long long ConfigurationEntryInteger::GetLong(bool& success) const {
  success = true;
  return m_value.load();
}

float ConfigurationEntryInteger::GetFloat(bool& success) const {
  success = true;
  return static_cast<float>(m_value.load());
}

bool ConfigurationEntryLong::SetLong(long long value) {
  m_value.store(value);
  Notify(*this);
  return true;
}

long long ConfigurationEntryLong::GetLong(bool& success) const {
  success = true;
  return m_value.load();
}

bool ConfigurationEntryFloat::SetFloat(float value) {
  m_value.store(value);
  Notify(*this);
  return true;
}

float ConfigurationEntryFloat::GetFloat(bool& success) const {
  success = true;
  return m_value.load();
}

bool ConfigurationEntryBoolean::SetBool(bool value) {
  m_value.store(value);
  Notify(*this);
  return true;
}

bool ConfigurationEntryBoolean::GetBool(bool& success) const {
  success = true;
  return m_value.load();
}

bool ConfigurationEntryString::SetString(const char* value) {
  m_value.Assign(value);
  Notify(*this);
  return true;
}

const char* ConfigurationEntryString::GetString(bool& success) const {
  success = true;
  return m_value.c_str();
}

// ---- the store ----

DynamicConfiguration* DynamicConfiguration::m_instance = nullptr;

bool DynamicConfiguration::Initialize() {
  if (m_instance != nullptr) return true;
  void* memory = _impl::Allocate(sizeof(DynamicConfiguration));
  if (memory == nullptr) return false;
  m_instance = new (memory) DynamicConfiguration();
  return true;
}

void DynamicConfiguration::Shutdown() {
  // The pointer is cleared first, so GetInstance no longer hands out the store while its entries
  // are being destroyed. A second call finds null and returns.
  DynamicConfiguration* instance = m_instance;
  m_instance = nullptr;
  if (instance == nullptr) return;
  instance->~DynamicConfiguration();
  _impl::Free(instance);
}

DynamicConfiguration* DynamicConfiguration::GetInstance() {
  assert(m_instance != nullptr &&
         "DynamicConfiguration::Initialize() has to be called before calling DynamicConfiguration::GetInstance()");
  return m_instance;
}

DynamicConfiguration::~DynamicConfiguration() {
  // Entries go back while the pools, which are members of this object, still exist. Release runs
  // the entry's destructor, which detaches its observers, before returning the block.
  for (ConfigurationEntry* entry : m_entries) entry->Pool()->Release(entry);
  m_entries.clear();
}

ConfigurationEntry* DynamicConfiguration::FindEntry(const char* name) {
  if (name == nullptr) return nullptr;
  // Sorting is put off until a lookup, so several AddEntry calls in a row cost one sort. The
  // binary search below relies on the same strcmp order.
  if (m_needsSorting) {
    std::sort(m_entries.begin(), m_entries.end(), [](const ConfigurationEntry* a, const ConfigurationEntry* b) {
      return std::strcmp(a->Name(), b->Name()) < 0;
    });
    m_needsSorting = false;
  }
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), name, [](const ConfigurationEntry* e, const char* n) {
    return std::strcmp(e->Name(), n) < 0;
  });
  // lower_bound stops at the first name not less than the one sought, which may be another name: b
  // looked up in a, c lands on c.
  if (it != m_entries.end() && std::strcmp((*it)->Name(), name) == 0) return *it;
  return nullptr;
}

ConfigurationEntry* DynamicConfiguration::CreateIntegerEntry(const char* name, int defaultValue) {
  void* block = m_integers.Allocate();
  if (block == nullptr) return nullptr;
  _impl::SharedMutex* mutex = _impl::SharedMutex::Create();
  // The block is already taken, so it has to go back to the pool. On success the entry takes over
  // the mutex's first reference.
  if (mutex == nullptr) {
    m_integers.Free(block);
    return nullptr;
  }
  return new (block) ConfigurationEntryInteger(mutex, name, &m_integers, defaultValue);
}

void DynamicConfiguration::AddEntry(ConfigurationEntry* entry) {
  if (entry == nullptr) return;
  m_entries.push_back(entry);
  m_needsSorting = true;
}

// ---- the variable ----

ConfigurationVariable<int>::ConfigurationVariable(const char* name, int defaultValue)
    : m_name(name), m_value(defaultValue) {
  DynamicConfiguration* configuration = DynamicConfiguration::GetInstance();
  // With assertions compiled out GetInstance can return null; the variable then stays on its
  // default, unsubscribed.
  if (configuration == nullptr || name == nullptr) return;
  ConfigurationEntry* entry = configuration->FindEntry(name);
  if (entry == nullptr) {
    entry = configuration->CreateIntegerEntry(name, defaultValue);
    if (entry == nullptr) return;  // the pool has nothing left: keep the default
    Subscribe(*entry);
    configuration->AddEntry(entry);
  }
  // Needed for an entry that already existed; for one just created it changes nothing, as the
  // variable is already in its list.
  Subscribe(*entry);
  entry = configuration->FindEntry(name);
  if (entry == nullptr) return;
  bool success = false;
  // The entry's value wins over this variable's default: if the name was first declared with 10, a
  // later variable given 99 ends up with 10.
  const int value = entry->GetInt(success);
  assert(success && "type conversion not supported");
  if (success) m_value.store(value);
}

// Runs inside Notify with the entry's mutex held, so it must not wait for anything that needs that
// lock.
void ConfigurationVariable<int>::OnChanged(ConfigurationEntry& entry) {
  bool success = false;
  const int value = entry.GetInt(success);
  assert(success && "type conversion not supported");
  if (success) m_value.store(value, std::memory_order_release);
}

}  // namespace quor
