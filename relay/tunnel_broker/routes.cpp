/*
 * Maps a method and path to an endpoint and serves the JSON endpoints over the tables tunnel_node
 * and tunnel_grant. A request passes through route to dispatch, which picks one handler; the
 * handler checks body and ids before it opens the store, does its table work in a store callback,
 * and turns the resulting rows into JSON. Failures travel back as RelayResult values and stop the
 * handler at once. A row change and its audit record share one connection and one transaction, and
 * the broker hears of a removal after that transaction succeeded. The functions after dispatch
 * serve other parts of the relay, which call them when accounts, devices or group ties go.
 */
#include "relay/tunnel_broker/routes.hpp"

#include <cstdio>
#include <map>
#include <sys/random.h>

#include "common/codec.hpp"
#include "common/text.hpp"
#include "relay/records_api/record.hpp"
#include "relay/records_api/tunnel.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/tunnel_broker/account_directory.hpp"
#include "relay/tunnel_broker/public_names.hpp"
#include "relay/tunnel_broker/usage_store.hpp"

namespace tovrel_relay::server::tunnel {
namespace {

using E = TunnelEndpoint;
using error::RelayResult;
using error::RelayStatus;
using store::db;
using tovrel::json::Json;
using tovrel::sql::Connection;

// Counts bytes after trimming, not characters, so a name in a non-Latin script holds fewer than 64
// letters.
constexpr std::size_t kMaxNameBytes = 64;
// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, and the
// last one has 2 spare bits.
constexpr std::size_t kPinChars = 43;
constexpr std::size_t kPinBytes = 32;
// Bounds the loop in free_id, so that repeated collisions end in an error and not in an endless
// transaction.
constexpr int kFreeIdAttempts = 8;
constexpr std::size_t kIdChars = 10;
// node_row reads these columns by position, and list_nodes sorts by the sixth and the first of
// them, so a change of order must be made in all three places. Every query that uses the list must
// name the table n.
constexpr std::string_view kColumns = "n.id, n.account_id, n.device_id, n.name, n.pin, n.created_at";

error::RelayError contract() { return {"invalid_request", "The request body does not match the contract."}; }
// delete_node gives this one answer for a malformed id, an absent node and a node of another
// account, so the caller cannot tell these cases apart.
error::RelayError no_node() { return {"node_unknown", "No such node."}; }
// Likewise in delete_grant: a grant the caller has no part in looks the same as one that does not
// exist.
error::RelayError no_grant() { return {"not_found", "No such grant."}; }

// Owns copies of the column texts, so it can leave the store callback after its statement is gone.
struct NodeRow {
  std::string id, account_id, device_id, name, pin;
  std::uint64_t created_at = 0;
};

// The statement must stand on a row selected with kColumns, since the columns are taken by index.
NodeRow node_row(const tovrel::sql::Statement& stmt) {
  return {stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3), stmt.column_text(4),
          unsigned_of(stmt.column_int(5))};
}

// Expects id, node_id, account_id and created_at in this order; the queries in add_grant and
// list_grants keep to it.
api::TunnelGrantView grant_row(const tovrel::sql::Statement& stmt) {
  return {stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), unsigned_of(stmt.column_int(3))};
}

// Runs a query whose single parameter is ?1, which the SQL may use more than once, and maps each
// row while the statement still stands on it. A step has three outcomes: an error, a row, or the
// end. An error halfway drops the rows read so far, so a caller never gets a partial list.
template <class T, class Map>
RelayResult<std::vector<T>> rows(Connection& conn, std::string_view sql, std::string_view param, Map map) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, param);
  std::vector<T> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    out.push_back(map(*stmt));
  }
  return out;
}

// The result has two layers: the outer one fails when the database does, the inner optional is
// empty when no row has this id. Callers must test both before they use the row.
RelayResult<std::optional<NodeRow>> node_by_id(Connection& conn, std::string_view id) {
  auto found = rows<NodeRow>(conn, "SELECT " + std::string(kColumns) + " FROM tunnel_node n WHERE n.id = ?1", id,
                             node_row);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<NodeRow>();
  return std::optional<NodeRow>(std::move(found->front()));
}

