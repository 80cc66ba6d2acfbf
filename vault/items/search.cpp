#include "vault/items/search.hpp"

#include <unicode/ucasemap.h>

#include <map>
#include <memory>

#include "common/text.hpp"
#include "vault/access/access.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/items/item_sql.hpp"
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

bool contains_lowered(std::string_view haystack, std::string_view lowered_query) {
  return text::to_lower(haystack).find(lowered_query) != std::string::npos;
}

Result<ItemSummary> summary_of(std::int64_t id, const std::string& title, std::string_view kind_text_value,
                               std::int64_t revision) {
  if (id < 1 || revision < 1) return storage();
  auto kind = kind_from_str(kind_text_value);
  if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
  return ItemSummary{title, id, revision, *kind};
}

}  // namespace

Result<bool> push_search_match(std::vector<ItemSummary>& results, const SearchAcc& acc, std::string_view lowered_query) {
  bool match = contains_lowered(acc.title, lowered_query) || contains_lowered(acc.notes, lowered_query);
  for (std::size_t i = 0; !match && i < acc.tags.size(); ++i) match = contains_lowered(acc.tags[i], lowered_query);
  if (!match) return false;
  auto summary = summary_of(acc.id, acc.title, acc.kind, acc.revision);
  if (!summary) return std::unexpected(summary.error());
  results.push_back(std::move(*summary));
  return true;
}

Result<std::vector<ItemSummary>> search_metadata(sql::Connection& conn, std::string_view query) {
  const std::string lowered = text::to_lower(query);
  auto st = prepare(conn,
                    "SELECT i.id, i.title, i.kind, i.notes, i.revision, t.tag FROM item i"
                    " LEFT JOIN item_tag t ON t.item_id = i.id ORDER BY i.id, t.position, t.rowid");
  if (!st) return std::unexpected(st.error());
  std::vector<ItemSummary> results;
  std::optional<SearchAcc> open;
  auto close = [&]() -> Result<void> {
    if (!open) return {};
    auto pushed = push_search_match(results, *open, lowered);
    open.reset();
    if (!pushed) return std::unexpected(pushed.error());
    return {};
  };
  // Rows come in id order, so once the limit is reached the rest cannot enter the list.
  while (results.size() < kSearchLimit) {
    auto row = stored(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::int64_t id = st->column_int(0);
    if (!open || open->id != id) {
      if (auto ok = close(); !ok) return std::unexpected(ok.error());
      if (results.size() >= kSearchLimit) break;
      open = SearchAcc{id, st->column_text(1), st->column_text(2), st->column_text(3), st->column_int(4), {}};
    }
    if (!st->column_is_null(5)) open->tags.push_back(st->column_text(5));
  }
  if (results.size() < kSearchLimit) {
    if (auto ok = close(); !ok) return std::unexpected(ok.error());
  }
  return results;
}

Result<std::vector<ItemSummary>> search_identities_in(sql::Connection& conn, std::string_view query) {
  auto metadata = search_metadata(conn, query);
  if (!metadata) return metadata;
  if (query.empty()) return metadata;
  std::map<std::int64_t, ItemSummary> found;
  for (ItemSummary& s : *metadata) {
    std::int64_t id = s.id;
    found.emplace(id, std::move(s));
  }

  const SecretText lowered = lower_secret(query);
  auto st = prepare(conn,
                    "SELECT f.item_id, i.title, i.kind, i.revision, f.name, f.value FROM item_field f"
                    " JOIN item i ON i.id = f.item_id"
                    " WHERE f.name IN ('username', 'website', 'host') AND f.secret = 0"
                    " ORDER BY f.item_id, f.position, f.rowid");
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto row = stored(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::int64_t id = st->column_int(0);
    if (id < 1) return storage();
    // A full list can only take items below its largest id; rows come in id order.
    if (found.size() >= kSearchLimit && id > found.rbegin()->first) break;
    if (found.contains(id)) continue;
    SecretBytes value = st->column_secret(5);
    if (access::is_setup_key_field(st->column_text(4), value.view())) continue;
    SecretText lowered_value = lower_secret(value.view());
    if (lowered_value.view().find(lowered.view()) == std::string_view::npos) continue;
    auto summary = summary_of(id, st->column_text(1), st->column_text(2), st->column_int(3));
    if (!summary) return std::unexpected(summary.error());
    found.emplace(id, std::move(*summary));
    if (found.size() > kSearchLimit) found.erase(std::prev(found.end()));
  }
  std::vector<ItemSummary> out;
  out.reserve(found.size());
  for (auto& [id, s] : found) out.push_back(std::move(s));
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
