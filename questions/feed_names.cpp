/*
 * Turns an agent, an item and a device into digests of their names in display form. names_in_vault
 * finds the three records and hands their stored names to names_here, which brings them into that
 * form and hashes them through names_digest. Nothing is kept between calls, so a renamed record
 * gives new digests at the next call.
 */
#include "questions/feed_names.hpp"

#include <algorithm>
#include <limits>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "questions/approval_records/texts.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/items_store/items.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::feed {

namespace {

using broker::approvals::kNoLimit;
using broker::approvals::shown_path;

// These limits enter the digests: for a longer name a different limit gives a different hash, and
// digests made over the old cut no longer match.
constexpr std::size_t kAgentNameBytes = 64;
constexpr std::size_t kItemTitleBytes = 128;

}  // namespace

std::string feed_agent_name(std::string_view stored_name) {
  std::string name = vault::usage::clean(stored_name, kAgentNameBytes);
  return name.empty() ? std::string("Agent") : name;
}

// The separators keep the parts apart only if no text contains a NUL itself.
std::string names_digest(std::string_view agent, std::string_view item, std::string_view device) {
  crypto::Sha256 hash;
  static constexpr std::uint8_t kNul[1] = {0};
  hash.update(crypto::view(agent));
  hash.update(kNul);
  hash.update(crypto::view(item));
  hash.update(kNul);
  hash.update(crypto::view(device));
  return codec::hex_encode(hash.finish());
}

std::vector<std::string> names_here(std::string_view agent_name, std::string_view item_title,
                                    std::string_view device_name) {
  const std::string agent = shown_path(feed_agent_name(agent_name), kNoLimit);
  const std::string device = shown_path(device_name, kNoLimit);
  std::vector<std::string> digests{names_digest(agent, shown_path(item_title, kNoLimit), device)};
  // The feed shows the title cleaned and cut; the phone may have signed either form.
  std::string shown =
      names_digest(agent, shown_path(vault::usage::clean(item_title, kItemTitleBytes), kNoLimit), device);
  // A title that cleaning leaves as it is gives the same hash twice and is listed once; a 200-byte
  // one is cut to 128 and adds a second entry after the stored form.
  if (shown != digests.front()) digests.push_back(std::move(shown));
  return digests;
}

vault::Result<std::optional<std::vector<std::string>>> names_in_vault(vault::Vault& vault, std::uint64_t agent_id,
                                                                      std::uint64_t item_id,
                                                                      std::string_view device_uuid) {
  using Names = std::optional<std::vector<std::string>>;
  auto agents = vault.list_agents();
  if (!agents) return std::unexpected(agents.error());
  const auto agent = std::find_if(agents->begin(), agents->end(), [&](const auto& a) { return a.id == agent_id; });

  auto items = vault.item_refs();
  if (!items) return std::unexpected(items.error());
  // Item keys are signed. Without this check an id of 2^64 - 1 would be cast to -1 and looked up
  // as that key.
  const auto item = item_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                        ? items->end()
                        : items->find(static_cast<std::int64_t>(item_id));

  auto device = vault::trusted_device::live_device(vault, device_uuid);
  if (!device) return std::unexpected(device.error());

  // Checked after all three reads, so a failing read is reported as an error even when the agent
  // is already known to be missing.
  if (agent == agents->end() || item == items->end() || !*device) return Names();
  return Names(names_here(agent->name, item->second.title, (*device)->name));
}

}  // namespace tovrel::questions::feed
