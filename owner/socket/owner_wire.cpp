/*
 * Parses a line into a request, with a finished `bad_request` response as the failure value, and
 * resolves the socket path, where an empty environment variable counts as unset.
 */
#include "owner/socket/owner_wire.hpp"

#include <cstdlib>

#include "common/paths.hpp"

namespace tovrel::owner::socket {

std::expected<OwnerWire::Request, OwnerWire::Response> OwnerWire::parse(std::string_view line) const {
  auto request = wire::read_request(line);
  if (!request) return std::unexpected(error("bad_request", "The request is not valid owner wire JSON."));
  return std::move(*request);
}

std::filesystem::path default_socket_path() {
  const char* set = std::getenv("TOVREL_OWNER_SOCKET");
  if (set && *set) return set;
  return paths::data_dir() / "owner.sock";
}

}  // namespace tovrel::owner::socket
