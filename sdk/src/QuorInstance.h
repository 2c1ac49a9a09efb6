#pragma once
// The SDK instance that Initialize builds: network, user jobs, the client's
// details and the device identity.

#include <atomic>
#include <cstdint>
#include <random>

#include "DeviceIdentity.h"
#include "Job.h"
#include "Quor.h"
#include "SdkAllocator.h"
#include "network/Network.h"

namespace quor {

class QuorInstance {
 public:
  enum State : uint32_t { kRunning = 0, kStopping = 1 };

  // knownIdentity: one computed earlier in this process, or null to read the
  // machine.
  QuorInstance(const ClientParameters& parameters, int languageIndex, const ServerTable& servers,
               const SdkSettings& settings, UniquePtr<BaseCallback> statusHolder, UniquePtr<BaseCallback>* httpHolder,
               const wchar_t* knownIdentity);
  QuorInstance(const QuorInstance&) = delete;
  QuorInstance& operator=(const QuorInstance&) = delete;

  Network& GetNetwork() { return m_network; }
  UserProcessorCollection& Processors() { return m_processors; }
  const ClientParameters& Parameters() const { return m_parameters; }
  const _impl::SdkString& LanguageCode() const { return m_language; }
  const DeviceIdentity& Identity() const { return m_identity; }
  uint16_t EnabledServers() const { return m_enabledServers; }
  uint32_t State() const { return m_state.load(); }
  void SetState(uint32_t state) { m_state.store(state); }
  std::mt19937& Random() { return m_random; }

  // The 12 records made from the server table.
  struct Infos {
    ConnectionInfo records[kServerCount];
    explicit Infos(const ServerTable& servers);
  };

 private:
  Infos m_infos;
  Network m_network;
  uint16_t m_enabledServers;
  UserProcessorCollection m_processors;
  ClientParameters m_parameters;
  _impl::SdkString m_language;
  _impl::SdkString m_settingsText;
  _impl::SdkString m_details;
  DeviceIdentity m_identity;
  std::atomic<uint32_t> m_state{kRunning};
  std::mt19937 m_random;
};

}  // namespace quor