// The row supplies what is stored; whether the node is online is asked of the broker at this
// moment, and the public name is worked out from the id and the broker's zone. If no public name
// can be made, the field is an empty string and the node is still listed.
api::TunnelNodeView node_view(const NodeRow& row, const Broker& broker) {
  return {row.id,       row.account_id,   row.device_id,
          row.name,     row.pin,          public_name(row.id, broker.zone()).value_or(""),
          broker.online(row.id), row.created_at};
}

// Turns an exception from the conversion into an ordinary error, so handlers need no try block.
// Handlers that write call this after their transaction, so an error here does not undo what they
// stored.
template <class T>
RelayResult<Json> answer(const T& record) {
  try {
    return api::to_value(record);
  } catch (const std::exception&) {
    return tovrel::fail("relay_error", "The answer cannot be written.");
  }
}

// One record that cannot be written fails the whole list. The list starts as an explicit array, so
// that no records give [] and not null.
template <class T>
RelayResult<Json> answer_list(const std::vector<T>& records) {
  Json list = Json::array();
  for (const auto& record : records) {
    auto value = answer(record);
    if (!value) return value;
    list.push_back(std::move(*value));
  }
  return list;
}

// Writes on the connection it is given: called inside a transaction, the record belongs to that
// transaction. Callers must pass its error on from their callback, so that a change without its
// audit record is reported as failed.
RelayStatus audit(hub::Hub& hub, Connection& conn, std::uint64_t now, const Caller& caller, std::string_view action,
                  const Json& detail) {
  auto written = hub.directory().audit().write_on(conn, now, "account:" + caller.account_id, action, std::nullopt, detail);
  if (!written) return std::unexpected(written.error());
  return {};
}

// Binds the texts to ?1, ?2 and so on in order, and the optional integer to the number after the
// last text. In the insert of register_node five texts take ?1 to ?5 and the creation time becomes
// ?6, so an integer has to be the last parameter of the SQL.
RelayStatus run(Connection& conn, std::string_view sql, std::initializer_list<std::string_view> params,
                std::optional<std::int64_t> last = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  int index = 1;
  for (auto p : params) stmt->bind(index++, p);
  if (last) stmt->bind(index, *last);
  if (auto ran = stmt->run(); !ran) return std::unexpected(db(ran.error()));
  return {};
}

// A body that is empty or blank, or an empty JSON object.
RelayStatus no_body(std::string_view body) {
  // An empty body is accepted here too, since the search finds nothing in it.
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return {};
  if (!api::read_body<api::EmptyRequest>(body)) return tovrel::fail(contract());
  return {};
}

// Trims before it measures, and returns the trimmed text, which is what gets stored. 64 bytes with
// a space before and a tab after pass, while a tab between two letters is refused.
RelayResult<std::string> checked_name(std::string_view name) {
  const auto trimmed = tovrel::text::trim_white_space(name);
  const auto refuse = [] {
    return tovrel::fail("invalid_request", "The node name is 1 to 64 bytes with no control character.");
  };
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes || tovrel::text::has_control(trimmed)) return refuse();
  return std::string(trimmed);
}

RelayStatus checked_pin(std::string_view pin) {
  // The length is tested first, so the padded form with its 44 characters is refused without
  // decoding. The byte count is still tested afterwards, as the decoder may give nothing.
  const auto decoded = pin.size() == kPinChars ? tovrel::codec::base64url_decode_strict(pin) : std::nullopt;
  if (!decoded || decoded->size() != kPinBytes) {
    return tovrel::fail("invalid_request", "The pin is the base64url SHA-256 of the node's certificate (43 characters).");
  }
  return {};
}

