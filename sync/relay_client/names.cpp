#include "sync/relay_client/names.hpp"

#include "questions/device_link.hpp"

namespace tovrel::sync::relay {

std::string clean_name(std::string_view name, std::string_view fallback) {
  // A phone's name in a device link is cut by the same rule to a shorter limit.
  return questions::device_link::cut_name(name, kMaxNameBytes, fallback);
}

}  // namespace tovrel::sync::relay
