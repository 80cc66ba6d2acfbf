/*
 * Finds items that look like copies of one another and gathers what a later merge decision needs
 * to know about each. duplicate_sets loads the items, gives each login its host and user keys and
 * each other item a digest of its secrets, and joins items with an equal key in a union-find over
 * their positions. Only members of the resulting sets then get their passkey fields, change time
 * and agent use read. Shares are part of every key, so items shared with different vaults never
 * join. A failed read ends the whole search with an error instead of a partial answer.
 */
#include "vault/dedup/finding.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/site.hpp"
#include "common/text.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/items_store/items.hpp"
#include "vault/items_store/passkey_fields.hpp"
#include "vault/merge/merge_origin.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::dedup {
namespace {

// The length is given because the label contains a zero byte: 20 characters plus the zero make 21.
// Built from the bare literal, the view would stop before it. Changing the label changes every
// digest.
constexpr std::string_view kDigestLabel("tovrel-duplicates-v1\0", 21);

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Decodes whole code points, so white space outside ASCII is found too. A decoded length of 0
// still moves on by one byte, otherwise the loop would never end.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_utf8(text, i);
    if (text::is_white_space(d.code_point)) return true;
    i += d.length == 0 ? 1 : d.length;
  }
  return false;
}

// Writes the number as eight bytes, highest first, so 5 becomes seven zero bytes and then 5. The
// digest is thus the same on every machine whatever its byte order.
void put_u64(crypto::Sha256& h, std::uint64_t n) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  h.update(b);
}

