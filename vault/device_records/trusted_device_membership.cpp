/*
 * Stores the vault's relay memberships, one per team, and answers which home an item belongs to.
 * Every membership read goes through one loader that checks each row, and the same identity and
 * trust checks guard what is written. Purposes and alternatives are held as JSON text and
 * converted by paired helpers. The code that adds a membership or changes its purposes looks for
 * another team with the sync purpose first, so that at most one team syncs.
 */
#include "vault/device_records/trusted_device_membership.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using detail::first_row;
using detail::storage;
using trusted_device::MembershipPurpose;
using trusted_device::Purposes;
using trusted_device::RelayMembership;

// The order here is the order in which purposes are stored. A new purpose has to be added to this
// list as well, or it would be dropped on both writing and reading.
constexpr std::array kPurposes{MembershipPurpose::Sync, MembershipPurpose::Questions, MembershipPurpose::Share};

// A null parameter selects every membership and a team id selects just that one, so a single
// statement serves both uses. membership_from_row reads the columns by position, so the two must
// change together.
constexpr std::string_view kSelect =
    "SELECT team_id, relay_url, device_id, public_key, key_pkcs8, purposes, created_at, pin, alt, key_source "
    "FROM relay_membership WHERE ?1 IS NULL OR team_id = ?1 ORDER BY team_id";

// These 64 characters are the URL-safe base64 alphabet; padding with "=" is refused.
bool pin_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool alternative_ok(std::string_view entry) {
  if (entry.empty() || entry.size() > trusted_device::kMaxAlternativeBytes) return false;
  // Printable ASCII without space or comma: "a b" and "a,b" both fail. Bytes above 127 fail too,
  // whether char is signed or not.
  return std::ranges::all_of(entry, [](char c) { return c >= '!' && c <= '~' && c != ','; });
}

// An outer empty result means damage, while an absent column gives an empty list. One entry that
// is not a string spoils the whole text.
std::optional<std::vector<std::string>> parse_alt(const std::optional<std::string>& text) {
  if (!text) return std::vector<std::string>();
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : *parsed) {
    if (!entry.is_string()) return std::nullopt;
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// One row checked in the order the stored form demands; any damage is Storage.
Result<RelayMembership> membership_from_row(const sql::Statement& row) {
  RelayMembership m;
  m.team_id = row.column_text(0);
  m.relay_url = row.column_text(1);
  m.device_id = row.column_int(2);
  m.public_key = row.column_blob(3);
  m.key_pkcs8 = row.column_secret(4);
  if (m.device_id < 0) return storage();
  auto purposes = trusted_device::parse_purposes(row.column_text(5));
  if (!purposes) return storage();
  m.purposes = std::move(*purposes);
  m.created_at = row.column_int(6);
  if (m.created_at < 0) return storage();
  m.pin = row.column_optional_text(7);
  auto alt = parse_alt(row.column_optional_text(8));
  if (!alt) return storage();
  m.alt = std::move(*alt);
  const std::string source = row.column_text(9);
  // An account row must hold no private key. The literal 1 stands where the vault branch passes
  // the real key size, so the other identity fields can still be checked. The pin and alternatives
  // are not checked for these rows.
  if (source == "account") {
    if (!m.key_pkcs8.empty() ||
        !relay_device::valid_relay_identity(m.relay_url, m.team_id, m.device_id, m.public_key, 1)) {
      return storage();
    }
  } else if (source == "vault") {
    // A vault row is checked with the size of its own key, and its pin and alternatives must meet
    // the rule applied on writing.
    if (!relay_device::valid_relay_identity(m.relay_url, m.team_id, m.device_id, m.public_key, m.key_pkcs8.size()) ||
        !trusted_device::valid_trust(m.pin, m.alt)) {
      return storage();
    }
  } else {
    // An unknown source counts as damage, so a new kind of source needs its own branch before such
    // rows can be read.
    return storage();
  }
  return m;
}

}  // namespace

