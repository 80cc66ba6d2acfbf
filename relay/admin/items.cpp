/*
 * Checks relay items and keeps them in the store, along with the effects a change has on runs that
 * use them. A request first becomes a CheckedItem, with no transaction open; the `*_in` functions
 * then do the store work inside one transaction, starting with the caller's standing. Changing or
 * archiving an item revokes the runs that use it in that same transaction, and only after the
 * commit are release keys dropped and waiting polls woken. Creating or reviving an item can meet
 * the items limit, whose audit row must survive the refusal, so those two functions return a
 * result within a result.
 */
#include "relay/admin/items.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "broker/proxy_per_run/events.hpp"
#include "common/domain_names.hpp"
#include "relay/admin/collections.hpp"
#include "relay/admin/revocations.hpp"
#include "relay/admin/rows.hpp"
#include "relay/admin/shared.hpp"
#include "relay/device/keys.hpp"
#include "relay/hub/limit_refusals.hpp"
#include "relay/principal/auth.hpp"
#include "relay/store_teams/team_reads.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel_relay::server::admin {
namespace {

namespace agents = tovrel::vault::agents;

constexpr std::size_t kUidLength = 32;
using hub::kLimitAuditSeconds;

// The variables the relay sets for a run itself.
constexpr std::array<std::string_view, 4> kRelayVariables = {"GITHUB_API_URL", "ANTHROPIC_BASE_URL",
                                                             "STRIPE_API_BASE", "OPENAI_BASE_URL"};

RelayError invalid(std::string_view text) { return {"invalid_request", std::string(text)}; }

// Uppercase hex is refused, so a uid has one spelling and the duplicate lookup can compare plain
// text.
bool is_uid(std::string_view text) {
  return text.size() == kUidLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Counts dots plus one: api.example.com has 3 labels. A trailing dot would count as one more
// label, so callers strip it first.
std::size_t label_count(std::string_view name) {
  return name.empty() ? 0 : static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')) + 1;
}

// Returns the word itself, since the store keeps text; E only decides which words are known. The
// fallback goes through the same parse, so it must be a word of E too. A field that is given but
// empty does not take the fallback.
template <class E>
RelayResult<std::string> declaration(const std::optional<std::string>& given, std::string_view fallback,
                                     std::string_view field) {
  const std::string word = given.value_or(std::string(fallback));
  if (!agents::parse<E>(word)) return tovrel::fail(invalid(fmt::format("The {} is not one of the known values.", field)));
  return word;
}

// Hosts in the request replace the provider's known hosts and are not merged with them; the known
// hosts are used when the request names none. `out.provider` must be set before this call, as both
// the default and the broad-host exemption depend on it.
RelayStatus check_hosts(const api::NewItem& item, CheckedItem& out) {
  std::vector<std::string> given = item.hosts;
  const auto provider_hosts = out.provider ? tovrel::vault::providers::known_hosts(*out.provider)
                                           : std::span<const std::string>{};
  if (given.empty()) given.assign(provider_hosts.begin(), provider_hosts.end());
  if (given.empty()) return tovrel::fail(invalid("A relay item needs at least one host."));
  for (const auto& text : given) {
    auto rule = tovrel::broker::proxy::HostRule::parse(text);
    if (!rule) return tovrel::fail(invalid(rule.error()));
    const std::string normal = rule->to_string();
    // Repeats are found on the normalized text, so two spellings of one rule count once. Skipping
    // here also keeps a repeat out of `broad_hosts`.
    if (std::ranges::find(out.hosts, normal) != out.hosts.end()) continue;
    if (const auto reason = broad_host(rule->host, provider_hosts)) {
      if (!item.allow_broad_host) {
        return tovrel::fail("broad_host",
                            fmt::format("The host {} is {}. A host covers every subdomain too, and other people may "
                                        "own some of them. Give the exact API host (for example api.example.com), or "
                                        "allow a broad host with the team command's --allow-broad-host.",
                                        normal, *reason));
      }
      out.broad_hosts.push_back(normal);
    }
    out.hosts.push_back(normal);
  }
  // Counts distinct hosts: 17 entries with one repeat leave 16 and pass.
  if (out.hosts.size() > kMaxItemHosts) return tovrel::fail(invalid("An item has at most 16 hosts."));
  return {};
}

// The audit form of an item. The name comes as its own argument because `item.name` is not masked
// yet, and the sealed bytes are left out.
Json item_detail(std::uint64_t id, const std::string& name, const CheckedItem& item) {
  return Json{{"item_id", id},
              {"name", name},
              {"env_name", item.env_name},
              {"provider", item.provider ? Json(*item.provider) : Json(nullptr)},
              {"hosts", item.hosts},
              {"environment", item.environment},
              {"broad_hosts", item.broad_hosts}};
}

// The new item's id; a refusal for the items limit commits its "limit_reached" row.
RelayResult<RelayResult<std::uint64_t>> insert_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                     std::uint64_t collection, const CheckedItem& item, const std::string& hosts,
                                     std::uint64_t now) {
  // The caller was identified before this transaction, so the manager need is checked again on its
  // connection.
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  const std::string name = core.audit().mask_text(item.name);
  auto found = collection_view(conn, collection);
  if (!found) return std::unexpected(found.error());
  if (!*found) return tovrel::fail(no_such("collection"));
  // Looks at archived items too, unlike the variable name lookup below. Archiving therefore frees
  // an item's variable name for a new item, but its uid stays taken.
  auto uid = any_row(conn, "SELECT 1 FROM item WHERE uid = ?1", item.uid);
  if (!uid) return std::unexpected(uid.error());
  if (*uid) return tovrel::fail("conflict", "An item with this uid exists.");
  auto env = any_row(conn, "SELECT 1 FROM item WHERE collection_id = ?1 AND env_name = ?2 AND archived_at IS NULL",
                     collection, item.env_name);
  if (!env) return std::unexpected(env.error());
  if (*env) return tovrel::fail("conflict", "This collection has an item with this variable name.");
  auto live = count(conn, "SELECT count(*) FROM item WHERE archived_at IS NULL");
  if (!live) return std::unexpected(live.error());
  // The count is taken before the insert, so with a limit of 100 the 100th item passes at 99 live
  // and the next is refused at 100.
  if (*live >= core.limits().items) {
    // The refusal is wrapped in a successful outer result. Returned as an outer error, it would
    // roll back the transaction and lose the audit row that `limit_error_every` writes on this
    // connection.
    return RelayResult<std::uint64_t>(tovrel::fail(core.limit_error_every(conn, now, "items", kLimitAuditSeconds)));
  }
  auto inserted = changed(conn,
                          "INSERT INTO item (collection_id, name, env_name, uid, sealed, provider, hosts, environment, "
                          "risk, scope, reversibility, created_by, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                          "?9, ?10, ?11, ?12, ?13)",
                          collection, name, item.env_name, item.uid, std::span<const std::uint8_t>(item.sealed),
                          item.provider, hosts, item.environment, item.risk, item.scope, item.reversibility, caller.id,
                          now);
  if (!inserted) return std::unexpected(inserted.error());
  // Must be read before the audit write, which may insert on the same connection and change the
  // last row id.
  const auto id = unsigned_of(conn.last_insert_rowid());
  Json detail = item_detail(id, name, item);
  detail["collection_id"] = collection;
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "item_added", std::nullopt, detail);
  if (!audited) return std::unexpected(audited.error());
  return RelayResult<std::uint64_t>(id);
}

