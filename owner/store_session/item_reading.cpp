/*
 * Reads credentials for the owner's screens: search rows, the detail view, activity, history,
 * archive and review state, and also builds the field and tag lists for saving. Session methods
 * take the vault through unlocked or read_unlocked and map its errors, while helpers that receive
 * a Vault& rely on the caller to hold it. Search keeps its rows in a cache tied to the vault
 * session and the connection's change count. The detail view is put together in several short
 * holds of the vault, and secret values are left out of it: it carries field names and whether a
 * reveal is live.
 */
#include "owner/store_session/item_reading.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "common/text.hpp"
#include "owner/store_session/one_time_codes.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/items_store/search.hpp"

namespace tovrel::owner::owner_store {

// A field that is not found reads as an empty string, so callers cannot tell a missing label from
// an empty one. The result is an ordinary string that is not wiped, so this is for fields that may
// be shown.
ModelResult<std::string> plain_value(Vault& vault, std::int64_t item, std::string_view field) {
  auto value = vault.reveal(item, field);
  if (!value) {
    if (value.error() == vault::VaultErrorKind::NotFound) return std::string();
    return std::unexpected(map_err(value.error()));
  }
  return std::string(value->view());  // the vault's copy is wiped as it goes
}

// Makes two reveals for one row, which suits a single row; search reads its labels together
// instead.
ModelResult<OwnerSummary> row_in(Vault& vault, const vault::ItemSummary& summary) {
  auto service = plain_value(vault, summary.id, "service");
  if (!service) return std::unexpected(service.error());
  auto project = plain_value(vault, summary.id, "project");
  if (!project) return std::unexpected(project.error());
  return OwnerSummary{summary.id, summary.title, summary.kind, summary.revision, std::move(*service),
                      std::move(*project)};
}

// Takes the vault itself, so a caller that already holds a guard should use row_in.
ModelResult<OwnerSummary> row_from(const SharedVaultSlot& slot, const vault::ItemSummary& summary) {
  auto guard = unlocked(slot);
  if (!guard) return std::unexpected(guard.error());
  return row_in(**guard, summary);
}

ModelResult<std::vector<OwnerSummary>> OwnerSession::search(std::string_view query) {
  auto guard = unlocked();
  if (!guard) {
    // Once the vault is locked, titles and labels from the earlier session must not stay in
    // memory.
    search_cache_.reset();
    return std::unexpected(guard.error());
  }
  std::optional<SearchKey> key;
  // The key joins the vault session's epoch with the connection's running count of changed rows,
  // so a write through this connection or a new session makes older entries miss. It is read under
  // the same guard as the rows. Without a connection the cache is neither asked nor filled.
  if (auto conn = (*guard)->connection()) key = SearchKey{(*guard)->epoch(), (*conn)->total_changes()};
  if (key) {
    if (auto hit = search_cache_.find(*key, query)) return std::move(*hit);
  }
  auto found = (*guard)->search_identities(query);
  if (!found) return std::unexpected(map_err(found.error()));
  auto conn = (*guard)->connection();
  if (!conn) return std::unexpected(map_err(conn.error()));
  // The rows' labels in one read: a statement per label cost most of a search.
  auto labels = vault::list_labels_in(**conn, *found);
  if (!labels) return std::unexpected(map_err(labels.error()));
  std::vector<OwnerSummary> rows;
  rows.reserve(found->size());
  for (std::size_t n = 0; n < found->size(); ++n) {
    // Labels are matched to rows by position, so both lists must keep the order of `found`. Titles
    // are moved out here, which is possible because the label read is already done.
    auto& summary = (*found)[n];
    rows.push_back(OwnerSummary{summary.id, std::move(summary.title), summary.kind, summary.revision,
                                std::move((*labels)[n].service), std::move((*labels)[n].project)});
  }
  if (key) search_cache_.store(*key, query, rows);
  return rows;
}

}  // namespace tovrel::owner::owner_store

