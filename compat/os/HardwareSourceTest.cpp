/*
 * Checks the Linux source against a small imitation of the kernel's folders, built afresh for each
 * fixture test under the temporary folder. Tests write just the files they need and then ask a
 * source whose paths all point into that tree, so a file left out stands for hardware that is not
 * there. The last test reads the real machine instead and checks relations between answers rather
 * than fixed values.
 */
#include "os/HardwareSource.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace compat {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before a
  // source reads it.
  std::ofstream(path) << text;
}

class HardwareSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's folders.
    m_root = fs::temp_directory_path() /
             ("compat-hw-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left files that would count as hardware
    // here.
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  LinuxHardwareSource Source() {
    // The fields are filled by position and all are strings, so reordering LinuxHardwarePaths
    // would still compile but send reads to the wrong folder.
    return LinuxHardwareSource(LinuxHardwarePaths{(m_root / "cpuinfo").string(), (m_root / "cpufreq").string(),
                                                  (m_root / "dmi").string(), (m_root / "block").string(),
                                                  (m_root / "pci").string(), (m_root / "net").string(),
                                                  m_root.string()});
  }
  fs::path m_root;
};

TEST_F(HardwareSourceTest, AnswersFromTheLinuxFiles) {
  // The blank line ends the first processor block, where the cpuinfo search stops.
  Write(m_root / "cpuinfo", "processor : 0\nvendor_id : AuthenticAMD\nmodel name : AMD Ryzen 7\n\n");
  Write(m_root / "cpufreq/cpuinfo_max_freq", "3600000\n");
  Write(m_root / "dmi/bios_vendor", "  Vendor  \n");
  Write(m_root / "dmi/bios_date", "01/02/2020\n");
  // A decoy: the SerialNumber row below must stay absent although this serial could be read here.
  Write(m_root / "dmi/product_serial", "SECRET\n");
  Write(m_root / "dmi/board_vendor", "Board Co\n");
  Write(m_root / "block/nvme0n1/device/model", "Disk Model\n");
  Write(m_root / "pci/0000:03:00.0/class", "0x030200\n");
  Write(m_root / "pci/0000:03:00.0/vendor", "0x1002\n");
  Write(m_root / "pci/0000:03:00.0/device", "0x73bf\n");

  LinuxHardwareSource source = Source();
  EXPECT_TRUE(source.Connect());
  struct Case {
    const char* cls;
    const char* property;
    HardwareValue::Kind kind;
    std::string text;
    int32_t integer;
  };
  using K = HardwareValue::Kind;
  // Each row also checks the field its kind does not use: text rows expect integer 0, and the
  // clock speed row expects empty text.
  const Case cases[] = {
      {"Win32_Processor", "Name", K::Text, "AMD Ryzen 7", 0},
      {"Win32_Processor", "Manufacturer", K::Text, "AuthenticAMD", 0},
      {"Win32_Processor", "MaxClockSpeed", K::Integer, "", 3600},
      {"Win32_Processor", "UniqueID", K::Absent, "", 0},
      {"Win32_BIOS", "Manufacturer", K::Text, "Vendor", 0},
      {"Win32_BIOS", "ReleaseDate", K::Text, "20200102000000.000000+000", 0},
      {"Win32_BIOS", "SMBIOSBIOSVersion", K::Absent, "", 0},  // no file
      {"Win32_BIOS", "SerialNumber", K::Absent, "", 0},       // readable by root only: never read
      {"Win32_DiskDrive", "Model", K::Text, "Disk Model", 0},
      {"Win32_DiskDrive", "Manufacturer", K::Absent, "", 0},
      {"Win32_BaseBoard", "Manufacturer", K::Text, "Board Co", 0},
      {"Win32_VideoController", "Name", K::Text, "PCI\\VEN_1002&DEV_73BF&SUBSYS_00000000", 0},
      {"Win32_VideoController", "AdapterRAM", K::Absent, "", 0},
  };
  for (const Case& c : cases) {
    HardwareValue value;
    // A failed query ends the test here, since the value would then say nothing about the
    // property.
    ASSERT_TRUE(source.Query(c.cls, c.property, value)) << c.cls << "." << c.property;
    EXPECT_EQ(value.kind, c.kind) << c.cls << "." << c.property;
    EXPECT_EQ(value.text, c.text) << c.cls << "." << c.property;
    EXPECT_EQ(value.integer, c.integer) << c.cls << "." << c.property;
  }
  HardwareValue value;
  // An unknown class and an unknown property of a known class must both fail, unlike the absent
  // values above.
  EXPECT_FALSE(source.Query("Win32_Nothing", "Name", value));
  EXPECT_FALSE(source.Query("Win32_BIOS", "Colour", value));
}

