/*
 * Stores, lists and denies agents' requests for vault items, and builds the catalogue of
 * unarchived items with their visible details. A request is checked and inserted inside one
 * `store::write` callback together with its history event, and starts as 'open'; denial first
 * tries the scoped form, which is answered with a receipt, and falls back to updating the plain
 * row. The catalogue is built in stages: item heads are filtered, sorted and bounded, then the
 * fields and bindings are read in bulk and joined to the heads in memory. Failures travel as
 * `Result` errors, so a step that fails ends the operation it belongs to.
 */
#include "vault/access/access.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "common/text.hpp"
#include "vault/access/access_once.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/otp.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace access {
namespace {

// Indexed by the numeric value of `AccessRequestState`, so the two must keep the same order:
// "denied" stands at index 2 because `Denied` is 2. The same words are stored in the `state`
// column and spelled out in the SQL here, so changing one affects rows already written.
constexpr std::array<std::string_view, 6> kStateTexts = {"open",         "granted", "denied",
                                                         "allowed_once", "expired", "invalidated"};

// A scoped request's receipt names this computer (the asker) as the answering device.
constexpr std::size_t kDeviceNameBytes = 64;

// The first `chars` Unicode scalar values of `text`; invalid bytes count as one each.
std::string first_chars(std::string_view text, std::size_t chars) {
  // `pos` advances by whole decoded characters, so the cut cannot split one: a limit of 200 over
  // three-byte characters keeps 600 bytes. A shorter text ends the loop early and is returned
  // whole.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) pos += tovrel::text::decode_utf8(text, pos).length;
  return std::string(text.substr(0, pos));
}

bool only_white_space(std::string_view text) { return tovrel::text::trim_white_space(text).empty(); }

// The working directory as stored: trimmed, empty or an absolute path within its limit.
Result<std::string> checked_cwd(std::string_view cwd) {
  const std::string_view trimmed = tovrel::text::trim_white_space(cwd);
  if (trimmed.empty()) return std::string();
  // The empty case has already returned, so a missing directory is not refused for lacking a
  // slash. The limit counts bytes after trimming: 1024 pass, 1025 fail. A control character inside
  // the path is refused, not replaced as in a reason, since replacing it would name another
  // directory. Only the text is judged; the file system is not consulted.
  if (trimmed.size() > kMaxCwdBytes || tovrel::text::has_control(trimmed) || !trimmed.starts_with('/'))
    return fail(VaultErrorKind::InvalidInput);
  return std::string(trimmed);
}

// `text` must take exactly two integer parameters, ?1 and ?2. The answer is whether the first step
// yields a row, so the selected columns do not matter.
Result<bool> has_row(sql::Connection& conn, std::string_view text, std::int64_t a, std::int64_t b) {
  auto stmt = records::prepare(conn, text);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, a).bind(2, b);
  return records::step(*stmt);
}

// The (agent, item) of a request that is still open; NotFound otherwise.
Result<std::pair<std::int64_t, std::int64_t>> open_target_in(sql::Connection& conn, std::int64_t request_id) {
  // The state test is part of the query, so an unknown id and a request already decided both end
  // as NotFound.
  auto stmt = records::prepare(conn, "SELECT agent_id, item_id FROM access_request WHERE id = ?1 AND state = 'open'");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, request_id);
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::NotFound);
  const std::int64_t agent_id = stmt->column_int(0);
  const std::int64_t item_id = stmt->column_int(1);
  // Ids start at 1 throughout this code, so a smaller one in a stored row is reported as a storage
  // fault and not passed on.
  if (agent_id < 1 || item_id < 1) return fail(VaultErrorKind::Storage);
  return std::pair{agent_id, item_id};
}

Result<bool> is_archived_in(sql::Connection& conn, std::int64_t item_id) {
  auto stmt = records::prepare(conn, "SELECT 1 FROM item_archive WHERE item_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, item_id);
  return records::step(*stmt);
}

// An empty optional means that no request is open, which is kept apart from a failed read. If
// several were open for the same pair, the lowest id would be returned.
Result<std::optional<std::int64_t>> open_request_for(sql::Connection& conn, std::int64_t agent_id,
                                                     std::int64_t item_id) {
  auto stmt = records::prepare(
      conn, "SELECT id FROM access_request WHERE agent_id = ?1 AND item_id = ?2 AND state = 'open' ORDER BY id LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, agent_id).bind(2, item_id);
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int(0));
}

Result<std::int64_t> count_open(sql::Connection& conn, std::int64_t agent_id) {
  auto stmt = records::prepare(conn, "SELECT COUNT(*) FROM access_request WHERE agent_id = ?1 AND state = 'open'");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, agent_id);
  return records::scalar(*stmt);
}

