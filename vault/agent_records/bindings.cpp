/*
 * Settles which secret field of an item reaches a process, under which environment variable, and
 * whether as its value or as a placeholder for certain hosts; it also stores an item's
 * destination. The functions in agents check names and hosts and read rows on a connection the
 * caller holds. The Vault methods check their arguments first, then ask for the connection, and
 * write the row together with a history entry inside store::write. Two storage forms link writer
 * and reader: an empty env_name stands for the item's default name, and hosts are kept as one text
 * joined by newlines.
 */
#include "vault/agent_records/bindings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/agent_records/agent_sql.hpp"
#include "vault/items_store/otp.hpp"

namespace tovrel::vault::agents {
namespace {

// Variables that steer the shell, the loader, proxies or certificate trust of the child.
// clang-format off
constexpr std::array<std::string_view, 26> kReservedNames{
    "PATH",          "HOME",           "USER",        "LOGNAME",       "SHELL",
    "TMPDIR",        "PWD",            "IFS",         "ENV",           "BASH_ENV",
    "NODE_OPTIONS",  "PYTHONPATH",     "HTTPS_PROXY", "https_proxy",   "HTTP_PROXY",
    "http_proxy",    "ALL_PROXY",      "all_proxy",   "NO_PROXY",      "no_proxy",
    "NODE_USE_ENV_PROXY", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "CURL_CA_BUNDLE",
    "REQUESTS_CA_BUNDLE", "GIT_SSL_CAINFO"};
// clang-format on
constexpr std::array<std::string_view, 4> kReservedPrefixes{"DYLD_", "LD_", "TOVREL_", "__CF"};

// The first bytes of the reserved names and prefixes: a name that starts with none of them
// is reserved by none.
constexpr std::array<bool, 256> kReservedLeads = [] {
  // Built at compile time from the two lists above, so a new reserved name or prefix needs no
  // change here. The cast to unsigned char keeps a char from turning into a negative index where
  // char is signed.
  std::array<bool, 256> leads{};
  for (std::string_view name : kReservedNames) leads[static_cast<unsigned char>(name.front())] = true;
  for (std::string_view prefix : kReservedPrefixes) leads[static_cast<unsigned char>(prefix.front())] = true;
  return leads;
}();

// Fields with this prefix are kept from processes. The prefix is tested in field_allowed,
// automatic_field_allowed and set_env_binding_with, which have to agree.
constexpr std::string_view kPasskeyPrefix = "passkey_";

// Plain ASCII ranges, so the locale has no say and negative char values are simply outside, which
// std::isupper does not allow for.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal port from 1 to 65535, with one leading plus sign allowed. Leading zeros do no
// harm: "+0443" gives 443. Empty text, a lone plus and other characters give none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the sum from wrapping on long input: the value going into a
    // step is at most 65535, so the result is at most 655359. "65536" stops here at its last
    // digit.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Upper case is refused, not folded, so the same host can't be stored in two spellings that differ
// in case. The empty test comes first because front() and back() need at least one character.
bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  if (host.front() == '-' || host.front() == '.' || host.back() == '-' || host.back() == '.') return false;
  if (host.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(host,
                             [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.'; });
}

// Leaves out port 443, so "example.com:443" becomes "example.com" while "example.com:8443" stays.
// The short form reads back as the same host and port only while the default port of
// PlaceholderHost is 443.
std::string canonical_host(const PlaceholderHost& h) {
  if (h.port == 443) return h.host;
  return fmt::format("{}:{}", h.host, h.port);
}

// Undoes the newline join of checked_placeholder_hosts: "a.com\nb.com" gives two entries. Empty
// parts are kept, so empty text gives one empty entry and the result never has zero entries.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Whether the field may be handed to a process, by the rules of automatic_field_allowed,
// on the item's facts.
bool field_allowed(std::string_view field, std::span<const SecretFieldFact> secrets) {
  if (field.starts_with(kPasskeyPrefix)) return false;
  // A custom detail whose label marks it as a one-time password is held back by its label alone,
  // whatever its value looks like.
  if (auto label = access::custom_detail_label(field); label && otp::is_otp_label(*label)) return false;
  // With several fields of one name the first decides, as in the query of automatic_field_allowed;
  // this relies on the order secret_field_facts gives. A name without a fact passes here, so
  // callers must check separately that the field has a value.
  const auto first = std::ranges::find(secrets, field, &SecretFieldFact::name);
  return first == secrets.end() || !first->totp_uri;
}

// The one secret field of a custom item that may be handed out; none for no or several.
std::optional<std::string> custom_field(std::span<const SecretFieldFact> secrets) {
  std::optional<std::string> chosen;
  int allowed = 0;
  // Counts rows, not distinct names, so two allowed fields with the same name also give none. With
  // "passkey_a" and "token" the answer is "token"; a further allowed field makes the choice
  // unclear and ends it.
  for (const SecretFieldFact& fact : secrets) {
    if (field_allowed(fact.name, secrets)) {
      ++allowed;
      chosen = fact.name;
    }
  }
  if (allowed != 1) return std::nullopt;
  return chosen;
}

}  // namespace

// Null means the plain value is delivered. The pointer leads into this object and must not be used
// after the delivery is changed or destroyed.
const std::vector<std::string>* EnvDelivery::hosts() const {
  if (const auto* p = std::get_if<Placeholder>(&kind)) return &p->hosts;
  return nullptr;
}

// Gives none for a plain value. Hosts a.com and b.com:8443 read "placeholder for a.com,
// b.com:8443"; set_env_binding_with writes the same wording into history.
std::optional<std::string> EnvDelivery::history_text() const {
  const auto* list = hosts();
  if (list == nullptr) return std::nullopt;
  return fmt::format("placeholder for {}", fmt::join(*list, ", "));
}

// Starts with the reserved prefix TOVREL_, so env_name_accepted refuses it and no chosen name can
// collide with another item's default.
std::string default_env_name(std::int64_t item_id) { return fmt::format("TOVREL_ITEM_{}", item_id); }

bool env_name_accepted(std::string_view name) {
  if (name.empty() || name.size() > kMaxEnvNameBytes) return false;
  // A digit may not come first. The length test above has to run before this, since front() needs
  // a character.
  if (!is_upper(name.front()) && name.front() != '_') return false;
  if (!std::ranges::all_of(name, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; })) return false;
  // A shortcut for names whose first byte begins no reserved entry: "XRAY_KEY" is accepted here,
  // while "GITHUB_TOKEN" goes on to the comparisons because GIT_SSL_CAINFO shares its G.
  if (!kReservedLeads[static_cast<unsigned char>(name.front())]) return true;
  // Most names differ from every reserved one in their length or first byte: those are
  // passed over without a comparison of the bytes.
  const auto same = [&](std::string_view reserved) {
    return reserved.size() == name.size() && reserved.front() == name.front() && reserved == name;
  };
  if (std::ranges::any_of(kReservedNames, same)) return false;
  // Prefixes match on their full length: "LD_PRELOAD" is refused by "LD_", while "LDAP_URL"
  // passes.
  return std::none_of(kReservedPrefixes.begin(), kReservedPrefixes.end(), [&](std::string_view prefix) {
    return prefix.front() == name.front() && name.starts_with(prefix);
  });
}

// Does not trim, so a name with a blank at either end is InvalidInput; set_env_binding_with trims
// before it calls this.
Result<std::string> checked_env_name(std::string_view name) {
  if (!env_name_accepted(name)) return fail(VaultErrorKind::InvalidInput);
  return std::string(name);
}

// An empty stored name means automatic: for item 7 the process sees TOVREL_ITEM_7.
std::string process_env_name(std::int64_t item_id, std::string_view stored_name) {
  if (stored_name.empty()) return default_env_name(item_id);
  return std::string(stored_name);
}

std::optional<PlaceholderHost> parse_placeholder_host(std::string_view text) {
  const std::string_view trimmed = tovrel::text::trim_white_space(text);
  PlaceholderHost out;
  std::string_view host = trimmed;
  if (const std::size_t colon = trimmed.rfind(':'); colon != std::string_view::npos) {
    auto port = parse_port(trimmed.substr(colon + 1));
    if (!port) return std::nullopt;
    out.port = *port;
    host = trimmed.substr(0, colon);
  }
  if (!valid_host_name(host)) return std::nullopt;
  out.host = std::string(host);
  return out;
}

Result<std::string> checked_placeholder_hosts(const std::vector<std::string>& hosts) {
  // The limit applies to the entries as given, before duplicates are merged.
  if (hosts.empty() || hosts.size() > kMaxPlaceholderHosts) return fail(VaultErrorKind::InvalidInput);
  std::vector<std::string> canonical;
  for (const std::string& entry : hosts) {
    // One bad entry fails the whole list; nothing is dropped silently.
    auto parsed = parse_placeholder_host(entry);
    if (!parsed) return fail(VaultErrorKind::InvalidInput);
    std::string form = canonical_host(*parsed);
    // Comparing canonical forms merges different spellings: "a.com:443" and "a.com:+443" both
    // become "a.com" and are kept once, at the place of the first.
    if (std::ranges::find(canonical, form) == canonical.end()) canonical.push_back(std::move(form));
  }
  // Newline can serve as separator because valid_host_name lets no such character into a host.
  return fmt::format("{}", fmt::join(canonical, "\n"));
}

// Applies the rules of field_allowed to a single field straight from the database, without loading
// facts for the whole item. A change to either must be made in both.
Result<bool> automatic_field_allowed(sql::Connection& conn, std::int64_t item_id, std::string_view field) {
  if (field.starts_with(kPasskeyPrefix)) return false;
  if (auto label = access::custom_detail_label(field); label && otp::is_otp_label(*label)) return false;
  // The cast to BLOB makes length count bytes; on text SQLite counts characters and stops at the
  // first NUL. The order and LIMIT 1 select the first non-empty secret of that name.
  auto stmt_row = detail::first_row(conn,
                                    "SELECT value FROM item_field WHERE item_id = ?1 AND name = ?2 AND secret = 1 "
                                    "AND length(CAST(value AS BLOB)) > 0 ORDER BY position, rowid LIMIT 1",
                                    item_id, field);
  if (!stmt_row) return std::unexpected(stmt_row.error());
  // True here means only that no rule forbids the field. It does not show that the field exists or
  // holds a value.
  if (!*stmt_row) return true;
  sql::Statement& stmt = **stmt_row;
  const SecretBytes value = stmt.column_secret(0);
  return !otp::is_totp_uri(value.view());
}

// The item's own row is left out, so saving a binding again under its present name is no conflict.
// An empty name would match other items with automatic names, which is why require_name_free skips
// the query for it.
Result<bool> env_name_taken(sql::Connection& conn, std::string_view name, std::int64_t item_id) {
  return detail::exists(conn, "SELECT 1 FROM env_binding WHERE env_name = ?1 AND item_id <> ?2 LIMIT 1", name, item_id);
}

// Returns what was stored, with the automatic name filled in, and does not look at whether the
// item is archived or the field still has a value. process_binding_in adds those checks.
Result<std::optional<EnvBinding>> stored_binding_in(sql::Connection& conn, std::int64_t item_id) {
  auto stmt_row =
      detail::first_row(conn, "SELECT env_name, field, placeholder_hosts FROM env_binding WHERE item_id = ?1", item_id);
  if (!stmt_row) return std::unexpected(stmt_row.error());
  if (!*stmt_row) return std::nullopt;
  sql::Statement& stmt = **stmt_row;
  EnvBinding binding;
  binding.item_id = item_id;
  binding.env_name = process_env_name(item_id, stmt.column_text(0));
  binding.field = stmt.column_text(1);
  // NULL in the column leaves the delivery as constructed; only stored text turns it into a
  // placeholder.
  if (auto hosts = stmt.column_optional_text(2)) {
    binding.delivery = EnvDelivery::placeholder(split_lines(*hosts));
  }
  return binding;
}

// Lists the non-empty secret fields by position and then rowid. field_allowed takes the first
// match in this order, so the ORDER BY is part of the result's meaning.
Result<std::vector<SecretFieldFact>> secret_field_facts(sql::Connection& conn, std::int64_t item_id) {
  auto stmt = detail::prepare(conn,
                              "SELECT name, value FROM item_field WHERE item_id = ?1 AND secret = 1 "
                              "AND length(CAST(value AS BLOB)) > 0 ORDER BY position, rowid");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, item_id);
  std::vector<SecretFieldFact> facts;
  while (true) {
    auto row = detail::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The value is looked at where the engine holds it; no copy of it is made.
    facts.push_back({stmt->column_text(0), otp::is_totp_uri(records::column_view(*stmt, 1))});
  }
  return facts;
}

// Has three outcomes: a field name, none when nothing may or can be handed out, and an error for
// an unknown item kind.
Result<std::optional<std::string>> binding_field(std::string_view kind, const std::optional<std::string>& stored_field,
                                                 std::span<const SecretFieldFact> secrets) {
  std::optional<std::string> field;
  // A stored choice is used whatever the kind is. If it is forbidden the answer is none, with no
  // fallback to the kind's usual field, so a process never gets a different secret from the one
  // chosen.
  if (stored_field) {
    if (!field_allowed(*stored_field, secrets)) return std::nullopt;
    field = *stored_field;
  } else if (kind == "custom") {
    field = custom_field(secrets);
    if (!field) return std::nullopt;
  } else {
    if (kind == "api_key") {
      field = "token";
    } else if (kind == "login" || kind == "database") {
      field = "password";
    } else if (kind == "ssh_key") {
      field = "private_key";
    } else {
      // An unknown kind is an error and not none, so that it is not mistaken for an item without a
      // usable secret.
      return fail(VaultErrorKind::UnsupportedSchema);
    }
    if (!field_allowed(*field, secrets)) return std::nullopt;
  }
  // The field must hold a value.
  if (std::ranges::find(secrets, *field, &SecretFieldFact::name) == secrets.end()) return std::nullopt;
  return field;
}

// Combines the item's kind, its stored row and its secret fields into what a process gets. A login
// with id 7, a password and no stored row yields "password" in TOVREL_ITEM_7 as a plain value.
Result<std::optional<EnvBinding>> process_binding_in(sql::Connection& conn, std::int64_t item_id) {
  auto kind_stmt_row = detail::first_row(
      conn, "SELECT kind FROM item WHERE id = ?1 AND id NOT IN (SELECT item_id FROM item_archive)", item_id);
  if (!kind_stmt_row) return std::unexpected(kind_stmt_row.error());
  // A missing item and an archived one look the same here: both give none.
  if (!*kind_stmt_row) return std::nullopt;
  const std::string kind = (*kind_stmt_row)->column_text(0);

  auto stored = stored_binding_in(conn, item_id);
  if (!stored) return std::unexpected(stored.error());
  auto secrets = secret_field_facts(conn, item_id);
  if (!secrets) return std::unexpected(secrets.error());
  const std::optional<std::string> stored_field = *stored ? std::optional((*stored)->field) : std::nullopt;
  auto field = binding_field(kind, stored_field, *secrets);
  if (!field) return std::unexpected(field.error());
  if (!*field) return std::nullopt;
  // The stored binding is handed over whole, with its name and delivery; binding_field served only
  // to confirm that its field can still be used.
  if (*stored) return std::move(*stored);
  return EnvBinding{item_id, default_env_name(item_id), std::move(**field), EnvDelivery::value()};
}

}  // namespace tovrel::vault::agents