namespace trusted_device {

std::string_view purpose_text(MembershipPurpose purpose) {
  switch (purpose) {
    case MembershipPurpose::Sync: return "sync";
    case MembershipPurpose::Questions: return "questions";
    case MembershipPurpose::Share: return "share";
  }
  // Reached only by a value outside the three enumerators.
  return "sync";
}

// The private key is duplicated through its own clone, so each copy of the secret is asked for
// explicitly. The initialiser is positional and follows the field order of the type.
RelayMembership RelayMembership::clone() const {
  return RelayMembership{team_id, relay_url, device_id, public_key, key_pkcs8.clone(), purposes, created_at, pin, alt};
}

bool valid_trust(const std::optional<std::string>& pin, const std::vector<std::string>& alt) {
  // Alternatives are only allowed together with a pin.
  if (!pin) return alt.empty();
  if (pin->size() != kPinLength || !std::ranges::all_of(*pin, pin_char)) return false;
  if (alt.size() > kMaxAlternatives || !std::ranges::all_of(alt, alternative_ok)) return false;
  // The limit applies to the encoded text, not to the sum of the entries: "a" and "b" become
  // ["a","b"], which is 9 bytes. Quotes and backslashes inside an entry are escaped and count
  // double. An empty list has no text and passes.
  const auto text = alt_json(alt);
  return !text || text->size() <= kMaxAltJsonBytes;
}

std::optional<std::string> alt_json(const std::vector<std::string>& alt) {
  // An empty list is stored as null, which parse_alt reads back as an empty list.
  if (alt.empty()) return std::nullopt;
  try {
    return json::Json(alt).dump();
  } catch (const json::Json::exception&) {
    // Dumping throws on text that is not valid UTF-8. Lists that passed valid_trust hold only
    // ASCII and do not get here.
    return std::string("[]");
  }
}

// Walks the fixed list instead of the set, so equal sets always give equal text: Share and Sync
// come out as ["sync","share"].
std::string purposes_json(const Purposes& purposes) {
  json::Json out = json::Json::array();
  for (const MembershipPurpose p : kPurposes) {
    if (purposes.contains(p)) out.push_back(purpose_text(p));
  }
  return out.dump();
}

// Unknown words are skipped, so ["sync","other"] gives just Sync, and a list of unknown words
// gives an empty set without failing. Text that is not an array, or an entry that is not a string,
// gives none.
std::optional<Purposes> parse_purposes(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  Purposes out;
  for (const auto& entry : *parsed) {
    if (!entry.is_string()) return std::nullopt;
    const auto& word = entry.get_ref<const std::string&>();
    for (const MembershipPurpose p : kPurposes) {
      if (word == purpose_text(p)) out.insert(p);
    }
  }
  return out;
}

// Without a team id this loads all memberships in team id order. A single damaged row among those
// selected fails the call.
Result<std::vector<RelayMembership>> load_memberships(sql::Connection& conn, std::optional<std::string_view> team_id) {
  auto stmt = detail::bound(conn, kSelect, team_id);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<RelayMembership> out;
  auto walked = detail::each_row(*stmt, [&](sql::Statement& row) -> Status {
    auto m = membership_from_row(row);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<std::optional<std::string>> other_sync_team(sql::Connection& conn, std::string_view team_id) {
  auto all = load_memberships(conn, std::nullopt);
  if (!all) return std::unexpected(all.error());
  for (const RelayMembership& m : *all) {
    // The given team is left out, so a membership that already syncs does not block its own
    // update.
    if (m.team_id != team_id && m.has(MembershipPurpose::Sync)) return std::optional<std::string>(m.team_id);
  }
  return std::optional<std::string>();
}

}  // namespace trusted_device

// ---- Vault operations ----

Result<std::optional<RelayMembership>> Vault::relay_membership(std::string_view team_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto rows = trusted_device::load_memberships(**conn, team_id);
  if (!rows) return std::unexpected(rows.error());
  // No row for the team is an ordinary empty answer, not an error.
  if (rows->empty()) return std::optional<RelayMembership>();
  return std::optional<RelayMembership>(std::move(rows->front()));
}

// Reached by the relay's questions team membership, which is not built yet.
Status Vault::add_relay_membership(const RelayMembership& m) {
  // An empty purpose set is refused here, although a stored row with one still loads.
  if (!relay_device::valid_relay_identity(m.relay_url, m.team_id, m.device_id, m.public_key, m.key_pkcs8.size()) ||
      !trusted_device::valid_trust(m.pin, m.alt) || m.purposes.empty()) {
    return fail(VaultErrorKind::InvalidInput);
  }
  return store::write(connection(), [&](sql::Connection& db, std::int64_t now) -> Status {
    // Any row of this team blocks the insert, whatever its source, so an existing membership is
    // never overwritten.
    auto existing = first_row(db, "SELECT 1 FROM relay_membership WHERE team_id = ?1", m.team_id);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return fail(VaultErrorKind::AlreadyExists);
    existing->reset();
    // Done within the same write as the insert, so the answer still holds when the row goes in. A
    // membership without the sync purpose skips the search.
    if (m.has(trusted_device::MembershipPurpose::Sync)) {
      auto other = trusted_device::other_sync_team(db, m.team_id);
      if (!other) return std::unexpected(other.error());
      if (*other) return fail(VaultErrorKind::AlreadyExists);
    }
    // key_source is not named, so the new row takes the table's default for it.
    auto stmt = detail::prepare(db,
                                "INSERT INTO relay_membership (team_id, relay_url, device_id, public_key, key_pkcs8, "
                                "purposes, created_at, pin, alt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, m.team_id).bind(2, m.relay_url).bind(3, m.device_id).bind_blob(4, m.public_key);
    // The creation time is the one handed in by the write; the created_at of the argument is
    // ignored.
    stmt->bind_blob(5, m.key_pkcs8.bytes()).bind(6, trusted_device::purposes_json(m.purposes)).bind(7, now);
    stmt->bind(8, m.pin).bind(9, trusted_device::alt_json(m.alt));
    if (auto ran = detail::stored(stmt->run()); !ran) return ran;
    return {};
  });
}

// Reached by the relay's questions team membership, which is not built yet.
Status Vault::set_membership_trust(std::string_view team_id, const std::optional<std::string>& pin,
                                   const std::vector<std::string>& alt) {
  // Replaces pin and alternatives together. Passing no pin with an empty list clears both columns.
  if (!trusted_device::valid_trust(pin, alt)) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (auto ran = detail::run(**conn, "UPDATE relay_membership SET pin = ?2, alt = ?3 WHERE team_id = ?1", team_id, pin,
                             trusted_device::alt_json(alt));
      !ran) {
    return ran;
  }
  // Has to follow the update directly, as it reports on the latest statement. SQLite counts
  // matched rows even when the values stay the same, so zero means that the team has no
  // membership.
  if ((*conn)->changes() == 0) return fail(VaultErrorKind::NotFound);
  return {};
}

// Reached by the relay's questions team membership, which is not built yet.
Status Vault::set_membership_purposes(std::string_view team_id, const Purposes& purposes) {
  if (purposes.empty()) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& db) -> Status {
    // Loads the full row and not just a sign of its existence, so a damaged membership is reported
    // before its purposes are replaced.
    auto rows = trusted_device::load_memberships(db, team_id);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return fail(VaultErrorKind::NotFound);
    // Moving sync to another team takes two steps: the old team has to give up the purpose before
    // the new one can receive it.
    if (purposes.contains(trusted_device::MembershipPurpose::Sync)) {
      auto other = trusted_device::other_sync_team(db, team_id);
      if (!other) return std::unexpected(other.error());
      if (*other) return fail(VaultErrorKind::AlreadyExists);
    }
    if (auto ran = detail::run(db, "UPDATE relay_membership SET purposes = ?2 WHERE team_id = ?1", team_id,
                               trusted_device::purposes_json(purposes));
        !ran) {
      return ran;
    }
    return {};
  });
}

// Reached by the relay's questions team membership, which is not built yet.
Result<bool> Vault::remove_relay_membership(std::string_view team_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The row is deleted outright, unlike a trusted device, so the same team can be added again
  // later. The result is false when there was nothing to delete.
  if (auto ran = detail::run(**conn, "DELETE FROM relay_membership WHERE team_id = ?1", team_id); !ran) {
    return std::unexpected(ran.error());
  }
  return (*conn)->changes() > 0;
}

Result<std::optional<std::pair<std::string, std::string>>> Vault::item_home(std::int64_t item_id) {
  using Home = std::optional<std::pair<std::string, std::string>>;
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The left join keeps the item's row even when it has no home, which separates the two cases: no
  // row at all means an unknown item and gives NotFound, while a row with null columns means an
  // item without a home.
  auto row = first_row(**conn,
                       "SELECT h.shared_vault_uuid, h.home_uuid FROM item i LEFT JOIN item_home h ON h.item_id = i.id "
                       "WHERE i.id = ?1",
                       item_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::NotFound);
  auto shared = (*row)->column_optional_text(0);
  auto home = (*row)->column_optional_text(1);
  // A home counts only when both uuids are present; otherwise the answer is empty.
  if (!shared || !home) return Home();
  return Home(std::pair{std::move(*shared), std::move(*home)});
}

}  // namespace tovrel::vault