// An unknown agent reads as false, as does a flag other than 1. Revocation is not looked at here;
// `request_access` calls `require_active_agent` before this.
Result<bool> sees_all_in(sql::Connection& conn, std::int64_t agent_id) {
  auto stmt = records::prepare(conn, "SELECT see_all FROM agent WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, agent_id);
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) == 1;
}

// The history entry is given the agent's name, not its id, so the name is looked up first. Callers
// run this inside their write callback and return its error, so a request or denial is not
// reported as done without its event.
Status record_event(sql::Connection& conn, std::int64_t item_id, std::int64_t agent_id, ItemEventKind kind) {
  auto name = history::agent_name(conn, agent_id);
  if (!name) return std::unexpected(name.error());
  return history::record(conn, item_id, kind, *name);
}

// What the catalogue shows and checks of one item's fields.
struct ItemFields {
  struct Detail {
    std::int64_t position = 0;
    std::string name;
    std::string value;
  };
  // Non-secret fields, one-time-code seeds and passkey data left out.
  std::vector<Detail> details;
  // Non-empty secret fields with their positions, for the binding check.
  std::vector<std::pair<std::int64_t, agents::SecretFieldFact>> secrets;
  struct CodeCheck {
    std::int64_t position = 0;
    std::string name;
    bool code = false;
  };
  // Every field but passkey data, for the one-time-password check.
  std::vector<CodeCheck> code_checks;

  // As `Vault::code_field` reads it: fields in (position, row) order, each judged by the
  // value of the first field of its name, and exactly one of them a code.
  bool has_code() const {
    // The keys are views into the names held by `code_checks`, which must not change while the map
    // lives.
    std::unordered_map<std::string_view, bool> first_of_name;
    int codes = 0;
    for (const CodeCheck& check : code_checks) {
      // `try_emplace` leaves the first entry of a name in place and returns it, so later fields of
      // that name repeat its verdict. Two fields named "x" whose first is a code count as 2, and
      // the result is false; if only the second is a code, they count as 0.
      if (first_of_name.try_emplace(check.name, check.code).first->second) ++codes;
    }
    return codes == 1;
  }
};

// The fields of the listed items in one pass over every field row, so that the cost does
// not grow with a statement per item. Rows come in row order; the stable sorts by position
// then give each item's fields in (position, row) order.
Result<std::unordered_map<std::int64_t, ItemFields>> listed_fields(sql::Connection& conn,
                                                                  std::span<const std::int64_t> ids) {
  std::unordered_map<std::int64_t, ItemFields> fields;
  fields.reserve(ids.size());
  // Each listed id gets an entry up front. The map thus serves as the filter for the rows below,
  // and an item without fields still has an empty entry for `catalog_in` to find.
  for (const std::int64_t id : ids) fields.try_emplace(id);
  auto stmt = records::prepare(conn, "SELECT item_id, position, name, value, secret FROM item_field");
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = records::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto found = fields.find(stmt->column_int(0));
    if (found == fields.end()) continue;
    const std::int64_t position = stmt->column_int(1);
    // Views into the statement's row hold only until the next step, so whatever is kept must be
    // copied within this pass of the loop.
    const std::string_view name = records::column_view(*stmt, 2);
    // Seen where the engine holds it: a secret value is never copied.
    const std::string_view value = records::column_view(*stmt, 3);
    // This comes before the split by secret flag because a code may sit in a secret or a
    // non-secret field. Only the name and the verdict are kept, not the value.
    if (!is_hidden_field_name(name)) {
      found->second.code_checks.push_back({position, std::string(name), otp::is_code_field(name, value)});
    }
    // SQLite converts other types when asked for an integer, and NULL becomes 0. Without the type
    // test, a row with a NULL flag would pass for non-secret and its value would be shown. The
    // type is read before the integer because SQLite leaves it undefined after a conversion. Rows
    // with another type or number enter neither `details` nor `secrets`.
    const bool integer_flag = stmt->column_type(4) == SQLITE_INTEGER;
    const std::int64_t secret = stmt->column_int(4);
    if (integer_flag && secret == 0) {
      // Blank values are dropped together with passkey data and setup keys, so a detail in the
      // catalogue has something to show.
      if (name.starts_with("passkey_") || only_white_space(value) || is_setup_key_field(name, value)) continue;
      found->second.details.push_back({position, std::string(name), first_chars(value, kDetailValueChars)});
    } else if (integer_flag && secret == 1 && !value.empty()) {
      // Of a secret value, only the fact whether it is a one-time-password URI goes on to the
      // binding check.
      found->second.secrets.push_back({position, {std::string(name), otp::is_totp_uri(value)}});
    }
  }
  for (auto& [id, item] : fields) {
    // Stability matters when positions repeat: rows a, b, c with positions 2, 1, 1 must become b,
    // c, a. `has_code` depends on that order, since the first field of a name decides for the
    // others.
    std::ranges::stable_sort(item.details, {}, &ItemFields::Detail::position);
    std::ranges::stable_sort(item.secrets, {}, &std::pair<std::int64_t, agents::SecretFieldFact>::first);
    std::ranges::stable_sort(item.code_checks, {}, &ItemFields::CodeCheck::position);
  }
  return fields;
}