TEST_F(HardwareSourceTest, MissingFilesAreAbsentAndTheStoreUnreachable) {
  LinuxHardwareSource source = Source();
  // Query does not depend on Connect: the store counts as unreachable, yet known properties still
  // answer true with an absent value.
  EXPECT_FALSE(source.Connect());
  HardwareValue value;
  EXPECT_TRUE(source.Query("Win32_DiskDrive", "Model", value));
  EXPECT_EQ(value.kind, HardwareValue::Kind::Absent);
  EXPECT_TRUE(source.Query("Win32_VideoController", "Name", value));
  EXPECT_EQ(value.kind, HardwareValue::Kind::Absent);
  EXPECT_EQ(source.FirstNetworkAdapterName(), "");
}

TEST_F(HardwareSourceTest, FirstAdapterSkipsLoopbackBridgesAndVirtualOnes) {
  const fs::path net = m_root / "net";
  Write(net / "lo/type", "772\n");
  Write(net / "lo/ifindex", "1\n");
  Write(net / "docker0/bridge/bridge_id", "x\n");
  Write(net / "docker0/ifindex", "2\n");
  Write(net / "br-phys/bridge/bridge_id", "x\n");
  // This bridge has a "device" entry, so the check for "bridge" is what excludes it; docker0
  // already drops out for lack of "device".
  Write(net / "br-phys/device/uevent", "\n");
  Write(net / "br-phys/ifindex", "3\n");
  Write(net / "veth0a1b/ifindex", "4\n");
  Write(net / "wlp2s0/device/uevent", "\n");
  Write(net / "wlp2s0/ifindex", "6\n");
  Write(net / "enp1s0/device/uevent", "\n");
  // Of the two physical adapters, index 5 here comes before index 6 of wlp2s0.
  Write(net / "enp1s0/ifindex", "5\n");
  LinuxHardwareSource source = Source();
  EXPECT_EQ(source.FirstNetworkAdapterName(), "enp1s0");
  // A container's interfaces coming and going change nothing.
  Write(net / "veth9/ifindex", "0\n");
  Write(net / "br-123/bridge/bridge_id", "x\n");
  // veth9 has index 0, the lowest of all, and would win if its missing "device" entry did not
  // exclude it.
  EXPECT_EQ(source.FirstNetworkAdapterName(), "enp1s0");
}

TEST_F(HardwareSourceTest, OverrideReplacesTheSourceInUse) {
  LinuxHardwareSource fake = Source();
  HardwareSource& before = CurrentHardwareSource();
  SetHardwareSourceForTesting(&fake);
  EXPECT_EQ(&CurrentHardwareSource(), &fake);
  // The fake lives on this test's stack, so the override must be cleared before the test returns.
  SetHardwareSourceForTesting(nullptr);
  // Comparing addresses shows that the same Linux object comes back, not a new one.
  EXPECT_EQ(&CurrentHardwareSource(), &before);
}

TEST(HardwareSourceMachineTest, SystemVolumeAndProcessorAnswerStably) {
  LinuxHardwareSource source;
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(source.SystemVolumeSerial(a));
  ASSERT_TRUE(source.SystemVolumeSerial(b));
  EXPECT_EQ(a, b);
#if defined(__x86_64__)
  CpuidRegisters leaf0;
  ASSERT_TRUE(source.Cpuid(0, leaf0));
  // EAX of leaf 0 is the highest basic leaf, so one above it must be refused.
  EXPECT_GE(leaf0.eax, 1u);
  CpuidRegisters beyond;
  EXPECT_FALSE(source.Cpuid(leaf0.eax + 1, beyond));
#endif
}

}  // namespace
}  // namespace compat
