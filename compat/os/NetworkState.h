#pragma once

namespace compat {

// Whether the machine has a usable network route: an interface other than
// loopback that is up and has an address (the counterpart of asking Windows
// whether it is connected).
bool HasNetworkConnection();

}  // namespace compat
