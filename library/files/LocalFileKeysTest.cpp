/*
 * Checks that derived keys repeat for one machine identity and change with another, and that the
 * built-in pair follows the table alone. The fixture writes an identity to a temporary file and
 * points the machine-id lookup at it, so the identity test does not depend on the host's own.
 */
#include "files/LocalFileKeys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "os/MachineId.h"

namespace Rovanel {
namespace {

using Bytes = std::vector<unsigned char>;

std::pair<Bytes, Bytes> Builtin() {
  Bytes key(32), iv(32);
  BuiltInTableKey(key.data(), iv.data());
  return {key, iv};
}

std::pair<Bytes, Bytes> Derived() {
  Bytes key(32), iv(32);
  DeriveCacheKey(key.data(), iv.data());
  return {key, iv};
}

class LocalFileKeysTest : public ::testing::Test {
 protected:
  // The table outlives a test, so it is reset here too, even when an expectation failed partway
  // through.
  void TearDown() override {
    compat::SetMachineIdPathForTesting("");
    ResetLocalKeyTable();
    std::filesystem::remove(idFile_);
  }
  void UseMachine(const char* hex) {
    std::ofstream(idFile_) << hex << "\n";
    compat::SetMachineIdPathForTesting(idFile_);
  }
  // The process id keeps test runs going on at the same time from sharing one file.
  std::string idFile_ = ::testing::TempDir() + "/machine-id-" + std::to_string(getpid());
};

TEST_F(LocalFileKeysTest, StableAndMachineBound) {
  UseMachine("0123456789abcdef0123456789abcdef");
  auto builtinA = Builtin();
  auto derivedA = Derived();
  EXPECT_EQ(Builtin(), builtinA);
  EXPECT_EQ(Derived(), derivedA);
  EXPECT_NE(builtinA.first, builtinA.second);
  EXPECT_NE(derivedA.first, builtinA.first);

  UseMachine("fedcba9876543210fedcba9876543210");
  auto derivedB = Derived();
  EXPECT_NE(derivedB.first, derivedA.first);
  EXPECT_NE(derivedB.second, derivedA.second);
  EXPECT_EQ(Builtin(), builtinA);
}

TEST_F(LocalFileKeysTest, TableIsASetting) {
  auto before = Builtin();
  unsigned char table[32];
  std::memset(table, 0x42, sizeof(table));
  SetLocalKeyTable(table);
  auto changed = Builtin();
  EXPECT_EQ(changed.first, Bytes(32, 0x42));
  EXPECT_NE(changed.second, before.second);
  ResetLocalKeyTable();
  EXPECT_EQ(Builtin(), before);
}

}  // namespace
}  // namespace Rovanel
