/*
 * Keeps one team's live proxy sessions in memory, each under the hash of its token. create mints
 * the token and placeholders and stores the session, find turns a token back into its session, and
 * record sends a proxied request to the audit. Ending sessions takes two steps: entries leave the
 * table under its lock, then, outside the lock, what they kept open is closed and the audit
 * forgets their runs. SessionKeep is a small pool with its own lock, where put hands an entry in,
 * take gives it back by key, and close shuts it for good.
 */
#include "relay/runs/sessions.hpp"

#include <cstring>

#include "broker/proxy_per_run/swap.hpp"
#include "relay/config/run_env.hpp"

namespace tovrel_relay::session {

namespace {
std::string_view outcome_word(ProxyOutcome outcome) {
  switch (outcome) {
    case ProxyOutcome::forwarded: return "forwarded";
    case ProxyOutcome::refused: return "refused";
    case ProxyOutcome::upstream_failed: return "upstream_failed";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new outcome is added.
  return "refused";
}

template <class T>
tovrel::json::OrderedJson id_or_null(const std::optional<T>& id) {
  return id ? tovrel::json::OrderedJson(id->value) : tovrel::json::OrderedJson(nullptr);
}
}  // namespace

// An absent optional is written as null, so the same keys are present in every event.
tovrel::json::OrderedJson to_json(const ProxyEvent& event) {
  tovrel::json::OrderedJson out = tovrel::json::OrderedJson::object();
  out["session_id"] = id_or_null(event.session);
  out["run_id"] = id_or_null(event.run);
  out["agent_id"] = id_or_null(event.agent);
  out["at"] = event.at;
  out["method"] = event.method;
  out["host"] = event.host;
  out["path"] = event.path ? tovrel::json::OrderedJson(*event.path) : tovrel::json::OrderedJson(nullptr);
  out["status"] = event.status;
  out["outcome"] = outcome_word(event.outcome);
  out["code"] = event.code ? tovrel::json::OrderedJson(*event.code) : tovrel::json::OrderedJson(nullptr);
  out["swapped"] = event.swapped;
  return out;
}

// The caller holds the lock. Entries are appended with the current time, so the front is the
// oldest and the loop can stop at the first one that is fresh once the count fits. Dropped entries
// are handed back, not destroyed here.
void SessionKeep::drop_idle(std::vector<Held>& dropped) {
  const auto now = std::chrono::steady_clock::now();
  while (!held_.empty() && (now - held_.front().since >= kIdle || held_.size() > kMaxKept)) {
    dropped.push_back(std::move(held_.front()));
    held_.erase(held_.begin());
  }
}

void SessionKeep::put(std::string key, std::unique_ptr<Kept> kept) {
  std::vector<Held> dropped;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (closed_) {
    // A request that outlives its session may still hand something in after close; it is dropped
    // instead of kept.
    dropped.push_back({std::move(key), std::move(kept), {}});
    return;
  }
  held_.push_back({std::move(key), std::move(kept), std::chrono::steady_clock::now()});
  // Runs after the append, so when the pool is over its limit the oldest entry goes and not the
  // new one.
  drop_idle(dropped);
}

std::unique_ptr<SessionKeep::Kept> SessionKeep::take(std::string_view key) {
  // Declared before the lock so that it is destroyed after the unlock, as in put.
  std::vector<Held> dropped;
  std::lock_guard lock(mutex_);
  drop_idle(dropped);
  // Searches from the newest, so the entry most recently in use is given back first.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (it->key != key) continue;
    auto kept = std::move(it->kept);
    // The base of a reverse iterator points one element past it, so it is advanced once to erase
    // the entry just found.
    held_.erase(std::next(it).base());
    return kept;
  }
  return nullptr;
}

void SessionKeep::close() {
  std::vector<Held> dropped;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so no put can slip an entry in between.
    closed_ = true;
    dropped.swap(held_);
  }
}

std::size_t SessionKeep::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace tovrel_relay::session

namespace tovrel_relay::server::sessions {

using error::RelayResult;
using store::db;
using tovrel::json::Json;

// The leading bytes of the token hash serve as the map's hash, 8 of them on a 64-bit build. Tokens
// that agree in those bytes only share a bucket; the full hashes are still compared.
std::size_t TokenHashOf::operator()(const TokenHash& hash) const noexcept {
  std::size_t out = 0;
  std::memcpy(&out, hash.data(), sizeof out);
  return out;
}

SessionTable::SessionTable(ids::TeamId team, store::StoreHandle store, audit::AuditHandle audit)
    : team_(std::move(team)), store_(std::move(store)), audit_(std::move(audit)) {}

// Minting a placeholder can fail, so all are made before the audit is told of any value or the
// table is changed. On success the caller also gets the token's hash, the key that remove_hash
// takes.
RelayResult<Created> SessionTable::create(std::string_view origin, ids::RunId run, ids::AgentId agent,
                                          ids::MemberId member, std::uint64_t expires_at,
                                          std::vector<SessionItem> items) {
  auto token = secret::new_token(secret::TokenKind::session, team_);
  if (!token) return std::unexpected(token.error());
  const TokenHash hash = secret::token_hash(token->view());

  auto live = std::make_shared<LiveSession>();
  std::vector<std::string> placeholders;
  for (const auto& item : items) {
    auto placeholder = tovrel::broker::proxy::swap::mint_placeholder(item.value.view());
    if (!placeholder) return tovrel::fail("relay_error", "A placeholder cannot be made for an item of this run.");
    placeholders.push_back(*placeholder);
  }
  std::vector<env::EnvItem> env_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    audit_->add_placeholder(item.name, placeholders[i]);
    // Must come before the value is moved into the live session below.
    audit_->add_session_value(run, item.name, item.value.view());
    env_items.push_back(env::EnvItem{item.name, {}, item.hosts, item.item});
    live->secrets.push_back(
        session::SessionSecret{item.name, placeholders[i], std::move(item.value), item.hosts, item.item});
  }
  const ids::SessionId session(next_session_.fetch_add(1));
  // Items and placeholders are matched by position, so both lists keep the order of the request.
  const auto built = env::build(origin, token->view(), session.value, expires_at, env_items, placeholders);

