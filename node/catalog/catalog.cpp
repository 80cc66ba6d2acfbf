/*
 * Builds the node's catalog from the vault. `build` gathers the item ids that cloud agents hold
 * plus the caller's extra ones, and `judge` turns each into a catalog item or a reason for leaving
 * it out. Such a reason costs one item, while a failed vault read generally ends the whole build,
 * so no partial catalog is returned. Uids are fetched once the kept ids are known, then used to
 * index the items and to write each agent's list. The caller's `accepted` map carries over between
 * builds and spares revealing values that have not changed.
 */
#include "node/catalog/catalog.hpp"

#include <array>
#include <set>
#include <variant>

#include "common/domain_names.hpp"
#include "common/text.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/device_records/cloud_device_records.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::node::catalog {
namespace {

// Variables that point a client at another API origin: the node's proxy sets them itself.
constexpr std::array<std::string_view, 4> kBaseUrlVariables = {"STRIPE_API_BASE", "OPENAI_BASE_URL",
                                                               "ANTHROPIC_BASE_URL", "GITHUB_API_URL"};

NodeError unreadable() {
  return NodeError::make("vault_error", "The vault cannot be read for the cloud catalog.");
}

// The enumerator's value is the index, so the words must stay in the order of the enum. The
// remainder keeps an out-of-range value inside the array, at the price of a wrong word: 4 would
// read as "local". The three functions below work alike.
std::string_view environment_word(vault::agents::Environment e) {
  static constexpr std::array<std::string_view, 4> kWords = {"local", "development", "staging", "production"};
  return kWords[static_cast<std::size_t>(e) % kWords.size()];
}
std::string_view risk_word(vault::agents::RiskLevel r) {
  static constexpr std::array<std::string_view, 3> kWords = {"low", "medium", "high"};
  return kWords[static_cast<std::size_t>(r) % kWords.size()];
}
std::string_view scope_word(vault::agents::Scope s) {
  static constexpr std::array<std::string_view, 3> kWords = {"read-only", "read-write", "admin"};
  return kWords[static_cast<std::size_t>(s) % kWords.size()];
}
std::string_view reversibility_word(vault::agents::Reversibility r) {
  static constexpr std::array<std::string_view, 3> kWords = {"reversible", "partial", "irreversible"};
  return kWords[static_cast<std::size_t>(r) % kWords.size()];
}

// A provider that the built-in catalog does not know becomes empty, and the item is still offered,
// just without a provider.
std::optional<std::string> builtin_provider(const std::optional<std::string>& provider) {
  if (!provider || !vault::providers::builtin() || !vault::providers::find(*provider)) return std::nullopt;
  return provider;
}

// The port is cut off at the last colon before the lookup, so "co.uk:8443" is judged as "co.uk".
// Names under a public suffix belong to unrelated owners, too wide a range for one secret.
bool public_suffix_host(const std::string& host) {
  const auto colon = host.rfind(':');
  const std::string_view name = colon == std::string::npos ? std::string_view(host) : std::string_view(host).substr(0, colon);
  return text::is_public_suffix(name);
}

// Covers malformed names as well as the proxy's own variables; the latter are compared exactly,
// case included.
bool refused_variable(const std::string& name) {
  if (!vault::agents::checked_env_name(name)) return true;
  for (const auto v : kBaseUrlVariables) {
    if (name == v) return true;
  }
  return false;
}

// The item as the node offers it, or the reason it is left out; an error ends the build.
using Judged = std::expected<std::variant<backend::CatalogItem, std::string>, NodeError>;

// The outer error means that the vault could not be read; the inner string concerns this item
// alone. The checks that need no secret come first, so a value is revealed only for an item that
// has passed them.
Judged judge(vault::Vault& vault, const backend::RunningNode& node, AcceptedValues& accepted, std::int64_t id) {
  using Out = std::variant<backend::CatalogItem, std::string>;
  auto archived = vault.is_archived(id);
  if (!archived) return std::unexpected(unreadable());
  if (*archived) return Out{std::string("archived")};
  auto review = vault.needs_review(id);
  if (!review) return std::unexpected(unreadable());
  if (*review) return Out{std::string("waits for the review after a restore")};
  auto conn = vault.connection();
  if (!conn) return std::unexpected(unreadable());
  auto binding = vault::agents::process_binding_in(**conn, id);
  if (!binding) return std::unexpected(unreadable());
  if (!*binding) return Out{std::string("no process field")};
  auto lease = vault.run_needs_lease(id);
  if (!lease) return std::unexpected(unreadable());
  if (*lease) return Out{std::string("gives temporary credentials, which runs do not make yet")};
  // Null means another delivery mode and an empty list means placeholder mode without a host; each
  // has its own reason.
  const auto* hosts = (*binding)->delivery.hosts();
  if (!hosts) return Out{std::string("not in placeholder mode")};
  if (hosts->empty()) return Out{std::string("no placeholder host")};
  for (const auto& host : *hosts) {
    if (public_suffix_host(host)) return Out{std::string("a placeholder host is a public suffix")};
  }
  if (refused_variable((*binding)->env_name)) return Out{std::string("a variable name that the node does not take")};
  auto details = vault.details(id);
  if (!details) return std::unexpected(unreadable());
  // `accepted` holds the revision at which an item's value last passed. If 5 is recorded and the
  // item is still at 5, the value stays sealed; at 6 it is revealed and checked again. A refused
  // value is not recorded, so the next build looks at it anew.
  const auto known = accepted.find(id);
  if (known == accepted.end() || known->second != details->revision) {
    auto value = vault.reveal(id, (*binding)->field);
    // Unlike the other vault reads here, a failed reveal leaves out this item and lets the build
    // go on.
    if (!value || value->empty()) return Out{std::string("no value")};
    if (!node.check_value(value->view())) return Out{std::string("the value breaks the rules of the node")};
    accepted[id] = details->revision;
  }
  auto declaration = vault.declaration(id);
  if (!declaration) return std::unexpected(unreadable());
  auto provider = vault.declaration_provider(id);
  if (!provider) return std::unexpected(unreadable());

  backend::CatalogItem item;
  item.name = node_name(details->title, id);
  item.env_name = (*binding)->env_name;
  item.hosts = *hosts;
  // An item without a declaration counts as production, while its risk, scope and reversibility
  // keep the defaults of `CatalogItem`.
  item.environment = std::string(*declaration ? environment_word((*declaration)->environment) : "production");
  item.provider = builtin_provider(*provider);
  if (*declaration) {
    item.risk = std::string(risk_word((*declaration)->risk));
    item.scope = std::string(scope_word((*declaration)->scope));
    item.reversibility = std::string(reversibility_word((*declaration)->reversibility));
  }
  item.allow_broad_host = true;
  return Out{std::move(item)};
}

}  // namespace

