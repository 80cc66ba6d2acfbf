// The owner wire as a line protocol of the socket server: requests of the command line,
// answered by the GUI thread; at most 8 connections and 2 MiB lines. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "owner/socket/line_server.hpp"
#include "owner/wire/request.hpp"
#include "owner/wire/response.hpp"

namespace tovrel::owner::socket {

class OwnerWire {
 public:
  using Request = wire::Request;
  using Response = wire::Response;

  static constexpr std::string_view kName = "owner";
  static constexpr std::size_t kMaxConnections = 8;
  static constexpr std::size_t kMaxLine = 2 * 1024 * 1024;  // newline included
  static constexpr std::string_view kBusySentence = "Tovrel has too many command-line connections.";

  std::expected<Request, Response> parse(std::string_view line) const;
  // Peers of other users are refused by the server itself; the owner wire adds nothing.
  std::optional<Response> check_peer(int, const Request&) const { return std::nullopt; }
  CancelFlag watched(const Request&) const { return nullptr; }
  static Response error(std::string code, std::string message) {
    return Response::error(std::move(code), std::move(message));
  }
  static SecretText write(const Response& response) { return wire::write_compact(response); }
};

using OwnerEnvelope = EnvelopeOf<OwnerWire>;

// TOVREL_OWNER_SOCKET when set and not empty, else "owner.sock" in the data directory.
std::filesystem::path default_socket_path();

}  // namespace tovrel::owner::socket
