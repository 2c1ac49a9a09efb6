/*
 * Runs the registry store against real hive files in a temporary folder. The fixture points the
 * store at that folder before each test and restores the default root afterwards. Some tests write
 * and read back through RegistryStore, and one works on a RegistryHiveData in memory, cutting or
 * altering its serialised bytes. The last two fork writer processes, because the lock and the
 * replacement of the file only show their worth between processes; there the parent reaps each
 * child before it loads the hive.
 */
#include "os/RegistryStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "os/SafeFile.h"
#include "os/TestFolder.h"
#include "os/TextFile.h"

namespace compat {
namespace {

// The terminating zero belongs to the data, as the store expects of texts: Text("1") holds the two
// bytes '1' and 0.
RegistryValue Text(const std::string& text) {
  RegistryValue value;
  value.type = kRegSz;
  value.data.assign(text.begin(), text.end());
  value.data.push_back(0);
  return value;
}

RegistryValue Typed(uint32_t type, std::vector<unsigned char> data) {
  RegistryValue value;
  value.type = type;
  value.data = std::move(data);
  return value;
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  // TestFolder makes only the outer folder, so "registry" has to come from the store itself; the
  // first test checks the mode it gets.
  void SetUp() override { SetRegistryRoot(folder_ / "registry"); }
  // The root is shared by the whole process and folder_ is removed right after this, so the next
  // user must not inherit the path.
  void TearDown() override { SetRegistryRoot(""); }
  TestFolder folder_;
};

TEST_F(RegistryStoreTest, ValuesRoundTripThroughTheHiveFile) {
  // Covers data that a text-minded store would spoil: zeros inside binary data, a list ending in
  // two zeros, a value without any data, and a value whose name is empty.
  const struct {
    const char* name;
    RegistryValue value;
  } cases[] = {
      {"text", Text("Deutsch \xC3\xA4")},
      {"number", Typed(kRegDword, {1, 2, 3, 4})},
      {"wide", Typed(kRegQword, {1, 2, 3, 4, 5, 6, 7, 8})},
      {"bytes", Typed(kRegBinary, {0, 255, 0, 7})},
      {"list", Typed(kRegMultiSz, {'a', 0, 'b', 0, 0})},
      {"empty", Typed(kRegNone, {})},
      {"", Text("the key's default value")},
  };
  // All values are written before the first is read, so a write that dropped its predecessors
  // would show below.
  for (const auto& c : cases) {
    ASSERT_TRUE(RegistryStore::SetValue(RegistryHive::CurrentUser, "Software\\Tarrow Studios\\Quorin", c.name, c.value))
        << c.name;
  }
  for (const auto& c : cases) {
    // The path below also ends in '\', an empty part that normalising drops, so it names the same
    // key.
    RegistryValue read;
    // Keys and names are found whatever their ASCII case.
    ASSERT_TRUE(RegistryStore::GetValue(RegistryHive::CurrentUser, "SOFTWARE\\tarrow studios\\QUORIN\\", c.name, read))
        << c.name;
    EXPECT_EQ(read, c.value) << c.name;
  }
  // The parents came into being with the key; the other hive is untouched.
  EXPECT_TRUE(RegistryStore::KeyExists(RegistryHive::CurrentUser, "Software\\Tarrow Studios"));
  EXPECT_FALSE(RegistryStore::KeyExists(RegistryHive::LocalMachine, "Software\\Tarrow Studios"));

  struct stat info {};
  ASSERT_EQ(stat(RegistryHivePath(RegistryHive::CurrentUser).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((folder_ / "registry").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RegistryStoreTest, DeletionFollowsTheRegistryRules) {
  const auto hive = RegistryHive::LocalMachine;
  // C is created first and brings A\B with it; the next write then adds a value to a key that
  // already exists.
  ASSERT_TRUE(RegistryStore::SetValue(hive, "A\\B\\C", "v", Text("1")));
  ASSERT_TRUE(RegistryStore::SetValue(hive, "A\\B", "w", Text("2")));
  EXPECT_FALSE(RegistryStore::DeleteKey(hive, "A\\B"));  // it has a subkey
  EXPECT_TRUE(RegistryStore::DeleteKey(hive, "a\\b\\c"));
  EXPECT_FALSE(RegistryStore::KeyExists(hive, "A\\B\\C"));
  EXPECT_FALSE(RegistryStore::DeleteKey(hive, "A\\B\\C"));
  EXPECT_TRUE(RegistryStore::DeleteValue(hive, "A\\B", "W"));
  EXPECT_FALSE(RegistryStore::DeleteValue(hive, "A\\B", "w"));
  RegistryValue read;
  EXPECT_FALSE(RegistryStore::GetValue(hive, "A\\B", "w", read));
  // "w" was the only value of A\B, and C is gone as well: a key stays when nothing is left in it.
  EXPECT_TRUE(RegistryStore::KeyExists(hive, "A\\B"));

  // Bounds: a name or data beyond them is refused, not stored.
  EXPECT_FALSE(RegistryStore::SetValue(hive, "A", std::string(kRegistryMaxValueName + 1, 'n'), Text("x")));
  EXPECT_FALSE(RegistryStore::SetValue(hive, "A", "big", Typed(kRegBinary, std::vector<unsigned char>(kRegistryMaxValueData + 1))));
  // The root always exists but is not stored as a key, so it has no place for values.
  EXPECT_FALSE(RegistryStore::SetValue(hive, "", "at the root", Text("x")));
}

TEST_F(RegistryStoreTest, EveryCutOrChangedByteOfAHiveIsRefused) {
  RegistryHiveData data;
  ASSERT_TRUE(data.SetValue("Software\\X", "name", Text("value")));
  ASSERT_TRUE(data.SetValue("Software\\Y", "n", Typed(kRegDword, {1, 0, 0, 0})));
  std::string bytes = data.Serialise();
  RegistryHiveData parsed;
  ASSERT_TRUE(RegistryHiveData::Parse(bytes, parsed));
  // Equal bytes show that parsing lost nothing and that the same content always serialises alike
  // here.
  EXPECT_EQ(parsed.Serialise(), bytes);
  // Starts at size 0, so empty input must be refused too, and ends one byte short of the whole.
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(RegistryHiveData::Parse(bytes.substr(0, size), parsed)) << size;
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    // Flipping one bit guarantees a different byte, and turns a letter into its other case ('v'
    // 0x76 becomes 'V' 0x56), so a change that still looks like plausible text must be noticed as
    // well.
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    EXPECT_FALSE(RegistryHiveData::Parse(changed, parsed)) << at;
  }
}

TEST_F(RegistryStoreTest, ADamagedHiveIsKeptAsideAndReadsFail) {
  ASSERT_TRUE(RegistryStore::SetValue(RegistryHive::CurrentUser, "K", "v", Text("old")));
  std::string path = RegistryHivePath(RegistryHive::CurrentUser);
  ASSERT_EQ(WriteFileReplacing(path, "not a hive at all"), 0);
  RegistryValue read;
  EXPECT_FALSE(RegistryStore::GetValue(RegistryHive::CurrentUser, "K", "v", read));
  // Unlike the read, a write on a damaged hive succeeds: it starts afresh after the old file was
  // moved aside.
  ASSERT_TRUE(RegistryStore::SetValue(RegistryHive::CurrentUser, "K", "v", Text("new")));
  ASSERT_TRUE(RegistryStore::GetValue(RegistryHive::CurrentUser, "K", "v", read));
  EXPECT_EQ(read, Text("new"));
  bool kept = false;
  // Only the start of the kept file's name is known here, so the folder is searched and the
  // content compared.
  for (const std::string& name : ListFolder(folder_ / "registry")) {
    std::string text;
    if (name.rfind("HKEY_CURRENT_USER.damaged-", 0) == 0 && ReadTextFile(folder_ / "registry/" + name, text)) {
      kept = text == "not a hive at all";
    }
  }
  EXPECT_TRUE(kept);
}

TEST_F(RegistryStoreTest, WritersInTwoProcessesLoseNoChange) {
  constexpr int kRounds = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      bool ok = true;
      for (int i = 0; i < kRounds; ++i) {
        // SetValue stands left of &&, so every round writes even after an earlier one failed,
        // while ok remembers the failure.
        ok = RegistryStore::SetValue(RegistryHive::CurrentUser, "Shared",
                                     "p" + std::to_string(c) + "-" + std::to_string(i), Text("x")) && ok;
      }
      // Returning instead would let the child carry on with the test run and remove the folder
      // that its sibling and parent still use.
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegistryHiveData data;
  ASSERT_TRUE(RegistryStore::Load(RegistryHive::CurrentUser, data));
  // Both writers change the same key, so 80 names from p0-0 to p1-39 must be there; an overlapping
  // read and write-back would have lost some.
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_NE(data.GetValue("Shared", "p" + std::to_string(c) + "-" + std::to_string(i)), nullptr);
    }
  }
}

// A writer killed at any moment leaves the old hive or the new one, whole.
TEST_F(RegistryStoreTest, AWriterKilledAtRandomLeavesAReadableHive) {
  // The fixed seed repeats the delays, though where a kill lands still depends on scheduling.
  std::mt19937 random(20240611);
  // Large values make each write long enough to be cut in all its phases.
  const std::vector<unsigned char> payload(256 * 1024, 0x5a);
  for (int round = 0; round < 60; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit; the child ends only by the parent's SIGKILL.
      for (uint32_t i = 0;; ++i) {
        RegistryValue value = Typed(kRegBinary, payload);
        // Makes successive writes differ in their first byte, which is why the comparison below
        // starts at the second.
        value.data[0] = static_cast<unsigned char>(i);
        RegistryStore::SetValue(RegistryHive::CurrentUser, "Torture", "value", value);
      }
    }
    usleep(std::uniform_int_distribution<int>(0, 4000)(random));
    kill(child, SIGKILL);
    int status = 0;
    // kill returns before the child is surely gone; once it is reaped, it can no longer write or
    // hold the lock.
    ASSERT_EQ(waitpid(child, &status, 0), child);

    RegistryHiveData data;
    // Must hold even when the first child died before writing anything, hence the value itself may
    // be absent below.
    ASSERT_TRUE(RegistryStore::Load(RegistryHive::CurrentUser, data)) << "round " << round;
    if (const RegistryValue* value = data.GetValue("Torture", "value")) {
      EXPECT_EQ(value->data.size(), payload.size());
      EXPECT_TRUE(std::equal(value->data.begin() + 1, value->data.end(), payload.begin() + 1));
    }
  }
  // A writer that met a broken hive would set it aside and start anew, and later loads would
  // succeed; only the leftover name would tell.
  for (const std::string& name : ListFolder(folder_ / "registry")) {
    EXPECT_EQ(name.find(".damaged"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace compat
