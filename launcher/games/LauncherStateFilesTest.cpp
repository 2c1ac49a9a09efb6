/*
 * Checks that state files come back as written, that unreadable ones are refused, how the offline
 * hash treats letter case, and that a killed writer leaves one whole version behind. A scripted
 * double stands in for the library. The crash test starts this same program again with a filter
 * that picks only the writer test, and hands it the path in an environment variable. The child
 * reports its start through a marker file; the parent then kills it and reads what is left.
 */
#include "games/LauncherStateFiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "games/testing/ScriptedLibrary.h"
#include "os/TestFolder.h"

// POSIX leaves this declaration to the program; the crash test copies the list for its child.
extern char** environ;

namespace {

using compat::ReadAll;

// Goes around the encryption to plant exact bytes. The stream is a temporary, so the file is
// closed before the next statement reads it.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The marker text keeps a missing or non-string member apart from an empty string.
std::string Text(const rapidjson::Value& data, const char* name) {
  auto it = data.FindMember(name);
  return it != data.MemberEnd() && it->value.IsString() ? it->value.GetString() : "<none>";
}

// folder_ must stay declared before path_, whose initialiser uses it.
class StateFileTest : public ::testing::Test {
 protected:
  compat::TestFolder folder_;
  ScriptedLibrary library_;
  std::string path_ = folder_ / "clientgame.dat";
};

TEST_F(StateFileTest, RoundTripsPaddedToBlocksAndPrivate) {
  // {"version":2,"data":{"k":"vvv"}} is 32 bytes: no padding; one more is 48.
  std::string json = "{\"version\":2,\"data\":{\"k\":\"vvv\"}}";
  ASSERT_EQ(json.size(), 32u);
  ASSERT_TRUE(WriteStateFile(library_, path_, json));
  EXPECT_EQ(ReadAll(path_).size(), 32u);
  // Shows that the value is not on disk in the clear, which a round trip alone would not reveal.
  EXPECT_EQ(ReadAll(path_).find("vvv"), std::string::npos);
  rapidjson::Document data;
  ASSERT_TRUE(ReadStateFile(library_, path_, data));
  EXPECT_EQ(Text(data, "k"), "vvv");

  // At 33 bytes this needs a third block. It also replaces an existing file, and the read below
  // reuses data that is already filled.
  ASSERT_TRUE(WriteStateFile(library_, path_, "{\"version\":2,\"data\":{\"k\":\"vvvv\"}}"));
  EXPECT_EQ(ReadAll(path_).size(), 48u);
  ASSERT_TRUE(ReadStateFile(library_, path_, data));
  EXPECT_EQ(Text(data, "k"), "vvvv");

  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(WriteStateFile(library_, path_, ""));
}

TEST_F(StateFileTest, ForeignDamagedMissingAndOtherVersionsAreNotRead) {
  struct Case {
    const char* what;
    std::string json;
    bool readable;
  };
  for (const Case& c : {Case{"version 2", "{\"version\":2,\"data\":{}}", true},
                        Case{"version 3", "{\"version\":3,\"data\":{}}", false},
                        Case{"version as text", "{\"version\":\"2\",\"data\":{}}", false},
                        Case{"no data", "{\"version\":2}", false},
                        Case{"data not an object", "{\"version\":2,\"data\":[]}", false},
                        Case{"not an object", "[1,2]", false},
                        Case{"not JSON", "version 2", false}}) {
    // WriteStateFile does not look at the JSON, so even malformed text is stored and the refusal
    // comes from the reader alone.
    ASSERT_TRUE(WriteStateFile(library_, path_, c.json)) << c.what;
    rapidjson::Document data;
    EXPECT_EQ(ReadStateFile(library_, path_, data), c.readable) << c.what;
  }

  // The last case left text that is not JSON; without a good file here the refusals below would
  // prove nothing.
  ASSERT_TRUE(WriteStateFile(library_, path_, "{\"version\":2,\"data\":{}}"));
  rapidjson::Document data;
  // Another machine's key.
  ScriptedLibrary other;
  const unsigned char id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  other.SetMachineId(id);
  // A wrong key raises no cipher error, since padding is off; the noise it yields fails to parse.
  EXPECT_FALSE(ReadStateFile(other, path_, data));
  // Damaged bytes, a cut file, an empty one, none.
  std::string bytes = ReadAll(path_);
  // In CBC this garbles the whole first block and flips the same bit in the next one, where the
  // colon at byte 19 becomes a z.
  bytes[3] ^= 0x40;
  WriteBytes(path_, bytes);
  EXPECT_FALSE(ReadStateFile(library_, path_, data));
  WriteBytes(path_, bytes.substr(0, 7));
  EXPECT_FALSE(ReadStateFile(library_, path_, data));
  WriteBytes(path_, "");
  EXPECT_FALSE(ReadStateFile(library_, path_, data));
  EXPECT_FALSE(ReadStateFile(library_, folder_ / "missing.dat", data));
}

TEST(OfflineHash, PlainFormLowerCasesTheNameOnly) {
  ScriptedLibrary library;
  std::string plain = HashOfflineCredentials(library, "Player", "Secret", OfflineHashForm::kPlain);
  ASSERT_EQ(plain.size(), 64u);
  EXPECT_EQ(plain.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Both names become "player" before the password is added, so the hashes match; the next line
  // changes only the password's case.
  EXPECT_EQ(plain, HashOfflineCredentials(library, "PLAYER", "Secret", OfflineHashForm::kPlain));
  EXPECT_NE(plain, HashOfflineCredentials(library, "Player", "secret", OfflineHashForm::kPlain));
  std::string fingerprint = HashOfflineCredentials(library, "Player", "Secret", OfflineHashForm::kFingerprint);
  EXPECT_NE(fingerprint, plain);
  // This form keeps the name as typed, so a different first letter is enough to change the hash.
  EXPECT_NE(fingerprint, HashOfflineCredentials(library, "player", "Secret", OfflineHashForm::kFingerprint));
}

// ---- a writer killed at any moment ----

constexpr char kWriterVariable[] = "QUORIN_STATE_WRITER_PATH";

// Version(1) carries 301 characters in "n" and Version(2) 601.
std::string Version(int n) {
  // Texts of different lengths, so a mix of two would show.
  return "{\"version\":2,\"data\":{\"n\":\"" + std::to_string(n) + std::string(static_cast<size_t>(n % 7) * 300, 'x') +
         "\"}}";
}

// Run as a child: writes the two versions of the file in turn until killed.
TEST(StateFileWriterChild, WritesUntilKilled) {
  // The loop below has no exit, so an ordinary run of all tests must skip here.
  const char* path = std::getenv(kWriterVariable);
  if (path == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  ScriptedLibrary library;
  // Written just before the loop, so the parent's random delay does not count program start-up.
  std::ofstream(std::string(path) + ".started") << "1";
  for (int n = 1;; n = n == 1 ? 2 : 1) WriteStateFile(library, path, Version(n));
}

TEST(StateFileCrash, AWriterKilledAtAnyMomentLeavesTheOldFileOrTheNew) {
  compat::TestFolder folder;
  std::string path = folder / "clientuser.dat";
  ScriptedLibrary library;
  // Gives the reader a complete file even if the first child dies before finishing a write.
  ASSERT_TRUE(WriteStateFile(library, path, Version(1)));
  std::string self = "/proc/self/exe";
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed array and the spare byte supply it.
  ASSERT_GT(readlink(self.c_str(), exe, sizeof(exe) - 1), 0);
  std::string filter = "--gtest_filter=StateFileWriterChild.WritesUntilKilled";
  std::string variable = std::string(kWriterVariable) + "=" + path;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  // The list only borrows pointers, so variable has to outlive the last spawn.
  env.push_back(variable.data());
  env.push_back(nullptr);
  char* argv[] = {exe, filter.data(), nullptr};

  std::string versions[2];
  for (int i = 0; i < 2; ++i) {
    rapidjson::Document parsed;
    std::string text = Version(i + 1);
    parsed.Parse(text.c_str());
    versions[i] = Text(parsed["data"], "n");
  }
  // The kill falls anywhere within a few writes of the child, however slow
  // this build makes one write (the thread sanitizer's is many times slower).
  const auto timed = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(WriteStateFile(library, path, Version(1)));
  const auto perWrite =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timed).count() / 5;
  // In microseconds: 2 ms per write gives the 20 ms minimum, 10 ms per write gives 30 ms.
  const long window = std::max<long>(20000, 3 * static_cast<long>(perWrite));
  // The fixed seed repeats the same random sequence on each run, though scheduling still shifts
  // where a kill lands.
  std::mt19937 random(12345);
  const int rounds = 60;
  int sawSecond = 0;
  for (int round = 0; round < rounds; ++round) {
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe, nullptr, nullptr, argv, env.data()), 0);
    // Once the child writes, a random moment of its writing.
    std::string started = path + ".started";
    // Polls for about ten seconds at most. Removing the marker afterwards makes the next round
    // wait for its own child.
    for (int wait = 0; wait < 10000 && access(started.c_str(), F_OK) != 0; ++wait) usleep(1000);
    ASSERT_EQ(unlink(started.c_str()), 0) << "the writer did not start";
    usleep(static_cast<useconds_t>(random() % window));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting until the child is gone ensures it is no longer writing when the file is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";

    rapidjson::Document data;
    // A temporary file left by the kill does not matter here; the next child's PrepareTemporary
    // truncates it.
    ASSERT_TRUE(ReadStateFile(library, path, data)) << "round " << round;
    std::string n = Text(data, "n");
    ASSERT_TRUE(n == versions[0] || n == versions[1]) << "round " << round << ": " << n.substr(0, 20);
    sawSecond += n == versions[1] ? 1 : 0;
  }
  // Both versions were seen as the writer died, so the kills fell mid-work.
  EXPECT_GT(sawSecond, 0);
  EXPECT_LT(sawSecond, rounds);
}

}  // namespace
