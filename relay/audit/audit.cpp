#include "relay/audit/audit.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include "common/json_bounded.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::audit {
namespace {

constexpr std::string_view kTokenStart = "tovrel_";
// How deep a detail is masked: the JSON readers' bound and room for the records around it.
constexpr std::size_t kMaxDetailDepth = 2 * tovrel::json::kDefaultMaxDepth;

bool word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || c == '-' || u >= 0x80;
}

// Whether the match at [at, at + size) stands as a word of its own in `text`.
bool stands_alone(std::string_view text, std::size_t at, std::size_t size) {
  const bool before = at == 0 || !word_byte(text[at - 1]);
  const bool after = at + size >= text.size() || !word_byte(text[at + size]);
  return before && after;
}

// A stretch of the text to mask and the needle that claimed it first (the longest).
struct Claim {
  std::size_t from = 0;
  std::size_t to = 0;
  std::size_t needle = 0;
};

// Where `secret` found at `at` is masked: the whole tokens it touches, so that a value glued
// to other text leaves no part of itself and no hole its size; none for a short value that
// is not a token of its own.
std::optional<Claim> claim_at(std::string_view text, std::size_t at, std::size_t size, std::size_t needle) {
  if (size < kWordBytes) {
    if (!stands_alone(text, at, size)) return std::nullopt;
    return Claim{at, at + size, needle};
  }
  std::size_t from = at;
  std::size_t to = at + size;
  while (from > 0 && word_byte(text[from]) && word_byte(text[from - 1])) --from;
  while (to < text.size() && word_byte(text[to - 1]) && word_byte(text[to])) ++to;
  return Claim{from, to, needle};
}

// Where `secret` found at `at` is masked in a text an agent chose: the secret's own bytes and
// nothing around them; a short value only where it is a token of its own.
std::optional<Claim> exact_claim_at(std::string_view text, std::size_t at, std::size_t size, std::size_t needle) {
  if (size < kWordBytes && !stands_alone(text, at, size)) return std::nullopt;
  return Claim{at, at + size, needle};
}

// The text with each token shape that `masks` takes replaced by the token mask.
template <class Masks>
std::string masked_tokens(std::string_view text, const Masks& masks) {
  if (text.find(kTokenStart) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kTokenStart); at != std::string_view::npos; at = text.find(kTokenStart, from)) {
    out.append(text.substr(from, at - from));
    const auto length = secret::token_len_at(text.substr(at));
    if (length && masks(text.substr(at, *length))) {
      out.append(kTokenMask);
      from = at + *length;
    } else {
      out.append(kTokenStart);
      from = at + kTokenStart.size();
    }
  }
  out.append(text.substr(from));
  return out;
}

// `value` with every key and string masked by `mask_string`. Details hold values that the
// bounded JSON readers let in, inside a few levels of their own; anything deeper is not
// kept, so the walk stays bounded whatever it is given.
template <class MaskString>
Json masked_json(const Json& value, const MaskString& mask_string, std::size_t depth) {
  if (depth > kMaxDetailDepth) return Json(nullptr);
  if (value.is_string()) return Json(mask_string(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(masked_json(element, mask_string, depth + 1));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    std::set<std::string> shared;  // masked keys that several members mask to
    for (const auto& [key, member] : value.items()) {
      const std::string masked = mask_string(key);
      Json detail = masked_json(member, mask_string, depth + 1);
      const auto found = out.find(masked);
      if (found == out.end()) {
        out[masked] = std::move(detail);
        continue;
      }
      // Two keys that mask alike keep both details, in the order of their keys.
      if (shared.insert(masked).second) *found = Json::array({std::move(*found)});
      found->push_back(std::move(detail));
    }
    return out;
  }
  return value;
}

}  // namespace

AuditHandle Audit::create() { return std::make_shared<Audit>(); }

