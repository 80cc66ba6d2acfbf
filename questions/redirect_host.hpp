// Where a remote agent's connection request returns: whether its redirect host is this
// computer. Owner prompts show such a host as "localhost" rather than as the text the
// agent gave. Pure; thread-safe.
#pragma once

#include <string_view>

namespace tovrel::questions::envelope {

// localhost and names under .localhost (trailing dots ignored, ASCII case ignored), IPv4
// 0.0.0.0 and 127.x.x.x, and IPv6 ::, ::1 and IPv4-mapped forms of those, bracketed or
// not. A host with a port is not local.
bool is_local_redirect_host(std::string_view host);

}  // namespace tovrel::questions::envelope
