/*
 * Keeps at most one bouncer_host row per role and turns an owner's change into that row plus an
 * activity entry. A change is checked against the rules of its kind before storage is touched,
 * then stored with its normalized address, so the text that was checked is the text that is kept.
 * Choosing this computer deletes the row, and readers take a missing row to mean just that. The
 * description and the bearer are read by separate calls: the first reports only whether a bearer
 * exists, and the second returns the secret itself.
 */
#include "vault/learning_store/bouncer_host.hpp"

#include <algorithm>
#include <array>

#include "common/codec.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace bouncer_host {
namespace {

// Printable ASCII without the space: 32 and 127 fall just outside the range. A byte of a
// multi-byte UTF-8 character fails too, whether char is signed or not.
bool visible(char c) { return c >= 33 && c <= 126; }

// The word is the key of the row, so reads and writes must go through this one mapping to meet on
// the same role.
std::string_view role_text(bool training) { return training ? "training" : "hosting"; }

}  // namespace

// Copies field by field because the bearer is duplicated through its own clone(). A field added to
// the struct must be added here too, or clones silently lose it.
BouncerHostChange BouncerHostChange::clone() const {
  BouncerHostChange c;
  c.url = url;
  if (bearer) c.bearer = bearer->clone();
  c.consent_version = consent_version;
  c.kind = kind;
  return c;
}

std::string BouncerHostChange::normalized_url() const {
  std::string_view u = tovrel::text::trim_white_space(url);
  while (u.ends_with('/')) u.remove_suffix(1);
  return std::string(u);
}

// Judges the text exactly as given, without trimming, so a trailing blank is refused here. The
// scheme comparison is case-sensitive.
bool valid_host_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme) || url.size() > kMaxUrl || !std::all_of(url.begin(), url.end(), visible)) return false;
  std::string_view rest = url.substr(kScheme.size());
  // Removes a single slash; a second one stays in rest and is caught by the search below.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@\\") != std::string_view::npos) return false;
  // Without a colon rfind gives npos and the whole rest is the host. "h.example.com:8443" leaves
  // "h.example.com", while ":8443" leaves nothing and is refused.
  const std::string_view host = rest.substr(0, rest.rfind(':'));
  return !host.empty();
}

Status check_change(const BouncerHostChange& change) {
  const std::string url = change.normalized_url();
  switch (change.kind) {
    case HostKind::ThisMac:
      // This computer has nothing to store, so a leftover address, consent or bearer is an error
      // and is not quietly dropped.
      if (url.empty() && change.consent_version == 0 && !change.bearer) return {};
      break;
    case HostKind::OwnServer:
      // Consent must equal 1 exactly; 2 is refused as well as 0. The bearer's length limits, 16
      // and 512, are both inclusive.
      if (change.consent_version == 1 && valid_host_url(url) && change.bearer &&
          change.bearer->size() >= kMinBearer && change.bearer->size() <= kMaxBearer &&
          std::all_of(change.bearer->view().begin(), change.bearer->view().end(), visible))
        return {};
      break;
    case HostKind::Connect:
      if (change.consent_version == 1 && valid_host_url(url) && !change.bearer) return {};
      break;
  }
  return fail(VaultErrorKind::InvalidInput);
}

// Does not validate the change. The longest address check_change accepts gives 18 + 200 + 1 = 219
// bytes for the hosted service, so the cut at 700 matters only for changes that were not checked.
std::pair<std::string, std::string> activity_text(bool training, const BouncerHostChange& change) {
  std::string operation = training ? "change bouncer brain trainer" : "change bouncer brain host";
  std::string reason;
  switch (change.kind) {
    case HostKind::ThisMac: reason = "This computer."; break;
    case HostKind::OwnServer: reason = "My server at " + change.normalized_url() + "."; break;
    case HostKind::Connect: reason = "Tovrel Connect at " + change.normalized_url() + "."; break;
  }
  return {std::move(operation), std::string(tovrel::text::cut_to(reason, kMaxReason))};
}

// The 64 hex characters satisfy the length and character rules check_change sets for a bearer, so
// a proposed one can be submitted unchanged.
Result<SecretText> generate_bearer() {
  std::array<std::uint8_t, 32> bytes{};
  if (!fill_random(bytes)) return fail(VaultErrorKind::Io);
  std::string hex = codec::hex_encode(bytes);
  SecretText out(hex);
  // Both plain buffers are wiped once out has been built from the text; wiping earlier would
  // destroy the secret before it was taken over.
  wipe(hex.data(), hex.size());
  wipe(bytes.data(), bytes.size());
  return out;
}

}  // namespace bouncer_host

using namespace bouncer_host;

