#pragma once
// The owner of library task callbacks, reached by a key rather than by its
// address. A callback that comes after its owner has gone finds the key
// missing and is dropped with a line in the log; one that is running when the
// owner goes is waited for, so no callback ever touches a freed object.
// Nothing a callback throws leaves it: it is logged in the caller's category.
// A derived owner stops its callbacks before its own parts go (StopCallbacks
// first in its destructor, or by whoever destroys it).

#include <cstdint>

#include "games/Caught.h"

class CallbackOwner {
 public:
  CallbackOwner();
  ~CallbackOwner();
  CallbackOwner(const CallbackOwner&) = delete;
  CallbackOwner& operator=(const CallbackOwner&) = delete;

  // From here on no callback reaches this owner; one running now is waited
  // for. Not from inside one of the owner's own callbacks.
  void StopCallbacks();

  // What the library is given as the task's user data.
  void* CallbackKey() const { return reinterpret_cast<void*>(key_); }

  // Runs deliver on the owner of key, as an object of type T, while the owner
  // is there; false when it is gone (or was never one).
  template <class T, class F>
  static bool Reach(void* key, const char* category, F&& deliver) noexcept {
    return Run(key, category, [&](CallbackOwner& owner) { deliver(static_cast<T&>(owner)); });
  }

 private:
  class Delivery {
   public:
    virtual void operator()(CallbackOwner& owner) = 0;

   protected:
    ~Delivery() = default;
  };
  template <class F>
  class DeliveryOf final : public Delivery {
   public:
    explicit DeliveryOf(F& f) : f_(f) {}
    void operator()(CallbackOwner& owner) override { f_(owner); }

   private:
    F& f_;
  };
  template <class F>
  static bool Run(void* key, const char* category, F&& f) noexcept {
    DeliveryOf<F> delivery(f);
    return RunDelivery(key, category, delivery);
  }
  static bool RunDelivery(void* key, const char* category, Delivery& delivery) noexcept;

  uintptr_t key_;
};
