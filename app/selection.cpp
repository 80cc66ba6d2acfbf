/*
 * Resolves a typed query to one entry of a list, and turns an agent summary into its row for the
 * owner wire. Both finders pass their list and a noun for the messages to one template, which
 * tries the query as an id before it compares names. They return copies, so a result does not
 * depend on the caller's list.
 */
#include "app/selection.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel::desktop {

namespace {

// Brings the ids of both kinds to the type that read_id returns, so that they compare directly.
template <class T>
std::uint64_t id_of(const T& summary) {
  return static_cast<std::uint64_t>(summary.id);
}
std::string_view name_of(const vault::ItemSummary& item) { return item.title; }
std::string_view name_of(const vault::agents::AgentSummary& agent) { return agent.name; }

// A matching id wins over a name. A number that is no id goes on to the names, so "7" can still
// find a credential titled "7".
template <class T>
Result<T> find(std::span<const T> list, std::string_view query, std::string_view noun) {
  const std::string_view trimmed = text::trim_white_space(query);
  if (const auto id = read_id(trimmed)) {
    for (const T& entry : list) {
      if (id_of(entry) == *id) return entry;
    }
  }
  const std::string wanted = text::to_lower(trimmed);
  std::vector<const T*> named;
  for (const T& entry : list) {
    if (text::to_lower(name_of(entry)) == wanted) named.push_back(&entry);
  }
  if (named.empty()) return fail("not_found", fmt::format("No {} has the ID or the name \"{}\".", noun, trimmed));
  if (named.size() == 1) return *named.front();
  // Only agents have `revoked`, so this branch must not be compiled for credentials. A revoked
  // "ci" beside a live "CI" gives the live one; with two live ones or none, the query stays
  // ambiguous.
  if constexpr (std::is_same_v<T, vault::agents::AgentSummary>) {
    const T* live = nullptr;
    std::size_t live_count = 0;
    for (const T* entry : named) {
      if (!entry->revoked) {
        live = entry;
        ++live_count;
      }
    }
    if (live_count == 1) return *live;
  }
  std::vector<std::string> ids;
  for (const T* entry : named) ids.push_back(fmt::format("{}", id_of(*entry)));
  return fail("ambiguous", fmt::format("More than one {} has the name \"{}\". Use an ID: {}.", noun, trimmed,
                                       fmt::join(ids, ", ")));
}

}  // namespace

std::optional<std::uint64_t> read_id(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here; the second in "++1" makes it fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end must be reached, or "1x" would pass as 1. Overflow is reported in ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Result<vault::ItemSummary> find_item(std::span<const vault::ItemSummary> items, std::string_view query) {
  return find(items, query, "credential");
}

Result<vault::agents::AgentSummary> find_agent(std::span<const vault::agents::AgentSummary> agents,
                                               std::string_view query) {
  return find(agents, query, "agent");
}

owner::wire::AgentRow agent_row(const vault::agents::AgentSummary& agent, bool sees_all, std::uint64_t now_seconds) {
  owner::wire::AgentRow row;
  row.id = agent.id;
  row.name = agent.name;
  row.created_at = agent.created_at;
  row.revoked = agent.revoked;
  row.token_expires_at = agent.token_expires_at;
  row.token_expired = now_seconds >= agent.token_expires_at;
  row.sees_all = sees_all;
  return row;
}

}  // namespace tovrel::desktop
