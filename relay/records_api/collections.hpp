// A team's collections and the policy that governs every run with a collection's items:
// its mode and the execution rule. The relay keeps each collection's policy as the policy's
// compact text in its team store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// The execution rule of a policy and of an agent's access row, in the vault's JSON form:
// every key may be missing (the empty rule gives it) and every writer writes all five.
struct ExecRule {
  std::vector<std::string> allowed_prefixes;
  std::vector<std::string> forbidden_words;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint32_t> max_runs_per_hour;
  std::string instruction;

  static constexpr std::string_view kName = "ExecRule";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = ExecRule;
    return std::tuple{field("allowed_prefixes", &M::allowed_prefixes, Need::defaulted),
                      field("forbidden_words", &M::forbidden_words, Need::defaulted),
                      field("expires_at", &M::expires_at, Need::defaulted),
                      field("max_runs_per_hour", &M::max_runs_per_hour, Need::defaulted),
                      field("instruction", &M::instruction, Need::defaulted)};
  }
  friend bool operator==(const ExecRule&, const ExecRule&) = default;
};

// How the owner's host treats a run with an item of the collection: release a known safe
// command that carries the user's request ("bouncer"), or always ask the owner ("ask").
enum class PolicyMode { bouncer, ask };
inline constexpr std::array<std::string_view, 2> kPolicyModeWords = {"bouncer", "ask"};
constexpr std::span<const std::string_view> enum_words(PolicyMode) { return kPolicyModeWords; }

// The body of PUT on a collection's "/policy" path, a part of the collection records, and
// the text in the team store. Every key may be missing: the default policy gives it.
struct Policy {
  PolicyMode mode = PolicyMode::bouncer;
  ExecRule rule;

  static constexpr std::string_view kName = "Policy";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("mode", &Policy::mode, Need::defaulted), field("rule", &Policy::rule, Need::defaulted)};
  }
  friend bool operator==(const Policy&, const Policy&) = default;
};

// The text the relay stores for a policy: its compact form.
std::string stored_text(const Policy& policy);
// The policy of a stored text. A text that does not read back (a damaged row, or keys of a
// newer relay) gives mode "ask": the relay cannot tell what the owner chose, so every run
// waits for the owner rather than being released under no rule.
Policy stored_policy(std::string_view text);

// POST "/v1/collections"; the relay answers with `Created`.
struct CollectionCreate {
  std::string name;
  Policy policy;

  static constexpr std::string_view kName = "CollectionCreate";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("name", &CollectionCreate::name),
                      field("policy", &CollectionCreate::policy, Need::defaulted)};
  }
};

struct CollectionView {
  ids::CollectionId id;
  std::string name;
  Policy policy;
  std::uint64_t item_count = 0;  // items that are not archived
  std::uint64_t created_at = 0;

  static constexpr std::string_view kName = "CollectionView";
  static constexpr auto fields() {
    using M = CollectionView;
    return std::tuple{field("id", &M::id), field("name", &M::name), field("policy", &M::policy),
                      field("item_count", &M::item_count), field("created_at", &M::created_at)};
  }
};
using CollectionList = std::vector<CollectionView>;

}  // namespace tovrel_relay::api
