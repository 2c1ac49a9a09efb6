/*
 * Checks the device identity byte for byte against a SHA-1 made outside the SDK. The fixture lays
 * out a small file tree that stands for a Linux machine, and FakeMachine points the real Linux
 * source at it while fixing the processor leaves and the volume serial. Each test spells out the
 * bytes it expects, has Python hash them and compares the digests; small subclasses make one
 * source fail or answer differently. Since a digest shows only that something differs, the
 * expected bytes are built from named pieces in feeding order. The last tests use the host machine
 * and the bare hasher.
 */
#include "DeviceIdentity.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/MachineId.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

// The digest of a byte sequence by a second implementation: python's hashlib.
std::string ReferenceSha1(const fs::path& dir, const std::string& bytes) {
  // The bytes travel through a file because they hold NULs, which a command-line argument cannot
  // carry. The stream is a temporary, so it is closed and flushed before Python reads the file.
  const fs::path file = dir / "expected.bin";
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string command = std::string(QUOR_TEST_PYTHON) +
                              " -c \"import hashlib,sys;print(hashlib.sha1(open(sys.argv[1],'rb').read())"
                              ".hexdigest().upper())\" '" +
                              file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // A failure to start gives an empty string, as does a command that prints nothing.
  if (pipe == nullptr) return {};
  char line[128] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  ::pclose(pipe);
  // print() ends the digest with a line break, which is stripped so that 40 digits remain.
  std::string digest = read ? line : "";
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return digest;
}

// Copying character by character is enough because identity text is made of ASCII digits and
// letters.
std::string Narrow(const _impl::SdkWString& text) { return std::string(text.begin(), text.end()); }

