#include "broker/shell_risk/segment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovrel::broker::shell_risk {

std::string debug_string(const ProviderHosts& provider) {
  std::string hosts;
  for (std::size_t i = 0; i < provider.hosts.size(); ++i) {
    if (i > 0) hosts += ", ";
    hosts += fmt::format("{:?}", provider.hosts[i]);
  }
  return fmt::format("ProviderHosts {{ env_name: {:?}, hosts: [{}] }}", provider.env_name, hosts);
}

}  // namespace tovrel::broker::shell_risk
