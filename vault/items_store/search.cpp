#include "vault/items_store/search.hpp"

#include <sqlite3.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "common/text.hpp"
#include "vault/access/access.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/items_store/items.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using detail::stored;
using detail::prepare;
using detail::storage;

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Lower-cases identity values straight into a wiped buffer, UTF-8 to UTF-8, so no
// unwiped intermediate copy of the value is left behind.
SecretText lower_secret(std::string_view in) {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &err));
  }();
  SecretBytes out;
  std::size_t capacity = in.size() + 16;
  for (int attempt = 0; map && attempt < 3; ++attempt) {
    out.resize(capacity);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), reinterpret_cast<char*>(out.data()), static_cast<int32_t>(capacity),
                                     in.data(), static_cast<int32_t>(in.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      capacity = static_cast<std::size_t>(n) + 1;
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<std::size_t>(n));
    return SecretText(std::move(out));
  }
  // Without a case map only ASCII letters are folded; the comparison still runs.
  out.clear();
  out.append(in);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.data()[i] >= 'A' && out.data()[i] <= 'Z') out.data()[i] = static_cast<std::uint8_t>(out.data()[i] + 32);
  }
  return SecretText(std::move(out));
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether the lower-cased haystack contains `lowered_query`. Lower-casing ASCII text only
// maps A-Z, so such text is compared in place, with no lower-cased copy (of a field value,
// say) made at all; other text is lower-cased in full first.
template <class LowerAll>
bool contains_lowered_with(std::string_view haystack, std::string_view lowered_query, LowerAll&& lower_all) {
  if (!is_ascii(haystack)) return lower_all(haystack);
  if (lowered_query.size() > haystack.size()) return false;
  const std::size_t last = haystack.size() - lowered_query.size();
  for (std::size_t at = 0; at <= last; ++at) {
    std::size_t n = 0;
    while (n < lowered_query.size() && ascii_lower(haystack[at + n]) == lowered_query[n]) ++n;
    if (n == lowered_query.size()) return true;
  }
  return false;
}

bool contains_lowered(std::string_view haystack, std::string_view lowered_query) {
  return contains_lowered_with(haystack, lowered_query, [&](std::string_view all) {
    return text::to_lower(all).find(lowered_query) != std::string::npos;
  });
}

// The same for an identity value: a value that is not ASCII is lower-cased into a wiped buffer.
bool value_contains_lowered(std::string_view value, std::string_view lowered_query) {
  return contains_lowered_with(value, lowered_query, [&](std::string_view all) {
    return lower_secret(all).view().find(lowered_query) != std::string_view::npos;
  });
}

// The summary of the item on the statement's current row, from its id, title, kind and
// revision columns.
Result<ItemSummary> summary_of(const sql::Statement& st, int id_col, int title_col, int kind_col, int revision_col) {
  const std::int64_t id = st.column_int(id_col);
  const std::int64_t revision = st.column_int(revision_col);
  if (id < 1 || revision < 1) return storage();
  auto kind = kind_from_str(records::column_view(st, kind_col));
  if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
  return ItemSummary{st.column_text(title_col), id, revision, *kind};
}

