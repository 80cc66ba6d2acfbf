#include "app/update/build_settings.hpp"

// The build passes these as definitions of this one file, so that a new commit or key
// recompiles nothing else.
#ifndef TOVREL_BUILD_COMMIT
#define TOVREL_BUILD_COMMIT ""
#endif
#ifndef TOVREL_BUILD_TIME
#define TOVREL_BUILD_TIME ""
#endif
#ifndef TOVREL_UPDATE_ORIGIN
#define TOVREL_UPDATE_ORIGIN ""
#endif
#ifndef TOVREL_UPDATE_PUBLIC_KEY
#define TOVREL_UPDATE_PUBLIC_KEY ""
#endif

namespace tovrel::desktop::update::build {

std::string_view commit() { return TOVREL_BUILD_COMMIT; }
std::string_view time() { return TOVREL_BUILD_TIME; }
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