#include "vault/access/access.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

namespace sqlx = agents::detail;

// Requires the field to exist and be secret, but not to hold a value. A binding to an empty field
// can therefore be stored, and binding_field gives none until the field is filled.
Status require_secret_field(sql::Connection& conn, std::int64_t item_id, std::string_view field) {
  auto found = sqlx::exists(conn, "SELECT 1 FROM item_field WHERE item_id = ?1 AND name = ?2 AND secret = 1 LIMIT 1",
                            item_id, field);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(VaultErrorKind::InvalidInput);
  return {};
}

Status require_name_free(sql::Connection& conn, std::int64_t item_id, std::string_view name) {
  // Any number of items may store the empty name, because each resolves to a default with its own
  // id.
  if (name.empty()) return {};
  auto taken = agents::env_name_taken(conn, name, item_id);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return fail(VaultErrorKind::AlreadyExists);
  return {};
}

// Deletes the item's row of `table_delete` and then every grant of `grants_delete` on the
// item; records `removed` only when the row existed.
Status clear_with_grants(sql::Connection& conn, std::int64_t item_id, std::string_view table_delete,
                         std::string_view grants_delete, ItemEventKind removed) {
  return store::write(conn, [&](sql::Connection&) -> Status {
    // The count is taken from this first delete alone, so grants removed by the next one can't
    // cause a history entry. Grants go even when the item had no row.
    auto changed = sqlx::execute(conn, table_delete, item_id);
    if (!changed) return std::unexpected(changed.error());
    if (auto s = sqlx::run(conn, grants_delete, item_id); !s) return s;
    if (*changed > 0) {
      if (auto s = history::record(conn, item_id, removed, ""); !s) return s;
    }
    return {};
  });
}

