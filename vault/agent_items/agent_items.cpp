/*
 * Keeps the link between agents and the items they made, and limits an agent's edits and value
 * lookups to its own items. The free functions work on a connection handed to them, while the
 * Vault methods check their arguments, obtain the connection and call them. Ownership is read from
 * item_origin: an origin whose tool is AskOwner names the agent that asked but does not make the
 * item its own. Changes to titles, notes and bindings run inside store::write together with their
 * history entries. Saving for a credential request adds the items and settles the request in one
 * such write.
 */
#include "vault/agent_items/agent_items.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items_store/add.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/items_store/items.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/providers/checks.hpp"
#include "vault/providers/facts.hpp"
#include "vault/providers/suggestion.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace agent_items {
namespace {

// These words are the stored form in item_origin.tool, so renaming one here makes existing rows
// unreadable. Callers differ on unknown text: origin_row reports a Storage error, while own_origin
// treats the item as not the agent's own.
std::optional<add::OriginTool> parse_tool(std::string_view text) {
  if (text == "capture") return add::OriginTool::Capture;
  if (text == "generate") return add::OriginTool::Generate;
  if (text == "save") return add::OriginTool::Save;
  if (text == "ask_owner") return add::OriginTool::AskOwner;
  return std::nullopt;
}

// The gate for what an agent may describe or find by value. Items saved through a credential
// request carry AskOwner and so stay outside it.
bool is_own_tool(add::OriginTool tool) { return tool != add::OriginTool::AskOwner; }

// Recognises names such as "TOVREL_ITEM_12", which env_name_taken refuses as a chosen name for any
// item. "TOVREL_ITEM_12B" does not match, because everything after the prefix must be a digit.
bool automatic_name(std::string_view name) {
  constexpr std::string_view kPrefix = "TOVREL_ITEM_";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view digits = name.substr(kPrefix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Builds the text kept in env_binding.placeholder_hosts: one host a line with no newline at the
// end, so two hosts give "a.example\nb.example".
std::string join_lines(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    if (!out.empty()) out.push_back('\n');
    out += h;
  }
  return out;
}

struct ItemRow {
  std::string title;
  std::string notes;
  CredentialKind kind = CredentialKind::Custom;
};

// Reads what describe_own_item compares against before it writes. A missing item is NotFound; a
// kind this code has no value for is UnsupportedSchema, so an unknown kind is never treated as
// Custom.
Result<ItemRow> read_item(sql::Connection& conn, std::int64_t item_id) {
  auto statement = records::prepare(conn, "SELECT title, notes, kind FROM item WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, item_id);
  auto row = records::step(*statement);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::NotFound);
  const auto kind = kind_from_str(statement->column_text(2));
  if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
  return ItemRow{statement->column_text(0), statement->column_text(1), *kind};
}

}  // namespace

// The AskOwner tool is what later makes own_origin answer "not own" for items saved with this
// origin, even though agent_id names the asking agent.
add::ItemOrigin CredentialRequest::origin() const {
  add::ItemOrigin o;
  o.agent_name = agent_name;
  o.project_key = project_key;
  o.project_label = project_label;
  o.agent_id = agent_id;
  o.tool = add::OriginTool::AskOwner;
  return o;
}

// Columns are read by position, so kOriginColumns must list item id, agent id, agent name, project
// key, project label, tool and creation time in this order. Ids below 1, a negative time or an
// unknown tool mean a damaged row and give Storage.
Result<AgentItem> origin_row(const sql::Statement& row) {
  AgentItem item;
  item.item_id = row.column_int(0);
  item.origin.agent_id = row.column_int(1);
  item.origin.agent_name = row.column_text(2);
  item.origin.project_key = row.column_text(3);
  item.origin.project_label = row.column_text(4);
  const auto tool = parse_tool(row.column_text(5));
  item.created_at = row.column_int(6);
  if (item.item_id < 1 || item.origin.agent_id < 1 || !tool || item.created_at < 0) return fail(VaultErrorKind::Storage);
  item.origin.tool = *tool;
  return item;
}

// Two layers of result: an error means the lookup failed, while an empty optional means the item
// is not this agent's own. That covers no origin row, another agent's item, an item that is gone
// (the join drops it) and one that came through AskOwner.
Result<std::optional<add::OriginTool>> own_origin(sql::Connection& conn, std::int64_t agent_id, std::int64_t item_id) {
  auto statement = records::prepare(conn,
                                    "SELECT o.tool FROM item_origin o JOIN item i ON i.id = o.item_id "
                                    "WHERE o.item_id = ?1 AND o.agent_id = ?2");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, item_id).bind(2, agent_id);
  auto row = records::step(*statement);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<add::OriginTool>();
  const auto tool = parse_tool(statement->column_text(0));
  if (!tool || !is_own_tool(*tool)) return std::optional<add::OriginTool>();
  return tool;
}