namespace tovrel::owner::owner_store {

namespace {

constexpr std::string_view kNoFileDetails = "No vault file is open. Item details are hidden.";
constexpr std::string_view kLockedDetails = "The vault is locked. Item details are hidden.";

// Runs `read` on the unlocked vault and maps its vault error.
template <class F>
auto read_unlocked(const SharedVaultSlot& slot, F read) -> ModelResult<typename std::invoke_result_t<F, Vault&>::value_type> {
  // The guard lives until the return, so `read` runs and its result is moved out while the vault
  // is held. `read` must return the value itself and not a view into the vault.
  auto guard = unlocked(slot);
  if (!guard) return std::unexpected(guard.error());
  auto r = read(**guard);
  if (!r) return std::unexpected(map_err(r.error()));
  return std::move(*r);
}

ModelResult<std::vector<AgentActivityRow>> activity_rows(const SharedVaultSlot& slot, std::string_view statement,
                                                         std::span<const std::int64_t> params) {
  // `params` must follow the order of the placeholders in `statement`. The guard covers the row
  // building too, because activity_row looks up titles in the same vault.
  auto guard = unlocked(slot);
  if (!guard) return std::unexpected(guard.error());
  auto conn = (*guard)->connection();
  if (!conn) return std::unexpected(fail("vault_locked", "The vault is locked. Unlock it first."));
  auto records = vault::agents::query_activity(**conn, statement, params);
  if (!records) return std::unexpected(map_err(records.error()));
  std::vector<AgentActivityRow> rows;
  rows.reserve(records->size());
  for (const auto& record : *records) rows.push_back(activity_row(**guard, record));
  return rows;
}

}  // namespace

// Fields other than the id, the flag and the notice keep their defaults, so a hidden view carries
// no item data.
OwnerDetails OwnerDetails::hidden_view(std::int64_t id, std::string notice) {
  OwnerDetails d;
  d.id = id;
  d.hidden = true;
  d.notice = std::move(notice);
  return d;
}

model::ItemDraft OwnerDetails::to_draft() const {
  model::ItemDraft draft;
  draft.name = name;
  draft.category = kind;
  draft.service = service;
  draft.project = project;
  draft.notes = notes;
  draft.username = username;
  draft.website = website;
  draft.host = host;
  draft.database_name = database_name;
  draft.field_name = field_name;
  draft.public_label = public_label;
  // A hidden line has no value to copy, so its draft value is empty and its stored field name goes
  // along to tell which secret it stands for. A visible line brings its value and no field name.
  for (const auto& line : details) {
    draft.details.push_back(model::DetailDraft{line.hidden, line.label, line.value.value_or(std::string()),
                                               line.hidden ? std::optional<std::string>(line.field) : std::nullopt});
  }
  return draft;
}

// Looks in the fixed table first, then for a label held in a custom field's name, and falls back
// to the raw name, so a field always has some text to show.
std::string field_label(std::string_view field) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"host", "Host"},         {"token", "Token"},         {"website", "Website"},
      {"service", "Service"},   {"project", "Project"},     {"password", "Password"},
      {"username", "Username"}, {"database", "Database"},   {"passphrase", "Key passphrase"},
      {"public_key", "Public key"}, {"private_key", "Private key"},
  };
  for (auto [name, label] : kLabels) {
    if (field == name) return std::string(label);
  }
  if (auto label = vault::access::custom_detail_label(field)) return *label;
  return std::string(field);
}

std::string detail_field_name(std::string_view label) { return vault::access::custom_field_name(label); }

// Blank text adds no field at all instead of an empty one, and the stored value is the trimmed
// text.
void push_plain(std::vector<vault::Field>& fields, std::string_view name, std::string_view value) {
  const auto trimmed = text::trim_white_space(value);
  if (trimmed.empty()) return;
  fields.push_back(vault::Field{std::string(name), vault::SecretValue(trimmed), false});
}

// The typed secret comes first, then the stored one if `keep_stored` is set, then the `missing`
// sentence if the field is required. Typed text is taken exactly as it is, without trimming,
// because white space can be part of a secret.
ModelStatus push_secret(std::vector<vault::Field>& fields, Vault& vault, bool keep_stored, std::int64_t item,
                        std::string_view name, SecretText typed, bool required, std::string_view missing) {
  if (!typed.empty()) {
    fields.push_back(vault::Field{std::string(name), vault::SecretValue(std::move(typed)), true});
    return {};
  }
  if (keep_stored) {
    auto stored = vault.reveal(item, name);
    if (!stored) {
      // An optional field that was not stored is simply left out. For a required one the vault's
      // own error is returned here, not the `missing` sentence.
      if (!required && stored.error() == vault::VaultErrorKind::NotFound) return {};
      return std::unexpected(map_err(stored.error()));
    }
    // A stored but empty secret counts as absent and falls through to the test for required
    // fields.
    if (!stored->empty()) {
      fields.push_back(vault::Field{std::string(name), std::move(*stored), true});
      return {};
    }
  }
  if (required) return std::unexpected(fail("invalid_input", missing));
  return {};
}

