#include "relay/ids/ids.hpp"

#include <array>
#include <unistd.h>

#include <cerrno>

#include "common/secret.hpp"

namespace tovrel_relay::ids {

std::optional<TeamId> TeamId::parse(std::string_view text) {
  if (text.size() != kLength || !text.starts_with(kPrefix)) return std::nullopt;
  for (char c : text.substr(kPrefix.size())) {
    if (kAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  return TeamId(std::string(text));
}

tovrel::Result<TeamId> TeamId::generate() {
  // The operating system's source itself, one call (10 bytes is far below its 256-byte bound).
  std::array<std::uint8_t, kLength - kPrefix.size()> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    return tovrel::fail("io", tovrel::os_error_text(errno));
  }
  std::string text(kPrefix);
  // The low five bits of each byte index the alphabet: 50 random bits.
  for (std::uint8_t b : bytes) text.push_back(kAlphabet[b & 31]);
  tovrel::wipe(bytes.data(), bytes.size());
  return TeamId(std::move(text));
}

tovrel::json::Json to_json(const TeamId& id) { return tovrel::json::Json(id.str()); }

tovrel::Result<TeamId> team_id_from_json(const tovrel::json::Json& value) {
  auto text = tovrel::json::RecordReader::read_text(value);
  if (!text) return std::unexpected(text.error());
  auto id = TeamId::parse(*text);
  if (!id) return tovrel::fail("invalid_request", std::string(kNotATeamId));
  return std::move(*id);
}

}  // namespace tovrel_relay::ids