// Where each listed item sits in its list, found by id.
class Places {
 public:
  explicit Places(std::span<const ItemSummary> items) {
    by_id_.reserve(items.size());
    for (std::size_t n = 0; n < items.size(); ++n) by_id_.emplace_back(items[n].id, n);
    std::sort(by_id_.begin(), by_id_.end());
  }
  // The listed ids, each once and ascending, as a JSON array for json_each.
  std::string ids() const {
    std::string out = "[";
    for (std::size_t n = 0; n < by_id_.size(); ++n) {
      if (n > 0 && by_id_[n].first == by_id_[n - 1].first) continue;
      if (out.size() > 1) out += ',';
      out += std::to_string(by_id_[n].first);
    }
    return out + "]";
  }
  // The (id, place) entries of `id`: none for an item that is not listed.
  auto of(std::int64_t id) const {
    return std::equal_range(by_id_.begin(), by_id_.end(), std::pair{id, std::size_t{0}},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
  }

 private:
  std::vector<std::pair<std::int64_t, std::size_t>> by_id_;
};

// A row's place in stored order.
using Key = std::pair<std::int64_t, std::int64_t>;

// Runs `text` with the listed ids as ?1 (it joins json_each(?1) to the rows, so its cost
// follows the listed items, not the ids between them), its first columns item_id, position
// and rowid, and calls `on_row(place, key, statement)` for each row of a listed item. An item
// with a position that is not an integer is marked in `engine_order` and gets no more
// rows: it is read by itself in the engine's order instead.
template <class OnRow>
Status walk_listed(sql::Connection& conn, std::string_view text, const Places& places, std::vector<char>& engine_order,
                   OnRow on_row) {
  auto st = detail::bound(conn, text, places.ids());
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto row = stored(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto [from, to] = places.of(st->column_int(0));
    for (auto at = from; at != to; ++at) {
      if (engine_order[at->second]) continue;
      if (st->column_type(1) != SQLITE_INTEGER) {
        engine_order[at->second] = 1;
        continue;
      }
      on_row(at->second, Key{st->column_int(1), st->column_int(2)}, *st);
    }
  }
}

}  // namespace