// Blank values and exact repeats succeed without adding a tag; "Work" and "work" differ and both
// stay. The limit is in bytes, so letters outside ASCII use it up faster.
ModelStatus push_tag(std::vector<std::string>& tags, std::string_view value) {
  const auto trimmed = text::trim_white_space(value);
  if (trimmed.empty()) return {};
  if (std::find(tags.begin(), tags.end(), trimmed) != tags.end()) return {};
  if (trimmed.size() > kMaxTagBytes) {
    return std::unexpected(fail("invalid_input", "A project or service label is too long to search."));
  }
  tags.emplace_back(trimmed);
  return {};
}

AgentActivityRow activity_row(Vault& vault, const vault::agents::ActivityRecord& record) {
  AgentActivityRow row;
  // A negative time would become a huge number in the unsigned cast, so the text starts at 0
  // instead. `at` below keeps the recorded value.
  row.when = vault::agents::format_utc(static_cast<std::uint64_t>(std::max<std::int64_t>(record.at, 0)));
  row.agent = record.agent_name;
  if (!record.item_id) {
    row.item = "No item";
  } else if (auto details = vault.details(*record.item_id)) {
    row.item = details->title;
  } else {
    row.item = fmt::format("Item {} (deleted)", *record.item_id);
  }
  row.operation = record.operation;
  row.reason = record.reason;
  row.id = record.id;
  row.at = record.at;
  row.decision = record.decision;
  return row;
}

// A missing or locked vault is answered with a hidden view and a notice, not an error, so the
// screen has something to show. If the vault gets locked between the later steps, the call fails
// as a whole and no half-filled view is returned.
ModelResult<OwnerDetails> OwnerSession::details(std::int64_t item) {
  {
    // The block lets go of the mutex before the steps below ask for the vault again.
    std::lock_guard lock(slot_->mutex);
    if (!slot_->vault) return OwnerDetails::hidden_view(item, std::string(kNoFileDetails));
  }
  if (is_locked()) return OwnerDetails::hidden_view(item, std::string(kLockedDetails));

  auto stored = read_unlocked(slot_, [&](Vault& v) { return v.details(item); });
  if (!stored) return std::unexpected(stored.error());
  OwnerDetails d;
  d.id = stored->id;
  d.name = stored->title;
  d.kind = stored->kind;
  d.revision = stored->revision;
  d.notes = stored->notes;
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    // Pairs a stored field name with its place in the view; "database" and "public_key" go to
    // members with other names. A field that the item lacks becomes an empty string.
    std::pair<std::string_view, std::string*> plain[] = {
        {"service", &d.service},   {"project", &d.project},        {"username", &d.username},
        {"website", &d.website},   {"host", &d.host},              {"database", &d.database_name},
        {"public_key", &d.public_label},
    };
    for (auto [name, slot] : plain) {
      auto value = plain_value(**guard, item, name);
      if (!value) return std::unexpected(value.error());
      *slot = std::move(*value);
    }
  }
  if (d.kind == vault::CredentialKind::Custom) {
    // The main secret is the first secret field without the "x_" prefix: with secret fields
    // "x_pin" and "token" it is "token". If there is none, the name stays empty.
    for (const auto& f : stored->fields) {
      if (f.secret && !f.name.starts_with("x_")) {
        d.field_name = f.name;
        break;
      }
    }
  }
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    for (const auto& f : stored->fields) {
      auto label = vault::access::custom_detail_label(f.name);
      // A field without a custom label has its own place in the view and is no detail line.
      if (!label) continue;
      auto code = is_code_field(**guard, static_cast<std::uint64_t>(item), f);
      if (!code) return std::unexpected(code.error());
      // A one-time code field is hidden even when it is not marked secret. A hidden line keeps an
      // empty value, so the text is not read for it at all.
      DetailLine line{f.name, std::move(*label), std::nullopt, f.secret || *code, *code};
      if (!line.hidden) {
        auto value = plain_value(**guard, item, f.name);
        if (!value) return std::unexpected(value.error());
        line.value = std::move(*value);
      }
      d.details.push_back(std::move(line));
    }
    auto archived = (*guard)->is_archived(item);
    if (!archived) return std::unexpected(map_err(archived.error()));
    d.archived = *archived;
  }
  // One reading of the clock serves the whole loop, so two reveals with the same end cannot come
  // out differently.
  const Instant now = clock_();
  for (const auto& f : stored->fields) {
    if (!f.secret) continue;
    // Gives the name and whether a reveal is still live, not the value. Custom secret fields
    // appear here as well as among the detail lines.
    d.secrets.push_back(SecretLine{f.name, reveals_.live(static_cast<std::uint64_t>(item), f.name, now) != nullptr});
  }
  return d;
}

