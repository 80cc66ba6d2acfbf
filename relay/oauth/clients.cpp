/*
 * Keeps the table of OAuth clients and the rules for their names, ids and redirect URIs.
 * register_client takes its id, name and URIs as given, so they must be made and checked
 * beforehand; it stores the URIs as a JSON array that load_client reads back. make_client_id hides
 * no lookup key elsewhere: the id itself carries a tag of its origin, from which client_origin
 * finds that origin again. Both must therefore hash the same way, through origin_tag.
 * check_redirect_uri and redirect_matches share loopback_parts, so they agree on what a loopback
 * address is.
 */
#include "relay/oauth/clients.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/utf8.hpp"
#include "relay/admin/rows.hpp"
#include "relay/oauth/codec.hpp"
#include "relay/oauth/connections.hpp"
#include "relay/oauth/flow.hpp"

namespace tovrel_relay::server::oauth {
namespace {

using admin::changed;
using admin::prepared;

// Part of every tag's hash: under another label, client_origin would no longer recognise the ids
// already given out.
constexpr std::string_view kTagLabel = "tovrel-oauth-client-origin-v1";
// "c_" and 32 hex digits, for 10 random bytes and a 6-byte tag.
constexpr std::size_t kClientIdBytes = 34;
// Registration limits: clients in use, and those of them registered in the last ten minutes.
constexpr std::int64_t kInUseMax = 99;
constexpr std::int64_t kRecentInUseMax = 9;
constexpr std::uint64_t kRecentSeconds = 600;
constexpr std::int64_t kClientsKept = 99;

struct Range {
  char32_t first;
  char32_t last;
};

// clean_name drops these without leaving a gap, while a character in kSpace separates words. Both
// ends of a range are included.
constexpr Range kFormat[] = {{0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
                             {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
                             {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0xFEFF, 0xFEFF},
                             {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
                             {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}};
constexpr Range kSpace[] = {{0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
                            {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};

template <std::size_t N>
bool in(const Range (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges), [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Expects one whole UTF-8 sequence, not empty. The shift leaves just the payload bits of the lead
// byte: for C3 A9 the mask is 0x7F >> 2 = 0x1F, so the lead gives 3, and (3 << 6) | 0x29 is 0xE9.
char32_t code_point(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return lead;
  char32_t c = lead & (0x7F >> bytes.size());
  for (std::size_t i = 1; i < bytes.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return c;
}

bool authority_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']';
}

// The authority after the scheme: up to the first "/" or "?".
std::string_view authority_of(std::string_view after_scheme) {
  return after_scheme.substr(0, after_scheme.find_first_of("/?"));
}

bool port_ok(std::string_view port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// One entry that is not a string empties the whole result, so a damaged row never yields a partial
// list.
std::vector<std::string> uris_of(const std::string& text) {
  auto value = tovrel::json::parse_strict(text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> uris;
  for (const auto& entry : *value) {
    if (!entry.is_string()) return {};
    uris.push_back(entry.get<std::string>());
  }
  return uris;
}

// The SQL must use ?1 exactly when `since` is given, as nothing is bound otherwise.
RelayResult<std::int64_t> count(Connection& conn, std::string_view sql, std::optional<std::uint64_t> since) {
  auto stmt = since ? prepared(conn, sql, *since) : prepared(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  return *row ? stmt->column_int(0) : 0;
}

struct Evictable {
  std::string client_id;
  bool waits = false;
};

// Picks clients that are not in use: first those without a pending request, as a false `waits`
// sorts as 0, then the oldest, with rowid settling equal times. The list is read to its end before
// the caller starts deleting.
RelayResult<std::vector<Evictable>> evictable(Connection& conn, std::int64_t how_many) {
  const std::string sql =
      "SELECT client_id, EXISTS (SELECT 1 FROM connect_request r WHERE r.client_id = oauth_client.client_id AND "
      "r.status = 'pending') AS waits FROM oauth_client WHERE NOT " +
      std::string(kClientInUse) + " ORDER BY waits, created_at, rowid LIMIT ?1";
  auto stmt = prepared(conn, sql, how_many);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Evictable> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) return out;
    out.push_back({stmt->column_text(0), stmt->column_int(1) != 0});
  }
}

}  // namespace

// Removes control and format characters, trims the ends and joins each run of spaces into one: "
// A   B " becomes "A B". Tabs and line breaks are controls, so they vanish and "A", tab, "B"
// becomes "AB". Gives none when nothing is left.
std::optional<std::string> clean_name(std::string_view name) {
  std::string out;
  bool space = false;
  for (std::size_t at = 0; at < name.size();) {
    std::size_t maximal = 0;
    const auto length = std::max<std::size_t>(1, tovrel::utf8::sequence_at(name, at, maximal));
    const auto bytes = name.substr(at, length);
    at += length;
    const char32_t c = code_point(bytes);
    if (is_control(c) || in(kFormat, c)) continue;
    if (in(kSpace, c)) {
      // Only noted here and written before the next kept character, so spaces at the start or the
      // end never reach the result.
      space = !out.empty();
      continue;
    }
    // Counts the pending space as well, and stops before a character that does not fit, so the cut
    // never splits a UTF-8 sequence.
    if (out.size() + (space ? 1 : 0) + bytes.size() > kNameBytes) break;
    if (space) out += ' ';
    space = false;
    out += bytes;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string shown_name(const std::optional<std::string>& name) {
  if (name) {
    if (auto cleaned = clean_name(*name)) return *cleaned;
  }
  return std::string(kUnnamedClient);
}

bool check_redirect_uri(std::string_view uri) {
  if (uri.empty() || uri.size() > kRedirectUriBytes || uri.find('#') != std::string_view::npos) return false;
  for (const char c : uri) {
    const auto byte = static_cast<unsigned char>(c);
    // Leaves printable ASCII without the space, so a line break cannot get into a stored URI.
    if (byte >= 0x80 || byte <= 0x20 || byte == 0x7F) return false;
  }
  constexpr std::string_view kHttps = "https://";
  if (uri.starts_with(kHttps)) {
    const auto authority = authority_of(uri.substr(kHttps.size()));
    return !authority.empty() && !authority.starts_with(':') &&
           std::all_of(authority.begin(), authority.end(), authority_char);
  }
  // Plain http is accepted for loopback hosts only.
  return loopback_parts(uri).has_value();
}

std::optional<LoopbackParts> loopback_parts(std::string_view uri) {
  constexpr std::string_view kHttp = "http://";
  if (!uri.starts_with(kHttp)) return std::nullopt;
  const auto after = uri.substr(kHttp.size());
  const auto authority = authority_of(after);
  LoopbackParts parts;
  parts.rest = std::string(after.substr(authority.size()));
  std::string_view port_part;
  constexpr std::string_view kV6 = "[::1]";
  if (authority.starts_with(kV6)) {
    parts.host = std::string(kV6);
    port_part = authority.substr(kV6.size());
  } else {
    const auto colon = authority.find(':');
    const auto host = authority.substr(0, colon);
    // The whole host up to the colon must match, so "localhost.example" is no loopback address,
    // and neither is "LOCALHOST".
    if (host != "localhost" && host != "127.0.0.1") return std::nullopt;
    parts.host = std::string(host);
    port_part = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!port_part.empty()) {
    if (port_part[0] != ':' || !port_ok(port_part.substr(1))) return std::nullopt;
    parts.port = std::string(port_part.substr(1));
  }
  return parts;
}

bool redirect_matches(std::string_view registered, std::string_view presented) {
  if (registered == presented) return true;
  const auto a = loopback_parts(registered);
  const auto b = loopback_parts(presented);
  return a && b && a->host == b->host && a->rest == b->rest;
}

std::string redirect_host(std::string_view uri) {
  std::string_view after;
  if (uri.starts_with("https://")) {
    after = uri.substr(8);
  } else if (uri.starts_with("http://")) {
    after = uri.substr(7);
  } else {
    return {};
  }
  const auto authority = authority_of(after);
  std::string_view host;
  if (authority.starts_with('[')) {
    // An IPv6 host has colons of its own, so it is cut at the bracket instead of the first colon.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string out(host);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The zero bytes mark where the label and the origin end. The first six digest bytes, highest
// first, form a 48-bit tag.
std::uint64_t origin_tag(std::string_view origin, std::span<const std::uint8_t, 10> bytes) {
  std::vector<std::uint8_t> input(kTagLabel.begin(), kTagLabel.end());
  input.push_back(0);
  input.insert(input.end(), origin.begin(), origin.end());
  input.push_back(0);
  input.insert(input.end(), bytes.begin(), bytes.end());
  const auto digest = tovrel::crypto::sha256(input);
  std::uint64_t tag = 0;
  for (std::size_t i = 0; i < 6; ++i) tag = (tag << 8) | digest[i];
  return tag;
}

RelayResult<std::string> make_client_id(std::string_view origin, const std::vector<std::string>& origins) {
  for (;;) {
    IdBytes bytes{};
    if (!tovrel::fill_random(bytes)) return tovrel::fail(no_random_source());
    const auto tag = origin_tag(origin, bytes);
    // A tag shared with another origin would let client_origin pick the wrong one, so new random
    // bytes are drawn until the tag is unique in the list.
    const bool shared = std::any_of(origins.begin(), origins.end(), [&](const std::string& other) {
      return other != origin && origin_tag(other, bytes) == tag;
    });
    if (shared) continue;
    std::array<std::uint8_t, 6> tag_bytes{};
    for (std::size_t i = 0; i < 6; ++i) tag_bytes[i] = static_cast<std::uint8_t>(tag >> (8 * (5 - i)));
    return "c_" + hex_of(bytes) + hex_of(tag_bytes);
  }
}

// Hashes each origin with the id's ten random bytes and returns the one whose tag equals the last
// six. Ids of another form, or with a tag that fits no origin, get the first origin, so the order
// of the list matters. With a single origin the id is not examined.
std::string client_origin(std::string_view client_id, const std::vector<std::string>& origins) {
  if (origins.empty()) return {};
  if (origins.size() == 1) return origins.front();
  if (client_id.size() != kClientIdBytes || !client_id.starts_with("c_")) return origins.front();
  auto digits = tovrel::codec::hex_decode(client_id.substr(2));
  if (!digits || digits->size() != 16) return origins.front();
  IdBytes bytes{};
  std::copy_n(digits->begin(), bytes.size(), bytes.begin());
  std::uint64_t stored = 0;
  for (std::size_t i = bytes.size(); i < digits->size(); ++i) stored = (stored << 8) | (*digits)[i];
  for (const auto& origin : origins) {
    if (origin_tag(origin, bytes) == stored) return origin;
  }
  return origins.front();
}

// An unknown client is an empty optional, not an error; errors are kept for the database.
RelayResult<std::optional<Client>> load_client(Connection& conn, std::string_view client_id) {
  auto stmt = prepared(conn, "SELECT client_name, redirect_uris FROM oauth_client WHERE client_id = ?1", client_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return std::optional<Client>{};
  return std::optional<Client>(Client{stmt->column_optional_text(0), uris_of(stmt->column_text(1))});
}

// Takes two statements, so the caller should hold a transaction, as register_client does.
RelayStatus delete_client(Connection& conn, std::string_view client_id) {
  if (auto gone = changed(conn, "DELETE FROM connect_request WHERE client_id = ?1", client_id); !gone) {
    return std::unexpected(gone.error());
  }
  if (auto gone = changed(conn, "DELETE FROM oauth_client WHERE client_id = ?1", client_id); !gone) {
    return std::unexpected(gone.error());
  }
  return {};
}

RelayResult<Registration> Flow::register_client(std::string_view client_id, const std::optional<std::string>& name,
                                                const std::vector<std::string>& redirect_uris) const {
  const auto& directory = hub.directory();
  return directory.store()->tx([&](Connection& conn) -> RelayResult<Registration> {
    if (auto pruned = prune(conn, now); !pruned) return std::unexpected(pruned.error());
    const std::string in_use = "SELECT count(*) FROM oauth_client WHERE " + std::string(kClientInUse);
    // The times are unsigned, so an early clock must not wrap: now = 500 gives 0, not a huge
    // number.
    auto recent = count(conn, in_use + " AND created_at > ?1", now > kRecentSeconds ? now - kRecentSeconds : 0);
    if (!recent) return std::unexpected(recent.error());
    auto used = count(conn, in_use, std::nullopt);
    if (!used) return std::unexpected(used.error());
    // Both counts are taken before the insert: 9 recent clients in use still let one register, 10
    // do not. Nothing has been evicted or inserted at this point.
    if (*recent > kRecentInUseMax || *used > kInUseMax) return Registration{true, false};

    Registration outcome;
    auto all = count(conn, "SELECT count(*) FROM oauth_client", std::nullopt);
    if (!all) return std::unexpected(all.error());
    // With 100 clients stored, one is evicted and the new one makes 100 again; with 99, none is.
    // The check above leaves at most 99 in use, so enough others remain to choose from.
    if (*all > kClientsKept) {
      auto victims = evictable(conn, *all - kClientsKept);
      if (!victims) return std::unexpected(victims.error());
      for (const auto& victim : *victims) {
        if (auto gone = delete_client(conn, victim.client_id); !gone) return std::unexpected(gone.error());
        auto audited = directory.audit().write_on(conn, now, "oauth", "oauth_client_evicted", std::nullopt,
                                                  Json{{"client_id", victim.client_id}});
        if (!audited) return std::unexpected(audited.error());
        // Stays true once any evicted client had a pending request, so the caller can learn that a
        // waiting one was lost.
        outcome.evicted_waiting = outcome.evicted_waiting || victim.waits;
      }
    }
    const std::string uris = Json(redirect_uris).dump();
    auto inserted = changed(conn,
                            "INSERT INTO oauth_client (client_id, client_name, redirect_uris, created_at) "
                            "VALUES (?1, ?2, ?3, ?4)",
                            client_id, name, uris, now);
    if (!inserted) return std::unexpected(inserted.error());
    auto audited = directory.audit().write_on(conn, now, "oauth", "oauth_client_registered", std::nullopt,
                                              Json{{"client_id", client_id}});
    if (!audited) return std::unexpected(audited.error());
    return outcome;
  });
}

}  // namespace tovrel_relay::server::oauth
