#pragma once
// The device identity: hardware and system identifiers fed in a fixed order
// into one SHA-1 digest, kept as 40 upper-case hexadecimal digits.

#include <cstdint>
#include <string>

#include "CryptLibrary.h"
#include "SdkAllocator.h"
#include "os/HardwareSource.h"

namespace quor {

class DeviceIdentity {
 public:
  // Reads the machine through the hardware source in use.
  DeviceIdentity();
  explicit DeviceIdentity(compat::HardwareSource& source);
  // An identity computed before in this process (nothing is read again), or
  // null to read the machine.
  explicit DeviceIdentity(const wchar_t* known);
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;

  const _impl::SdkWString& GetText() const { return m_text; }

  // The bytes one property adds: a 32-bit integer as its 4 bytes, a text as
  // its UTF-16 units without the NUL, anything else nothing.
  static std::string PropertyBytes(const compat::HardwareValue& value);

 private:
  void Compute(compat::HardwareSource& source);
  void Feed(const void* data, std::size_t size) { m_hasher.Update(data, size); }
  bool FeedProperties(compat::HardwareSource& source);
  void FeedProcessorAndVolume(compat::HardwareSource& source);

  Sha1Hasher m_hasher;
  compat::HardwareSource* m_services = nullptr;  // set only while computing
  _impl::SdkWString m_text;
};

}  // namespace quor
