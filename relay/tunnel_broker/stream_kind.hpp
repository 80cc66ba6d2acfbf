// The kind of a tunnel stream, as the tunnel frame's kind byte carries it: the owner's own
// devices, public clients of the node's public name, and the certificate authority's
// validation requests. Both ends of a tunnel use it.
#pragma once

#include <cstdint>

namespace tovrel_relay::server::tunnel {

enum class Kind : std::uint8_t { Device = 1, Public = 2, Acme = 3 };

}  // namespace tovrel_relay::server::tunnel
