/*
 * Builds the device identity by feeding one SHA-1 hasher in a fixed order: hardware properties, or
 * processor leaves and volume serial when the property source cannot connect, then the machine id,
 * then the network adapter name. A source that yields nothing adds no bytes and leaves no gap. No
 * separators are added, so a change in order, encoding or length gives the same machine another
 * identity. The hasher can be finalised once, which fits the constructors: each either computes
 * once or takes a known text.
 */
#include "DeviceIdentity.h"

#include <cstring>
#include <vector>

#include "network/ConnectionInfo.h"
#include "os/MachineId.h"

namespace quor {
namespace {

struct Property {
  const char* className;
  const char* name;
};

// The row order is part of the identity: moving, adding or removing a row that yields bytes
// changes the digest.
constexpr Property kProperties[] = {
    {"Win32_Processor", "UniqueID"},
    {"Win32_Processor", "ProcessorID"},
    {"Win32_Processor", "Name"},
    {"Win32_Processor", "Manufacturer"},
    {"Win32_Processor", "MaxClockSpeed"},
    {"Win32_BIOS", "Manufacturer"},
    {"Win32_BIOS", "SMBIOSBIOSVersion"},
    {"Win32_BIOS", "IdentificationCode"},
    {"Win32_BIOS", "SerialNumber"},
    {"Win32_BIOS", "ReleaseDate"},
    {"Win32_BIOS", "Version"},
    {"Win32_DiskDrive", "Model"},
    {"Win32_DiskDrive", "Manufacturer"},
    {"Win32_DiskDrive", "Signature"},
    {"Win32_DiskDrive", "TotalHeads"},
    {"Win32_BaseBoard", "Model"},
    {"Win32_BaseBoard", "Manufacturer"},
    {"Win32_BaseBoard", "Name"},
    {"Win32_BaseBoard", "SerialNumber"},
    {"Win32_VideoController", "VideoProcessor"},
    {"Win32_VideoController", "Name"},
    {"Win32_VideoController", "AdapterDACType"},
    {"Win32_VideoController", "Caption"},
    {"Win32_VideoController", "AdapterRAM"},
    {"Win32_VideoController", "AdapterCompatibility"},
};

// The leaves CPUID reports are few; a larger count is not believed.
constexpr uint32_t kMaxCpuidLeaf = 0xFF;

void AppendLittleEndian32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void AppendUtf16(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

}  // namespace

std::string DeviceIdentity::PropertyBytes(const compat::HardwareValue& value) {
  std::string bytes;
  if (value.kind == compat::HardwareValue::Kind::Integer) {
    // Only the low 32 bits are kept.
    AppendLittleEndian32(bytes, static_cast<uint32_t>(value.integer));
  } else if (value.kind == compat::HardwareValue::Kind::Text) {
    const _impl::SdkWString wide = WidenUtf8(value.text.data(), value.text.size());
    for (wchar_t c : wide) {
      const uint32_t code = static_cast<uint32_t>(c);
      if (code >= 0x10000) {
        // Code points above 0xFFFF become a surrogate pair. For 0x1F600 the offset is 0xF600,
        // giving 0xD83D and 0xDE00, written as bytes 3D D8 00 DE.
        AppendUtf16(bytes, 0xD800 + ((code - 0x10000) >> 10));
        AppendUtf16(bytes, 0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        AppendUtf16(bytes, code);
      }
    }
  }
  return bytes;
}

DeviceIdentity::DeviceIdentity() { Compute(compat::CurrentHardwareSource()); }

DeviceIdentity::DeviceIdentity(compat::HardwareSource& source) { Compute(source); }

DeviceIdentity::DeviceIdentity(const wchar_t* known) {
  // Only null leads to a computation; an empty string is kept as it stands.
  if (known != nullptr) {
    m_text = known;
  } else {
    Compute(compat::CurrentHardwareSource());
  }
}

bool DeviceIdentity::FeedProperties(compat::HardwareSource& source) {
  if (!source.Connect()) return false;
  m_services = &source;
  for (const Property& property : kProperties) {
    compat::HardwareValue value;
    // A failed query ends the whole step, without the processor fallback.
    if (!m_services->Query(property.className, property.name, value)) break;
    const std::string bytes = PropertyBytes(value);
    Feed(bytes.data(), bytes.size());
  }
  m_services = nullptr;
  // True means that the source connected, not that the queries succeeded. Compute picks the
  // fallback on false alone, and values fed before a failed query stay in the digest.
  return true;
}

void DeviceIdentity::FeedProcessorAndVolume(compat::HardwareSource& source) {
  compat::CpuidRegisters leaf0;
  if (source.Cpuid(0, leaf0)) {
    // The cap bounds the table at 256 leaves and keeps the + 1 below from overflowing.
    const uint32_t highest = leaf0.eax < kMaxCpuidLeaf ? leaf0.eax : kMaxCpuidLeaf;
    const std::size_t leaves = static_cast<std::size_t>(highest) + 1;
    std::vector<uint32_t> table(leaves * 4, 0);
    for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
      compat::CpuidRegisters r;
      // A leaf that cannot be read keeps its zeroed row, so later leaves stay at their offsets.
      if (!source.Cpuid(leaf, r)) continue;
      if (leaf == 1) {
        r.eax &= ~0x0000F000u;  // bits 12 to 15
        r.ebx &= 0x009CE20Fu;
        r.edx &= 0x9FEFFBFFu;
      }
      table[leaf * 4 + 0] = r.eax;
      table[leaf * 4 + 1] = r.ebx;
      table[leaf * 4 + 2] = r.ecx;
      table[leaf * 4 + 3] = r.edx;
    }
    // As many bytes as the table has 32-bit words: the identities already
    // stored by the services were made so.
    std::string bytes;
    for (uint32_t word : table) AppendLittleEndian32(bytes, word);
    // With highest leaf 2 there are 3 leaves and a 48-byte table, of which 12 bytes are fed: leaf
    // 0's EAX, EBX and ECX. Leaf 1 starts at byte 16, so it takes part only from highest leaf 4
    // upwards.
    Feed(bytes.data(), leaves * 4);
  }
  uint32_t serial = 0;
  if (source.SystemVolumeSerial(serial)) {
    std::string bytes;
    AppendLittleEndian32(bytes, serial);
    Feed(bytes.data(), bytes.size());
  }
}

void DeviceIdentity::Compute(compat::HardwareSource& source) {
  if (!FeedProperties(source)) FeedProcessorAndVolume(source);

  // The registry reports the machine GUID's size with its NUL.
  const std::string machine = compat::MachineIdText();
  // The + 1 takes in the NUL that c_str() guarantees. The adapter name below goes in without one.
  if (!machine.empty()) Feed(machine.c_str(), machine.size() + 1);

  const std::string adapter = source.FirstNetworkAdapterName();
  if (!adapter.empty()) Feed(adapter.data(), adapter.size());

  char hex[41];
  // If the digest fails, m_text stays empty. The loop leaves out the NUL.
  if (m_hasher.FinalHex(hex, sizeof(hex))) {
    for (int i = 0; i < 40; ++i) m_text.push_back(static_cast<wchar_t>(hex[i]));
  }
}

}  // namespace quor