// Called before the transaction opens, so a failed dump becomes an ordinary error and no exception
// has to pass through the store's code.
RelayResult<std::string> hosts_text(const CheckedItem& item) {
  try {
    return Json(item.hosts).dump();
  } catch (const Json::exception&) {
    return tovrel::fail("relay_error", "The hosts cannot be written.");
  }
}

// The runs the change denied; a refusal for the items limit commits its "limit_reached" row.
RelayResult<RelayResult<DeniedRuns>> update_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                               std::uint64_t item, const CheckedItem& checked, const std::string& hosts,
                                               std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  // The expression yields 0 or 1 for an existing row, so there are three answers: no row at all, 0
  // for a live item, and 1 for an archived one.
  auto archived = first_int(conn, "SELECT archived_at IS NOT NULL FROM item WHERE id = ?1", item);
  if (!archived) return std::unexpected(archived.error());
  if (!*archived) return tovrel::fail(no_such("item"));
  // A live item is already in the count and skips this check, so a team at its limit can still
  // change the items it has.
  if (**archived != 0) {
    // Brought back to life, it counts against the limit again.
    auto live = count(conn, "SELECT count(*) FROM item WHERE archived_at IS NULL");
    if (!live) return std::unexpected(live.error());
    if (*live >= core.limits().items) {
      return RelayResult<DeniedRuns>(tovrel::fail(core.limit_error_every(conn, now, "items", kLimitAuditSeconds)));
    }
  }
  const std::string name = core.audit().mask_text(checked.name);
  auto set = prepared(conn,
                      "UPDATE item SET name = ?2, env_name = ?3, sealed = ?4, provider = ?5, hosts = ?6, "
                      "environment = ?7, risk = ?8, scope = ?9, reversibility = ?10, archived_at = NULL WHERE id = ?1",
                      item, name, checked.env_name, std::span<const std::uint8_t>(checked.sealed), checked.provider,
                      hosts, checked.environment, checked.risk, checked.scope, checked.reversibility);
  if (!set) return std::unexpected(set.error());
  if (auto ok = set->run(); !ok) {
    // `insert_in` looks for the variable name beforehand; here the store's unique constraint finds
    // the clash, and its code is what tells a conflict from a store failure. That is why the
    // statement is run directly, with the SQLite error still at hand.
    if (ok.error().code == SQLITE_CONSTRAINT_UNIQUE) {
      return tovrel::fail("conflict", "This collection has an item with this variable name.");
    }
    return std::unexpected(store::db(ok.error()));
  }
  // Refers to the last statement run on the connection, so it has to be read before the revocation
  // below writes anything.
  if (conn.changes() == 0) return tovrel::fail(no_such("item"));
  RunPick pick;
  // Picks the runs that use this item. They are revoked in the transaction that changes the
  // content, so a failure here or in the audit write undoes the change as well.
  pick.uses_any = std::set<std::uint64_t>{item};
  auto runs = revoke_runs(core, conn, now, actor(caller.id), "item_changed", pick);
  if (!runs) return std::unexpected(runs.error());
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "item_changed", std::nullopt,
                                       item_detail(item, name, checked));
  if (!audited) return std::unexpected(audited.error());
  return RelayResult<DeniedRuns>(std::move(*runs));
}

