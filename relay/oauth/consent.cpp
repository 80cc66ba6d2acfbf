/*
 * Takes each connect request through its statuses in the directory's connect_request table, the
 * one thing the browser's calls and the owner's calls share. Flow::authorize inserts a pending
 * row, decide makes it allowed or denied, and Flow::wait reads the status on each load of the wait
 * page and turns an allowed row into a redirect with a code. Overdue rows become expired lazily,
 * within the transactions of authorize, wait and pending, while decide and pending_mark compare
 * expires_at themselves.
 */
#include "relay/oauth/consent.hpp"

#include <algorithm>

#include "relay/admin/rows.hpp"
#include "relay/oauth/clients.hpp"
#include "relay/oauth/connections.hpp"

namespace tovrel_relay::server::oauth {
namespace {

using admin::changed;
using admin::first_int;
using admin::prepared;

// At most this many requests wait for the owner, across all clients.
constexpr std::int64_t kPendingMax = 3;

// The bound is inclusive: a request with expires_at 1000 is expired at now 1000, which agrees with
// the strict expires_at > now in decide and pending_mark. Rows that are already decided keep their
// status however old they are.
RelayStatus expire_overdue(Connection& conn, std::uint64_t now) {
  auto done = changed(conn, "UPDATE connect_request SET status = 'expired' WHERE status = 'pending' AND expires_at <= ?1",
                      now);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::uint64_t time_of(std::int64_t stored) { return unsigned_of(stored); }

// A request row copied out of its statement. The fields stand in the column order of the SELECT in
// read_request, which fills them by position, so both must change together.
struct Waiting {
  std::string status;
  std::string redirect_uri;
  std::optional<std::string> state;
  std::string match_code;
  std::string client_id;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> decided_at;
  // True once wait has stored a code's hash; the status stays allowed at that point, so this flag
  // alone tells the two stages apart.
  bool code_issued = false;
};

// An unknown id is an empty optional, not an error; errors are left for the store failing.
RelayResult<std::optional<Waiting>> read_request(Connection& conn, std::string_view id) {
  auto stmt = prepared(conn,
                       "SELECT status, redirect_uri, state, match_code, client_id, expires_at, decided_at, "
                       "code_hash IS NOT NULL FROM connect_request WHERE id = ?1",
                       id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return std::optional<Waiting>{};
  return std::optional<Waiting>(Waiting{stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2),
                                        stmt->column_text(3), stmt->column_text(4), stmt->column_int(5),
                                        stmt->column_optional_int(6), stmt->column_int(7) != 0});
}

}  // namespace

// Lookup, limit check and insert share one transaction, so two simultaneous requests cannot both
// take the last place. The passed id, match code and expiry are used only when a new row is
// inserted.
RelayResult<Opened> Flow::authorize(std::string_view client_id, std::string_view redirect_uri,
                                    const std::optional<std::string>& state, std::string_view code_challenge,
                                    std::string_view id, std::string_view match_code, std::uint64_t expires_at) const {
  const auto& directory = hub.directory();
  return directory.store()->tx([&](Connection& conn) -> RelayResult<Opened> {
    // Pruning runs before the client is loaded because it can remove idle clients, perhaps this
    // one. The client is then reported as Gone instead of getting a request without a client row.
    if (auto pruned = prune(conn, now); !pruned) return std::unexpected(pruned.error());
    auto client = load_client(conn, client_id);
    if (!client) return std::unexpected(client.error());
    if (!*client) return Opened{Opened::Gone, {}};
    // Overdue rows must stop being pending before the steps below, or a dead request could be
    // returned as Existing or take up one of the places counted against kPendingMax.
    if (auto expired = expire_overdue(conn, now); !expired) return std::unexpected(expired.error());

    auto mine = prepared(conn,
                         "SELECT id, redirect_uri, code_challenge, state FROM connect_request WHERE client_id = ?1 AND "
                         "status = 'pending'",
                         client_id);
    if (!mine) return std::unexpected(mine.error());
    auto row = mine->step();
    if (!row) return std::unexpected(store::db(row.error()));
    // One row is enough to look at: a new request is inserted only after the client's older one
    // has expired, so a client has at most one pending. Loading the same link again leads back to
    // the same wait page, with its first match code and expiry. An absent state differs from an
    // empty one.
    if (*row) {
      if (mine->column_text(1) == redirect_uri && mine->column_text(2) == code_challenge &&
          mine->column_optional_text(3) == state) {
        return Opened{Opened::Existing, mine->column_text(0)};
      }
      auto replaced = changed(conn,
                              "UPDATE connect_request SET status = 'expired' WHERE client_id = ?1 AND status = 'pending'",
                              client_id);
      if (!replaced) return std::unexpected(replaced.error());
      auto audited = directory.audit().write_on(conn, now, "oauth", "connect_replaced", std::nullopt,
                                                Json{{"client_id", client_id}});
      if (!audited) return std::unexpected(audited.error());
    }
    // Counted after the client's own request was replaced, so a client is not blocked by itself.
    // With three waiting, one of them its own, the count falls to 2 and the insert goes ahead;
    // with three from other clients it is Busy.
    auto waiting = first_int(conn, "SELECT count(*) FROM connect_request WHERE status = 'pending'");
    if (!waiting) return std::unexpected(waiting.error());
    if (waiting->value_or(0) >= kPendingMax) return Opened{Opened::Busy, {}};

    auto inserted = changed(conn,
                            "INSERT INTO connect_request (id, client_id, redirect_uri, state, code_challenge, match_code, "
                            "status, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?8)",
                            id, client_id, redirect_uri, state, code_challenge, match_code, now, expires_at);
    if (!inserted) return std::unexpected(inserted.error());
    auto audited = directory.audit().write_on(conn, now, "oauth", "connect_requested", std::nullopt,
                                              Json{{"client_id", client_id}, {"expires_at", expires_at}});
    if (!audited) return std::unexpected(audited.error());
    return Opened{Opened::Created, std::string(id)};
  });
}

// This runs as a write transaction because a page load may expire rows and issue the code. Reading
// the status and storing the code's hash together keeps two loads from each issuing a code.
RelayResult<Reply> Flow::wait(std::string_view id) const {
  return hub.directory().store()->tx([&](Connection& conn) -> RelayResult<Reply> {
    if (auto expired = expire_overdue(conn, now); !expired) return std::unexpected(expired.error());
    auto request = read_request(conn, id);
    if (!request) return std::unexpected(request.error());
    // A request made under another origin gets the same answer as an unknown id, so the page does
    // not reveal that it exists.
    if (!*request || client_origin((*request)->client_id, origins) != origin) {
      return Reply::page(404, Page::ended());
    }
    const auto& r = **request;
    if (r.status == "pending") {
      auto client = load_client(conn, r.client_id);
      if (!client) return std::unexpected(client.error());
      // A row still pending here has expires_at above now, since overdue ones were just expired.
      // The comparison below keeps the unsigned subtraction from wrapping all the same.
      const std::uint64_t expires = time_of(r.expires_at);
      auto reply = Reply::page(200, Page::waiting(shown_name(*client ? (*client)->name : std::nullopt),
                                                  settings.node_name, r.match_code, expires > now ? expires - now : 0));
      // Reply::page leaves refresh off. Only the waiting page turns it on, because the other pages
      // shown here are final.
      std::get<Reply::PageBody>(reply.shape).refresh = true;
      return reply;
    }
    if (r.status == "allowed") {
      // The plain code is not kept, so it cannot be sent again; a later load gets the closing
      // page.
      if (r.code_issued) return Reply::page(200, Page::connected());
      const std::uint64_t decided = r.decided_at ? time_of(*r.decided_at) : now;
      // The owner's allow waits code_ttl seconds for the browser. With 300 and a decision at 1000,
      // a load at 1299 gets a code and one at 1300 ends the request. The code then has its own
      // full lifetime, here until 1599. The saturating sum keeps a huge setting from wrapping into
      // the past.
      if (now >= saturating_add_u64(decided, settings.code_ttl)) {
        auto ended = changed(conn, "UPDATE connect_request SET status = 'expired' WHERE id = ?1", id);
        if (!ended) return std::unexpected(ended.error());
        return Reply::page(200, Page::ended());
      }
      auto code = new_secret();
      if (!code) return std::unexpected(code.error());
      const auto hash = hash_of(code->view());
      auto issued = changed(conn, "UPDATE connect_request SET code_hash = ?2, code_expires_at = ?3 WHERE id = ?1", id,
                            std::span<const std::uint8_t>(hash), saturating_add_u64(now, settings.code_ttl));
      if (!issued) return std::unexpected(issued.error());
      return Reply::redirect(answer_location(r.redirect_uri, "code=" + percent_encode(code->view()), r.state, origin));
    }
    if (r.status == "denied") return Reply::page(200, Page::denied());
    if (r.status == "redeemed") return Reply::page(200, Page::connected());
    return Reply::page(200, Page::ended());
  });
}

// The agent is checked in its team store before the directory transaction opens, so the two stores
// are not held together. A denial has no agent and skips the check.
RelayStatus decide(hub::Hub& hub, std::string_view id, const std::optional<AgentRef>& decision, std::uint64_t now) {
  if (decision) {
    const auto team_id = ids::TeamId::parse(decision->first);
    const auto team = team_id ? hub.team(*team_id) : nullptr;
    if (!team) return tovrel::fail("not_found", "No such team.");
    auto live = agent_is_live(*team->store(), decision->second);
    if (!live) return std::unexpected(live.error());
    if (!*live) return tovrel::fail("not_found", "No such agent.");
  }
  auto& directory = hub.directory();
  auto decided = directory.store()->tx([&](Connection& conn) -> RelayStatus {
    // Expiry is tested in the query because nothing here calls expire_overdue first. A second
    // decision on the same request finds no pending row and fails, so the first one stands.
    auto stmt = prepared(conn,
                         "SELECT client_id FROM connect_request WHERE id = ?1 AND status = 'pending' AND expires_at > ?2",
                         id, now);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) return tovrel::fail("connect_not_pending", "This connect request does not wait any more.");
    const std::string client_id = stmt->column_text(0);
    std::optional<std::string> team;
    std::optional<std::uint64_t> agent;
    if (decision) {
      team = decision->first;
      agent = decision->second;
    }
    // The decision time starts the window in which Flow::wait hands out a code. A denial leaves
    // team and agent empty.
    auto updated = changed(conn,
                           "UPDATE connect_request SET status = ?2, decided_at = ?3, team_id = ?4, agent_id = ?5 "
                           "WHERE id = ?1",
                           id, decision ? "allowed" : "denied", now, team, agent);
    if (!updated) return std::unexpected(updated.error());
    Json detail{{"client_id", client_id}};
    if (decision) {
      detail["team_id"] = decision->first;
      detail["agent_id"] = decision->second;
    }
    auto audited = directory.audit().write_on(conn, now, "oauth", decision ? "connect_allowed" : "connect_denied",
                                              std::nullopt, detail);
    if (!audited) return std::unexpected(audited.error());
    return {};
  });
  if (!decided) return decided;
  // Waking comes after the transaction has ended, so whoever wakes up reads the decided status; a
  // failed decision wakes nobody.
  wake_hosts(hub);
  return {};
}

// Expiring overdue rows makes this a write. The left join keeps a request whose client row is
// gone, without a name, and rowid settles the order of requests made in the same second.
RelayResult<std::vector<ConnectView>> pending(store::Store& directory, std::uint64_t now) {
  return directory.tx([&](Connection& conn) -> RelayResult<std::vector<ConnectView>> {
    if (auto expired = expire_overdue(conn, now); !expired) return std::unexpected(expired.error());
    auto stmt = prepared(conn,
                         "SELECT r.id, r.client_id, c.client_name, r.match_code, r.created_at, r.expires_at, "
                         "r.redirect_uri FROM connect_request r LEFT JOIN oauth_client c ON c.client_id = r.client_id "
                         "WHERE r.status = 'pending' ORDER BY r.created_at, r.rowid");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<ConnectView> views;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return views;
      const std::string uri = stmt->column_text(6);
      views.push_back(ConnectView{stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2),
                                  stmt->column_text(3), time_of(stmt->column_int(4)), time_of(stmt->column_int(5)),
                                  redirect_host(uri), uri});
    }
  });
}

// Cheap enough to poll: it reads without expiring anything and filters overdue rows itself. The
// row number catches what the count misses: if the request in row 7 is replaced by one in row 8,
// the mark goes from (1, 7) to (1, 8).
RelayResult<PendingMark> pending_mark(store::Store& directory, std::uint64_t now) {
  return directory.with([&](Connection& conn) -> RelayResult<PendingMark> {
    auto stmt = prepared(conn,
                         "SELECT count(*), coalesce(max(rowid), 0) FROM connect_request WHERE status = 'pending' AND "
                         "expires_at > ?1",
                         now);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) return PendingMark{0, 0};
    return PendingMark{time_of(stmt->column_int(0)), time_of(stmt->column_int(1))};
  });
}

void wake_hosts(hub::Hub& hub) {
  for (const auto& team : hub.all()) team->notifier().notify();
}

}  // namespace tovrel_relay::server::oauth