void Audit::add(std::string_view name, std::string_view secret, std::optional<ids::RunId> run) {
  if (secret.empty()) return;
  std::unique_lock lock(masker_mutex_);
  if (!run) {
    const bool known = std::any_of(needles_.begin(), needles_.end(), [&](const Needle& n) {
      return !n.run && n.secret.equals(secret);
    });
    if (known) return;
  }
  needles_.push_back(Needle{run, tovrel::SecretText(secret), "[tovrel:" + std::string(name) + "]"});
  std::stable_sort(needles_.begin(), needles_.end(),
                   [](const Needle& a, const Needle& b) { return a.secret.size() > b.secret.size(); });
}

void Audit::add_placeholder(std::string_view name, std::string_view placeholder) { add(name, placeholder, std::nullopt); }

void Audit::add_session_value(ids::RunId run, std::string_view name, std::string_view value) { add(name, value, run); }

void Audit::forget_run(ids::RunId run) {
  std::unique_lock lock(masker_mutex_);
  std::erase_if(needles_, [&](const Needle& n) { return n.run == run; });  // SecretText wipes as it goes
}

std::string Audit::mask_locked(std::string_view text, const IssuedToken* issued) const {
  std::vector<Claim> claims;
  for (std::size_t k = 0; k < needles_.size(); ++k) {
    const auto secret = needles_[k].secret.view();
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
      // Text an agent chose keeps every byte that is not the secret itself.
      auto claim = issued ? exact_claim_at(text, at, secret.size(), k) : claim_at(text, at, secret.size(), k);
      if (claim) claims.push_back(*claim);
    }
  }
  std::stable_sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.from < b.from; });
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < claims.size();) {
    // Claims that overlap are masked as one, by the longest secret among them.
    Claim merged = claims[i];
    for (++i; i < claims.size() && claims[i].from < merged.to; ++i) {
      merged.to = std::max(merged.to, claims[i].to);
      merged.needle = std::min(merged.needle, claims[i].needle);
    }
    out.append(text.substr(copied, merged.from - copied));
    out.append(needles_[merged.needle].replacement);
    copied = merged.to;
  }
  out.append(text.substr(copied));
  return issued ? mask_issued_tokens(out, *issued) : mask_tokens(out);
}

std::string Audit::mask_text(std::string_view text) const {
  std::shared_lock lock(masker_mutex_);
  return mask_locked(text, nullptr);
}

std::string Audit::mask_held(std::string_view text, const IssuedToken& issued) const {
  std::shared_lock lock(masker_mutex_);
  return mask_locked(text, &issued);
}

Json Audit::mask_json_locked(const Json& value, const IssuedToken* issued) const {
  return masked_json(value, [this, issued](const std::string& text) { return mask_locked(text, issued); }, 0);
}

Json Audit::mask_json(const Json& value) const {
  std::shared_lock lock(masker_mutex_);
  return mask_json_locked(value, nullptr);
}