// Sets `archived_at` and keeps the row, which is what lets `item_update` revive the item later. No
// refusal here has to commit a row, so a single result is enough.
RelayResult<DeniedRuns> archive_in(Core& core, Connection& conn, const auth::MemberAuth& caller, std::uint64_t item,
                                   std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  // The null test makes a second archive change no row: it is answered like an unknown id, and the
  // first archive time stands.
  auto set = changed(conn, "UPDATE item SET archived_at = ?2 WHERE id = ?1 AND archived_at IS NULL", item, now);
  if (!set) return std::unexpected(set.error());
  if (*set == 0) return tovrel::fail(no_such("item"));
  RunPick pick;
  pick.uses_any = std::set<std::uint64_t>{item};
  auto runs = revoke_runs(core, conn, now, actor(caller.id), "item_archived", pick);
  if (!runs) return runs;
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "item_archived", std::nullopt,
                                       Json{{"item_id", item}});
  if (!audited) return std::unexpected(audited.error());
  return runs;
}

}  // namespace

// Compares the host with its public suffix. With the suffix co.uk, the host co.uk is "a public
// suffix", example.co.uk is "a whole domain" (3 labels against 2), and api.example.co.uk passes.
std::optional<std::string_view> broad_host(std::string_view host, std::span<const std::string> known_hosts) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto suffix = tovrel::text::public_suffix_of(host);
  // With no suffix found there is nothing to measure the host against, so it is not called broad.
  if (suffix.suffix.empty()) return std::nullopt;
  // Comes before the look at `known_hosts`, so being a known host of the provider does not exempt
  // a host that is itself a public suffix.
  if (suffix.suffix == host) return "a public suffix";
  // Under a private-section suffix the label before it already marks one customer's own space:
  // with the suffix github.io, user.github.io passes, while github.io itself was answered above.
  const bool one_label_before = label_count(host) == label_count(suffix.suffix) + 1;
  if (one_label_before && !suffix.private_section && std::ranges::find(known_hosts, host) == known_hosts.end()) {
    return "a whole domain";
  }
  return std::nullopt;
}