// UTF-16LE of an ASCII text, written out by hand.
std::string U16(const std::string& ascii) {
  std::string out;
  // An ASCII character is its own low byte with a zero high byte: "A" becomes 41 00.
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

void Write(const fs::path& path, const std::string& text) {
  // The parent directories are made on demand, so SetUp can name files in any order.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The Linux source over a fake machine, with a fixed processor.
class FakeMachine : public compat::LinuxHardwareSource {
 public:
  explicit FakeMachine(const fs::path& root)
      : LinuxHardwareSource(compat::LinuxHardwarePaths{
            (root / "cpuinfo").string(), (root / "cpufreq").string(), (root / "dmi").string(),
            (root / "block").string(), (root / "pci").string(), (root / "net").string(), root.string()}) {}
  bool Cpuid(uint32_t leaf, compat::CpuidRegisters& out) override {
    ++cpuidCalls;
    // Leaf 0 reports 2 as the highest leaf, and this limit agrees with it.
    if (leaf > 2) return false;
    const compat::CpuidRegisters leaves[] = {
        {2, 0x756E6547, 0x6C65746E, 0x49656E69},
        {0x000906EA, 0xFFFFFFFF, 0x7FFAFBFF, 0xBFEBFBFF},
        {0x00000001, 0x00000002, 0x00000003, 0x00000004},
    };
    out = leaves[leaf];
    return true;
  }
  bool SystemVolumeSerial(uint32_t& serial) override {
    // The counter shows whether the fallback ran, which the digest alone would not explain.
    ++volumeCalls;
    serial = 0xDEADBEEF;
    return true;
  }
  int cpuidCalls = 0;
  int volumeCalls = 0;
};

class DeviceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's trees.
    // Clearing first removes what an aborted run with the same id may have left.
    m_root = fs::temp_directory_path() /
             ("quor-identity-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    // The second processor has another vendor, so the expected "GenuineIntel" shows that the first
    // entry is the one used.
    Write(m_root / "cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz\n"
          "cpu MHz\t\t: 4512.000\n\nprocessor\t: 1\nvendor_id\t: Other\n");
    // This file counts in kHz, so 4900000 is the expected 4900 MHz. The different "cpu MHz" above,
    // 4512, must not be the one fed.
    Write(m_root / "cpufreq/cpuinfo_max_freq", "4900000\n");
    Write(m_root / "dmi/bios_vendor", "American Megatrends Inc.\n");
    Write(m_root / "dmi/bios_version", "1.2.3\n");
    // Month, day and year are turned round: 10/23/2019 is expected as 20191023 followed by a zero
    // time.
    Write(m_root / "dmi/bios_date", "10/23/2019\n");
    // C3 A9 is one accented letter in UTF-8, so this value tests the widening beyond ASCII.
    Write(m_root / "dmi/board_vendor", "ASUSTeK Caf\xC3\xA9\n");
    Write(m_root / "dmi/product_serial", "SECRET\n");  // root's only: never read
    // A loop device must not be taken for the disk. The values of sda below end in spaces, which
    // the expected text does not have.
    Write(m_root / "block/loop0/size", "0\n");
    Write(m_root / "block/sda/device/model", "Samsung SSD 860   \n");
    Write(m_root / "block/sda/device/vendor", "ATA     \n");
    // This device has another class than the next one and must be passed over; the expected video
    // name is built from 0000:01:00.0.
    Write(m_root / "pci/0000:00:02.0/class", "0x060400\n");
    Write(m_root / "pci/0000:01:00.0/class", "0x030000\n");
    Write(m_root / "pci/0000:01:00.0/vendor", "0x10de\n");
    Write(m_root / "pci/0000:01:00.0/device", "0x1b80\n");
    // The expected name puts the subsystem device before the vendor: 0x3362 and 0x1462 become
    // SUBSYS_33621462.
    Write(m_root / "pci/0000:01:00.0/subsystem_vendor", "0x1462\n");
    Write(m_root / "pci/0000:01:00.0/subsystem_device", "0x3362\n");
    // The expected adapter is enp3s0 with index 2. The loopback, bridge and veth entries have
    // lower indexes and must still be passed over, while wlan0 has a higher one.
    Write(m_root / "net/lo/type", "772\n");
    Write(m_root / "net/lo/ifindex", "1\n");
    Write(m_root / "net/docker0/bridge/bridge_id", "x\n");
    Write(m_root / "net/docker0/ifindex", "0\n");
    Write(m_root / "net/br0/bridge/bridge_id", "x\n");
    Write(m_root / "net/br0/device/uevent", "\n");
    Write(m_root / "net/br0/ifindex", "0\n");
    Write(m_root / "net/veth12/ifindex", "0\n");
    Write(m_root / "net/wlan0/device/uevent", "\n");
    Write(m_root / "net/wlan0/ifindex", "3\n");
    Write(m_root / "net/enp3s0/device/uevent", "\n");
    Write(m_root / "net/enp3s0/ifindex", "2\n");
    Write(m_root / "machine-id", "0123456789abcdef0123456789abcdef\n");
    // The path is process-wide, so without this the digest would take in the host's own machine
    // id.
    compat::SetMachineIdPathForTesting((m_root / "machine-id").string());
  }
  void TearDown() override {
    compat::SetMachineIdPathForTesting("");
    fs::remove_all(m_root);
  }

  // The machine id as the registry reports it (with its NUL) and the adapter.
  static std::string Tail() { return std::string("0123456789abcdef0123456789abcdef") + '\0' + "enp3s0"; }

  // The values stand in the order of the property table. Twelve of its 25 rows yield bytes on this
  // machine; the others add nothing, not even a placeholder.
  static std::string PropertyBytes() {
    std::string b;
    b += U16("BFEBFBFF000906EA");                          // ProcessorID: EDX then EAX of leaf 1
    b += U16("Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz");  // Name
    b += U16("GenuineIntel");                              // Manufacturer
    b += Le32(4900);                                       // MaxClockSpeed
    b += U16("American Megatrends Inc.");
    b += U16("1.2.3");
    b += U16("20191023000000.000000+000");  // ReleaseDate
    b += U16("Samsung SSD 860");            // DiskDrive Model
    b += U16("ATA");                        // DiskDrive Manufacturer
    // The length 2 is given because the literal holds a NUL, at which the string would otherwise
    // end. The letter is U+00E9, so its bytes are E9 00.
    b += U16("ASUSTeK Caf") + std::string("\xE9\0", 2);
    b += U16("PCI\\VEN_10DE&DEV_1B80&SUBSYS_33621462");  // VideoController Name
    b += U16("PCI\\VEN_10DE&DEV_1B80&SUBSYS_33621462");  // Caption
    return b;
  }

  fs::path m_root;
};

TEST_F(DeviceIdentityTest, PropertiesMachineAndAdapterMatchAnIndependentDigest) {
  FakeMachine machine(m_root);
  DeviceIdentity identity(machine);
  const std::string expected = ReferenceSha1(m_root, PropertyBytes() + Tail());
  // Without this stop, a missing Python would look like a wrong identity.
  ASSERT_EQ(expected.size(), 40u) << "python3 did not answer";
  EXPECT_EQ(Narrow(identity.GetText()), expected);
  EXPECT_EQ(machine.volumeCalls, 0);  // the processor and volume fallback is not used
  EXPECT_EQ(machine.cpuidCalls, 1);   // only for ProcessorID
}

TEST_F(DeviceIdentityTest, WithoutThePropertyStoreProcessorAndVolumeAreFed) {
  struct Unreachable : FakeMachine {
    using FakeMachine::FakeMachine;
    // Refusing to connect is what selects the fallback; the processor, volume and adapter answers
    // still come from FakeMachine.
    bool Connect() override { return false; }
  } machine(m_root);
  DeviceIdentity identity(machine);
  // (n+1) * 4 bytes of the (n+1) * 16-byte table with n = 2: leaf 0's EAX,
  // EBX and ECX only; then the volume serial.
  const std::string processor = Le32(2) + Le32(0x756E6547) + Le32(0x6C65746E);
  const std::string expected = ReferenceSha1(m_root, processor + Le32(0xDEADBEEF) + Tail());
  EXPECT_EQ(Narrow(identity.GetText()), expected);
}

TEST_F(DeviceIdentityTest, ProcessorLeafOneIsMaskedBeforeFeeding) {
  // With n = 5 the fed 24 bytes reach leaf 1's EAX and EBX.
  struct SixLeaves : FakeMachine {
    using FakeMachine::FakeMachine;
    bool Connect() override { return false; }
    bool Cpuid(uint32_t leaf, compat::CpuidRegisters& out) override {
      if (leaf > 5) return false;
      // Leaf 1's EBX is all ones, so what comes out is the mask itself, 0x009CE20F. In EAX, bits
      // 12 to 15 are set and must vanish: 0x0000F6EA becomes 0x000006EA. ECX and EDX begin at byte
      // 24, just past the fed bytes.
      out = leaf == 0 ? compat::CpuidRegisters{5, 0x11111111, 0x22222222, 0x33333333}
            : leaf == 1 ? compat::CpuidRegisters{0x0000F6EA, 0xFFFFFFFF, 0x44444444, 0xFFFFFFFF}
                        : compat::CpuidRegisters{leaf, leaf, leaf, leaf};
      return true;
    }
  } machine(m_root);
  DeviceIdentity identity(machine);
  const std::string processor = Le32(5) + Le32(0x11111111) + Le32(0x22222222) + Le32(0x33333333) +
                                Le32(0x000006EA) + Le32(0x009CE20F);
  EXPECT_EQ(Narrow(identity.GetText()), ReferenceSha1(m_root, processor + Le32(0xDEADBEEF) + Tail()));
}

TEST_F(DeviceIdentityTest, FailedQueryEndsThePropertiesWithoutFallback) {
  struct NoBios : FakeMachine {
    using FakeMachine::FakeMachine;
    bool Query(const std::string& c, const std::string& p, compat::HardwareValue& v) override {
      // The processor rows come first in the table, so four values are already fed when the first
      // BIOS query fails. The BIOS, disk, board and video values are all absent from the expected
      // bytes.
      if (c == "Win32_BIOS") return false;
      return FakeMachine::Query(c, p, v);
    }
  } machine(m_root);
  DeviceIdentity identity(machine);
  const std::string processor = U16("BFEBFBFF000906EA") + U16("Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz") +
                                U16("GenuineIntel") + Le32(4900);
  // The machine id and adapter still follow, as a failed query ends only the property step.
  EXPECT_EQ(Narrow(identity.GetText()), ReferenceSha1(m_root, processor + Tail()));
  EXPECT_EQ(machine.volumeCalls, 0);
}

TEST_F(DeviceIdentityTest, PropertyOfAnotherTypeFeedsNothing) {
  struct OtherType : FakeMachine {
    using FakeMachine::FakeMachine;
    bool Query(const std::string& c, const std::string& p, compat::HardwareValue& v) override {
      const bool ok = FakeMachine::Query(c, p, v);
      if (c == "Win32_Processor" && p == "Name") {
        // The query itself succeeds, so the loop goes on to the next property. The text is filled
        // in to show that the kind decides, not the content.
        v = compat::HardwareValue();
        v.kind = compat::HardwareValue::Kind::Other;
        v.text = "ignored";
      }
      return ok;
    }
  } other(m_root);
  FakeMachine plain(m_root);
  DeviceIdentity withOther(other);
  DeviceIdentity withPlain(plain);
  // Guards against a source that had no name to lose, in which case both digests would be equal.
  EXPECT_NE(Narrow(withOther.GetText()), Narrow(withPlain.GetText()));
  std::string bytes = PropertyBytes();
  const std::string name = U16("Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz");
  // Taking the name out without a trace gives the expected bytes: the neighbouring values close
  // up.
  bytes.erase(bytes.find(name), name.size());
  EXPECT_EQ(Narrow(withOther.GetText()), ReferenceSha1(m_root, bytes + Tail()));
}

TEST_F(DeviceIdentityTest, EverySourceFailingGivesTheDigestOfNothing) {
  struct Nothing : compat::HardwareSource {
    bool Connect() override { return false; }
    bool Query(const std::string&, const std::string&, compat::HardwareValue&) override { return false; }
    bool Cpuid(uint32_t, compat::CpuidRegisters&) override { return false; }
    bool SystemVolumeSerial(uint32_t&) override { return false; }
    std::string FirstNetworkAdapterName() override { return {}; }
  } nothing;
  // Pointing at a file that does not exist silences the machine id, the one source that is not
  // behind HardwareSource.
  compat::SetMachineIdPathForTesting((m_root / "absent").string());
  DeviceIdentity identity(nothing);
  // This is the SHA-1 of empty input. The text is thus not empty when nothing could be read, and
  // such machines share one identity.
  EXPECT_EQ(Narrow(identity.GetText()), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(DeviceIdentityMachineTest, SameMachineSameIdentity) {
  // Both objects read the real host on their own, so equal texts show that the readings are
  // repeatable. Only form and equality can be checked, as the host's values are not known.
  DeviceIdentity first;
  DeviceIdentity second;
  const std::string text = Narrow(first.GetText());
  // The length is tested first because an empty text would pass the digit check below.
  ASSERT_EQ(text.size(), 40u);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(text, Narrow(second.GetText()));
}

// The hook is a plain function pointer, so the lambda cannot capture a local and writes here
// instead.
std::string gCryptLog;
TEST(Sha1HasherTest, FinalHexNeedsRoomForFortyOneCharacters) {
  CryptLibrary::SetLogHook([](const char* text) { gCryptLog = text; });
  Sha1Hasher hasher;
  hasher.Update("abc", 3);
  // 40 bytes hold the digits but not the NUL, one short of the limit. The fill of 'x' shows that
  // the refused call wrote nothing.
  char small[40];
  std::memset(small, 'x', sizeof(small));
  EXPECT_FALSE(hasher.FinalHex(small, sizeof(small)));
  EXPECT_EQ(std::string(small, 40), std::string(40, 'x'));
  EXPECT_EQ(gCryptLog,
            "Supplied hash string needs to be twice as long to contain hex hash values (plus one extra for null "
            "terminator)");
  char hex[41];
  // The refused call did not finalise the hasher, so this one still gives the digest of "abc".
  EXPECT_TRUE(hasher.FinalHex(hex, sizeof(hex)));
  EXPECT_STREQ(hex, "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // The hook is process-wide, so it is removed to keep later messages out of gCryptLog.
  CryptLibrary::SetLogHook(nullptr);
}

}  // namespace
}  // namespace quor
