/*
 * Checks the configuration lookup and id parsing, the label rule, the mutex handles and the
 * diagnostics hosts. Lookup and parsing work on literal texts; the label test uses a real file and
 * registry values below a temporary root, and the mutex test has its own runtime folder. Registry
 * root and environment are process-wide, so they are set before the code that reads them.
 */
#include "app/LauncherConfig.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/InstanceMutex.h"
#include "os/RegistryStore.h"
#include "os/TestFolder.h"

namespace {

TEST(LauncherConfigTest, KeyValuesAndIds) {
  // Mixes both kinds of line ending, a key in the middle of a line, an empty value, a negative id
  // and one outside 32 bits.
  const std::string text =
      "# ClientProductId is set below\r\n"
      "ClientBranchId:3\r\n"
      "xx UpdaterBranchId: 12abc\n"
      "UpdaterProductId:\n"
      "ClientBetaBranchId:-5\n"
      "UpdaterBetaBranchId:99999999999\n"
      "EnvironmentLabel:Beta\r\n";
  // The first line holds a key but no colon, so it does not match.
  EXPECT_EQ(GetConfigValue(text, "ClientProductId:"), "");
  EXPECT_EQ(GetConfigValue(text, "ClientBranchId:"), "3");
  // The blank after the colon is kept by the lookup; ParseConfigId skips it later.
  EXPECT_EQ(GetConfigValue(text, "UpdaterBranchId:"), " 12abc");
  EXPECT_EQ(GetConfigValue(text, "EnvironmentLabel:"), "Beta");
  // The first line has a colon but not the key, so the search goes on.
  EXPECT_EQ(GetConfigValue("a:b\nkey:c", "key:"), "c");
  EXPECT_EQ(GetConfigValue("", "key:"), "");

  LauncherConfig config = ParseLauncherConfig(text);
  EXPECT_EQ(config.clientProductId, 1u);
  EXPECT_EQ(config.clientBranchId, 3u);
  EXPECT_EQ(config.updaterBranchId, 12u);
  EXPECT_EQ(config.updaterProductId, 2u);  // empty keeps the default
  // The id is negative in the file and comes back widened with its sign, a very large unsigned
  // number.
  EXPECT_EQ(config.clientBetaBranchId, static_cast<uint64_t>(int64_t{-5}));
  EXPECT_EQ(config.updaterBetaBranchId, 8u);  // outside 32 bits keeps the default
  EXPECT_EQ(config.environmentLabel, "Beta");

  // The default passed is 1, so an expected 1 means the value was refused. Both ends of the signed
  // 32-bit range are covered: 2147483647 and -2147483648 are kept, 2147483648 is not.
  struct {
    const char* value;
    uint64_t expected;
  } cases[] = {{"7", 7},        {"  +9x", 9},          {"abc", 1},          {"", 1},
               {"2147483647", 2147483647}, {"2147483648", 1}, {"-2147483648", static_cast<uint64_t>(int64_t{INT32_MIN})},
               {"- 3", 1},      {"99999999999999999999999", 1}};
  for (const auto& c : cases) EXPECT_EQ(ParseConfigId(c.value, 1), c.expected) << c.value;
}

TEST(LauncherConfigTest, LabelCountsOnlyWithTheMachineWideValue) {
  compat::TestFolder folder;
  // Must come before the first load, since the label rule asks the registry. The last line of the
  // test sets the root back for later tests.
  compat::SetRegistryRoot(folder / "registry");
  std::ofstream(folder / "RVNCfg.cfg") << "EnvironmentLabel:Beta\nClientProductId:5\n";

  LauncherConfig config = LoadLauncherConfig(folder.Path() + "/");
  // With no registry value the label is dropped, but the ids of the same file still count.
  EXPECT_EQ(config.clientProductId, 5u);
  EXPECT_EQ(config.environmentLabel, "");
  EXPECT_EQ(LauncherMutexName(config.environmentLabel), kLauncherMutexBaseName);

  // Stores the number as four bytes, lowest first, the order in which the label rule puts them
  // together. A failed ASSERT inside leaves only this lambda, not the test.
  auto set = [](uint32_t number) {
    compat::RegistryValue value;
    value.type = compat::kRegDword;
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<unsigned char>(number >> (8 * i)));
    ASSERT_TRUE(compat::RegistryStore::SetValue(compat::RegistryHive::LocalMachine,
                                                "SOFTWARE\\Tarrow Studios\\Quorin-Beta", "multipleEnvironment", value));
  };
  set(0);
  EXPECT_EQ(LoadLauncherConfig(folder.Path() + "/").environmentLabel, "");
  set(0xFFFFFFFFu);  // -1
  EXPECT_EQ(LoadLauncherConfig(folder.Path() + "/").environmentLabel, "");
  set(1);
  // Only the registry changed since the last load, so this shows that the rule is evaluated at
  // each load.
  config = LoadLauncherConfig(folder.Path() + "/");
  EXPECT_EQ(config.environmentLabel, "Beta");
  EXPECT_EQ(LauncherMutexName("Beta"), std::string(kLauncherMutexBaseName) + "-Beta");
  EXPECT_EQ(UpdaterMutexName("Beta"), std::string(kUpdaterMutexBaseName) + "-Beta");

  // No file at all: the defaults.
  config = LoadLauncherConfig(folder / "missing/");
  EXPECT_EQ(config.clientBranchId, 1u);
  EXPECT_EQ(config.environmentLabel, "");
  compat::SetRegistryRoot("");
}

TEST(LauncherConfigTest, MutexHandleOwnsOnlyWhenFree) {
  compat::TestFolder folder;
  // Set before the first handle is made, because the mutex file is placed in this folder.
  compat::ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder.Path());
  std::unique_ptr<InstanceMutex> first = CreateLauncherMutex("Beta");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->CreatedNew());
  // The second handle exists although it does not own the mutex; null is kept for an unusable
  // folder. Two handles compete even within one process.
  std::unique_ptr<InstanceMutex> second = CreateLauncherMutex("Beta");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->CreatedNew());
  EXPECT_FALSE(second->Wait(50));
  // Another environment's mutex is another mutex.
  EXPECT_TRUE(CreateLauncherMutex("")->CreatedNew());
  // After the release the waiting handle can take over, by Wait and not by being made anew.
  first->Release();
  EXPECT_TRUE(second->Wait(50));
  EXPECT_TRUE(second->IsOwned());
}

// The hosts the diagnostics report pings: the configured addresses' hosts,
// the platform's own where none is configured or a value names no host.
TEST(LauncherConfigTest, DiagnosticsHostsFollowTheConfiguredAddresses) {
  const std::vector<std::string> platform = {"services.quorin.net", "buildinfo.quorin.net", "content.quorin.net",
                                             "www.quorin.net", "accounts.quorin.net", "mods.quorin.net"};
  // An empty text has no addresses, so all six entries are the platform's.
  EXPECT_EQ(DiagnosticsHosts(""), platform);
  // Covers a port, a user part with a bracketed IPv6 address, an address without a path, and one
  // with query and fragment. "not an address" lacks "://" and falls back to the platform's host.
  EXPECT_EQ(DiagnosticsHosts("RVSUrl:https://127.0.0.1:4433/\r\nBuildInfoUrl:https://user@[::1]:99/build-info/\n"
                             "TCSUrl:http://cdn.example\nAccountsUrl:https://accounts.example/path?x#y\n"
                             "ModsUrl:not an address\n"),
            (std::vector<std::string>{"127.0.0.1", "::1", "cdn.example", "www.quorin.net", "accounts.example",
                                      "mods.quorin.net"}));
}

}  // namespace