RelayResult<CheckedItem> checked_item(const api::NewItem& item) { return checks(item, false); }

// Fills `out` step by step and returns it only when all the checks pass, so a caller never holds a
// half-checked item. Apart from the order in which refusals answer, the provider has to be settled
// before the hosts.
RelayResult<CheckedItem> checks(const api::NewItem& item, bool sealed_value) {
  CheckedItem out;
  auto name = checked_label(item.name, "item");
  if (!name) return tovrel::fail(name.error());
  out.name = std::move(*name);
  if (!agents::checked_env_name(item.env_name)) return tovrel::fail(invalid("The variable name is not allowed."));
  // An item under one of these names would compete with the relay for the same variable in a run.
  if (std::ranges::find(kRelayVariables, item.env_name) != kRelayVariables.end()) {
    return tovrel::fail(invalid("The variable name is one that the relay sets itself."));
  }
  out.env_name = item.env_name;
  if (!is_uid(item.uid)) return tovrel::fail(invalid("The uid is 32 lowercase hex characters."));
  out.uid = item.uid;
  if (sealed_value) {
    // The text length is tested first, so oversized text is never decoded. The largest value, 12 +
    // 16 + 4096 = 4124 bytes, takes 5499 characters of unpadded base64url, which fits under 5502;
    // the exact limit is then applied to the decoded bytes. Text that does not decode gets the
    // same refusal as a wrong size.
    auto sealed = item.sealed.size() <= kMaxSealedText ? device::decode_b64(item.sealed) : std::nullopt;
    if (!sealed || sealed->size() < kMinSealedBytes || sealed->size() > kMaxSealedBytes) {
      return tovrel::fail(invalid("The sealed value is base64url text of 12 + 16 + 1 to 4096 bytes."));
    }
    out.sealed = std::move(*sealed);
  } else {
    out.sealed = {0};  // the in-app node's items carry no sealed value
  }
  // An empty provider counts as none: `out.provider` stays unset, and the item then has to name
  // its own hosts.
  if (item.provider && !item.provider->empty()) {
    if (!tovrel::vault::providers::find(*item.provider)) return tovrel::fail(invalid("The provider is not known."));
    out.provider = item.provider;
  }
  if (auto hosts = check_hosts(item, out); !hosts) return tovrel::fail(hosts.error());
  auto environment = declaration<agents::Environment>(item.environment, "", "environment");
  if (!environment) return tovrel::fail(environment.error());
  // Silence is read as the cautious case: an item that declares none of these three fields is
  // stored as high, admin and irreversible.
  auto risk = declaration<agents::RiskLevel>(item.risk, "high", "risk");
  if (!risk) return tovrel::fail(risk.error());
  auto scope = declaration<agents::Scope>(item.scope, "admin", "scope");
  if (!scope) return tovrel::fail(scope.error());
  auto reversibility = declaration<agents::Reversibility>(item.reversibility, "irreversible", "reversibility");
  if (!reversibility) return tovrel::fail(reversibility.error());
  out.environment = std::move(*environment);
  out.risk = std::move(*risk);
  out.scope = std::move(*scope);
  out.reversibility = std::move(*reversibility);
  return out;
}

// Answers with the checked hosts and not those of the request, so the caller sees the normalized
// forms and any taken from the provider.
RelayResult<Json> item_create(Core& core, const auth::MemberAuth& caller, const api::NewItem& body, std::uint64_t now) {
  auto item = checks(body, true);
  if (!item) return tovrel::fail(item.error());
  auto id = insert_item(core, caller, body.collection_id.value, *item, now);
  if (!id) return tovrel::fail(id.error());
  return to_json(api::ItemCreated{ids::ItemId(*id), item->hosts});
}