// Draws ids until one is not in the table. The result is free only as seen on this connection, so
// the caller must insert it within the same transaction.
RelayResult<std::string> free_id(Connection& conn, std::string_view table, std::string_view prefix) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  for (int attempt = 0; attempt < kFreeIdAttempts; ++attempt) {
    std::array<std::uint8_t, kIdChars> bytes{};
    if (getentropy(bytes.data(), bytes.size()) != 0) return tovrel::fail("relay_error", "The system has no random source.");
    std::string candidate(prefix);
    // The low 5 bits pick one of 32 letters. As 256 is a multiple of 32, each letter is equally
    // likely: byte 0x3a is 58, its low bits are 26, and that gives '2'. Ten letters carry 50
    // random bits.
    for (auto b : bytes) candidate.push_back(kAlphabet[b & 0x1f]);
    // The table name is one of this file's constants, never outside text.
    auto stmt = conn.prepare("SELECT EXISTS (SELECT 1 FROM " + std::string(table) + " WHERE id = ?1)");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, candidate);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (*row && stmt->column_int(0) == 0) return candidate;
  }
  return tovrel::fail("relay_error", "No free id.");
}

// Keeps one node per device: a device that registers again changes the name and pin of its row,
// while a new device is counted against the account's limit and gets a new row. Name and pin are
// checked before the transaction starts, so bad input never reaches the store.
RelayResult<Json> register_node(hub::Hub& hub, const Broker& broker, const Caller& caller, std::string_view body,
                                std::uint64_t now) {
  auto request = api::read_body<api::TunnelNodeRegister>(body);
  if (!request) return tovrel::fail(contract());
  auto name = checked_name(request->name);
  if (!name) return std::unexpected(name.error());
  if (auto pin = checked_pin(request->pin); !pin) return std::unexpected(pin.error());
  const std::uint32_t limit = broker.settings().nodes_per_account;
  auto row = hub.directory().store()->tx([&](Connection& conn) -> RelayResult<NodeRow> {
    // Looked up before the nodes are counted, so that an account at its limit can still rename a
    // node or change its pin.
    auto existing = node_entry(conn, "SELECT id, account_id, device_id FROM tunnel_node WHERE device_id = ?1",
                               caller.device_id);
    if (!existing) return std::unexpected(existing.error());
    std::string id;
    if (*existing) {
      id = (*existing)->node_id;
      // The id and created_at stay as they are, so the public name made from the id survives a new
      // pin.
      if (auto ok = run(conn, "UPDATE tunnel_node SET name = ?2, pin = ?3 WHERE id = ?1", {id, *name, request->pin}); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = audit(hub, conn, now, caller, "tunnel_node_updated", {{"device_id", caller.device_id}, {"node_id", id}});
          !ok) {
        return std::unexpected(ok.error());
      }
    } else {
      auto counted = conn.prepare("SELECT count(*) FROM tunnel_node WHERE account_id = ?1");
      if (!counted) return std::unexpected(db(counted.error()));
      counted->bind(1, caller.account_id);
      if (auto r = counted->step(); !r) return std::unexpected(db(r.error()));
      // The count is taken in the same transaction as the insert. With a limit of 8, counts 0 to 7
      // pass, and the ninth device finds 8 and is refused. An aggregate query yields a row even
      // for an account without nodes, so there is no empty case to handle.
      if (unsigned_of(counted->column_int(0)) >= limit) {
        return tovrel::fail("account_limit", "This account has " + std::to_string(limit) + " nodes.");
      }
      // Computed from the account and the device, not drawn at random as in free_id, so a second
      // try would give nothing new: if another row holds the id, the registration fails.
      id = node_id_of(caller.account_id, caller.device_id);
      if (auto taken = node_by_id(conn, id); !taken) {
        return std::unexpected(taken.error());
      } else if (*taken) {
        return tovrel::fail("relay_error", "No free node id.");
      }
      if (auto ok = run(conn,
                        "INSERT INTO tunnel_node (id, account_id, device_id, name, pin, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        {id, caller.account_id, caller.device_id, *name, request->pin}, clamp_i64(now));
          !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok =
              audit(hub, conn, now, caller, "tunnel_node_registered", {{"device_id", caller.device_id}, {"node_id", id}});
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    // Read back for both branches, because after an update the answer must carry the stored
    // created_at and not the present time.
    auto stored = node_by_id(conn, id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return tovrel::fail("relay_error", "No free node id.");
    return std::move(**stored);
  });
  if (!row) return std::unexpected(row.error());
  return answer(node_view(*row, broker));
}

// Lists the caller's own nodes and those it holds a grant for. A grant alone is not enough: the
// node is left out when its owner and the caller no longer share a group, even if the grant row is
// still there.
RelayResult<Json> list_nodes(hub::Hub& hub, const Broker& broker, const Caller& caller) {
  auto kept = hub.directory().store()->with([&](Connection& conn) -> RelayResult<std::vector<NodeRow>> {
    // UNION drops duplicate rows, so a node that is both owned and granted appears once. The sort
    // uses column positions, here creation time and then id, which gives nodes of the same second
    // a fixed order.
    const std::string sql = "SELECT " + std::string(kColumns) + " FROM tunnel_node n WHERE n.account_id = ?1 UNION SELECT " +
                            std::string(kColumns) +
                            " FROM tunnel_node n JOIN tunnel_grant g ON g.node_id = n.id WHERE g.account_id = ?1 "
                            "ORDER BY 6, 1";
    auto all = rows<NodeRow>(conn, sql, caller.account_id, node_row);
    if (!all) return std::unexpected(all.error());
    // Remembers the group answer for each owner during this call: three nodes shared by one owner
    // cost one lookup.
    std::map<std::string, bool> shares;
    std::vector<NodeRow> out;
    for (auto& row : *all) {
      if (row.account_id != caller.account_id) {
        auto known = shares.find(row.account_id);
        if (known == shares.end()) {
          auto shared = share_group(conn, row.account_id, caller.account_id);
          // A failed lookup fails the list, so that a database error is not mistaken for a missing
          // share.
          if (!shared) return std::unexpected(shared.error());
          known = shares.emplace(row.account_id, *shared).first;
        }
        if (!known->second) continue;
      }
      out.push_back(std::move(row));
    }
    return out;
  });
  if (!kept) return std::unexpected(kept.error());
  // Views are built outside the store callback, so the broker is not asked while the connection is
  // in use.
  std::vector<api::TunnelNodeView> views;
  for (const auto& row : *kept) views.push_back(node_view(row, broker));
  return answer_list(views);
}

// Removes a node of the caller's account together with its grants. Any device of the account may
// do this, not just the one that registered the node, since only the account is compared.
RelayResult<Json> delete_node(hub::Hub& hub, const Broker& broker, const Caller& caller, const std::string& id,
                              std::string_view body, std::uint64_t now) {
  if (auto ok = no_body(body); !ok) return std::unexpected(ok.error());
  // The id comes straight from the path; a malformed one is answered without a query.
  if (!valid_node_id(id)) return tovrel::fail(no_node());
  auto done = hub.directory().store()->tx([&](Connection& conn) -> RelayStatus {
    auto node = node_by_id(conn, id);
    if (!node) return std::unexpected(node.error());
    if (!*node || (*node)->account_id != caller.account_id) return tovrel::fail(no_node());
    // The grants go in the same transaction as the node, so that none is left for a node that no
    // longer exists.
    if (auto ok = run(conn, "DELETE FROM tunnel_grant WHERE node_id = ?1", {id}); !ok) return ok;
    if (auto ok = run(conn, "DELETE FROM tunnel_node WHERE id = ?1", {id}); !ok) return ok;
    return audit(hub, conn, now, caller, "tunnel_node_removed", {{"by", caller.device_id}, {"node_id", id}});
  });
  // A failure returns before the broker is told, so a node whose rows are still there keeps its
  // link.
  if (!done) return std::unexpected(done.error());
  (void)broker.remove_node(id);
  return answer(api::TunnelNodeDeleted{id});
}

// Works in two store calls: the first reads and decides whether the caller may give this grant,
// the second writes it. Asking again for a grant that exists returns that grant, so a client may
// repeat the request.
RelayResult<Json> add_grant(hub::Hub& hub, const Caller& caller, std::string_view body, std::uint64_t now) {
  auto request = api::read_body<api::TunnelGrantRequest>(body);
  if (!request) return tovrel::fail(contract());
  if (!secret::is_connect_id(request->account_id, "acc_")) {
    return tovrel::fail("invalid_request", "The account id is not one of Tovrel Connect.");
  }
  if (!valid_node_id(request->node_id)) return tovrel::fail(no_node());
  auto& store = *hub.directory().store();
  auto checked = store.with([&](Connection& conn) -> RelayStatus {
    auto node = node_by_id(conn, request->node_id);
    if (!node) return std::unexpected(node.error());
    if (!*node) return tovrel::fail(no_node());
    // The order of these checks decides which error is given. An account that asks for access to
    // someone else's node for itself gets "forbidden" here, before its own id or the group is
    // looked at.
    if ((*node)->account_id != caller.account_id) {
      return tovrel::fail("forbidden", "Only a device of the node's account gives access to it.");
    }
    if (request->account_id == caller.account_id) {
      return tovrel::fail("invalid_request", "The devices of the node's own account need no grant.");
    }
    auto shared = share_group(conn, caller.account_id, request->account_id);
    if (!shared) return std::unexpected(shared.error());
    if (!*shared) return tovrel::fail("not_in_group", "That account is not in your family or team.");
    return {};
  });
  if (!checked) return std::unexpected(checked.error());
  auto grant = store.tx([&](Connection& conn) -> RelayResult<api::TunnelGrantView> {
    // Looked up again because the node may have been deleted after the first store call ended.
    // Without this the insert could leave a grant for a node that is gone.
    auto node = node_by_id(conn, request->node_id);
    if (!node) return std::unexpected(node.error());
    if (!*node || (*node)->account_id != caller.account_id) return tovrel::fail(no_node());
    auto stmt = conn.prepare(
        "SELECT id, node_id, account_id, created_at FROM tunnel_grant WHERE node_id = ?1 AND account_id = ?2");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, request->node_id).bind(2, request->account_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    // A repeated request keeps the first id and date, and writes no second audit record.
    if (*row) return grant_row(*stmt);
    auto id = free_id(conn, "tunnel_grant", "tgr_");
    if (!id) return std::unexpected(id.error());
    if (auto ok = run(conn,
                      "INSERT INTO tunnel_grant (id, node_id, account_id, granted_by, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      {*id, request->node_id, request->account_id, caller.device_id}, clamp_i64(now));
        !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = audit(hub, conn, now, caller, "tunnel_grant_created",
                        {{"account_id", request->account_id}, {"grant_id", *id}, {"node_id", request->node_id}});
        !ok) {
      return std::unexpected(ok.error());
    }
    return api::TunnelGrantView{*id, request->node_id, request->account_id, now};
  });
  if (!grant) return std::unexpected(grant.error());
  return answer(*grant);
}

// Shows grants from both sides: those on the caller's nodes and those given to the caller. The
// join leaves out a grant whose node row is missing. Grants of the same second are ordered by id.
RelayResult<Json> list_grants(hub::Hub& hub, const Caller& caller) {
  auto grants = hub.directory().store()->with([&](Connection& conn) {
    return rows<api::TunnelGrantView>(conn,
                                      "SELECT g.id, g.node_id, g.account_id, g.created_at FROM tunnel_grant g "
                                      "JOIN tunnel_node n ON n.id = g.node_id WHERE n.account_id = ?1 OR "
                                      "g.account_id = ?1 ORDER BY g.created_at, g.id",
                                      caller.account_id, grant_row);
  });
  if (!grants) return std::unexpected(grants.error());
  return answer_list(*grants);
}

// Either side may end a grant: the owner of the node takes it back, or the account that received
// it gives it up. The callback returns the node and the receiving account, because the broker
// needs both once the row is gone.
RelayResult<Json> delete_grant(hub::Hub& hub, const Broker& broker, const Caller& caller, const std::string& id,
                               std::string_view body, std::uint64_t now) {
  if (auto ok = no_body(body); !ok) return std::unexpected(ok.error());
  if (!secret::is_connect_id(id, "tgr_")) return tovrel::fail(no_grant());
  auto ended = hub.directory().store()->tx([&](Connection& conn) -> RelayResult<std::pair<std::string, std::string>> {
    // A left join, so that a grant is still found when its node row is missing. The owner is then
    // null, and just the receiving account can remove it.
    auto stmt = conn.prepare(
        "SELECT g.node_id, g.account_id, n.account_id FROM tunnel_grant g LEFT JOIN tunnel_node n "
        "ON n.id = g.node_id WHERE g.id = ?1");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return tovrel::fail(no_grant());
    // Copied out before the row they came from is deleted; the audit record and the broker call
    // use them later.
    std::string node_id = stmt->column_text(0), grantee = stmt->column_text(1);
    const bool owner = !stmt->column_is_null(2) && stmt->column_text(2) == caller.account_id;
    if (grantee != caller.account_id && !owner) return tovrel::fail(no_grant());
    if (auto ok = run(conn, "DELETE FROM tunnel_grant WHERE id = ?1", {id}); !ok) return std::unexpected(ok.error());
    if (auto ok = audit(hub, conn, now, caller, "tunnel_grant_removed",
                        {{"account_id", grantee}, {"grant_id", id}, {"node_id", node_id}});
        !ok) {
      return std::unexpected(ok.error());
    }
    return std::pair{std::move(node_id), std::move(grantee)};
  });
  if (!ended) return std::unexpected(ended.error());
  // Reached after the delete succeeded. What the broker returns goes into the answer.
  const auto closed = broker.revoke_grant(ended->first, ended->second);
  return answer(api::TunnelGrantDeleted{id, closed});
}

// Drops all leading slashes but keeps empty segments elsewhere: "//v1/tunnel/nodes" gives three
// segments, "/v1/tunnel/nodes/" gives four with the last one empty. The segments are views into
// the path, which must outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// The slash in the prefix keeps out names that merely begin alike, such as "/v1/tunnels".
bool is_tunnel_path(std::string_view path) { return path == "/v1/tunnel" || path.starts_with("/v1/tunnel/"); }

// Chooses by path first and by method second. That keeps the two errors apart: an unknown path is
// not_found, a known path with another method is method_not_allowed. Methods are compared exactly,
// so "get" is not "GET".
RelayResult<TunnelEndpoint> route(std::string_view method, std::string_view path) {
  const auto parts = segments_of(path);
  std::vector<std::pair<std::string_view, E::Tag>> candidates;
  std::string id;
  // An empty fourth segment matches nothing, so a trailing slash gives not_found and not an
  // endpoint with an empty id.
  if (parts.size() == 4 && parts[0] == "v1" && parts[1] == "tunnel" && !parts[3].empty()) {
    if (parts[2] == "grants") candidates = {{"DELETE", E::GrantDelete}};
    if (parts[2] == "nodes") candidates = {{"DELETE", E::NodeDelete}};
    if (parts[2] == "dial") candidates = {{"GET", E::Dial}};
    // Taken from the path unchecked; delete_node and delete_grant test its form themselves.
    id = std::string(parts[3]);
  } else if (parts.size() == 3 && parts[0] == "v1" && parts[1] == "tunnel") {
    if (parts[2] == "grants") candidates = {{"POST", E::GrantAdd}, {"GET", E::GrantList}};
    if (parts[2] == "nodes") candidates = {{"POST", E::Register}, {"GET", E::NodeList}};
    if (parts[2] == "node") candidates = {{"GET", E::NodeLink}};
  }
  if (candidates.empty()) return tovrel::fail("not_found", "No such path.");
  for (const auto& [m, tag] : candidates) {
    if (m == method) return TunnelEndpoint{tag, std::move(id)};
  }
  return tovrel::fail("method_not_allowed", "This path does not allow this method.");
}

RelayResult<Json> dispatch(hub::Hub& hub, const Broker& broker, const Caller& caller, const TunnelEndpoint& endpoint,
                           std::string_view body, std::uint64_t now) {
  switch (endpoint.tag) {
    // route does yield these two tags, but they have no JSON answer, so the caller must handle
    // them before it comes here.
    case E::NodeLink:
    case E::Dial: return tovrel::fail("relay_error", "Not a JSON endpoint.");
    case E::Register: return register_node(hub, broker, caller, body, now);
    case E::NodeList: return list_nodes(hub, broker, caller);
    case E::NodeDelete: return delete_node(hub, broker, caller, endpoint.id, body, now);
    case E::GrantAdd: return add_grant(hub, caller, body, now);
    case E::GrantList: return list_grants(hub, caller);
    case E::GrantDelete: return delete_grant(hub, broker, caller, endpoint.id, body, now);
  }
  // Each tag returns above; this covers a value outside the enum. With no default case, a compiler
  // can warn when a new tag is not handled.
  return tovrel::fail("not_found", "No such path.");
}

void account_deleted(hub::Hub& hub, std::string_view account_id) {
  // A hub may have no broker; the stored usage is deleted in either case.
  if (auto broker = hub.broker()) {
    broker->end_account(account_id);
    broker->forget_account(std::string(account_id));
  }
  if (!forget_usage(*hub.directory().store(), account_id)) {
    std::fputs("tovrel-relay: the tunnel usage of a deleted account cannot be deleted\n", stderr);
  }
}

std::size_t device_removed(hub::Hub& hub, std::string_view device_id) {
  // Without a broker there are no streams to end, so the count is 0.
  auto broker = hub.broker();
  return broker ? broker->revoke_device(device_id) : 0;
}

// Finds, deletes and audits in one transaction for all of the others, then tells the broker about
// each grant that ended. The result counts grants, not streams.
RelayResult<std::size_t> grants_end_between(hub::Hub& hub, std::string_view account,
                                            const std::vector<std::string>& others, std::uint64_t now) {
  struct Ended {
    std::string id, node_id, grantee;
  };
  auto ended = hub.directory().store()->tx([&](Connection& conn) -> RelayResult<std::vector<Ended>> {
    std::vector<Ended> all;
    for (const auto& other : others) {
      // The list may contain the account itself, as a list of group members would; that entry is
      // skipped.
      if (other == account) continue;
      auto stmt = conn.prepare(
          "SELECT g.id, g.node_id, g.account_id FROM tunnel_grant g JOIN tunnel_node n ON n.id = g.node_id "
          "WHERE (n.account_id = ?1 AND g.account_id = ?2) OR (n.account_id = ?2 AND g.account_id = ?1)");
      if (!stmt) return std::unexpected(db(stmt.error()));
      stmt->bind(1, account).bind(2, other);
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db(row.error()));
        if (!*row) break;
        all.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
      }
    }
    // Deleting starts after the last query has been read to its end, so the table does not change
    // under a running SELECT.
    for (const auto& grant : all) {
      if (auto ok = run(conn, "DELETE FROM tunnel_grant WHERE id = ?1", {grant.id}); !ok) return std::unexpected(ok.error());
    }
    // One record with the number of grants covers the whole call, and a call that ended nothing
    // leaves no record.
    if (!all.empty()) {
      auto written = hub.directory().audit().write_on(conn, now, "account:" + std::string(account), "tunnel_grants_ended",
                                                      std::nullopt, Json{{"account_id", account}, {"grants", all.size()}});
      if (!written) return std::unexpected(written.error());
    }
    return all;
  });
  if (!ended) return std::unexpected(ended.error());
  // Uses the list returned by the transaction, because the rows can no longer be read.
  if (auto broker = hub.broker()) {
    for (const auto& grant : *ended) (void)broker->revoke_grant(grant.node_id, grant.grantee);
  }
  return ended->size();
}

}  // namespace tovrel_relay::server::tunnel