namespace {

// The INSERT of one row whose detail is already masked text.
error::RelayResult<ids::AuditId> insert_row(tovrel::sql::Connection& conn, std::uint64_t at, std::string_view actor,
                                            std::string_view action, std::optional<ids::RunId> run,
                                            std::string_view text) {
  auto stmt = conn.prepare("INSERT INTO audit (at, actor, action, run_id, detail) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return std::unexpected(store::db(stmt.error()));
  stmt->bind(1, clamp_i64(at)).bind(2, actor).bind(3, action).bind(5, text);
  if (run) {
    stmt->bind(4, clamp_i64(run->value));
  } else {
    stmt->bind_null(4);
  }
  if (auto ok = stmt->run(); !ok) return std::unexpected(store::db(ok.error()));
  return ids::AuditId(unsigned_of(conn.last_insert_rowid()));
}

}  // namespace

error::RelayResult<std::string> Audit::masked_detail(const Json& detail, const IssuedToken* issued) const {
  try {
    if (!issued) return mask_json(detail).dump();
    std::shared_lock lock(masker_mutex_);
    return mask_json_locked(detail, issued).dump();
  } catch (const Json::exception&) {
    return tovrel::fail("relay_error", "The audit detail cannot be written.");
  }
}

error::RelayResult<ids::AuditId> Audit::write_on(tovrel::sql::Connection& conn, std::uint64_t at,
                                                 std::string_view actor, std::string_view action,
                                                 std::optional<ids::RunId> run, const Json& detail) const {
  auto text = masked_detail(detail, nullptr);
  if (!text) return std::unexpected(text.error());
  return insert_row(conn, at, actor, action, run, *text);
}

error::RelayResult<ids::AuditId> Audit::write_held_on(tovrel::sql::Connection& conn, std::uint64_t at,
                                                      std::string_view actor, std::string_view action,
                                                      std::optional<ids::RunId> run, const Json& detail,
                                                      const IssuedToken& issued) const {
  auto text = masked_detail(detail, &issued);
  if (!text) return std::unexpected(text.error());
  return insert_row(conn, at, actor, action, run, *text);
}

error::RelayResult<ids::AuditId> Audit::write(store::Store& store, std::uint64_t at, std::string_view actor,
                                              std::string_view action, std::optional<ids::RunId> run,
                                              const Json& detail) const {
  return store.with([&](tovrel::sql::Connection& conn) { return write_on(conn, at, actor, action, run, detail); });
}

void Audit::write_queued(store::Store& store, std::uint64_t at, std::string_view actor, std::string_view action,
                         std::optional<ids::RunId> run, const Json& detail, std::string failed_line) const {
  // Masked here: a session's values may be forgotten before the row is written.
  auto text = masked_detail(detail, nullptr);
  if (!text) return report(failed_line);
  store.queue(
      [at, actor = std::string(actor), action = std::string(action), run,
       text = std::move(*text)](tovrel::sql::Connection& conn) -> error::RelayStatus {
        if (auto id = insert_row(conn, at, actor, action, run, text); !id) return std::unexpected(id.error());
        return {};
      },
      [line = std::move(failed_line)] { report(line); });
}

void Audit::refusal(store::Store& store, std::uint64_t now, std::string_view key, std::string_view action,
                    const Json& detail) {
  {
    std::lock_guard lock(refusal_mutex_);
    const auto last = refusal_clock_.find(std::string(key));
    if (last != refusal_clock_.end() && now < saturating_add_u64(last->second, kRefusalSeconds)) return;
    refusal_clock_[std::string(key)] = now;
  }
  (void)write(store, now, "edge", action, std::nullopt, detail);  // a refusal row is best effort
}

std::string mask_tokens(std::string_view text) {
  return masked_tokens(text, [](std::string_view) { return true; });
}

std::string mask_issued_tokens(std::string_view text, const IssuedToken& issued) {
  return masked_tokens(text, issued);
}

void report(std::string_view line) {
  const std::string text = "tovrel-relay: " + mask_tokens(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

error::RelayResult<std::vector<api::AuditEntry>> list(tovrel::sql::Connection& conn, std::uint64_t after,
                                                      std::uint64_t limit) {
  auto stmt = conn.prepare("SELECT id, at, actor, action, run_id, detail FROM audit WHERE id > ?1 ORDER BY id LIMIT ?2");
  if (!stmt) return std::unexpected(store::db(stmt.error()));
  stmt->bind(1, clamp_i64(after)).bind(2, clamp_i64(limit));
  std::vector<api::AuditEntry> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) break;
    api::AuditEntry entry;
    entry.id = unsigned_of(stmt->column_int(0));
    entry.at = unsigned_of(stmt->column_int(1));
    entry.actor = stmt->column_text(2);
    entry.action = stmt->column_text(3);
    if (!stmt->column_is_null(4)) entry.run_id = ids::RunId(unsigned_of(stmt->column_int(4)));
    entry.detail = tovrel::json::parse_or_discarded(stmt->column_text(5));
    if (entry.detail.is_discarded()) entry.detail = nullptr;
    rows.push_back(std::move(entry));
  }
  return rows;
}

}  // namespace tovrel_relay::server::audit