// Opens the result in two steps. An outer error means the transaction failed and kept nothing; an
// inner one is the limit refusal, whose audit row has been committed. Both reach the caller as a
// plain error.
RelayResult<std::uint64_t> insert_item(Core& core, const auth::MemberAuth& caller, std::uint64_t collection,
                                       const CheckedItem& item, std::uint64_t now) {
  auto hosts = hosts_text(item);
  if (!hosts) return std::unexpected(hosts.error());
  auto id = core.store()->tx([&](Connection& conn) { return insert_in(core, conn, caller, collection, item, *hosts, now); });
  if (!id) return tovrel::fail(id.error());
  if (!*id) return tovrel::fail(id->error());
  return **id;
}

RelayStatus item_update(Core& core, const auth::MemberAuth& caller, std::uint64_t item, const CheckedItem& checked,
                        std::uint64_t now) {
  auto hosts = hosts_text(checked);
  if (!hosts) return std::unexpected(hosts.error());
  auto runs = core.store()->tx([&](Connection& conn) { return update_in(core, conn, caller, item, checked, *hosts, now); });
  if (!runs) return tovrel::fail(runs.error());
  if (!*runs) return tovrel::fail(runs->error());
  // Reached only after the commit, so a refused or rolled-back update drops no keys and wakes no
  // polls.
  drop_release_keys(core, **runs);
  core.notifier().notify();
  return {};
}

// The stored name is masked, so the checked name is masked before comparing; otherwise a name that
// masking alters would look changed each time. Hosts compare in order, so the same hosts listed
// differently do not match. The uid is not compared, as an update leaves it alone.
bool item_matches(const Core& core, const store::ItemRow& stored, const CheckedItem& item) {
  return !stored.archived && stored.name == core.audit().mask_text(item.name) && stored.env_name == item.env_name &&
         stored.sealed == item.sealed && stored.provider == item.provider && stored.hosts == item.hosts &&
         stored.environment == item.environment && stored.risk == item.risk && stored.scope == item.scope &&
         stored.reversibility == item.reversibility;
}

// Follows the same order as `item_update`: the archive and the revocations commit together, then
// keys are dropped and polls woken.
RelayResult<Json> item_archive(Core& core, const auth::MemberAuth& caller, std::uint64_t item, std::uint64_t now) {
  auto runs = core.store()->tx([&](Connection& conn) { return archive_in(core, conn, caller, item, now); });
  if (!runs) return tovrel::fail(runs.error());
  drop_release_keys(core, *runs);
  core.notifier().notify();
  return created(item);
}

RelayResult<Json> item_list(Core& core, const auth::MemberAuth& caller, std::optional<std::uint64_t> collection) {
  auto list = core.store()->with([&](Connection& conn) -> RelayResult<api::ItemList> {
    std::optional<ids::CollectionId> only;
    if (collection) only = ids::CollectionId(*collection);
    auto rows = store::load_live_items(conn, only);
    if (!rows) return std::unexpected(rows.error());
    api::ItemList out;
    for (auto& row : *rows) {
      if (caller.role == auth::Role::Member) {
        // Items of a collection without a grant are skipped, not refused. A member who asks for
        // such a collection gets an empty list, the same answer as for one that has no live items.
        auto granted = store::has_grant(conn, ids::MemberId(caller.id), ids::CollectionId(row.collection_id));
        if (!granted) return std::unexpected(granted.error());
        if (!*granted) continue;
      }
      // Filled by position, and many neighbours are strings, so two swapped fields would still
      // compile. The order must follow the fields of the list's element type.
      out.push_back({ids::ItemId(row.id), ids::CollectionId(row.collection_id), std::move(row.collection),
                     std::move(row.name), std::move(row.env_name), std::move(row.provider), std::move(row.hosts),
                     std::move(row.environment), std::move(row.risk), std::move(row.scope),
                     std::move(row.reversibility), row.created_at});
    }
    return out;
  });
  if (!list) return tovrel::fail(list.error());
  return to_json(*list);
}

}  // namespace tovrel_relay::server::admin