// The plain "passkey_" field of that name.
const Field* plain_field(const std::vector<Field>& fields, std::string_view name) {
  // The result points into the caller's vector and is valid only as long as that vector is
  // unchanged. A secret field of the same name is passed over.
  for (const Field& f : fields) {
    if (f.name == name && !f.secret) return &f;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> label_of(std::string_view name) { return access::custom_detail_label(name); }

// A secret field never counts, whatever its name. The label is passed along so that a custom
// detail labelled as a website counts as well as the built-in field.
bool is_website(const Field& f) {
  if (f.secret) return false;
  const auto label = label_of(f.name);
  return browser::site::is_website_field(f.name, label ? std::optional<std::string_view>(*label) : std::nullopt);
}

// Reads the items first and then their fields, tags and shares in separate passes, with index
// leading from an id to its place in the result. Archived items and those in item_home are left
// out at the start.
Result<std::vector<Item>> load_items(sql::Connection& conn) {
  std::vector<Item> items;
  std::unordered_map<std::int64_t, std::size_t> index;
  {
    // The order by id matters beyond this function: position order equals id order, so the
    // smallest index in a set is also the smallest id.
    auto st = conn.prepare(
        "SELECT id, title, kind, notes, revision FROM item WHERE id NOT IN (SELECT item_id FROM item_archive) "
        "AND id NOT IN (SELECT item_id FROM item_home) ORDER BY id");
    if (!st) return storage();
    while (true) {
      auto row = st->step();
      if (!row) return storage();
      if (!*row) break;
      Item item;
      item.id = st->column_int(0);
      item.title = st->column_text(1);
      const auto kind = kind_from_str(st->column_text(2));
      // One item of an unknown kind fails the whole load, because its place among the duplicates
      // could not be judged.
      if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
      item.kind = *kind;
      item.notes = st->column_text(3);
      item.revision = st->column_int(4);
      if (item.id < 1 || item.revision < 1) return storage();
      // Must come before push_back: the current size is the position the item is about to get.
      index.emplace(item.id, items.size());
      items.push_back(std::move(item));
    }
  }
  {
    // Passkey values are never read here: the query blanks them.
    auto st = conn.prepare(
        "SELECT item_id, name, CASE WHEN substr(name, 1, 8) = 'passkey_' THEN '' ELSE value END, secret "
        "FROM item_field ORDER BY item_id, position");
    if (!st) return storage();
    while (true) {
      auto row = st->step();
      if (!row) return storage();
      if (!*row) break;
      const auto it = index.find(st->column_int(0));
      // This query is not filtered, so rows of the items left out above turn up here and are
      // skipped.
      if (it == index.end()) continue;
      Item& item = items[it->second];
      std::string name = st->column_text(1);
      // Hidden fields only set the flag and never enter the field list, so neither the digest nor
      // the website check sees their blanked values.
      if (is_hidden_field_name(name)) {
        item.has_passkey = true;
        continue;
      }
      // The value is read with column_secret, not column_text as the names are. The freed-memory
      // test in dedup_test.cpp covers this path.
      item.fields.push_back(Field{std::move(name), SecretValue(SecretText(st->column_secret(2))), st->column_int(3) == 1});
    }
  }
  {
    auto st = conn.prepare("SELECT item_id, tag FROM item_tag ORDER BY item_id, position");
    if (!st) return storage();
    while (true) {
      auto row = st->step();
      if (!row) return storage();
      if (!*row) break;
      if (const auto it = index.find(st->column_int(0)); it != index.end()) items[it->second].tags.push_back(st->column_text(1));
    }
  }
  {
    // Sorted by vault id so that two items with the same shares build the same text, such as
    // "v1\nv2\n". The line break keeps neighbouring ids apart, and an unshared item keeps the
    // empty text.
    auto st = conn.prepare("SELECT item_id, shared_vault_uuid FROM item_share ORDER BY item_id, shared_vault_uuid");
    if (!st) return storage();
    while (true) {
      auto row = st->step();
      if (!row) return storage();
      if (!*row) break;
      if (const auto it = index.find(st->column_int(0)); it != index.end()) {
        items[it->second].shares += st->column_text(1);
        items[it->second].shares += '\n';
      }
    }
  }
  return items;
}

std::optional<std::string> normalize_host(std::string_view value) {
  std::string_view t = text::trim_white_space(value);
  if (const std::size_t mark = t.find("://"); mark != std::string_view::npos && mark > 0 &&
                                              std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(mark), is_scheme_char)) {
    t.remove_prefix(mark + 3);
  }
  // The path goes before the "@" is looked for: "example.com/@ada" must give example.com and not
  // ada.
  t = t.substr(0, std::min(t.find_first_of("/?\\#"), t.size()));
  if (const std::size_t at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
  // Keeps a bracketed address whole, since its own colons are no port separator: "[::1]:8080"
  // becomes "[::1]". Without a closing bracket the text stays as it is.
  if (t.starts_with('[')) {
    const std::size_t close = t.find(']');
    if (close != std::string_view::npos) t = t.substr(0, close + 1);
  } else if (const std::size_t colon = t.rfind(':'); colon != std::string_view::npos &&
                                                     std::all_of(t.begin() + static_cast<std::ptrdiff_t>(colon) + 1, t.end(),
                                                                 [](char c) { return c >= '0' && c <= '9'; })) {
    // Cut only when nothing but digits follows the last colon. "example.com:" loses its colon too,
    // because an empty rest passes the check, while "host:abc" stays whole.
    t = t.substr(0, colon);
  }
  std::string host = text::to_lower(t);
  // "www." comes off before the trailing dots, so that "www." alone names no host.
  if (host.starts_with("www.")) host.erase(0, 4);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || has_white_space(host)) return std::nullopt;
  return host;
}

// Gives equal digests to items of one kind with the same non-empty secrets under the same names.
// Without any such secret there is no digest, so empty items do not all match each other.
std::optional<std::array<std::uint8_t, 32>> secret_digest(CredentialKind kind, const std::vector<Field>& fields) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const Field& f : fields) {
    // Only views are collected, so the secrets are not copied for sorting. They point into fields,
    // which must stay unchanged until the digest is finished.
    if (f.secret && !f.value.empty()) pairs.emplace_back(f.name, f.value.view());
  }
  if (pairs.empty()) return std::nullopt;
  // Takes the stored order out of the digest: token then secret hashes the same as secret then
  // token.
  std::sort(pairs.begin(), pairs.end());
  crypto::Sha256 h;
  h.update(crypto::view(kDigestLabel));
  h.update(crypto::view(kind_text(kind)));
  for (const auto& [name, value] : pairs) {
    // Each length precedes its text, so the borders are part of the digest: name "ab" with value
    // "c" cannot give the same input as "a" with "bc".
    put_u64(h, name.size());
    h.update(crypto::view(name));
    put_u64(h, value.size());
    h.update(crypto::view(value));
  }
  return h.finish();
}

// Follows the links to the index that points to itself. With the links 3 to 2 to 1, asking for 3
// re-links it to 1 directly and returns 1, which shortens later walks. This is why parent is not
// const although the grouping does not change.
std::size_t representative(std::vector<std::size_t>& parent, std::size_t a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];  // path halving
    a = parent[a];
  }
  return a;
}

// The larger root is always hung under the smaller, so a set is represented by its smallest index
// in whatever order its pairs were joined. Joining two members of one set does nothing.
void unite(std::vector<std::size_t>& parent, std::size_t a, std::size_t b) {
  const std::size_t ra = representative(parent, a), rb = representative(parent, b);
  if (ra == rb) return;
  if (ra < rb) parent[rb] = ra;
  else parent[ra] = rb;
}

