#include "vault/items_store/add.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/text.hpp"
#include "vault/access/access.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/agent_records/short_lived.hpp"
#include "vault/agent_records/short_lived_settings.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items_store/draft.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/items_store/items.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/providers/checks.hpp"
#include "vault/providers/facts.hpp"
#include "vault/providers/suggestion.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace add {
namespace {

using detail::each_row;
using detail::run;
using detail::prepare;
using detail::storage;

using detail::pass;

Result<std::set<std::string>> taken_titles(sql::Connection& conn) {
  auto st = prepare(conn, "SELECT title FROM item");
  if (!st) return pass(st);
  std::set<std::string> out;
  auto walked = each_row(*st, [&](sql::Statement& row) -> Result<void> {
    out.insert(text::to_lower(row.column_text(0)));
    return {};
  });
  if (!walked) return pass(walked);
  return out;
}

// The kind's usual secret field, or the first secret field.
const Field* bound_field(const detect::Detected& d) {
  if (d.variable_field) return d.field(*d.variable_field);
  const char* usual = nullptr;
  switch (d.kind) {
    case CredentialKind::ApiKey: usual = "token"; break;
    case CredentialKind::Login:
    case CredentialKind::Database: usual = "password"; break;
    case CredentialKind::SshKey: usual = "private_key"; break;
    case CredentialKind::Custom: break;
  }
  if (usual != nullptr) {
    if (const Field* f = d.field(usual)) return f;
  }
  for (const Field& f : d.fields) {
    if (f.secret) return &f;
  }
  return nullptr;
}

Result<std::vector<std::string>> canonical_hosts(const std::vector<std::string>& hosts) {
  if (hosts.size() > kMaxDetectedHosts) return invalid();
  std::vector<std::string> out;
  for (const std::string& text : hosts) {
    auto host = agents::parse_placeholder_host(text);
    if (!host) return invalid();
    std::string canonical = host->port == 443 ? host->host : fmt::format("{}:{}", host->host, host->port);
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
  }
  return out;
}

Result<bool> env_name_in_use(sql::Connection& conn, std::string_view name) {
  auto row = detail::first_row(conn, "SELECT 1 FROM env_binding WHERE env_name = ?1 AND env_name <> '' LIMIT 1", name);
  if (!row) return pass(row);
  return row->has_value();
}

Result<std::int64_t> clock_now() {
  std::int64_t now = detail::now_seconds();
  if (now == std::numeric_limits<std::int64_t>::max()) return storage();
  return now;
}

}  // namespace

std::string_view tool_text(OriginTool tool) {
  switch (tool) {
    case OriginTool::Capture: return "capture";
    case OriginTool::Generate: return "generate";
    case OriginTool::Save: return "save";
    case OriginTool::AskOwner: return "ask_owner";
  }
  return "capture";
}

std::string ItemOrigin::history_detail() const {
  std::string project = project_label.empty() ? std::string() : " in " + project_label;
  if (tool == OriginTool::AskOwner) return "Saved by the owner for " + agent_name + project + " (asked by the agent).";
  return fmt::format("Added by {}{} ({}).", agent_name, project, tool_text(tool));
}

std::string free_title(std::string_view title, const std::set<std::string>& taken) {
  return detail::free_name(text::trim_white_space(title), kTitleMaxBytes, taken);
}

bool placeholder_possible(std::string_view value) {
  auto is_sep = [](char c) { return c == '-' || c == '.' || c == '_' || c == '='; };
  bool decimal = true, lower_hex = true, upper_hex = true;
  std::size_t count = 0;
  for (char c : value) {
    if (is_sep(c)) continue;
    ++count;
    bool digit = c >= '0' && c <= '9';
    decimal = decimal && digit;
    lower_hex = lower_hex && (digit || (c >= 'a' && c <= 'f'));
    upper_hex = upper_hex && (digit || (c >= 'A' && c <= 'F'));
  }
  // Entropy per character in hundredths of a bit; a placeholder needs 64 bits.
  const std::size_t entropy = decimal ? 332 : (lower_hex || upper_hex) ? 400 : 595;
  return count * entropy >= 6400;
}

Result<void> bind_variable(sql::Connection& conn, std::int64_t item_id, const detect::Detected& d) {
  if (!d.variable && d.hosts.empty() && !d.variable_field) return {};
  const Field* bound = bound_field(d);
  if (bound == nullptr || d.field(bound->name) == nullptr || !bound->secret) return invalid();
  // One-time-code seeds are never handed to a process.
  if (access::is_setup_key_field(bound->name, bound->value.view())) return {};

  std::string name;
  if (d.variable) {
    auto checked = agents::checked_env_name(*d.variable);
    if (!checked || *checked != *d.variable) return invalid();
    auto used = env_name_in_use(conn, *checked);
    if (!used) return pass(used);
    if (!*used) name = *checked;
  }
  auto hosts = canonical_hosts(d.hosts);
  if (!hosts) return pass(hosts);

  bool placeholder = !hosts->empty();
  if (placeholder && d.provider) {
    const providers::Provider* p = providers::find(*d.provider);
    if (p != nullptr && p->real_value) placeholder = false;
  }
  if (placeholder && !placeholder_possible(bound->value.view())) placeholder = false;
  agents::EnvDelivery delivery = placeholder ? agents::EnvDelivery::placeholder(*hosts) : agents::EnvDelivery::value();

  std::optional<std::string> joined;
  if (placeholder) {
    std::string all;
    for (const std::string& h : *hosts) all += (all.empty() ? "" : "\n") + h;
    joined = std::move(all);
  }
  auto inserted = run(conn, "INSERT INTO env_binding (item_id, env_name, field, placeholder_hosts) VALUES (?1, ?2, ?3, ?4)",
                      item_id, name, bound->name, joined);
  if (!inserted) return inserted;
  std::string detail_text = name.empty() ? "Automatic" : name;
  if (auto delivery_text = delivery.history_text()) detail_text += ", " + *delivery_text;
  return history::record(conn, item_id, ItemEventKind::Variable, detail_text);
}

