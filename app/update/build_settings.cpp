#include "app/update/build_settings.hpp"

#include "common/build_commit.hpp"

// The build passes these as definitions of this one file, so that a new key recompiles
// nothing else.
#ifndef TOVREL_UPDATE_ORIGIN
#define TOVREL_UPDATE_ORIGIN ""
#endif
#ifndef TOVREL_UPDATE_PUBLIC_KEY
#define TOVREL_UPDATE_PUBLIC_KEY ""
#endif

namespace tovrel::desktop::update::build {

std::string_view commit() { return tovrel::build::commit(); }
std::string_view time() { return tovrel::build::commit_time(); }
std::string_view update_origin() { return TOVREL_UPDATE_ORIGIN; }
std::string_view update_public_key_hex() { return TOVREL_UPDATE_PUBLIC_KEY; }

std::string_view architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace tovrel::desktop::update::build
