/*
 * Replaces the secret value of an agent's own item and keeps the old value for a limited time. One
 * write picks the field, swaps the value, saves the old one in item_origin, raises the revision,
 * records an edit event and updates the declaration. redeclare_in makes sure that a new value
 * cannot lower the declared risk. prune_previous_values later clears old values that have expired
 * or are no longer needed.
 */
#include <algorithm>
#include <limits>

#include "vault/agent_items/agent_items.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/detect/detect.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items_store/add.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/items_store/items.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace agent_items {
namespace {

using policy::DeclarationSource;

// The limit counts bytes and is inclusive: 65,536 passes and 65,537 is refused.
constexpr std::size_t kMaxValue = 65'536;

// Compares the underlying numbers, so it relies on enumerators being declared from least to most
// cautious. Reordering such an enum would silently change the results.
template <class E>
E more_cautious(E a, E b) {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

}  // namespace

// Merges what the new value suggests with what is stored, taking the higher setting of each pair.
// If the stored risk ranks above the suggested one, it stays; if it ranks below, it is raised.
Status redeclare_in(sql::Connection& conn, std::int64_t item_id, std::string_view value) {
  agents::Declaration suggested;
  policy::DeclarationSources suggested_sources{DeclarationSource::Default, DeclarationSource::Default,
                                               DeclarationSource::Default, DeclarationSource::Default};
  // These strict settings apply unless detection gives exactly one match. With no match or
  // several, there is no single answer to rely on.
  suggested.environment = agents::Environment::Production;
  suggested.risk = agents::RiskLevel::High;
  suggested.scope = agents::Scope::Admin;
  suggested.reversibility = agents::Reversibility::Irreversible;
  if (const auto found = detect::detect(value); found.size() == 1) {
    const detect::Detected& d = found.front();
    suggested.environment = d.environment;
    suggested.risk = d.risk;
    suggested.scope = d.scope;
    suggested.reversibility = d.reversibility;
    suggested_sources = d.sources;
  }

  auto stored = policy::declaration_in(conn, item_id);
  if (!stored) return std::unexpected(stored.error());
  std::optional<agents::Declaration> current;
  std::string provider;
  if (*stored) {
    current = (*stored)->declaration;
    provider = (*stored)->provider;
  }
  auto sources = policy::sources_in(conn, item_id);
  if (!sources) return std::unexpected(sources.error());

  // Without a stored declaration the suggestion is used as it is. With one, the project is carried
  // over, because the new value says nothing about it.
  agents::Declaration next = suggested;
  if (current) {
    next.project = current->project;
    next.environment = more_cautious(current->environment, suggested.environment);
    next.risk = more_cautious(current->risk, suggested.risk);
    next.scope = more_cautious(current->scope, suggested.scope);
    next.reversibility = more_cautious(current->reversibility, suggested.reversibility);
  }
  // Sources are merged by the same ranking but separately from the settings, so a source can
  // change while its setting stays the same.
  const policy::DeclarationSources next_sources{more_cautious(sources->environment, suggested_sources.environment),
                                                more_cautious(sources->risk, suggested_sources.risk),
                                                more_cautious(sources->scope, suggested_sources.scope),
                                                more_cautious(sources->reversibility, suggested_sources.reversibility)};
  // Declaration and sources are compared and written independently, so an unchanged half causes no
  // write.
  if (!current || !(*current == next)) {
    if (auto written = policy::write_declaration_in(conn, item_id, next, provider); !written) return written;
  }
  if (next_sources != *sources) {
    if (auto written = policy::write_sources_in(conn, item_id, next_sources); !written) return written;
  }
  return {};
}

}  // namespace agent_items

