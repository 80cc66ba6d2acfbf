// The weekly activity feed that each Mac publishes for the owner's phone and other computers:
// one JSON document naming the Mac, its week's decision counts and the agents that use its
// credentials. It travels as the plaintext of a sealed envelope under the feed label; the
// phone's actions on it travel under the action label. This header holds the records, their
// strict reading and compact writing, the limits a reader checks, `fit`, which cuts a feed to
// a byte budget, the two feed labels and the envelope digest by which a publisher knows its
// own envelope among those the relay lists.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "questions/envelope.hpp"

namespace tovrel::questions::feed {

// A sealed feed's plaintext is at most this long, its newline included.
inline constexpr std::size_t kMaxFeed = 262128;
// The budgets `fit` is given: the usual one, and the one after the relay refused a feed as
// too large (both leave room for the newline).
inline constexpr std::size_t kFeedBudget = 262127;
inline constexpr std::size_t kSmallFeedBudget = 97279;
inline constexpr std::size_t kMaxAgents = 64;
inline constexpr std::size_t kMaxExceptions = 256;
inline constexpr std::size_t kMaxRecent = 20;
inline constexpr std::size_t kMaxProjects = 16;
inline constexpr std::size_t kMaxActionKinds = 4;
inline constexpr std::size_t kDays = 7;
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxProjectBytes = 256;
inline constexpr std::size_t kMaxNoteBytes = 500;
inline constexpr std::size_t kMaxTitleBytes = 128;
inline constexpr std::size_t kMaxCommandBytes = 256;
inline constexpr std::size_t kMaxAnsweredOnBytes = 64;
inline constexpr std::uint64_t kMaxSeq = (std::uint64_t{1} << 53) - 1;
inline constexpr std::uint64_t kMaxCount = 4294967295u;
// An agent unused this long and without exceptions is stale when a feed must shrink.
inline constexpr std::uint64_t kStaleSeconds = 7776000;

struct FeedMac {
  std::string device;  // lower-case hyphenated uuid
  std::string name;
  friend bool operator==(const FeedMac&, const FeedMac&) = default;
};

// [runs, asked]
struct FeedDay {
  std::uint64_t runs = 0;
  std::uint64_t asked = 0;
  friend bool operator==(const FeedDay&, const FeedDay&) = default;
};

struct FeedWeek {
  std::uint64_t by_you = 0;
  std::uint64_t automatic = 0;
  std::vector<FeedDay> days;  // entry 0 the current local day; left out when empty
  std::optional<std::uint64_t> answer_p50_secs;
  friend bool operator==(const FeedWeek&, const FeedWeek&) = default;
};

// [runs, asked, denied]
struct FeedAgentDay {
  std::uint64_t runs = 0;
  std::uint64_t asked = 0;
  std::uint64_t denied = 0;
  friend bool operator==(const FeedAgentDay&, const FeedAgentDay&) = default;
};

struct FeedActionUse {
  std::string action;
  std::uint64_t allowed = 0;
  std::uint64_t not_allowed = 0;
  std::vector<std::string> projects;
  friend bool operator==(const FeedActionUse&, const FeedActionUse&) = default;
};

struct FeedException {
  std::optional<std::string> item;  // written as null when the item is gone
  std::string item_title;
  std::string kind;  // "only", "always_ask", "never"
  std::uint64_t created_at = 0;
  friend bool operator==(const FeedException&, const FeedException&) = default;
};

struct FeedUse {
  std::uint64_t at = 0;
  std::optional<std::string> item;  // written as null when the item is gone
  std::string item_title;
  std::string action;
  std::string project;
  std::string command;
  std::string outcome;
  std::string decided_by;
  std::string answered_on;
  friend bool operator==(const FeedUse&, const FeedUse&) = default;
};

struct FeedAgent {
  std::string id;  // canonical decimal
  std::string name;
  std::string host;   // "claude", "codex", "t3", "other"
  std::string where;  // "mac" or "remote"
  std::optional<std::uint64_t> connected_at;
  bool revoked = false;
  std::uint64_t token_expires_at = 0;
  std::optional<std::uint64_t> last_use_at;  // written as null when never used
  std::uint64_t uses_this_week = 0;
  std::vector<FeedAgentDay> days;  // left out when empty
  std::vector<std::string> projects;
  std::string note;
  bool restricted = false;
  std::vector<FeedActionUse> actions;
  std::vector<FeedException> exceptions;
  std::vector<FeedUse> recent;
  friend bool operator==(const FeedAgent&, const FeedAgent&) = default;
};

struct Feed {
  std::uint32_t v = 2;
  FeedMac mac;
  std::uint64_t seq = 0;
  std::uint64_t generated_at = 0;
  bool truncated = false;
  std::optional<std::string> remote_access;  // "on", "off", "problem"; version 2 only
  FeedWeek week;
  std::vector<FeedAgent> agents;

  // Compact JSON, keys in their fixed order, no trailing newline.
  SecretBytes to_plaintext() const;
  // Strict reading of an opened feed of at most 262,128 bytes (white space around it
  // allowed), version 1 or 2, within its limits; none otherwise.
  static std::optional<Feed> parse(std::span<const std::uint8_t> bytes);
  bool within_limits() const;
  // The version-2 rules: remote access, seven days and their bounds, where and when.
  bool v2_fields_ok() const;

  friend bool operator==(const Feed&, const Feed&) = default;
};

// Cuts the feed in place until its JSON is at most `limit` bytes and gives that JSON; none
// when even the feed without agents is too long. Sets "truncated" when it left anything out.
std::optional<SecretBytes> fit(Feed& feed, std::size_t limit, std::uint64_t now);

// "tovrel-feed-v1", "feed", team, publishing device id, seq, key id
std::string feed_aad(std::string_view team_id, std::uint64_t device_id, std::uint64_t seq, std::string_view key_id);
// "tovrel-feed-v1", "action", team, action id, key id, from device id, addressed device id
std::string action_aad(std::string_view team_id, std::string_view action_id, std::string_view key_id,
                       std::uint64_t from_device_id, std::uint64_t to_device_id);
// SHA-256 over the decoded nonce and ciphertext, each behind its 8-byte big-endian length,
// then the key id; a field that is not base64url enters as its text.
std::array<std::uint8_t, 32> envelope_digest(const envelope::Sealed& sealed);

}  // namespace tovrel::questions::feed