// The bound is inclusive, and newest come first. Items created at the same time are ordered by
// descending id, so the order is fixed.
Result<std::vector<AgentItem>> origins_since_in(sql::Connection& conn, std::int64_t agent_id, std::int64_t since) {
  auto statement = records::prepare(conn, "SELECT " + std::string(kOriginColumns) +
                                              " FROM item_origin WHERE agent_id = ?1 AND created_at >= ?2 "
                                              "ORDER BY created_at DESC, item_id DESC");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, agent_id).bind(2, since);
  return records::all_rows(*statement, origin_row);
}

// A missing item and an item of someone else both give NotFound, so the agent cannot tell which
// ids exist. An empty optional on success means that the item is the agent's own but has no
// process binding.
Result<std::optional<agents::EnvBinding>> own_item_binding(sql::Connection& conn, std::int64_t agent_id,
                                                          std::int64_t item_id) {
  auto own = own_origin(conn, agent_id, item_id);
  if (!own) return std::unexpected(own.error());
  if (!*own) return fail(VaultErrorKind::NotFound);
  return agents::process_binding_in(conn, item_id);
}

// Brings hosts to one spelling so that they can be compared as text: "a.example:443" becomes
// "a.example", while "a.example:8443" keeps its port. Repeats are dropped and the first position
// kept. The size limit applies to the list as given, before repeats go, and one bad entry refuses
// the whole list.
Result<std::vector<std::string>> normal_hosts(const std::vector<std::string>& hosts) {
  if (hosts.empty() || hosts.size() > kMaxDescribedHosts) return fail(VaultErrorKind::InvalidInput);
  std::vector<std::string> out;
  for (const auto& entry : hosts) {
    const auto parsed = agents::parse_placeholder_host(entry);
    if (!parsed) return fail(VaultErrorKind::InvalidInput);
    std::string text = parsed->port == 443 ? parsed->host : parsed->host + ":" + std::to_string(parsed->port);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// A name is taken if another item's binding uses it, if it has the automatic form, or if it is the
// variable of a provider that another item declares. The item itself is left out of both queries,
// so giving it the name it already has is allowed.
Result<bool> env_name_taken(sql::Connection& conn, std::int64_t item_id, std::string_view name) {
  auto bound = records::prepare(conn, "SELECT COUNT(*) FROM env_binding WHERE item_id <> ?1 AND env_name = ?2");
  if (!bound) return std::unexpected(bound.error());
  bound->bind(1, item_id).bind(2, name);
  auto count = records::scalar(*bound);
  if (!count) return std::unexpected(count.error());
  if (*count > 0 || automatic_name(name)) return true;
  auto declared = records::prepare(
      conn, "SELECT DISTINCT provider FROM declaration WHERE item_id <> ?1 AND provider <> ''");
  if (!declared) return std::unexpected(declared.error());
  declared->bind(1, item_id);
  for (;;) {
    auto row = records::step(*declared);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The provider's variable counts even when the declaring item has no env_binding row.
    // Providers that the catalog does not know reserve nothing.
    const providers::Provider* p = providers::find(declared->column_text(0));
    if (p && p->variable == name) return true;
  }
  return false;
}

// Collects the other items' titles in lower case, so "Mail" and "MAIL" fill one entry. The item's
// own title is left out; otherwise saving an unchanged title would collide with itself.
Result<std::string> free_title_for(sql::Connection& conn, std::int64_t item_id, std::string_view title) {
  auto statement = records::prepare(conn, "SELECT title FROM item WHERE id <> ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, item_id);
  std::set<std::string> taken;
  for (;;) {
    auto row = records::step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    taken.insert(tovrel::text::to_lower(statement->column_text(0)));
  }
  return detail::free_name(title, kMaxTitle, taken);
}

}  // namespace agent_items

using namespace agent_items;

Result<std::vector<AgentItem>> Vault::items_created_by(std::int64_t agent_id, std::int64_t since) {
  if (agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (since < 0) return fail(VaultErrorKind::Storage);
  return origins_since_in(**conn, agent_id, since);
}

// Only secret fields of the agent's own items are candidates. When several hold the value, the
// lowest item id is returned; no match is an empty optional, not an error.
Result<std::optional<std::int64_t>> Vault::own_item_with_value(std::int64_t agent_id, std::string_view value) {
  if (agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto statement = records::prepare(**conn,
                                    "SELECT o.item_id, o.tool, f.value FROM item_origin o "
                                    "JOIN item_field f ON f.item_id = o.item_id AND f.secret = 1 "
                                    "WHERE o.agent_id = ?1 ORDER BY o.item_id");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, agent_id);
  std::optional<std::int64_t> found;
  for (;;) {
    auto row = records::step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto tool = parse_tool(statement->column_text(1));
    if (found || !tool || !is_own_tool(*tool)) continue;
    const SecretBytes stored = statement->column_secret(2);
    // Every stored byte is compared, so the time taken tells nothing about the value.
    if (stored.equals(value)) {
      const std::int64_t id = statement->column_int(0);
      if (id < 1) return fail(VaultErrorKind::Storage);
      found = id;
    }
  }
  return found;
}

// Absent members of the description leave their part of the item alone, and a description with
// none is refused. Checks that need only the arguments come first, so bad input fails before a
// connection is asked for; checks that need stored rows run inside the write.
Result<ItemSummary> Vault::describe_own_item(std::int64_t agent_id, std::int64_t item_id, const ItemDescription& d) {
  if (agent_id < 1 || item_id < 1) return fail(VaultErrorKind::InvalidInput);
  if (!d.title && !d.notes && !d.env_name && !d.placeholder_hosts) return fail(VaultErrorKind::InvalidInput);
  std::optional<std::string> title;
  if (d.title) {
    auto checked = checked_line(*d.title, kMaxTitle, false);
    if (!checked) return std::unexpected(checked.error());
    title = std::move(*checked);
  }
  // Unlike the title, notes are stored exactly as given, so line breaks survive. The limit counts
  // bytes, not characters.
  if (d.notes && (d.notes->size() > kMaxNotes || d.notes->find('\0') != std::string::npos))
    return fail(VaultErrorKind::InvalidInput);
  std::optional<std::string> env_name;
  if (d.env_name) {
    auto checked = agents::checked_env_name(tovrel::text::trim_white_space(*d.env_name));
    if (!checked) return std::unexpected(checked.error());
    env_name = std::move(*checked);
  }
  std::optional<std::vector<std::string>> hosts;
  if (d.placeholder_hosts) {
    auto normal = normal_hosts(*d.placeholder_hosts);
    if (!normal) return std::unexpected(normal.error());
    hosts = std::move(*normal);
  }

  return store::write(connection(), [&](sql::Connection& conn) -> Result<ItemSummary> {
    // Must stay ahead of every other read: it is the ownership check, and the steps below use
    // item_id without asking again.
    auto binding = own_item_binding(conn, agent_id, item_id);
    if (!binding) return std::unexpected(binding.error());
    const bool binding_change = env_name || hosts;
    // A new name or host list needs a binding to change, because the upsert below takes the bound
    // field from it. Title and notes can be changed without one.
    if (binding_change && !*binding) return fail(VaultErrorKind::InvalidInput);
    auto item = read_item(conn, item_id);
    if (!item) return std::unexpected(item.error());
    if (hosts && item->kind != CredentialKind::ApiKey && item->kind != CredentialKind::Login)
      return fail(VaultErrorKind::InvalidInput);
    if (env_name) {
      auto taken = env_name_taken(conn, item_id, *env_name);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return fail(VaultErrorKind::AlreadyExists);
    }

    std::optional<std::vector<std::string>> placeholder_list;
    // Starts from the hosts in force, so a call that changes only the variable name writes the
    // same list back instead of clearing it.
    if (*binding && (*binding)->delivery.hosts()) placeholder_list = *(*binding)->delivery.hosts();
    if (hosts) {
      // Here the item has no placeholder hosts yet, so the agent is asking for a placeholder in
      // place of the value. The stored value and the declared provider must both allow that.
      if (!placeholder_list) {
        auto value_row = records::prepare(conn, "SELECT value FROM item_field WHERE item_id = ?1 AND name = ?2");
        if (!value_row) return std::unexpected(value_row.error());
        value_row->bind(1, item_id).bind(2, (*binding)->field);
        auto row = records::step(*value_row);
        if (!row) return std::unexpected(row.error());
        // The binding names a field that the item does not have, so the stored records disagree;
        // this is not the caller's mistake.
        if (!*row) return fail(VaultErrorKind::Storage);
        const SecretBytes value = value_row->column_secret(0);
        auto provider = records::prepare(conn, "SELECT provider FROM declaration WHERE item_id = ?1");
        if (!provider) return std::unexpected(provider.error());
        provider->bind(1, item_id);
        auto provider_row = records::step(*provider);
        if (!provider_row) return std::unexpected(provider_row.error());
        // No declaration, or a provider missing from the catalog, passes this step; then only the
        // test on the value itself decides.
        if (*provider_row) {
          const providers::Provider* p = providers::find(provider->column_text(0));
          if (p && p->real_value) return fail(VaultErrorKind::InvalidInput);
        }
        if (!add::placeholder_possible(value.view())) return fail(VaultErrorKind::InvalidInput);
      } else {
        // An agent may add placeholder hosts but never remove one.
        for (const auto& h : *placeholder_list)
          if (std::find(hosts->begin(), hosts->end(), h) == hosts->end()) return fail(VaultErrorKind::InvalidInput);
      }
      // The requested list replaces the old one whole, in the requested order. With a.example and
      // b.example stored, adding c.example to both passes, while b.example with c.example is
      // refused.
      placeholder_list = *hosts;
    }

    std::vector<EditChange> changes;
    if (title) {
      auto free = free_title_for(conn, item_id, *title);
      if (!free) return std::unexpected(free.error());
      // The comparison uses the title after free_title_for has adjusted it, so a request that ends
      // at the present title causes no update and no history entry.
      if (*free != item->title) {
        auto update = records::prepare(conn, "UPDATE item SET title = ?2 WHERE id = ?1");
        if (!update) return std::unexpected(update.error());
        update->bind(1, item_id).bind(2, *free);
        if (auto done = records::run(*update); !done) return std::unexpected(done.error());
        changes.push_back(EditChange::title());
      }
    }
    if (d.notes && *d.notes != item->notes) {
      auto update = records::prepare(conn, "UPDATE item SET notes = ?2 WHERE id = ?1");
      if (!update) return std::unexpected(update.error());
      update->bind(1, item_id).bind(2, *d.notes);
      if (auto done = records::run(*update); !done) return std::unexpected(done.error());
      if (conn.changes() > 0) changes.push_back(EditChange::notes());
    }
    // Title and notes share one revision step and one Edited event, so changing both moves the
    // revision by 1, not 2.
    if (!changes.empty()) {
      auto bump = records::prepare(conn, "UPDATE item SET revision = revision + 1 WHERE id = ?1");
      if (!bump) return std::unexpected(bump.error());
      bump->bind(1, item_id);
      if (auto done = records::run(*bump); !done) return std::unexpected(done.error());
      if (auto event = history::record(conn, item_id, ItemEventKind::Edited, EditChange::detail(changes)); !event)
        return std::unexpected(event.error());
    }
    if (binding_change) {
      std::string name;
      if (env_name) {
        name = *env_name;
      } else {
        // The upsert overwrites every column, so a call that changes only hosts must read the name
        // back first. No row leaves the name empty, which the event below shows as "Automatic".
        auto stored = records::prepare(conn, "SELECT env_name FROM env_binding WHERE item_id = ?1");
        if (!stored) return std::unexpected(stored.error());
        stored->bind(1, item_id);
        auto row = records::step(*stored);
        if (!row) return std::unexpected(row.error());
        if (*row) name = stored->column_text(0);
      }
      // An update alone would not do, since a binding can be in force with no env_binding row
      // behind it; the insert then creates the row.
      auto upsert = records::prepare(conn,
                                     "INSERT INTO env_binding (item_id, env_name, field, placeholder_hosts) "
                                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(item_id) DO UPDATE SET "
                                     "env_name = excluded.env_name, field = excluded.field, "
                                     "placeholder_hosts = excluded.placeholder_hosts");
      if (!upsert) return std::unexpected(upsert.error());
      upsert->bind(1, item_id).bind(2, name).bind(3, (*binding)->field);
      if (placeholder_list) {
        upsert->bind(4, join_lines(*placeholder_list));
      } else {
        // Null, rather than empty text, marks a binding that has no placeholder hosts.
        upsert->bind_null(4);
      }
      if (auto done = records::run(*upsert); !done) return std::unexpected(done.error());
      std::string event = name.empty() ? std::string("Automatic") : name;
      if (placeholder_list) {
        if (auto shown = agents::EnvDelivery::placeholder(*placeholder_list).history_text()) event += ", " + *shown;
      }
      if (auto recorded = history::record(conn, item_id, ItemEventKind::Variable, event); !recorded)
        return std::unexpected(recorded.error());
    }

    // Read last, inside the same write, so the summary shows the title as stored, including any
    // change made to keep it free.
    auto out = records::item_summary(conn, item_id);
    if (!out) return std::unexpected(out.error());
    return out;
  });
}

// Adds the owner's values as items and settles the request they answer. A request that is no
// longer open gives Conflict, so it cannot be answered twice, and an empty list of values is
// refused before the request is read.
Result<std::vector<ItemSummary>> Vault::save_for_request(std::int64_t request_id, std::span<const detect::Detected> values,
                                                         std::optional<std::string_view> folder_uuid) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (values.empty()) return fail(VaultErrorKind::InvalidInput);
  auto request = credential_request(request_id);
  if (!request) return std::unexpected(request.error());
  if (request->state != CredentialRequestState::Open) return fail(VaultErrorKind::Conflict);
  std::optional<std::string_view> folder = folder_uuid;
  // The caller's folder wins over the one named in the request. The view points into the local
  // request, which must therefore outlive its use in add_place.
  if (!folder && request->folder_uuid) folder = *request->folder_uuid;
  auto place = add_place(folder);
  if (!place) return std::unexpected(place.error());
  const add::ItemOrigin origin = request->origin();
  auto added = store::write(**conn, [&](sql::Connection& db) -> Result<std::vector<ItemSummary>> {
    auto items = add::add_all_in(db, values, *place, origin);
    if (!items) return std::unexpected(items.error());
    // Guards ids.front() below, which needs at least one item.
    if (items->empty()) return fail(VaultErrorKind::Storage);
    std::vector<std::int64_t> ids;
    for (const auto& s : *items) ids.push_back(s.id);
    // Settling inside the same write ties the request's new state to the items. The first item's
    // id is passed on its own, beside the full list.
    if (auto settled = settle_in(db, *request, false, ids.front(), ids); !settled)
      return std::unexpected(settled.error());
    return items;
  });
  if (!added) return added;
  // The items are added and committed; a lost interaction count must not report them failed.
  (void)record_interaction(usage::InteractionKind::Question, question_detail(*request), {});
  return added;
}

}  // namespace tovrel::vault