// Collects what ties an item to agents, one query at a time, and stops at the first error. Where a
// query finds no row, the matching part of AgentUse keeps its default.
Result<AgentUse> agent_use(sql::Connection& conn, std::int64_t item_id) {
  AgentUse use;
  // Runs a query with the item's id as ?1 and hands its first row, if there is one, to take. The
  // callbacks can therefore read columns without checking for a row.
  auto first_row = [&](std::string_view sql, auto&& take) -> Status {
    auto st = conn.prepare(sql);
    if (!st) return storage();
    st->bind(1, item_id);
    auto row = st->step();
    if (!row) return storage();
    if (*row) take(*st);
    return {};
  };
  if (auto ok = first_row("SELECT env_name, field FROM env_binding WHERE item_id = ?1", [&](sql::Statement& s) {
        use.env_binding.emplace(s.column_text(0), s.column_text(1));
      });
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = first_row("SELECT project, environment, risk, scope, reversibility FROM declaration WHERE item_id = ?1",
                          [&](sql::Statement& s) {
                            use.declaration = Declaration{s.column_text(0), s.column_text(1), s.column_text(2),
                                                          s.column_text(3), s.column_text(4)};
                          });
      !ok) {
    return std::unexpected(ok.error());
  }
  // The three EXISTS checks always give exactly one row, so has_grants is set in every case. A
  // single grant, rule or destination is enough.
  if (auto ok = first_row("SELECT EXISTS (SELECT 1 FROM exec_grant WHERE item_id = ?1) OR EXISTS (SELECT 1 FROM "
                          "grant_rule WHERE item_id = ?1) OR EXISTS (SELECT 1 FROM destination WHERE item_id = ?1)",
                          [&](sql::Statement& s) { use.has_grants = s.column_int(0) != 0; });
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = first_row("SELECT always_ask FROM item_policy WHERE item_id = ?1",
                          [&](sql::Statement& s) { use.always_ask = s.column_int(0) == 1; });
      !ok) {
    return std::unexpected(ok.error());
  }
  auto binding = agents::process_binding_in(conn, item_id);
  if (!binding) return std::unexpected(binding.error());
  if (*binding) use.process_field = (*binding)->field;
  return use;
}

// Gives the relying party and credential id that together identify a passkey. NotFound means that
// the item has no valid passkey; callers skip the item on it and pass on every other error.
Result<PasskeyPair> passkey_pair(sql::Connection& conn, std::int64_t item_id) {
  auto fields = passkey::stored_fields(conn, item_id);
  if (!fields) return std::unexpected(fields.error());
  if (!passkey::is_valid_passkey(*fields)) return fail(VaultErrorKind::NotFound);
  const Field* rp = plain_field(*fields, "passkey_rp_id");
  const Field* credential = plain_field(*fields, "passkey_credential_id");
  if (rp == nullptr || credential == nullptr) return fail(VaultErrorKind::NotFound);
  return PasskeyPair{std::string(rp->value.view()), std::string(credential->value.view())};
}

// Picks at most one item to stand for each passkey. Conflict copies give way to an original with
// the same pair, archived items are never picked, and among the rest the smallest id wins.
Result<std::vector<std::int64_t>> listed_passkey_holders(sql::Connection& conn) {
  auto copies = merge::conflict_origins(conn, true);
  if (!copies) return std::unexpected(copies.error());
  auto archived = items::archived_items_in(conn);
  if (!archived) return std::unexpected(archived.error());
  std::vector<std::int64_t> logins;
  {
    // Archived logins are included on purpose of the next steps: they cannot be picked, but they
    // can still claim their passkey.
    auto st = conn.prepare(
        "SELECT DISTINCT item.id FROM item JOIN item_field ON item_field.item_id = item.id "
        "WHERE item.kind = 'login' AND substr(item_field.name, 1, 8) = 'passkey_' ORDER BY item.id");
    if (!st) return storage();
    while (true) {
      auto row = st->step();
      if (!row) return storage();
      if (!*row) break;
      logins.push_back(st->column_int(0));
    }
  }
  std::map<std::int64_t, PasskeyPair> pairs;
  std::set<PasskeyPair> claimed;
  for (std::int64_t id : logins) {
    if (id < 1) return storage();
    auto pair = passkey_pair(conn, id);
    if (!pair) {
      if (pair.error() == VaultErrorKind::NotFound) continue;
      return std::unexpected(pair.error());
    }
    // Copies the pair before the next line moves it away. An archived original claims too: if item
    // 4 is archived and item 9 is its conflict copy with the same pair, neither is listed.
    if (!copies->contains(id)) claimed.insert(*pair);
    pairs.emplace(id, std::move(*pair));
  }
  std::set<PasskeyPair> listed;
  std::vector<std::int64_t> holders;
  // The map runs by rising id, so the first insert into listed for a pair comes from the smallest
  // id, and later holders of that pair are dropped.
  for (const auto& [id, pair] : pairs) {
    if (archived->contains(id)) continue;
    if (copies->contains(id) && claimed.contains(pair)) continue;
    if (listed.insert(pair).second) holders.push_back(id);
  }
  return holders;
}

