#pragma once
// A text handed to a host as a const char*. Each distinct value gets a buffer
// of its own that is never freed or rewritten while fewer than kSlots values
// have been seen, so a pointer handed out stays readable while another thread
// publishes a newer value; past that the oldest slot is reused.

#include <array>
#include <mutex>
#include <string>

namespace Rovanel {

class PublishedText {
 public:
  const char* Publish(const std::string& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCount != 0 && mSlots[mLatest] == value) return mSlots[mLatest].c_str();
    mLatest = mCount < kSlots ? mCount++ : (mLatest + 1) % kSlots;
    mSlots[mLatest] = value;
    return mSlots[mLatest].c_str();
  }

 private:
  static constexpr size_t kSlots = 64;
  std::mutex mMutex;
  std::array<std::string, kSlots> mSlots;
  size_t mCount = 0;
  size_t mLatest = 0;
};

}  // namespace Rovanel
