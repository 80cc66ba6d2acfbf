// What the build fixes for the self-updater: the source commit and build time of this
// copy, the update server's origin and the Ed25519 public key that update archives must be
// signed with. Each is empty when the build supplied none. Thread-safe (constants).
#pragma once

#include <string_view>

namespace tovrel::desktop::update::build {

std::string_view commit();
// "YYYY-MM-DDTHH:MM:SSZ".
std::string_view time();
// An HTTPS origin without a trailing "/".
std::string_view update_origin();
// 64 hexadecimal digits.
std::string_view update_public_key_hex();

// The processor architecture in Debian's words ("amd64", "arm64"), as the manifest names it.
std::string_view architecture();

}  // namespace tovrel::desktop::update::build