  api::SessionView view;
  view.session_id = session;
  view.expires_at = expires_at;
  for (const auto& [name, value] : built.vars) view.env.emplace(name, std::string(value.view()));
  view.placeholders = built.names;
  for (const auto& [rule, url] : built.routes) view.base_urls.emplace(rule, std::string(url.view()));

  live->team = team_;
  live->session = session;
  live->run = run;
  live->agent = agent;
  live->member = member;
  live->expires_at = expires_at;

  // Every trailing slash is cut from the kept origin, while env::build above received it as given.
  std::string trimmed(origin);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  {
    std::lock_guard lock(mutex_);
    // The session is complete before it is moved in, since another thread can find it as soon as
    // the lock is released. The view is copied because it is also returned.
    entries_.insert_or_assign(hash, Entry{view, std::move(trimmed), std::move(live)});
  }
  return Created{std::move(view), hash};
}

// An unknown hash is ignored, so removing a session twice does no harm.
void SessionTable::remove_hash(const TokenHash& hash) {
  std::vector<LiveHandle> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(hash);
    if (found == entries_.end()) return;
    removed.push_back(found->second.live);
    entries_.erase(found);
  }
  forget(removed);
}

std::optional<api::SessionView> SessionTable::view_for_run(ids::RunId run, std::uint64_t now) const {
  std::lock_guard lock(mutex_);
  for (const auto& [hash, entry] : entries_) {
    // Expired entries can remain in the table until removed, so the time is checked here: with
    // expires_at 600 a session is found at 599 and not at 600.
    if (entry.live->run == run && now < entry.live->expires_at) return entry.view;
  }
  return std::nullopt;
}

// Answers for as long as the entry is in the table; the expiry plays no part.
std::optional<std::string> SessionTable::origin_of(std::string_view token) const {
  const TokenHash hash = secret::token_hash(token);
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(hash);
  if (found == entries_.end()) return std::nullopt;
  return found->second.origin;
}

void SessionTable::clear() {
  (void)remove_matching([](const LiveSession&) { return true; });
}

// The test runs while the table is locked and being walked, so it must not call back into the
// table.
std::vector<LiveHandle> SessionTable::take_matching(const std::function<bool(const LiveSession&)>& test) {
  std::vector<LiveHandle> removed;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (test(*it->second.live)) {
      removed.push_back(it->second.live);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void SessionTable::forget(const std::vector<LiveHandle>& removed) {
  for (const auto& live : removed) {
    // A request still under way may hold the session a while longer; what it kept open
    // goes now.
    live->keep->close();
    // The run's values were given to the audit in create and are dropped with the session.
    audit_->forget_run(live->run);
  }
}

std::vector<LiveHandle> SessionTable::remove_matching(const std::function<bool(const LiveSession&)>& test) {
  auto removed = take_matching(test);
  forget(removed);
  return removed;
}

// The sessions leave memory before any row is written, so their tokens stop working even if a
// statement fails or the caller's transaction is rolled back. The result counts removed sessions,
// not changed rows.
RelayResult<std::uint64_t> SessionTable::end_matching(tovrel::sql::Connection& conn, std::uint64_t now,
                                                      std::string_view reason,
                                                      const std::function<bool(const LiveSession&)>& test) {
  const auto removed = remove_matching(test);
  for (const auto& live : removed) {
    // Only a ready run becomes ended; a run with another status keeps it, though its session_ended
    // audit row is still written.
    auto stmt = conn.prepare("UPDATE run SET status = 'ended' WHERE id = ?1 AND status = 'ready'");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, clamp_i64(live->run.value));
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    auto row = audit_->write_on(conn, now, "relay", "session_ended", live->run,
                                Json{{"session_id", live->session.value}, {"reason", reason}});
    if (!row) return std::unexpected(row.error());
  }
  return removed.size();
}

// Text that is not a session token of this team is turned away before hashing or locking. Unknown
// and expired tokens give the same null.
LiveHandle SessionTable::find(std::string_view token, std::uint64_t now) {
  const auto parsed = secret::parse_token(token);
  if (!parsed || parsed->kind != secret::TokenKind::session || parsed->team != team_) return nullptr;
  const TokenHash hash = secret::token_hash(token);
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(hash);
  if (found == entries_.end() || now >= found->second.live->expires_at) return nullptr;
  return found->second.live;
}

void SessionTable::record(const session::ProxyEvent& event) {
  const std::string actor = event.agent ? "agent:" + event.agent->str() : std::string("relay");
  Json detail = Json::object();
  try {
    // The event goes through text to turn ordered JSON into the type the audit takes. If that
    // fails or throws, the row is still written, with an empty detail.
    detail = tovrel::json::parse_strict(session::to_json(event).dump()).value_or(Json::object());
  } catch (const std::exception&) {
    detail = Json::object();
  }
  // Queued, so the connection's next request need not wait for the commit; every read of the
  // audit through the store sees the row, and the store writes what is left when it closes.
  audit_->write_queued(*store_, event.at, actor, "proxy_request", event.run, detail,
                       "an audit row for a proxy request could not be written");
}

}  // namespace tovrel_relay::server::sessions
