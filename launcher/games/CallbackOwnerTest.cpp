/*
 * Exercises Reach before, during and after an owner's destruction. The first test uses one key
 * throughout, so the same call succeeds, then fails on a throw, then fails because the owner has
 * gone, with the log telling the two failures apart. The second destroys the owner on one thread
 * while another is inside its callback.
 */
#include "games/CallbackOwner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Logger.h"

namespace {

using namespace std::chrono_literals;
using Rovanel::Logger;

std::string DrainLog() {
  std::string all;
  char out[65536];
  while (Logger::GetInstance()->GetOutput(out, sizeof(out))) all += out;
  return all;
}

struct Owner : CallbackOwner {
  // Stops here because the base destructor runs too late: by then the derived part, with its
  // counter, has already ended.
  ~Owner() { StopCallbacks(); }
  int calls = 0;
};

class CallbackOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Initialize();
    Logger::SetInternalBufferSize(1 << 16);
    // Discards earlier lines, so the searches find just what the test itself logged.
    DrainLog();
  }
  void TearDown() override {
    Logger::SetInternalBufferSize(0);
    Logger::ShutDown();
  }
};

TEST_F(CallbackOwnerTest, ALateCallbackFindsItsOwnerGoneAndWhatACallbackThrowsIsLogged) {
  auto owner = std::make_unique<Owner>();
  void* key = owner->CallbackKey();
  EXPECT_TRUE(CallbackOwner::Reach<Owner>(key, "Test Owner", [](Owner& o) { ++o.calls; }));
  EXPECT_EQ(owner->calls, 1);

  EXPECT_FALSE(CallbackOwner::Reach<Owner>(key, "Test Owner", [](Owner&) { throw std::runtime_error("bad reply"); }));
  EXPECT_NE(DrainLog().find("[Test Owner] Stopped by an exception: bad reply"), std::string::npos);

  owner.reset();
  bool touched = false;
  EXPECT_FALSE(CallbackOwner::Reach<Owner>(key, "Test Owner", [&](Owner&) { touched = true; }));
  EXPECT_FALSE(touched);
  EXPECT_NE(DrainLog().find("[Test Owner] A task ended after the one waiting for it had gone"), std::string::npos);
  // A key that never named an owner is no owner either.
  EXPECT_FALSE(CallbackOwner::Reach<Owner>(nullptr, "Test Owner", [&](Owner&) { touched = true; }));
  EXPECT_FALSE(touched);
}

TEST_F(CallbackOwnerTest, AnOwnerThatGoesWaitsForItsRunningCallback) {
  auto owner = std::make_unique<Owner>();
  void* key = owner->CallbackKey();
  std::atomic<bool> inside{false}, finished{false};
  std::thread callback([&] {
    CallbackOwner::Reach<Owner>(key, "Test Owner", [&](Owner& o) {
      inside = true;
      // Keeps the delivery running long enough for the main thread to begin the destruction.
      std::this_thread::sleep_for(200ms);
      ++o.calls;  // still a live object: its owner is waiting
      finished = true;
    });
  });
  while (!inside) std::this_thread::yield();
  owner.reset();
  // Checked before the join, since after it the flag would be true even if the destruction had not
  // waited.
  EXPECT_TRUE(finished);
  callback.join();
}

}  // namespace