// Returns the sets ordered by their smallest id, with the members of each in id order. The vault
// must be unlocked; finding no duplicates is a success with an empty list.
Result<std::vector<DuplicateSet>> duplicate_sets(Vault& vault) {
  if (vault.is_locked()) return fail(VaultErrorKind::Locked);
  auto conn_result = vault.connection();
  if (!conn_result) return std::unexpected(conn_result.error());
  sql::Connection& conn = **conn_result;
  auto loaded = load_items(conn);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<Item>& items = *loaded;

  // Runs parallel to items, one slot for each position. A login whose passkey rows are not valid
  // keeps an empty slot and is still matched by its websites.
  std::vector<std::optional<PasskeyPair>> pairs(items.size());
  bool any_pair = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind != CredentialKind::Login || !items[i].has_passkey) continue;
    auto pair = passkey_pair(conn, items[i].id);
    if (!pair) {
      if (pair.error() == VaultErrorKind::NotFound) continue;
      return std::unexpected(pair.error());
    }
    pairs[i] = std::move(*pair);
    any_pair = true;
  }

  // Every item starts as its own root, a set of one.
  std::vector<std::size_t> parent(items.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  // Both maps remember the first item seen with a key. Later items with that key are united with
  // it, which joins chains as well, as an item with two hosts links the items of both.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> by_login;
  std::map<std::tuple<std::string, std::string_view, std::array<std::uint8_t, 32>>, std::size_t> by_secret;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.kind == CredentialKind::Login) {
      std::set<std::string> hosts;
      for (const Field& f : item.fields) {
        if (!is_website(f)) continue;
        if (auto host = normalize_host(f.value.view())) hosts.insert(std::move(*host));
      }
      // The relying party counts as one more host, so a login without any website can still match
      // through its passkey.
      if (pairs[i]) {
        if (auto host = normalize_host(pairs[i]->first)) hosts.insert(std::move(*host));
      }
      const auto user_field = std::find_if(item.fields.begin(), item.fields.end(), [](const Field& f) { return f.name == "username"; });
      // Without a user name a login is matched with nothing: the host alone would join different
      // accounts on one site.
      if (user_field == item.fields.end()) continue;
      const std::string user = text::to_lower(text::trim_white_space(user_field->value.view()));
      if (user.empty()) continue;
      for (const std::string& host : hosts) {
        // An insert that fails because the key exists returns the earlier entry, and its index is
        // the one to join with.
        auto [it, fresh] = by_login.try_emplace({item.shares, host, user}, i);
        if (!fresh) unite(parent, it->second, i);
      }
    } else {
      const auto digest = secret_digest(item.kind, item.fields);
      if (!digest) continue;
      auto [it, fresh] = by_secret.try_emplace({item.shares, kind_text(item.kind), *digest}, i);
      if (!fresh) unite(parent, it->second, i);
    }
  }

  // Keyed by the smallest index of each set and filled in rising order, which gives the order of
  // the sets and of their members.
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < items.size(); ++i) groups[representative(parent, i)].push_back(i);
  std::erase_if(groups, [](const auto& g) { return g.second.size() < 2; });
  std::vector<DuplicateSet> sets;
  // Leaves before the reads below, which are needed only when there is a set to describe.
  if (groups.empty()) return sets;

  std::set<std::int64_t> listed;
  // The listing goes through every login with passkey rows, so it is skipped when no loaded item
  // has a valid pair; listed_passkey is then false for all members.
  if (any_pair) {
    auto holders = listed_passkey_holders(conn);
    if (!holders) return std::unexpected(holders.error());
    listed.insert(holders->begin(), holders->end());
  }
  auto times = history::item_times_in(conn);
  if (!times) return std::unexpected(times.error());

  for (auto& [root, indexes] : groups) {
    DuplicateSet set;
    for (std::size_t i : indexes) {
      Member m;
      // Each index is in exactly one group, so moving the item out is done once. After this line
      // only m.item may be read, not items[i].
      m.item = std::move(items[i]);
      if (const auto t = times->find(m.item.id); t != times->end()) m.changed_at = t->second.changed_at;
      if (m.item.has_passkey) {
        // Loads the passkey values that load_items blanked, and only for members of a set. The
        // fields are kept even when they do not form a valid passkey, with passkey_valid telling
        // the two apart.
        auto stored = passkey::stored_fields(conn, m.item.id);
        if (!stored) return std::unexpected(stored.error());
        m.passkey_valid = passkey::is_valid_passkey(*stored);
        m.passkey_fields = std::move(*stored);
      }
      m.passkey = std::move(pairs[i]);
      m.listed_passkey = listed.contains(m.item.id);
      auto use = agent_use(conn, m.item.id);
      if (!use) return std::unexpected(use.error());
      m.use = std::move(*use);
      set.push_back(std::move(m));
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

}  // namespace tovrel::vault::dedup