Result<void> add_short_lived(sql::Connection& conn, std::int64_t item_id, short_lived::ShortLivedKind kind,
                             std::span<const Field> fields) {
  if (!short_lived::check_draft_fields(kind, fields)) return invalid();
  auto settings = short_lived::parse_checked(kind, "{}");
  if (!settings) return invalid();
  auto now = clock_now();
  if (!now) return pass(now);
  return run(conn,
             "INSERT INTO short_lived (item_id, kind, settings, enabled, created_at, updated_at)"
             " VALUES (?1, ?2, ?3, 0, ?4, ?4)",
             item_id, short_lived::word(kind), short_lived::to_json(*settings), *now);
}

Result<ItemSummary> add_one(sql::Connection& conn, const detect::Detected& d, const std::optional<Place>& place,
                            const std::optional<ItemOrigin>& origin) {
  auto taken = taken_titles(conn);
  if (!taken) return pass(taken);
  ItemDraft draft;
  draft.title = free_title(d.title, *taken);
  draft.kind = d.kind;
  for (const Field& f : d.fields) draft.fields.push_back(f.clone());
  auto gated = validate_draft_with(std::move(draft), {}, false);
  if (!gated) return pass(gated);

  auto inserted = run(conn, "INSERT INTO item (title, kind, notes, revision) VALUES (?1, ?2, ?3, 1)", gated->title,
                      kind_text(gated->kind), gated->notes);
  if (!inserted) return pass(inserted);
  const std::int64_t id = conn.last_insert_rowid();
  if (id < 1) return storage();
  if (auto ok = insert_tags_and_fields(conn, id, *gated); !ok) return pass(ok);
  if (auto ok = history::record(conn, id, ItemEventKind::Created, origin ? origin->history_detail() : ""); !ok) {
    return pass(ok);
  }
  if (auto ok = bind_variable(conn, id, d); !ok) return pass(ok);
  if (d.short_lived) {
    if (auto ok = add_short_lived(conn, id, *d.short_lived, d.fields); !ok) return pass(ok);
  }
  if (d.provider && providers::find(*d.provider) == nullptr) return invalid();

  agents::Declaration declaration{"", d.environment, d.risk, d.scope, d.reversibility};
  const std::string provider = d.provider.value_or("");
  auto declared = run(conn,
                      "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility, provider)"
                      " VALUES (?1, '', ?2, ?3, ?4, ?5, ?6)",
                      id, agents::as_str(d.environment), agents::as_str(d.risk), agents::as_str(d.scope),
                      agents::as_str(d.reversibility), provider);
  if (!declared) return pass(declared);
  auto provider_view = d.provider ? std::optional<std::string_view>(*d.provider) : std::nullopt;
  if (auto ok = history::record(conn, id, ItemEventKind::Declaration, declaration.history_detail(provider_view)); !ok) {
    return pass(ok);
  }
  auto sourced = run(conn,
                     "INSERT INTO declaration_source (item_id, environment, risk, scope, reversibility)"
                     " VALUES (?1, ?2, ?3, ?4, ?5)",
                     id, policy::source_text(d.sources.environment), policy::source_text(d.sources.risk),
                     policy::source_text(d.sources.scope), policy::source_text(d.sources.reversibility));
  if (!sourced) return pass(sourced);
  if (place) {
    if (auto ok = place_item(conn, id, *place); !ok) return pass(ok);
  }
  if (origin) {
    if (origin->agent_id < 1) return invalid();
    auto now = clock_now();
    if (!now) return pass(now);
    auto kept = run(conn,
                    "INSERT INTO item_origin (item_id, agent_id, agent_name, project_key, project_label, tool, created_at)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    id, origin->agent_id, origin->agent_name, origin->project_key, origin->project_label,
                    tool_text(origin->tool), *now);
    if (!kept) return pass(kept);
  }
  return ItemSummary{gated->title, id, 1, gated->kind};
}

Result<std::vector<ItemSummary>> add_all_in(sql::Connection& conn, std::span<const detect::Detected> detected,
                                            const std::optional<Place>& place, const std::optional<ItemOrigin>& origin) {
  std::vector<ItemSummary> out;
  for (const detect::Detected& d : detected) {
    auto one = add_one(conn, d, place, origin);
    if (!one) return pass(one);
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace add

Result<std::vector<ItemSummary>> Vault::add_detected_all(std::span<const detect::Detected> detected,
                                                         std::optional<std::string_view> folder_uuid,
                                                         const std::optional<add::ItemOrigin>& origin) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto place = items::add_place_in(**conn, folder_uuid);
  if (!place) return std::unexpected(place.error());
  return store::write(**conn, [&](sql::Connection& db) -> Result<std::vector<ItemSummary>> {
    return add::add_all_in(db, detected, *place, origin);
  });
}

}  // namespace tovrel::vault
