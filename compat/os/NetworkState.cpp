/*
 * Looks through the network interfaces for one, other than loopback, that is up and running with
 * an IPv4 or IPv6 address.
 */
#include "os/NetworkState.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace compat {

bool HasNetworkConnection() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool connected = false;
  for (ifaddrs* entry = list; entry != nullptr && !connected; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, which must not be read below.
    if (entry->ifa_addr == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    int family = entry->ifa_addr->sa_family;
    connected = family == AF_INET || family == AF_INET6;
  }
  freeifaddrs(list);
  return connected;
}

}  // namespace compat