// Accepts "my-api_2" and refuses "My API". The text is not trimmed, so a blank at either end is an
// error.
bool valid_profile(std::string_view profile) {
  if (profile.empty() || profile.size() > agents::kMaxProfileBytes) return false;
  return std::ranges::all_of(
      profile, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

}  // namespace

// Shows the stored row only. None does not mean that a process gets no variable, since
// process_binding_in can still choose a default.
Result<std::optional<agents::EnvBinding>> Vault::env_binding(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return agents::stored_binding_in(**conn, item_id);
}

Status Vault::set_env_binding_with(std::int64_t item_id, std::string_view env_name, std::string_view field,
                                   const std::optional<std::vector<std::string>>& hosts) {
  if (item_id < 1 || field.starts_with(agents::kPasskeyPrefix)) return fail(VaultErrorKind::InvalidInput);
  std::string stored_name(tovrel::text::trim_white_space(env_name));
  // Must come before checked_env_name, which would refuse the default name for its reserved
  // prefix. For item 7, "TOVREL_ITEM_7" is stored as empty; for item 8 the same text goes on to
  // the check and is InvalidInput.
  if (stored_name == agents::default_env_name(item_id)) stored_name.clear();
  if (!stored_name.empty()) {
    if (auto ok = agents::checked_env_name(stored_name); !ok) return std::unexpected(ok.error());
  }
  std::optional<std::string> stored_hosts;
  // No list at all means the plain value is delivered, while an empty list is an error in
  // checked_placeholder_hosts.
  if (hosts) {
    auto checked = agents::checked_placeholder_hosts(*hosts);
    if (!checked) return std::unexpected(checked.error());
    stored_hosts = std::move(*checked);
  }

  // The checks that need the database run in the same store::write as the upsert and come before
  // it. The order decides the error: a missing item is reported before an unsuitable field, and
  // that before a taken name.
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    if (auto s = agents::require_item(conn, item_id); !s) return s;
    if (auto s = require_secret_field(conn, item_id, field); !s) return s;
    if (auto s = require_name_free(conn, item_id, stored_name); !s) return s;
    // An item has one binding, and saving replaces all three columns. Saving without hosts thus
    // ends an earlier placeholder delivery.
    auto upsert =
        sqlx::prepare(conn,
                      "INSERT INTO env_binding (item_id, env_name, field, placeholder_hosts) "
                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(item_id) DO UPDATE SET env_name = excluded.env_name, "
                      "field = excluded.field, placeholder_hosts = excluded.placeholder_hosts");
    if (!upsert) return std::unexpected(upsert.error());
    upsert->bind(1, item_id).bind(2, stored_name).bind(3, field).bind(4, stored_hosts);
    if (auto done = sqlx::run_changes(conn, *upsert); !done) return std::unexpected(done.error());

    // The entry names the variable and hosts but not the field, for example "Automatic,
    // placeholder for a.com, b.com:8443".
    std::string detail = stored_name.empty() ? std::string("Automatic") : stored_name;
    if (stored_hosts) {
      detail += fmt::format(", placeholder for {}", fmt::join(agents::split_lines(*stored_hosts), ", "));
    }
    if (auto s = history::record(conn, item_id, ItemEventKind::Variable, detail); !s) return s;
    return {};
  });
}

