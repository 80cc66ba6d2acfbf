// The node command "pair": a one-use pairing link and its QR code, with which a Mac joins
// the running node. The link carries the node's origin, its certificate pin, its other
// addresses and name from "state.json", and a node pairing code that the node's relay
// makes on its operator socket. Plain functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/commands/cli.hpp"

namespace tovrel_relay::node::pair {

inline constexpr std::size_t kMaxLink = 2048;
inline constexpr std::size_t kMaxAlternatives = 4;
inline constexpr std::uint64_t kMostMinutes = 10;

struct Pairing {
  std::string link;
  std::string origin;
  std::string pin;
  std::uint64_t expires_at = 0;
  std::string code;  // the one-use code of the link, which also makes a team
};

CommandResult command(std::span<const std::string> args);
CliResult<Pairing> make(const std::filesystem::path& data_dir, std::uint64_t minutes);
CliResult<std::string> pair_link(std::string_view origin, std::string_view code, std::string_view pin,
                                 const std::vector<std::string>& alternatives, const std::optional<std::string>& name);
std::string origin_host(std::string_view origin);
bool is_alternative(std::string_view candidate, std::string_view origin_host);
std::optional<std::string> encode_name(std::string_view name);
nlohmann::json to_json(const Pairing& pairing);
void print_text(const Pairing& pairing);

}  // namespace tovrel_relay::node::pair

namespace tovrel_relay::node::qr {

// The text's QR code (level M) in block characters with a quiet zone of two modules, or
// nothing when the text is too long for any version.
std::optional<std::string> render(std::string_view text);

}  // namespace tovrel_relay::node::qr