// Trims again after the cut, since the cut can fall right behind a space. A title with nothing
// visible gets a name from its id, such as "Item 7".
std::string node_name(std::string_view title, std::int64_t id) {
  const auto spaced = text::replace_controls(title);
  const auto cut = text::trim_end_white_space(text::cut_to(text::trim_white_space(spaced), kMaxNameBytes));
  if (cut.empty()) return "Item " + std::to_string(id);
  return std::string(cut);
}

std::expected<Mirror, NodeError> build(vault::Vault& vault, const backend::RunningNode& node,
                                       AcceptedValues& accepted, const std::vector<std::int64_t>& extra) {
  auto agents = vault.cloud_agents();
  if (!agents) return std::unexpected(unreadable());
  // The set drops duplicates, as several agents may hold one item, and yields ascending ids, which
  // settles who gets a contested variable.
  std::set<std::int64_t> candidates(extra.begin(), extra.end());
  for (const auto& agent : *agents) candidates.insert(agent.items.begin(), agent.items.end());

  Mirror mirror;
  std::set<std::string> claimed;
  std::vector<std::int64_t> ids;
  for (const auto id : candidates) {
    auto judged = judge(vault, node, accepted, id);
    if (!judged) return std::unexpected(judged.error());
    if (auto* reason = std::get_if<std::string>(&*judged)) {
      mirror.left_out.emplace_back(id, std::move(*reason));
      continue;
    }
    auto& item = std::get<backend::CatalogItem>(*judged);
    // The lowest id wins: if items 3 and 8 both pass and use the same variable, 3 is offered and 8
    // left out. An item that `judge` turned away claims nothing, so it cannot block a later one.
    if (!claimed.insert(item.env_name).second) {
      mirror.left_out.emplace_back(id, "another item has its variable");
      continue;
    }
    // `ids` and `mirror.items` must grow together; the loop below pairs them by position.
    ids.push_back(id);
    mirror.items.push_back(std::move(item));
  }
  auto uids = vault.cloud_item_uids(ids);
  // A short or long answer would give items the wrong uid or read past the end, so it counts as an
  // unreadable vault.
  if (!uids || uids->size() != ids.size()) return std::unexpected(unreadable());
  std::map<std::int64_t, std::string> uid_of;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    mirror.items[i].uid = (*uids)[i];
    uid_of[ids[i]] = (*uids)[i];
    mirror.uid_index[(*uids)[i]] = ids[i];
  }
  for (const auto& agent : *agents) {
    // An agent keeps its entry even when none of its items is offered; its list is then empty.
    AgentItems entry{static_cast<backend::NodeAgentId>(agent.relay_agent_id), {}};
    for (const auto id : agent.items) {
      // Ids that were left out have no uid and drop from the agent's list here; the reason stands
      // in `left_out`.
      if (auto it = uid_of.find(id); it != uid_of.end()) entry.uids.push_back(it->second);
    }
    mirror.agents.push_back(std::move(entry));
  }
  return mirror;
}

}  // namespace tovrel::node::catalog