// Also withdraws the item's exec grants, for every agent. The item is not looked up, so an unknown
// positive id succeeds without a history entry.
Status Vault::clear_env_binding(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return clear_with_grants(**conn, item_id, "DELETE FROM env_binding WHERE item_id = ?1",
                           "DELETE FROM exec_grant WHERE item_id = ?1", ItemEventKind::VariableRemoved);
}

Result<std::optional<agents::Destination>> Vault::destination(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt_row = sqlx::first_row(**conn, "SELECT profile, base_url FROM destination WHERE item_id = ?1", item_id);
  if (!stmt_row) return std::unexpected(stmt_row.error());
  if (!*stmt_row) return std::nullopt;
  sql::Statement& stmt = **stmt_row;
  return agents::Destination{item_id, stmt.column_text(0), stmt.column_text(1)};
}

Status Vault::set_destination(std::int64_t item_id, std::string_view profile, std::string_view base_url) {
  if (item_id <= 0 || !valid_profile(profile)) return fail(VaultErrorKind::InvalidInput);
  // Only the base URL is trimmed, and the trimmed view is what gets checked, stored and recorded.
  // It points into the caller's text, which must live until the write is done.
  const std::string_view url = tovrel::text::trim_white_space(base_url);
  // Tests just for emptiness, length and control characters; the text is not parsed as a URL, so
  // whoever uses it can't count on its form.
  if (url.empty() || url.size() > agents::kMaxBaseUrlBytes || tovrel::text::has_control(url)) {
    return fail(VaultErrorKind::InvalidInput);
  }
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    if (auto s = agents::require_item(conn, item_id); !s) return s;
    auto upsert =
        sqlx::prepare(conn,
                      "INSERT INTO destination (item_id, profile, base_url) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(item_id) DO UPDATE SET profile = excluded.profile, base_url = excluded.base_url");
    if (!upsert) return std::unexpected(upsert.error());
    upsert->bind(1, item_id).bind(2, profile).bind(3, url);
    if (auto done = sqlx::run_changes(conn, *upsert); !done) return std::unexpected(done.error());
    // History keeps the URL but not the profile, so a change of profile alone adds an entry with
    // the same text as before.
    if (auto s = history::record(conn, item_id, ItemEventKind::Connector, url); !s) return s;
    return {};
  });
}

// The counterpart of clear_env_binding for connectors: a destination takes the grant_rule rows
// with it, a variable the exec_grant rows. Swapping the two statements would leave grants standing
// for something that is gone.
Status Vault::clear_destination(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return clear_with_grants(**conn, item_id, "DELETE FROM destination WHERE item_id = ?1",
                           "DELETE FROM grant_rule WHERE item_id = ?1", ItemEventKind::ConnectorRemoved);
}

}  // namespace tovrel::vault