struct StoredBinding {
  std::string field;
  std::string env_name;  // as stored: empty means the default name
};

// The field and variable of each stored binding, by item.
Result<std::unordered_map<std::int64_t, StoredBinding>> stored_binding_fields(sql::Connection& conn) {
  auto stmt = records::prepare(conn, "SELECT item_id, field, env_name FROM env_binding");
  if (!stmt) return std::unexpected(stmt.error());
  std::unordered_map<std::int64_t, StoredBinding> out;
  auto walked = records::each_row(*stmt, [&](sql::Statement& row) -> Result<void> {
    // `emplace` keeps the entry already present, so if an item had more than one row, the first
    // one read would count.
    out.emplace(row.column_int(0), StoredBinding{row.column_text(1), row.column_text(2)});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// `kind` stays as the stored text here; `catalog_entry` parses it and also hands the raw text to
// the binding check.
struct ItemHead {
  std::int64_t id = 0;
  std::string title;
  std::string kind;
  std::optional<std::string> folder;  // the uuid it is filed under, live or not
};

// The unarchived items in catalogue order that `keep` accepts, at most the catalogue
// limit. The filter runs before the bound so that an agent with a narrow view still gets
// up to the full limit of the items it may see.
template <class Keep>
Result<std::vector<ItemHead>> catalog_heads(sql::Connection& conn, Keep&& keep) {
  // In the order of "ORDER BY item.title COLLATE NOCASE, item.id" (text titles before any
  // stored as a blob), sorted here: the engine's sorter would allocate for every row.
  // The folder is the one the item is filed in; whether it is live is the tree's to say.
  auto stmt = records::prepare(conn,
                               "SELECT item.id, item.title, item.kind, item_folder.folder_uuid, "
                               "typeof(item.title) = 'blob' FROM item "
                               "LEFT JOIN item_folder ON item_folder.item_id = item.id "
                               "WHERE item.id NOT IN (SELECT item_id FROM item_archive)");
  if (!stmt) return std::unexpected(stmt.error());
  struct Row {
    ItemHead head;
    bool blob_title = false;
  };
  // The rows are gathered in full before filtering, because the limit must fall on sorted titles
  // and the query returns them in no set order.
  std::vector<Row> rows;
  for (;;) {
    auto row = records::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    rows.push_back({{stmt->column_int(0), stmt->column_text(1), stmt->column_text(2), stmt->column_optional_text(3)},
                    stmt->column_int(4) == 1});
  }
  std::ranges::sort(rows, [](const Row& a, const Row& b) {
    // When just one title is a blob, `a` comes first exactly when `b` is the blob one.
    if (a.blob_title != b.blob_title) return b.blob_title;
    // Blob titles are compared byte by byte, text titles without regard to ASCII case. Equal
    // titles fall back to the id, which makes the order repeatable: "Apple" with id 3 comes before
    // "apple" with id 7.
    const int order = a.blob_title ? a.head.title.compare(b.head.title) : records::nocase_compare(a.head.title, b.head.title);
    return order != 0 ? order < 0 : a.head.id < b.head.id;
  });
  std::vector<ItemHead> heads;
  for (Row& row : rows) {
    if (static_cast<std::int64_t>(heads.size()) >= kCatalogLimit) break;
    // A bad id fails the whole catalogue. The test must come before `keep`, because the agent's
    // filter casts the id to an unsigned type, where a negative one would turn into a huge number.
    if (row.head.id < 1) return fail(VaultErrorKind::Storage);
    if (!keep(row.head.id)) continue;
    heads.push_back(std::move(row.head));
  }
  return heads;
}

// `tree` is the folder tree of live folders, read once for the whole catalogue; none when
// it cannot be read.
Result<CatalogEntry> catalog_entry(ItemFields& fields, const StoredBinding* stored, const Tree* tree, ItemHead head) {
  CatalogEntry entry;
  entry.has_code = fields.has_code();
  entry.id = head.id;
  entry.title = std::move(head.title);
  // Names and values are moved out of `fields`, so an item's fields can be turned into an entry
  // only once.
  for (ItemFields::Detail& detail : fields.details) {
    // Without a custom label, the stored field name itself serves as the label.
    auto label = custom_detail_label(detail.name);
    entry.details.emplace_back(label ? std::move(*label) : std::move(detail.name), std::move(detail.value));
  }
  if (head.folder && tree != nullptr && tree->contains(*head.folder)) {
    // A folder path that cannot be resolved shows as no folder.
    entry.folder = tree->path(*head.folder);
  }
  const auto kind = kind_from_str(head.kind);
  // An unknown kind stops the whole catalogue with UnsupportedSchema; the item is not silently
  // left out.
  if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
  entry.kind = *kind;
  std::vector<agents::SecretFieldFact> secrets;
  secrets.reserve(fields.secrets.size());
  // The positions have done their work in the sort. From here the order of the vector alone
  // carries the field order to `binding_field`.
  for (auto& [position, fact] : fields.secrets) secrets.push_back(std::move(fact));
  // The empty optional tells `binding_field` that nothing is stored for the item, which differs
  // from a stored field name.
  const std::optional<std::string> stored_field = stored ? std::optional<std::string>(stored->field) : std::nullopt;
  auto field = agents::binding_field(head.kind, stored_field, secrets);
  if (!field) return std::unexpected(field.error());
  // A stored row does not by itself make a binding: the field that `binding_field` returns
  // decides, with or without such a row. `env_name` stays empty when there is none.
  entry.has_binding = field->has_value();
  if (entry.has_binding) entry.env_name = agents::process_env_name(entry.id, stored ? stored->env_name : "");
  return entry;
}

// The item rows, their fields and the stored bindings are each read once, whatever the
// number of items.
template <class Keep>
Result<std::vector<CatalogEntry>> catalog_in(sql::Connection& conn, Keep&& keep) {
  // The heads come first because they fix which items count. With a limit of 1000, fields are then
  // kept for at most 1000 items, however many the vault holds.
  auto heads = catalog_heads(conn, std::forward<Keep>(keep));
  if (!heads) return std::unexpected(heads.error());
  std::vector<std::int64_t> ids;
  ids.reserve(heads->size());
  for (const ItemHead& head : *heads) ids.push_back(head.id);
  auto fields = listed_fields(conn, ids);
  if (!fields) return std::unexpected(fields.error());
  auto bindings = stored_binding_fields(conn);
  if (!bindings) return std::unexpected(bindings.error());
  // A failed load is not returned as an error: the catalogue is still built, and its entries show
  // no folder.
  const auto tree = Tree::load(conn);
  std::vector<CatalogEntry> entries;
  entries.reserve(heads->size());
  for (ItemHead& head : *heads) {
    const auto bound = bindings->find(head.id);
    const StoredBinding* stored = bound == bindings->end() ? nullptr : &bound->second;
    // The lookup finds an entry for each head, since `listed_fields` made one per id. Moving
    // `head` leaves its integer id unchanged, so the order in which the arguments are evaluated
    // does not matter.
    auto entry = catalog_entry((*fields)[head.id], stored, tree ? &*tree : nullptr, std::move(head));
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The columns that `request_from` reads, from an access request and its agent and item.
constexpr std::string_view kRequestRows =
    "SELECT access_request.id, access_request.agent_id, agent.name, access_request.item_id, item.title, "
    "access_request.reason, access_request.cwd, access_request.created_at, access_request.state "
    "FROM access_request JOIN agent ON agent.id = access_request.agent_id "
    "JOIN item ON item.id = access_request.item_id ";

// The column numbers follow the SELECT list of `kRequestRows`, and both must change together. A
// row with an id below 1, a negative time or an unknown state text is refused as a storage fault.
Result<AccessRequest> request_from(const sql::Statement& row) {
  AccessRequest r;
  r.id = row.column_int(0);
  r.agent_id = row.column_int(1);
  r.agent_name = row.column_text(2);
  r.item_id = row.column_int(3);
  r.item_title = row.column_text(4);
  r.reason = row.column_text(5);
  r.cwd = row.column_text(6);
  r.created_at = row.column_int(7);
  const auto state = parse_state(row.column_text(8));
  if (r.id < 1 || r.agent_id < 1 || r.item_id < 1 || r.created_at < 0 || !state) return fail(VaultErrorKind::Storage);
  r.state = *state;
  return r;
}

}  // namespace

// `state` must be one of the named enumerators, since its number is used as the index without a
// range check.
std::string_view state_text(AccessRequestState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

// The match is exact, including case. The index found becomes the enum value, the reverse of
// `state_text`.
std::optional<AccessRequestState> parse_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i)
    if (kStateTexts[i] == text) return static_cast<AccessRequestState>(i);
  return std::nullopt;
}

std::string clean(std::string_view text, std::size_t max_bytes) {
  // Replacing comes before trimming, so a control character at either end turns into a space and
  // is trimmed away: a newline, "deploy" and a tab give "deploy". Cutting comes last, so leading
  // blanks do not use up the byte limit. `trimmed` points into `replaced`, so the result has to be
  // copied out before returning.
  const std::string replaced = tovrel::text::replace_controls(text, ' ');
  const std::string_view trimmed = tovrel::text::trim_white_space(replaced);
  return std::string(tovrel::text::cut_to(trimmed, max_bytes));
}

}  // namespace access

using access::AccessRequest;
using access::CatalogEntry;

// Returns the request's id and whether it was created by this call. The texts are checked before
// the write starts; everything that depends on stored rows is checked inside it, just ahead of the
// insert.
Result<std::pair<std::int64_t, bool>> Vault::request_access(std::int64_t agent_id, std::int64_t item_id,
                                                           std::string_view reason, std::string_view cwd) {
  if (agent_id < 1 || item_id < 1) return fail(VaultErrorKind::InvalidInput);
  const std::string cleaned = access::clean(reason, access::kMaxReasonBytes);
  // Tested after cleaning, so a reason made up only of blanks or control characters is refused as
  // well.
  if (cleaned.empty()) return fail(VaultErrorKind::InvalidInput);
  auto stored_cwd = access::checked_cwd(cwd);
  if (!stored_cwd) return std::unexpected(stored_cwd.error());
  return store::write(connection(), [&](sql::Connection& c, std::int64_t now) -> Result<std::pair<std::int64_t, bool>> {
    if (auto active = agents::require_active_agent(c, agent_id); !active) return std::unexpected(active.error());
    auto sees_all = access::sees_all_in(c, agent_id);
    if (!sees_all) return std::unexpected(sees_all.error());
    if (auto item = agents::require_item(c, item_id); !item) return std::unexpected(item.error());
    auto archived = access::is_archived_in(c, item_id);
    if (!archived) return std::unexpected(archived.error());
    // An archived item and an agent without the see-all flag get the same NotFound as an item
    // hidden by the agent's exceptions below, so the error does not tell these cases apart.
    if (*archived || !*sees_all) return fail(VaultErrorKind::NotFound);
    auto view = exceptions::view_in(c, static_cast<std::uint64_t>(agent_id));
    if (!view) return std::unexpected(view.error());
    if (!view->is_visible(static_cast<std::uint64_t>(item_id))) return fail(VaultErrorKind::NotFound);
    auto binding = agents::process_binding_in(c, item_id);
    if (!binding) return std::unexpected(binding.error());
    // An item with no process binding cannot be requested.
    if (!*binding) return fail(VaultErrorKind::InvalidInput);
    auto granted = access::has_row(c, "SELECT 1 FROM exec_grant WHERE agent_id = ?1 AND item_id = ?2", agent_id, item_id);
    if (!granted) return std::unexpected(granted.error());
    if (*granted) return fail(VaultErrorKind::AlreadyExists);
    auto existing = access::open_request_for(c, agent_id, item_id);
    if (!existing) return std::unexpected(existing.error());
    // Asking again returns the open request with false. Its first reason and directory stay, and
    // no second event is recorded. This comes before the count, so an agent at its limit can still
    // get the id of a request it already has.
    if (*existing) return std::pair{**existing, false};
    auto open = access::count_open(c, agent_id);
    if (!open) return std::unexpected(open.error());
    // With 19 open requests, one more is accepted and becomes the 20th; with 20, the answer is
    // Busy until one of them is no longer open.
    if (*open >= access::kMaxOpenRequestsPerAgent) return fail(VaultErrorKind::Busy);
    auto insert = records::prepare(c,
                                   "INSERT INTO access_request (agent_id, item_id, reason, cwd, created_at, state) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, 'open')");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, agent_id).bind(2, item_id).bind(3, cleaned).bind(4, *stored_cwd).bind(5, now);
    if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
    // Read right after the insert, because any later insert on this connection, such as one for
    // the event, would replace the value.
    const std::int64_t id = c.last_insert_rowid();
    if (id < 1) return fail(VaultErrorKind::Storage);
    if (auto event = access::record_event(c, item_id, agent_id, ItemEventKind::AccessRequested); !event)
      return std::unexpected(event.error());
    return std::pair{id, true};
  });
}

Result<std::vector<AccessRequest>> Vault::query_requests(std::optional<std::int64_t> agent_id, bool open_only,
                                                         std::int64_t limit) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // SQLite takes a negative LIMIT as no limit at all, so it is refused here. Zero is allowed and
  // gives an empty list.
  if (limit < 0) return fail(VaultErrorKind::InvalidInput);
  auto stmt = records::prepare(
      **conn,
      std::string(access::kRequestRows) +
          "WHERE (?1 IS NULL OR access_request.agent_id = ?1) AND (?2 = 0 OR access_request.state = 'open') "
          "ORDER BY access_request.id DESC LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  // An absent agent has to reach the query as NULL, which switches the agent filter off;
  // `open_only` as 0 does the same for the state filter.
  stmt->bind(1, agent_id).bind(2, open_only).bind(3, limit);
  return records::all_rows(*stmt, access::request_from);
}

namespace access {

// With open ids 9, 8, 7 and 5 and a limit of 3, the inner query picks 9, 8 and 7, so the lower
// bound is 7. If 8 is scoped, the result is 9 and 7, and 5 does not move up to fill the gap. The
// inner query repeats the joins so that it counts the same rows as the outer one.
Result<std::vector<AccessRequest>> open_notes(Vault& vault, std::int64_t limit) {
  auto conn = vault.connection();
  if (!conn) return std::unexpected(conn.error());
  if (limit < 0) return fail(VaultErrorKind::InvalidInput);
  // The limit applies before the scoped ones are left out, as a read of the open requests would;
  // only the ids are read for it, so no row is copied twice.
  auto stmt = records::prepare(
      **conn,
      std::string(kRequestRows) +
          "WHERE access_request.state = 'open' "
          "AND access_request.id >= (SELECT MIN(id) FROM (SELECT access_request.id FROM access_request "
          "JOIN agent ON agent.id = access_request.agent_id JOIN item ON item.id = access_request.item_id "
          "WHERE access_request.state = 'open' ORDER BY access_request.id DESC LIMIT ?1)) "
          "AND NOT EXISTS (SELECT 1 FROM access_request_v1 v WHERE v.id = access_request.id) "
          "ORDER BY access_request.id DESC");
  if (!stmt) return std::unexpected(stmt.error());
  // With a limit of 0 the inner query is empty and its MIN is NULL, so the comparison holds for no
  // row and the list is empty.
  stmt->bind(1, limit);
  return records::all_rows(*stmt, request_from);
}

namespace {

// A scoped request is denied as an answer from this computer, with its receipt; any refusal
// means the request moved on (answered, expired or changed) since the owner saw it.
// False when the id names no scoped request.
Result<bool> deny_scoped(Vault& vault, std::int64_t request_id) {
  // An id below 1 is answered with false, not an error, and so never reaches the unsigned cast;
  // `deny_access_request` then refuses it.
  if (request_id < 1) return false;
  auto found = vault.query_scoped_access(static_cast<std::uint64_t>(request_id));
  if (!found || found->empty()) return false;
  // A reference into `found`, which must stay alive until the answer is committed.
  const access_once::AccessRecord& record = found->front();
  access_request::Receipt receipt;
  // The identifying fields and the digest are copied from the stored record, so the receipt refers
  // to the very request that was asked.
  receipt.vault_id = record.card.vault_id;
  receipt.team_id = record.card.team_id;
  receipt.qid = record.card.qid;
  receipt.request_id = record.card.request_id;
  receipt.asker = record.card.asker.device;
  receipt.digest = record.digest;
  receipt.outcome = access_request::Outcome::Denied;
  // The same device appears as asker and as answerer, since the denial is given on the computer
  // that asked.
  receipt.answered_by = record.card.asker.device;
  receipt.device_name = std::string(tovrel::text::cut_to(record.card.asker.name, access::kDeviceNameBytes));
  receipt.device_kind = access_request::DeviceKind::Mac;
  receipt.kind = access_request::ReceiptChoice::Deny;
  receipt.at = access_once::now();
  receipt.expires_at = record.card.expires_at;
  if (!vault.commit_access_answer(record.id, access_request::Choice::Deny, receipt, std::nullopt))
    return fail(VaultErrorKind::Conflict);
  return true;
}

}  // namespace
}  // namespace access

// The scoped form is tried first, and when it applies, the plain update below is skipped. A scoped
// denial that is refused returns its Conflict and does not fall through to the plain path.
Status Vault::deny_access_request(std::int64_t request_id) {
  auto scoped = access::deny_scoped(*this, request_id);
  if (!scoped) return std::unexpected(scoped.error());
  if (*scoped) return {};
  if (request_id < 1) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& c, std::int64_t now) -> Status {
    // The UPDATE below has no state test of its own, so this lookup is what keeps a decided
    // request from being overwritten and must stay ahead of it. It also supplies the agent and
    // item for the event.
    auto target = access::open_target_in(c, request_id);
    if (!target) return std::unexpected(target.error());
    const auto [agent_id, item_id] = *target;
    auto update = records::prepare(c, "UPDATE access_request SET state = 'denied', decided_at = ?1 WHERE id = ?2");
    if (!update) return std::unexpected(update.error());
    update->bind(1, now).bind(2, request_id);
    if (auto done = records::run(*update); !done) return done;
    if (auto event = access::record_event(c, item_id, agent_id, ItemEventKind::AccessDenied); !event) return event;
    return {};
  });
}