// An empty optional means no row, that is, this computer. The query asks only whether a bearer is
// present, so the secret is not read for a plain description.
Result<std::optional<BouncerHost>> Vault::bouncer_host(bool training) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto statement = records::prepare(
      **conn,
      "SELECT kind, url, bearer IS NOT NULL, consent_version, consented_at, updated_at FROM bouncer_host WHERE role = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, role_text(training));
  auto row = records::step(*statement);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<BouncerHost>();
  BouncerHost host;
  host.training = training;
  const std::string kind = statement->column_text(0);
  if (kind == "own_server") {
    host.kind = HostKind::OwnServer;
  } else if (kind == "connect") {
    host.kind = HostKind::Connect;
  } else {
    // The write path stores just the two words above, so another word means a damaged row. Falling
    // back to this computer would hide that.
    return fail(VaultErrorKind::Storage);
  }
  host.url = statement->column_text(1);
  host.has_bearer = statement->column_int(2) != 0;
  const std::int64_t consent = statement->column_int(3);
  const std::int64_t consented = statement->column_int(4);
  const std::int64_t updated = statement->column_int(5);
  // Checked while still signed 64-bit: after the casts below, a negative time would look like a
  // huge valid one and a large consent version would be cut to 32 bits.
  if (consent < 0 || consent > UINT32_MAX || consented < 0 || updated < 0) return fail(VaultErrorKind::Storage);
  host.consent_version = static_cast<std::uint32_t>(consent);
  host.consented_at = static_cast<std::uint64_t>(consented);
  host.updated_at = static_cast<std::uint64_t>(updated);
  return std::optional<BouncerHost>(std::move(host));
}

// An empty optional covers both a missing row and a row without a bearer, as the hosted service
// has. Callers that must tell them apart need bouncer_host.
Result<std::optional<SecretText>> Vault::bouncer_host_bearer(bool training) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto statement = records::prepare(**conn, "SELECT bearer FROM bouncer_host WHERE role = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, role_text(training));
  auto row = records::step(*statement);
  if (!row) return std::unexpected(row.error());
  if (!*row || statement->column_is_null(0)) return std::optional<SecretText>();
  SecretBytes bytes = statement->column_secret(0);
  // Walks the blob one character at a time and stops at the first invalid sequence, so the bytes
  // become text only after the whole value has decoded.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto d = tovrel::text::decode_utf8(bytes.view(), i);
    if (!d.valid) return fail(VaultErrorKind::Storage);  // the buffer is wiped when dropped
    i += d.length;
  }
  return std::optional<SecretText>(SecretText(std::move(bytes)));
}

// Validation comes before the write, so a refused change leaves neither a host row nor an activity
// entry. Both statements run in one store::write callback, and a failing step returns its error
// from there.
Status Vault::set_bouncer_host(bool training, const BouncerHostChange& change, std::uint64_t now) {
  if (auto ok = check_change(change); !ok) return ok;
  // The database column is a signed 64-bit integer; a larger time would turn negative in the cast.
  if (now > static_cast<std::uint64_t>(INT64_MAX)) return fail(VaultErrorKind::Storage);
  const auto at = static_cast<std::int64_t>(now);
  const std::string url = change.normalized_url();
  const auto [operation, reason] = activity_text(training, change);
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    if (change.kind == HostKind::ThisMac) {
      // Deleting when no row exists still succeeds, so choosing this computer twice is accepted
      // and adds an activity entry both times.
      auto remove = records::prepare(conn, "DELETE FROM bouncer_host WHERE role = ?1");
      if (!remove) return std::unexpected(remove.error());
      remove->bind(1, role_text(training));
      if (auto done = records::run(*remove); !done) return done;
    } else {
      // The conflict on role replaces every other column, bearer included, so nothing of the
      // previous host survives a switch. Parameter 6 fills both times, so a new change also renews
      // the consent time.
      auto upsert = records::prepare(conn,
                                     "INSERT INTO bouncer_host (role, kind, url, bearer, consent_version, consented_at, "
                                     "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(role) DO UPDATE SET "
                                     "kind = excluded.kind, url = excluded.url, bearer = excluded.bearer, "
                                     "consent_version = excluded.consent_version, consented_at = excluded.consented_at, "
                                     "updated_at = excluded.updated_at");
      if (!upsert) return std::unexpected(upsert.error());
      upsert->bind(1, role_text(training))
          .bind(2, change.kind == HostKind::OwnServer ? "own_server" : "connect")
          .bind(3, url)
          .bind(5, static_cast<std::int64_t>(change.consent_version))
          .bind(6, at);
      // The engine copies the bound bytes; nothing else holds a copy of the bearer.
      if (change.bearer) {
        upsert->bind_blob(4, change.bearer->bytes().bytes());
      } else {
        // Bound explicitly so that replacing an own server by the hosted service clears the old
        // bearer through excluded.bearer.
        upsert->bind_null(4);
      }
      if (auto done = records::run(*upsert); !done) return done;
    }
    // Written for removals as well as for new hosts, in the same callback as the change it
    // describes.
    auto activity = records::prepare(conn,
                                     "INSERT INTO activity (at, agent_id, agent_name, item_id, operation, decision, reason) "
                                     "VALUES (?1, NULL, 'Owner', NULL, ?2, 'allow', ?3)");
    if (!activity) return std::unexpected(activity.error());
    activity->bind(1, at).bind(2, operation).bind(3, reason);
    if (auto done = records::run(*activity); !done) return done;
    if (auto kept = records::keep_newest(conn, "activity", 500); !kept) return kept;
    return {};
  });
}

}  // namespace tovrel::vault