Result<std::vector<ItemSummary>> search_metadata(sql::Connection& conn, std::string_view query) {
  const std::string lowered = text::to_lower(query);
  // One row per tag, the item's own columns on each. Any tag that matches is enough, so
  // the tags are read in no particular order: sorting them per item would cost more than
  // the whole scan.
  auto st = prepare(conn,
                    "SELECT i.id, i.title, i.kind, i.notes, i.revision, t.tag FROM item i"
                    " LEFT JOIN item_tag t ON t.item_id = i.id ORDER BY i.id");
  if (!st) return std::unexpected(st.error());
  std::vector<ItemSummary> results;
  std::optional<std::int64_t> current;
  bool matched = false;
  // Rows come in id order, so once the limit is reached the rest cannot enter the list.
  while (results.size() < kSearchLimit) {
    auto row = stored(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t id = st->column_int(0);
    if (current != id) {
      current = id;
      matched = contains_lowered(records::column_view(*st, 1), lowered) ||
                contains_lowered(records::column_view(*st, 3), lowered);
    } else if (matched) {
      continue;
    }
    if (!matched) {
      matched = !st->column_is_null(5) && contains_lowered(records::column_view(*st, 5), lowered);
      if (!matched) continue;
    }
    auto summary = summary_of(*st, 0, 1, 2, 4);
    if (!summary) return std::unexpected(summary.error());
    results.push_back(std::move(*summary));
  }
  return results;
}

namespace {

// The catalogue providers whose name or a known host contains the query.
std::vector<std::string_view> providers_matching(std::string_view lowered_query) {
  std::vector<std::string_view> ids;
  const auto& catalogue = providers::builtin();
  if (!catalogue) return ids;
  for (const auto& p : catalogue->providers) {
    bool hit = contains_lowered(p.label, lowered_query);
    for (std::size_t h = 0; !hit && h < p.known_hosts.size(); ++h) hit = contains_lowered(p.known_hosts[h], lowered_query);
    if (hit) ids.push_back(p.id);
  }
  return ids;
}

using Found = std::map<std::int64_t, ItemSummary>;

// Walks rows in item order, their first columns id, title, kind and revision, and adds the
// items of the rows that `matches` to `found`, which keeps the kSearchLimit lowest ids.
template <class Matches>
Status add_matching(sql::Statement& st, Found& found, Matches&& matches) {
  while (true) {
    auto row = stored(st.step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t id = st.column_int(0);
    if (id < 1) return storage();
    // A full list can only take items below its largest id; rows come in id order.
    if (found.size() >= kSearchLimit && id > found.rbegin()->first) break;
    if (found.contains(id) || !matches(st)) continue;
    auto summary = summary_of(st, 0, 1, 2, 3);
    if (!summary) return std::unexpected(summary.error());
    found.emplace(id, std::move(*summary));
    if (found.size() > kSearchLimit) found.erase(std::prev(found.end()));
  }
  return {};
}

// Adds the items whose declared provider the query names: the item's page shows the
// provider's name and its host, so a search for either finds it.
Status declared_provider_matches(sql::Connection& conn, std::string_view lowered_query, Found& found) {
  const auto ids = providers_matching(lowered_query);
  if (ids.empty()) return {};
  auto st = prepare(conn,
                    "SELECT i.id, i.title, i.kind, i.revision, d.provider FROM declaration d"
                    " JOIN item i ON i.id = d.item_id WHERE d.provider <> '' ORDER BY i.id");
  if (!st) return std::unexpected(st.error());
  return add_matching(*st, found, [&](const sql::Statement& row) {
    return std::find(ids.begin(), ids.end(), records::column_view(row, 4)) != ids.end();
  });
}

}  // namespace

Result<std::vector<ItemSummary>> search_identities_in(sql::Connection& conn, std::string_view query) {
  auto metadata = search_metadata(conn, query);
  if (!metadata) return metadata;
  if (query.empty()) return metadata;
  Found found;
  for (ItemSummary& s : *metadata) {
    std::int64_t id = s.id;
    found.emplace(id, std::move(s));
  }

  const SecretText lowered = lower_secret(query);
  // Which field of an item matches does not matter, so only the item order is kept, and
  // the items are walked in that order (CROSS JOIN keeps the engine from scanning the
  // fields first and sorting every identity row).
  auto st = prepare(conn,
                    "SELECT f.item_id, i.title, i.kind, i.revision, f.name, f.value FROM item i"
                    " CROSS JOIN item_field f ON f.item_id = i.id"
                    " WHERE f.name IN ('username', 'website', 'host') AND f.secret = 0"
                    " ORDER BY i.id");
  if (!st) return std::unexpected(st.error());
  auto fields = add_matching(*st, found, [&](const sql::Statement& row) {
    // The value is compared where the engine holds it: no copy of it is made.
    const std::string_view value = records::column_view(row, 5);
    return !access::is_setup_key_field(records::column_view(row, 4), value) &&
           value_contains_lowered(value, lowered.view());
  });
  if (!fields) return std::unexpected(fields.error());
  if (auto named = declared_provider_matches(conn, lowered.view(), found); !named) return std::unexpected(named.error());
  std::vector<ItemSummary> out;
  out.reserve(found.size());
  for (auto& [id, s] : found) out.push_back(std::move(s));
  return out;
}

Result<std::vector<ListLabels>> list_labels_in(sql::Connection& conn, std::span<const ItemSummary> items) {
  std::vector<ListLabels> out(items.size());
  if (items.empty()) return out;
  const Places places(items);
  std::vector<std::pair<std::optional<Key>, std::optional<Key>>> firsts(items.size());  // service, project
  std::vector<char> engine_order(items.size(), 0);
  auto walked = walk_listed(conn,
                            "SELECT f.item_id, f.position, f.rowid, f.name, f.value FROM json_each(?1) AS listed"
                            " CROSS JOIN item_field AS f ON f.item_id = listed.value"
                            " WHERE f.name IN ('service', 'project')",
                            places, engine_order, [&](std::size_t n, const Key& key, const sql::Statement& st) {
                              const bool service = records::column_view(st, 3) == "service";
                              auto& first = service ? firsts[n].first : firsts[n].second;
                              if (first && *first < key) return;
                              first = key;
                              (service ? out[n].service : out[n].project) = st.column_text(4);
                            });
  if (!walked) return std::unexpected(walked.error());
  for (std::size_t n = 0; n < items.size(); ++n) {
    if (!engine_order[n]) continue;
    for (auto [name, value] : {std::pair{"service", &out[n].service}, std::pair{"project", &out[n].project}}) {
      auto read = items::reveal_in(conn, items[n].id, name);
      if (!read && read.error() != VaultErrorKind::NotFound) return std::unexpected(read.error());
      *value = read ? std::string(read->view()) : std::string();
    }
  }
  return out;
}

const SecretText* ListedFields::value(std::string_view name) const {
  for (const auto& [stored, value] : values) {
    if (stored == name) return &value;
  }
  return nullptr;
}

Result<std::vector<ListedFields>> listed_fields_in(sql::Connection& conn, std::span<const ItemSummary> items,
                                                   const std::function<bool(std::string_view)>& wanted) {
  std::vector<ListedFields> out(items.size());
  if (items.empty()) return out;
  const Places places(items);
  struct Walk {
    std::vector<std::pair<Key, FieldSummary>> fields;
    std::vector<Key> firsts;  // beside `values`: where each value stands
  };
  std::vector<Walk> walks(items.size());
  std::vector<char> engine_order(items.size(), 0);
  auto walked = walk_listed(
      conn,
      "SELECT f.item_id, f.position, f.rowid, f.name, f.secret, f.value FROM json_each(?1) AS listed"
      " CROSS JOIN item_field AS f ON f.item_id = listed.value WHERE substr(f.name, 1, 8) <> 'passkey_'",
      places, engine_order, [&](std::size_t place, const Key& key, const sql::Statement& st) {
        Walk& walk = walks[place];
        ListedFields& listed = out[place];
        const std::string_view name = records::column_view(st, 3);
        walk.fields.emplace_back(key, FieldSummary{std::string(name), st.column_int(4) == 1});
        if (!wanted(name)) return;
        std::size_t n = 0;
        while (n < listed.values.size() && listed.values[n].first != name) ++n;
        if (n == listed.values.size()) {
          listed.values.emplace_back(std::string(name), SecretText(st.column_secret(5)));
          walk.firsts.push_back(key);
        } else if (key < walk.firsts[n]) {
          listed.values[n].second = SecretText(st.column_secret(5));  // the later one is wiped
          walk.firsts[n] = key;
        }
      });
  if (!walked) return std::unexpected(walked.error());
  for (std::size_t n = 0; n < items.size(); ++n) {
    Walk& walk = walks[n];
    ListedFields& listed = out[n];
    if (!engine_order[n]) {
      std::sort(walk.fields.begin(), walk.fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      listed.fields.reserve(walk.fields.size());
      for (auto& [key, field] : walk.fields) listed.fields.push_back(std::move(field));
      continue;
    }
    // Positions of other types keep the engine's order: the item is read by itself.
    listed.values.clear();
    auto details = items::details_in(conn, items[n].id);
    if (!details) return std::unexpected(details.error());
    listed.fields = std::move(details->fields);
    for (const auto& field : listed.fields) {
      if (!wanted(field.name) || listed.value(field.name)) continue;
      auto value = items::reveal_in(conn, items[n].id, field.name);
      if (!value) return std::unexpected(value.error());
      listed.values.emplace_back(field.name, std::move(*value).into_zeroizing());
    }
  }
  auto archived = detail::bound(
      conn, "SELECT a.item_id FROM json_each(?1) AS listed CROSS JOIN item_archive AS a ON a.item_id = listed.value",
      places.ids());
  if (!archived) return std::unexpected(archived.error());
  while (true) {
    auto row = stored(archived->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto [from, to] = places.of(archived->column_int(0));
    for (auto at = from; at != to; ++at) out[at->second].archived = true;
  }
  return out;
}

Result<std::vector<ItemSummary>> Vault::search(std::string_view query) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return search_metadata(**conn, query);
}

Result<std::vector<ItemSummary>> Vault::search_identities(std::string_view query) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return search_identities_in(**conn, query);
}

}  // namespace tovrel::vault