Result<std::pair<std::int64_t, std::int64_t>> Vault::open_request_target(std::int64_t request_id) {
  if (request_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return access::open_target_in(**conn, request_id);
}

// Unlike `sees_all_in`, this counts a revoked agent as seeing nothing. An unknown agent also gives
// false and not NotFound.
Result<bool> Vault::agent_sees_all(std::int64_t agent_id) {
  if (agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = records::prepare(**conn, "SELECT see_all FROM agent WHERE id = ?1 AND revoked_at IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, agent_id);
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) == 1;
}

// The filter accepts each id, so only the archive test and the catalogue limit narrow the result.
Result<std::vector<CatalogEntry>> Vault::catalog() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return access::catalog_in(**conn, [](std::int64_t) { return true; });
}

Result<std::vector<CatalogEntry>> Vault::catalog_for_agent(std::int64_t agent_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  // The agent's view is loaded once and then asked about item after item. The filter holds it by
  // reference, which works because `catalog_in` has finished with the filter when it returns.
  auto view = exceptions::view_in(**conn, static_cast<std::uint64_t>(agent_id));
  if (!view) return std::unexpected(view.error());
  return access::catalog_in(**conn,
                            [&](std::int64_t id) { return view->is_visible(static_cast<std::uint64_t>(id)); });
}

// Among several non-secret fields named 'host', the one with the lowest position is used. No such
// field gives an empty optional, and so does an item id that does not exist; the stored text is
// passed through `normal_host` and not returned as it stands.
Result<std::optional<std::string>> Vault::item_host_field(std::int64_t item_id) {
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = records::prepare(
      **conn, "SELECT value FROM item_field WHERE item_id = ?1 AND name = 'host' AND secret = 0 ORDER BY position LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, item_id);
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return answers::normal_host(stmt->column_text(0));
}

}  // namespace tovrel::vault
