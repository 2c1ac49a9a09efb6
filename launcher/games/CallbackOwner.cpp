/*
 * Two kinds of lock share the work: the registry's mutex guards the map from key to entry for the
 * length of a lookup, and an entry's own mutex is held through a delivery. A slow callback
 * therefore does not hold up other owners. Both sides take shared ownership of the entry before
 * locking it, so erasing it from the map cannot free a mutex still in use.
 */
#include "games/CallbackOwner.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Logger.h"

namespace {

struct Entry {
  std::mutex delivering;  // held while a callback runs on the owner
  CallbackOwner* owner;
  explicit Entry(CallbackOwner* o) : owner(o) {}
};

struct Registry {
  std::mutex mutex;
  std::map<uintptr_t, std::shared_ptr<Entry>> entries;
  // Counts up from 1, so a null key matches no entry.
  uintptr_t next = 1;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives as long as any callback may come
  return *registry;
}

}  // namespace

CallbackOwner::CallbackOwner() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  key_ = registry.next++;
  registry.entries.emplace(key_, std::make_shared<Entry>(this));
}

CallbackOwner::~CallbackOwner() { StopCallbacks(); }

void CallbackOwner::StopCallbacks() {
  std::shared_ptr<Entry> entry;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.entries.find(key_);
    // A repeated stop ends here, as when the destructor follows a derived class that already
    // stopped.
    if (found == registry.entries.end()) return;
    entry = std::move(found->second);
    registry.entries.erase(found);
  }
  // A callback already delivering to us ends before we go.
  std::lock_guard<std::mutex> lock(entry->delivering);
  // A delivery that fetched the entry before the erase but locks it after this sees null and drops
  // its callback.
  entry->owner = nullptr;
}

bool CallbackOwner::RunDelivery(void* key, const char* category, Delivery& delivery) noexcept {
  try {
    std::shared_ptr<Entry> entry;
    {
      Registry& registry = TheRegistry();
      std::lock_guard<std::mutex> lock(registry.mutex);
      auto found = registry.entries.find(reinterpret_cast<uintptr_t>(key));
      if (found != registry.entries.end()) entry = found->second;
    }
    if (entry != nullptr) {
      std::lock_guard<std::mutex> lock(entry->delivering);
      if (entry->owner != nullptr) {
        delivery(*entry->owner);
        return true;
      }
    }
    Rovanel::Logger::Log(category, "A task ended after the one waiting for it had gone", Rovanel::Logger::Info);
  } catch (...) {
    // A throwing delivery also ends in false, so false does not prove that the callback never ran.
    LogCaught(category);
  }
  return false;
}