// Returns the item's summary as it stands after the change. The steps share one write and depend
// on their order: the old value must be read before it is overwritten, and the summary comes last.
Result<ItemSummary> Vault::replace_own_item_value(std::int64_t agent_id, std::int64_t item_id, std::string_view value) {
  using namespace agent_items;
  if (agent_id < 1 || item_id < 1 || value.empty() || value.size() > kMaxValue) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& conn) -> Result<ItemSummary> {
    // The result has two layers: an error ends the call, while an empty binding means that the
    // field has to be found another way.
    auto binding = own_item_binding(conn, agent_id, item_id);
    if (!binding) return std::unexpected(binding.error());

    std::string field;
    if (*binding) {
      field = (*binding)->field;
    } else {
      // Without a binding, the secret field with the lowest position is taken. An item that has no
      // secret field is refused.
      auto first = records::prepare(
          conn, "SELECT name FROM item_field WHERE item_id = ?1 AND secret = 1 ORDER BY position LIMIT 1");
      if (!first) return std::unexpected(first.error());
      first->bind(1, item_id);
      auto row = records::step(*first);
      if (!row) return std::unexpected(row.error());
      if (!*row) return fail(VaultErrorKind::InvalidInput);
      field = first->column_text(0);
    }
    if (is_hidden_field_name(field)) return fail(VaultErrorKind::InvalidInput);
    // A binding that delivers to hosts needs a value for which a placeholder is possible, so other
    // values are refused before anything is written.
    if (*binding && (*binding)->delivery.hosts() && !add::placeholder_possible(value))
      return fail(VaultErrorKind::InvalidInput);

    SecretBytes old_value;
    {
      // This must run before the UPDATE below, or the new value would be kept as the previous one.
      auto read = records::prepare(conn, "SELECT value FROM item_field WHERE item_id = ?1 AND name = ?2 AND secret = 1");
      if (!read) return std::unexpected(read.error());
      read->bind(1, item_id).bind(2, field);
      auto row = records::step(*read);
      if (!row) return std::unexpected(row.error());
      if (!*row) return fail(VaultErrorKind::InvalidInput);
      old_value = read->column_secret(0);
    }
    {
      auto store = records::prepare(conn, "UPDATE item_field SET value = ?3 WHERE item_id = ?1 AND name = ?2 AND secret = 1");
      if (!store) return std::unexpected(store.error());
      store->bind(1, item_id).bind(2, field).bind(3, value);
      if (auto done = records::run(*store); !done) return std::unexpected(done.error());
      // Exactly one field may change. If several secret fields shared the name, the count would be
      // higher and the call would fail.
      if (conn.changes() != 1) return fail(VaultErrorKind::InvalidInput);
    }
    // Remembers the newest use id at the moment of the swap, or 0 if there are no uses yet.
    // Pruning treats higher ids as uses of the new value.
    auto highest = records::prepare(conn, "SELECT COALESCE(MAX(id), 0) FROM item_use");
    if (!highest) return std::unexpected(highest.error());
    auto last_use = records::scalar(*highest);
    if (!last_use) return std::unexpected(last_use.error());
    auto now = records::now_i64();
    if (!now) return std::unexpected(now.error());
    {
      // There is room for one previous value per row, so a second replacement overwrites the one
      // kept by the first.
      auto keep = records::prepare(conn,
                                   "UPDATE item_origin SET previous_value = ?2, previous_field = ?3, previous_at = ?4, "
                                   "previous_use = ?5 WHERE item_id = ?1");
      if (!keep) return std::unexpected(keep.error());
      keep->bind(1, item_id).bind(2, old_value.view()).bind(3, field).bind(4, *now).bind(5, *last_use);
      if (auto done = records::run(*keep); !done) return std::unexpected(done.error());
    }
    {
      auto bump = records::prepare(conn, "UPDATE item SET revision = revision + 1 WHERE id = ?1");
      if (!bump) return std::unexpected(bump.error());
      bump->bind(1, item_id);
      if (auto done = records::run(*bump); !done) return std::unexpected(done.error());
      // The event is given the field's name, not its old or new value.
      const EditChange change = EditChange::secret(field);
      if (auto event = history::record(conn, item_id, ItemEventKind::Edited, EditChange::detail(std::span(&change, 1)));
          !event)
        return std::unexpected(event.error());
    }
    if (auto redeclared = redeclare_in(conn, item_id, value); !redeclared) return std::unexpected(redeclared.error());

    auto out = records::item_summary(conn, item_id);
    if (!out) return std::unexpected(out.error());
    return out;
  });
}

// Clears previous values and returns how many rows were cleared. A value is kept while its time
// has not run out and the item has had no allowed use since the swap.
Result<std::int64_t> Vault::prune_previous_values() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto now = records::now_i64();
  if (!now) return std::unexpected(now.error());
  // With previous_use at 40, an allowed use of the same item with id 41 clears the value at once,
  // while a use with another outcome does not. Without such a use, it goes once previous_at plus
  // the period is no longer above now.
  auto clear = records::prepare(
      **conn,
      "UPDATE item_origin SET previous_value = NULL, previous_field = NULL, previous_at = NULL, previous_use = NULL "
      "WHERE previous_value IS NOT NULL AND NOT (previous_at + ?1 > ?2 AND NOT EXISTS (SELECT 1 FROM item_use u "
      "WHERE u.item_id = item_origin.item_id AND u.outcome = 'allowed' AND u.id > item_origin.previous_use))");
  if (!clear) return std::unexpected(clear.error());
  clear->bind(1, agent_items::kPreviousValueSeconds).bind(2, *now);
  if (auto done = records::run(*clear); !done) return std::unexpected(done.error());
  // The count belongs to the connection's last change, so it must be read before another statement
  // modifies rows.
  return (*conn)->changes();
}

}  // namespace tovrel::vault
