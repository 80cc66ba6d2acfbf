// The relay's ids as records carry them: a team id (also the id of a vault store) is text
// of a fixed form; every other id of a team store is an unsigned 64-bit row id under a
// type of its own, written as a plain JSON integer and, in a path, in decimal.
// Thread-safe (values only).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel_relay::ids {

// "t_" and 10 characters of a to z and 2 to 7.
class TeamId {
 public:
  static constexpr std::size_t kBodyLength = 10;
  // The reader's fault for any other text.
  static constexpr std::string_view kNotThis = "not a team id";

  TeamId() = default;
  static std::optional<TeamId> parse(std::string_view text);

  std::string_view text() const { return text_; }
  friend auto operator<=>(const TeamId&, const TeamId&) = default;

 private:
  explicit TeamId(std::string_view text) : text_(text) {}
  std::string text_;
};

template <class Tag>
struct RowId {
  static constexpr bool kRowId = true;
  std::uint64_t value = 0;
  friend auto operator<=>(const RowId&, const RowId&) = default;
};

using MemberId = RowId<struct MemberTag>;
using DeviceId = RowId<struct DeviceTag>;
using AgentId = RowId<struct AgentTag>;
using InviteId = RowId<struct InviteTag>;
using CollectionId = RowId<struct CollectionTag>;
using ItemId = RowId<struct ItemTag>;
using RunId = RowId<struct RunTag>;
using GrantId = RowId<struct GrantTag>;
// The session of a released run at the relay's proxy.
using SessionId = RowId<struct SessionTag>;

}  // namespace tovrel_relay::ids
