// A team's proxy sessions: the short-lived grants that a released run gets, kept in memory
// only. Each is found by the SHA-256 of its session token (the token itself is handed to
// the agent inside its environment and then wiped); it holds the run's real item values
// for the swap proxy, which swaps them in for their placeholders. The table registers every
// value and placeholder with the team's audit masker and makes it forget a run's values
// when its sessions go.
//
// Thread-safety: one mutex guards the map and is held only to read, insert or remove
// entries, never while the store or the masker is used. Callers inside a store transaction
// take it after the store's connection; the swap proxy takes it without the store. Live
// sessions are shared read-only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/proxy_per_run/events.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "relay/audit/audit.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/ids/ids.hpp"
#include "relay/records_api/runs.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::session {

using HostRule = tovrel::broker::proxy::HostRule;

struct SessionSecret {
  std::string name;  // the environment variable
  std::string placeholder;
  tovrel::SecretBytes value;
  std::vector<HostRule> hosts;
  ids::ItemId item;
};

// What a session holds open for its own later requests: the swap proxy's connections to
// its service hosts, each under its host and port, for a short while after its last use.
// Nothing in it is ever handed to another session; when the session ends everything in it
// is dropped (a connection closed and its buffers wiped) and nothing more is taken in.
//
// Thread-safety: any number of request threads of the session may put and take at once.
class SessionKeep {
 public:
  struct Kept {
    virtual ~Kept() = default;
  };
  // The most held at once; a put beyond it drops the oldest.
  static constexpr std::size_t kMaxKept = 16;
  // How long one is held: an idle connection may be closing at the host's end after this.
  static constexpr std::chrono::seconds kIdle{5};

  // Holds `kept` under `key`, or drops it at once when the session has ended.
  void put(std::string key, std::unique_ptr<Kept> kept);
  // The one put last under `key` within the idle time, or nothing; older ones are dropped.
  std::unique_ptr<Kept> take(std::string_view key);
  // Drops everything held; later puts are dropped too.
  void close();
  std::size_t size() const;

 private:
  struct Held {
    std::string key;
    std::unique_ptr<Kept> kept;
    std::chrono::steady_clock::time_point since;
  };
  // Moves what has idled too long into `dropped`, to be closed outside the lock.
  void drop_idle(std::vector<Held>& dropped);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<Held> held_;  // oldest first
};

struct LiveSession {
  ids::TeamId team;
  std::vector<SessionSecret> secrets;
  ids::SessionId session;
  ids::RunId run;
  ids::AgentId agent;
  ids::MemberId member;
  std::uint64_t expires_at = 0;
  // Shared read-only as the rest is; the keep has its own lock.
  std::shared_ptr<SessionKeep> keep = std::make_shared<SessionKeep>();
};
using LiveHandle = std::shared_ptr<const LiveSession>;

enum class ProxyOutcome { forwarded, refused, upstream_failed };

// One proxied request as its audit row's detail records it.
struct ProxyEvent {
  std::optional<ids::TeamId> team;  // not written: it names the store the row goes to
  std::optional<ids::SessionId> session;
  std::optional<ids::RunId> run;
  std::optional<ids::AgentId> agent;
  std::uint64_t at = 0;
  std::string method;
  std::string host;
  std::optional<std::string> path;
  std::uint16_t status = 0;
  ProxyOutcome outcome = ProxyOutcome::refused;
  std::optional<std::string> code;
  std::vector<std::string> swapped;  // the variables whose placeholders were swapped
};
tovrel::json::OrderedJson to_json(const ProxyEvent& event);

// Where the swap proxy finds sessions and records what it did with them.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual LiveHandle find(std::string_view token, std::uint64_t now) = 0;
  virtual void record(const ProxyEvent& event) = 0;
};

}  // namespace tovrel_relay::session

namespace tovrel_relay::server::sessions {

using secret::TokenHash;
using session::LiveHandle;
using session::LiveSession;

// One item of a released run.
struct SessionItem {
  std::string name;
  tovrel::SecretBytes value;
  std::vector<session::HostRule> hosts;
  ids::ItemId item;
};

struct Created {
  api::SessionView view;
  TokenHash hash{};
};

struct TokenHashOf {
  std::size_t operator()(const TokenHash& hash) const noexcept;
};

class SessionTable : public session::SessionSource {
 public:
  SessionTable(ids::TeamId team, store::StoreHandle store, audit::AuditHandle audit);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // A new session of the run, with a placeholder per item; nothing is kept on failure.
  error::RelayResult<Created> create(std::string_view origin, ids::RunId run, ids::AgentId agent,
                                     ids::MemberId member, std::uint64_t expires_at,
                                     std::vector<SessionItem> items);
  // Drops the session of a release that failed after `create`.
  void remove_hash(const TokenHash& hash);
  // The view of a session of the run that has not expired by `now`.
  std::optional<api::SessionView> view_for_run(ids::RunId run, std::uint64_t now) const;
  // The origin a session was made under (without trailing "/").
  std::optional<std::string> origin_of(std::string_view token) const;
  void clear();
  // Removes every session that passes the test; the runs are left to the caller.
  std::vector<LiveHandle> remove_matching(const std::function<bool(const LiveSession&)>& test);
  // Removes the matching sessions and ends their ready runs, inside the caller's transaction.
  error::RelayResult<std::uint64_t> end_matching(tovrel::sql::Connection& conn, std::uint64_t now,
                                                 std::string_view reason,
                                                 const std::function<bool(const LiveSession&)>& test);

  LiveHandle find(std::string_view token, std::uint64_t now) override;
  // The event's audit row, masked now and queued on the team store's writer; a row that
  // cannot be written is said on standard error.
  void record(const session::ProxyEvent& event) override;

 private:
  struct Entry {
    api::SessionView view;
    std::string origin;
    LiveHandle live;
  };
  std::vector<LiveHandle> take_matching(const std::function<bool(const LiveSession&)>& test);
  void forget(const std::vector<LiveHandle>& removed);

  const ids::TeamId team_;
  const store::StoreHandle store_;
  const audit::AuditHandle audit_;
  std::atomic<std::uint64_t> next_session_{1};
  mutable std::mutex mutex_;
  std::unordered_map<TokenHash, Entry, TokenHashOf> entries_;
};

}  // namespace tovrel_relay::server::sessions
