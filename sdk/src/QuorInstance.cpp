/*
 * Builds the instance from the caller's tables and settings. The connection records come first
 * because the network is constructed from them; members are built in the order of their
 * declaration, so m_infos must stay declared before m_network.
 */
#include "QuorInstance.h"

namespace quor {

QuorInstance::Infos::Infos(const ServerTable& servers) {
  // The slot index doubles as the server value: slots[3] is registered as server 3.
  for (int slot = 0; slot < kServerCount; ++slot) {
    SetConnectionInfo(records, static_cast<QuorServer>(slot), servers.slots[slot].host.c_str(),
                      servers.slots[slot].port);
  }
}

QuorInstance::QuorInstance(const ClientParameters& parameters, int languageIndex, const ServerTable& servers,
                           const SdkSettings& settings, UniquePtr<BaseCallback> statusHolder,
                           UniquePtr<BaseCallback>* httpHolder, const wchar_t* knownIdentity)
    : m_infos(servers),
      m_network(m_infos.records, settings, std::move(statusHolder), httpHolder),
      m_enabledServers(settings.enabledServers),
      m_parameters(parameters),
      m_language(GetLanguageCode(languageIndex)),
      m_settingsText(settings.text.c_str()),
      m_details(parameters.details.c_str()),
      m_identity(knownIdentity),
      m_random() {
  // Replaces the generator's fixed default seed, which would give the same series in each run.
  std::random_device device;
  m_random.seed(device());
}

}  // namespace quor
