// Typed identifiers of the relay's records, so that a team id is never passed where a
// member or device id is meant. A TeamId is "t_" and ten lower-case base32 characters;
// everything inside one team store is named by a number of its own type.
// Values are immutable; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel_relay::ids {

class TeamId {
 public:
  static constexpr std::size_t kLength = 12;
  static constexpr std::string_view kPrefix = "t_";
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  // What a record reader says of any other text.
  static constexpr std::string_view kNotThis = "not a team id";

  // Empty, only as the slot a record reader fills.
  TeamId() = default;
  // The id when `text` has exactly the form above: no trimming, no case folding.
  static std::optional<TeamId> parse(std::string_view text);
  // A new random id; fails only when the random source does, with its error.
  static tovrel::Result<TeamId> generate();

  const std::string& str() const { return text_; }
  std::string_view text() const { return text_; }
  friend auto operator<=>(const TeamId&, const TeamId&) = default;

 private:
  explicit TeamId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One unsigned 64-bit number, a type of its own per Tag; no conversion between them.
template <class Tag>
struct IntId {
  // Marks the type for the record readers and writers: a plain JSON integer.
  static constexpr bool kRowId = true;
  std::uint64_t value = 0;
  constexpr IntId() = default;
  constexpr explicit IntId(std::uint64_t v) : value(v) {}
  friend auto operator<=>(const IntId&, const IntId&) = default;
  std::string str() const { return std::to_string(value); }
};

using AgentId = IntId<struct AgentTag>;
using AuditId = IntId<struct AuditTag>;
using CollectionId = IntId<struct CollectionTag>;
using DeviceId = IntId<struct DeviceTag>;
using GrantId = IntId<struct GrantTag>;
using InviteId = IntId<struct InviteTag>;
using ItemId = IntId<struct ItemTag>;
using MemberId = IntId<struct MemberTag>;
using RunId = IntId<struct RunTag>;
using SessionId = IntId<struct SessionTag>;

inline constexpr std::string_view kNotATeamId = TeamId::kNotThis;

// JSON: a TeamId is a string; reading one that does not parse fails with "not a team id",
// a value that is not a string with the reader's type error.
tovrel::json::Json to_json(const TeamId& id);
tovrel::Result<TeamId> team_id_from_json(const tovrel::json::Json& value);

template <class Tag>
tovrel::json::Json to_json(IntId<Tag> id) {
  return tovrel::json::Json(id.value);
}

}  // namespace tovrel_relay::ids

template <>
struct std::hash<tovrel_relay::ids::TeamId> {
  std::size_t operator()(const tovrel_relay::ids::TeamId& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};

template <class Tag>
struct std::hash<tovrel_relay::ids::IntId<Tag>> {
  std::size_t operator()(tovrel_relay::ids::IntId<Tag> id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