ModelResult<std::vector<std::string>> OwnerSession::secret_fields(std::int64_t item) {
  auto stored = read_unlocked(slot_, [&](Vault& v) { return v.details(item); });
  if (!stored) return std::unexpected(stored.error());
  std::vector<std::string> names;
  for (const auto& f : stored->fields) {
    // Names that the vault treats as hidden are left out, so this list can be shorter than the
    // secrets in the detail view.
    if (f.secret && !vault::is_hidden_field_name(f.name)) names.push_back(f.name);
  }
  return names;
}

ModelResult<std::map<std::int64_t, std::int64_t>> OwnerSession::archived() {
  return read_unlocked(slot_, [](Vault& v) { return v.archived_items(); });
}

ModelResult<bool> OwnerSession::is_archived(std::int64_t item) {
  return read_unlocked(slot_, [&](Vault& v) { return v.is_archived(item); });
}

ModelResult<std::map<std::int64_t, vault::ItemTimes>> OwnerSession::item_times() {
  return read_unlocked(slot_, [](Vault& v) { return v.item_times(); });
}

ModelResult<std::vector<vault::ItemEvent>> OwnerSession::item_events(std::int64_t item, std::uint32_t limit) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  // The id is checked after the guard, so a locked vault is reported as locked even for a bad id.
  if (item < 1) return std::unexpected(invalid_input());
  auto events = (*guard)->item_events(item, limit);
  if (!events) return std::unexpected(map_err(events.error()));
  return std::move(*events);
}

// The first guard is there to report a locked vault before a bad id. It is released at the end of
// its block because activity_rows takes the vault again.
ModelResult<std::vector<AgentActivityRow>> OwnerSession::item_activity(std::int64_t item, std::uint32_t limit) {
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
  }
  if (item < 1) return std::unexpected(invalid_input());
  // The item comes first and the row limit second. A larger request is cut to kActivityRowsRead
  // rows.
  const std::int64_t params[] = {item, std::min(limit, kActivityRowsRead)};
  return activity_rows(slot_, vault::agents::kItemActivity, params);
}

ModelResult<std::vector<AgentActivityRow>> OwnerSession::activity(std::uint32_t limit) {
  const std::int64_t params[] = {std::min(limit, kActivityRowsRead)};
  return activity_rows(slot_, vault::agents::kAllActivity, params);
}

ModelResult<bool> OwnerSession::needs_review(std::int64_t item) {
  return read_unlocked(slot_, [&](Vault& v) { return v.needs_review(item); });
}

ModelResult<std::vector<std::pair<std::int64_t, std::string>>> OwnerSession::items_needing_review() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto ids = (*guard)->items_needing_review();
  if (!ids) return std::unexpected(map_err(ids.error()));
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto raw : *ids) {
    const auto id = static_cast<std::int64_t>(raw);
    auto d = (*guard)->details(id);
    // One item whose details cannot be read does not fail the list; it appears under its id, for
    // example "Item 12".
    out.emplace_back(id, d ? d->title : fmt::format("Item {}", id));
  }
  return out;
}

// The caller must hold the vault for the whole call. Rows come in ascending id order, and a
// failure partway drops the rows read so far instead of returning a short list.
ModelResult<std::vector<std::pair<std::int64_t, std::string>>> all_items(Vault& vault) {
  auto conn = vault.connection();
  if (!conn) return std::unexpected(fail("vault_locked", "The vault is locked. Unlock it first."));
  const auto storage = [] { return std::unexpected(map_err(vault::VaultError(vault::VaultErrorKind::Storage))); };
  auto select = (*conn)->prepare("SELECT id, title FROM item ORDER BY id ASC");
  if (!select) return storage();
  std::vector<std::pair<std::int64_t, std::string>> items;
  while (true) {
    auto row = select->step();
    // A step has three outcomes: an error, false when the rows are used up, and true when a row is
    // ready to read.
    if (!row) return storage();
    if (!*row) break;
    items.emplace_back(select->column_int(0), select->column_text(1));
  }
  return items;
}

}  // namespace tovrel::owner::owner_store
