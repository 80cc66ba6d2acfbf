/*
 * Lets two accounts of one group exchange share codes and serves the paths around that exchange. A
 * path and method become a PeerRoute in route, and dispatch reads the body the endpoint needs,
 * calls its handler and turns the result into JSON. A device first makes a code with link, then a
 * device of the named account answers it with a signed join, and either of the two devices can
 * read the answer's state or end it. What the steps share is in the directory database:
 * account_peer_link holds the codes and account_peer_join the answers to them. Steps that write do
 * so in one directory transaction, which asks about the group again where membership matters.
 */
#include "relay/peers/peers.hpp"

#include <algorithm>
#include <map>

#include "relay/account_service/device_list.hpp"
#include "relay/account_service/edge.hpp"
#include "relay/account_service/joins.hpp"
#include "relay/account_service/vault_stores.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/peers/list_reads.hpp"
#include "relay/peers/share_list.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/bound.hpp"

namespace tovrel_relay::server::peers {
namespace {

using store::db;
using tovrel::json::Json;

// False for the caller's own account as well as for text that is not an account id, so one test
// covers both refusals.
bool other_account(std::string_view account_id, const AccountCaller& caller) {
  return secret::is_connect_id(account_id, secret::kAccountIdPrefix) && account_id != caller.account_id;
}

using store::bound;
using store::count;
using store::run;

// The answer to one share code: the join, as first written when this is a repeat.
struct Answer {
  // Stays 0 from live_code until write_answer has inserted the row.
  std::uint64_t join_id = 0;
  std::uint64_t link_id = 0;
  std::uint64_t expires_at = 0;
};

// Matches on the body hash and the device together, so the same body from another device is not a
// repeat. The state and expiry of the stored join are not looked at: a repeat sent after the join
// was refused still finds it.
RelayResult<std::optional<Answer>> repeated_answer(Connection& conn, const AccountCaller& caller,
                                                   const account::KeyHash& hash) {
  auto stmt =
      conn.prepare("SELECT id, link_id, expires_at FROM account_peer_join WHERE body_hash = ?1 AND device_id = ?2");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind_blob(1, hash).bind(2, caller.device_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // No row is a normal outcome, an empty optional, and is kept apart from a database error.
  if (!*row) return std::optional<Answer>();
  return Answer{unsigned_of(stmt->column_int(0)), unsigned_of(stmt->column_int(1)), unsigned_of(stmt->column_int(2))};
}

// A live code of the inviting account for the caller's account, made by a device that is
// still live.
RelayResult<Answer> live_code(Connection& conn, const AccountCaller& caller, const api::PeerJoinRequest& request,
                              std::uint64_t now) {
  // A code whose expires_at equals now is already dead, since the comparison is strict. The
  // peer_account condition ties the code to the one account named when it was made, so knowing the
  // link hash is not enough for another account.
  auto stmt = conn.prepare(
      "SELECT l.id, l.expires_at FROM account_peer_link l JOIN account_device d ON d.id = l.device_id "
      "WHERE l.account_id = ?1 AND l.link_hash = ?2 AND l.peer_account = ?3 AND l.used_at IS NULL "
      "AND l.expires_at > ?4 AND d.revoked_at IS NULL");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, request.account_id).bind(2, request.link_hash).bind(3, caller.account_id).bind(4, clamp_i64(now));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // One message covers every reason, so the caller does not learn which condition failed.
  if (!*row) return tovrel::fail("forbidden", "The code is not valid, was used, expired, or is for another account.");
  // The answer takes over the code's expiry and gets no fresh period. A code ending at 5000 and
  // answered at 4900 leaves 100 seconds to decide.
  return Answer{0, unsigned_of(stmt->column_int(0)), unsigned_of(stmt->column_int(1))};
}

// Only the newest pending answers to one device's codes stay pending, so a flood of
// answers cannot bury the one its user waits for.
constexpr const char* kExpireOlderAnswers =
    "UPDATE account_peer_join SET state = 'expired', decided_at = ?2 WHERE state = 'pending' AND expires_at > ?2 "
    "AND link_id IN (SELECT id FROM account_peer_link WHERE device_id = ?1) AND id NOT IN ("
    "SELECT j.id FROM account_peer_join j JOIN account_peer_link l ON l.id = j.link_id WHERE l.device_id = ?1 "
    "AND j.state = 'pending' AND j.expires_at > ?2 ORDER BY j.id DESC LIMIT ?3)";

// Finds the device that made the code, not the one answering it, because the limit on pending
// answers is counted for the maker.
RelayResult<std::string> code_device(Connection& conn, std::uint64_t link_id) {
  auto stmt = conn.prepare("SELECT device_id FROM account_peer_link WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(link_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return tovrel::fail("not_found", "No such answer.");
  return stmt->column_text(0);
}

// Must run in the transaction in which live_code found the code. It marks the code used, stores
// the answer, trims older answers and writes the audit entry, and it fills in answer.join_id for
// the caller.
RelayStatus write_answer(Accounts& accounts, Connection& conn, const AccountCaller& caller,
                         const account::Bytes& signature, const account::KeyHash& hash, Answer& answer,
                         std::uint64_t now) {
  // The update does not test used_at itself. It relies on live_code having just seen it as null in
  // the same transaction.
  if (auto ok = run(conn, "UPDATE account_peer_link SET used_at = ?1 WHERE id = ?2", clamp_i64(now),
                    clamp_i64(answer.link_id));
      !ok) {
    return ok;
  }
  auto insert = conn.prepare(
      "INSERT INTO account_peer_join (link_id, account_id, device_id, public_key, signature, body_hash, state, "
      "created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?8)");
  if (!insert) return std::unexpected(db(insert.error()));
  insert->bind(1, clamp_i64(answer.link_id)).bind(2, caller.account_id).bind(3, caller.device_id);
  // The key and signature are kept with the answer so that pending can hand both to the device
  // that made the code.
  insert->bind_blob(4, caller.public_key).bind_blob(5, signature).bind_blob(6, hash);
  insert->bind(7, clamp_i64(now)).bind(8, clamp_i64(answer.expires_at));
  if (auto ok = insert->run(); !ok) return std::unexpected(db(ok.error()));
  // Read right after the insert, because a later insert on this connection would replace the
  // value.
  answer.join_id = unsigned_of(conn.last_insert_rowid());

  auto maker = code_device(conn, answer.link_id);
  if (!maker) return std::unexpected(maker.error());
  // Runs after the insert so that the new answer counts among the newest. With a limit of 3 and
  // answers 4, 5 and 6 pending, inserting 7 turns 4 into expired and keeps 5, 6 and 7.
  if (auto ok = run(conn, kExpireOlderAnswers, *maker, clamp_i64(now), kPendingAnswersPerDevice); !ok) return ok;
  return account::audit_action(
      accounts, conn, caller.account_id, "account_share_code_answered",
      Json{{"join_id", answer.join_id}, {"link_id", answer.link_id}, {"device_id", caller.device_id}}, now);
}

// Passes an error through unchanged and converts only a successful value to JSON.
template <class T>
RelayResult<Json> answer_of(RelayResult<T> result) {
  if (!result) return std::unexpected(result.error());
  return api::to_value(*result);
}

// The handler runs only on a body that strict accepted as a T, so handlers need not deal with
// malformed JSON.
template <class T>
RelayResult<Json> with_request(std::string_view body, auto&& handler) {
  auto request = account::strict<T>(body);
  if (!request) return std::unexpected(request.error());
  return answer_of(handler(*request));
}

}  // namespace

// The path is matched before the method. An unknown path therefore gives not_found, while a known
// one with the wrong method gives method_not_allowed.
RelayResult<PeerRoute> route(std::string_view method, std::span<const std::string_view> rest) {
  const auto only = [&](std::string_view allowed, PeerRoute matched) -> RelayResult<PeerRoute> {
    if (method != allowed) return tovrel::fail("method_not_allowed", "This path does not allow this method.");
    return matched;
  };
  using enum PeerEndpoint;
  // Because of the using enum above, the bare names in this function, such as link and join, are
  // endpoint values and hide the handlers of the same names.
  if (rest.size() == 1 && rest[0] == "list") return only("POST", {append, 0, {}});
  // Past this line rest has at least one element and starts with "peers", so the size tests below
  // are what allow reading rest[1] and rest[2]. A lone "peers" matches none of them and ends as
  // not_found.
  if (rest.empty() || rest[0] != "peers") return tovrel::fail("not_found", "No such path.");
  if (rest.size() == 2) {
    if (rest[1] == "link") return only("POST", {link, 0, {}});
    if (rest[1] == "join") return only("POST", {join, 0, {}});
    if (rest[1] == "lists") return only("POST", {lists, 0, {}});
    if (rest[1] == "pending") return only("GET", {pending, 0, {}});
    // Tried after the fixed words, so those are never taken for account ids. The id is copied into
    // the route, which then does not depend on the text behind the view.
    if (secret::is_connect_id(rest[1], secret::kAccountIdPrefix)) return only("GET", {view, 0, std::string(rest[1])});
  }
  if (rest.size() == 3 && rest[1] == "join") {
    const auto id = account::path_number(rest[2]);
    if (!id) return tovrel::fail("not_found", "No such path.");
    // This path takes two methods and the helper above allows just one, so DELETE is picked out
    // first and anything else must be GET.
    if (method == "DELETE") return PeerRoute{join_end, *id, {}};
    return only("GET", {join_state, *id, {}});
  }
  return tovrel::fail("not_found", "No such path.");
}

// The method does not decide this: lists is a POST and counts as a read, while pending and
// join_state are reached by GET and do not.
bool is_read(PeerEndpoint endpoint) { return endpoint == PeerEndpoint::lists || endpoint == PeerEndpoint::view; }

// Expects a route made by route, since join_id and account_id are filled in only for the endpoints
// that use them. The body is ignored for pending, join_state and view.
RelayResult<Json> dispatch(Accounts& accounts, const AccountCaller& caller, const PeerRoute& route,
                           std::string_view body, std::uint64_t now) {
  switch (route.endpoint) {
    case PeerEndpoint::link:
      return with_request<api::PeerLinkRequest>(body,
                                                [&](const auto& r) { return peers::link(accounts, caller, r, now); });
    case PeerEndpoint::join:
      return with_request<api::PeerJoinRequest>(body,
                                                [&](const auto& r) { return peers::join(accounts, caller, r, now); });
    case PeerEndpoint::pending:
      return answer_of(peers::pending(accounts, caller, now));
    case PeerEndpoint::join_state:
      return answer_of(peers::join_state(accounts, caller, route.join_id, now));
    case PeerEndpoint::append:
      return with_request<api::AccountListAppend>(body,
                                                  [&](const auto& r) { return append(accounts, caller, r, now); });
    case PeerEndpoint::view:
      return answer_of(peers::view(accounts, caller, route.account_id));
    case PeerEndpoint::lists:
      return with_request<api::PeerListsRequest>(body,
                                                 [&](const auto& r) { return peers::lists(accounts, caller, r); });
    case PeerEndpoint::join_end:
      // The parsed value is unused, but a body that strict refuses stops the request before the
      // join is touched.
      return with_request<api::EmptyRequest>(
          body, [&](const auto&) { return peers::join_end(accounts, caller, route.join_id, now); });
  }
  // Reached only when the endpoint holds a value outside the cases above, as each of them returns.
  return tovrel::fail("relay_error", "Not a peer endpoint.");
}

// Refuses malformed input and accounts outside the group before opening the transaction, then
// checks the limit and the hash in the same transaction that inserts the code.
RelayResult<api::AccountLinkCreated> link(Accounts& accounts, const AccountCaller& caller,
                                          const api::PeerLinkRequest& request, std::uint64_t now) {
  if (!account::valid_link_hash(request.link_hash)) {
    return tovrel::fail("invalid_request", "The link hash is b64u of 32 bytes.");
  }
  if (!other_account(request.account_id, caller)) {
    return tovrel::fail("invalid_request", "The account id is not another account.");
  }
  // Asked again inside the transaction, because membership can change between this answer and the
  // write.
  auto grouped = same_group(accounts, caller.account_id, request.account_id);
  if (!grouped) return std::unexpected(grouped.error());
  if (!*grouped) return std::unexpected(account::not_in_group());
  // Saturating, so that a very large now cannot wrap round to an expiry in the past.
  const std::uint64_t expires_at = saturating_add_u64(now, kShareCodeSeconds);

  return accounts.directory().tx([&](Connection& conn) -> RelayResult<api::AccountLinkCreated> {
    if (auto ok = same_group_on(accounts, conn, caller.account_id, request.account_id); !ok) {
      return std::unexpected(ok.error());
    }
    // Used codes count too, as used_at is not tested. Answering a code therefore frees no room;
    // its place comes back when expires_at passes or when join_end moves it forward on a refusal.
    auto live = count(conn, "SELECT count(*) FROM account_peer_link WHERE device_id = ?1 AND expires_at > ?2",
                      caller.device_id, clamp_i64(now));
    if (!live) return std::unexpected(live.error());
    if (*live >= kLiveCodesPerDevice) {
      return tovrel::fail("account_limit",
                          "This device made 3 share codes in the last 10 minutes. Wait until one ends.");
    }
    // Looks at the codes of all accounts, expired and used ones included, so a link hash is
    // accepted once and never again while its row exists.
    auto seen = count(conn, "SELECT count(*) FROM account_peer_link WHERE link_hash = ?1", request.link_hash);
    if (!seen) return std::unexpected(seen.error());
    if (*seen > 0) return std::unexpected(account::conflict("This code was made before. Make a new code."));

    if (auto ok = run(conn,
                      "INSERT INTO account_peer_link (account_id, device_id, peer_account, link_hash, created_at, "
                      "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      caller.account_id, caller.device_id, request.account_id, request.link_hash, clamp_i64(now),
                      clamp_i64(expires_at));
        !ok) {
      return std::unexpected(ok.error());
    }
    const auto link_id = unsigned_of(conn.last_insert_rowid());
    if (auto ok = account::audit_action(
            accounts, conn, caller.account_id, "account_share_code_created",
            Json{{"link_id", link_id}, {"device_id", caller.device_id}, {"account_id", request.account_id}}, now);
        !ok) {
      return std::unexpected(ok.error());
    }
    return api::AccountLinkCreated{link_id, expires_at};
  });
}

// Works from the outside in: the shape of the request, the signature, the group, and then one
// transaction that finds or writes the answer. The signature is checked on a repeat as well,
// before the stored answer is looked up.
RelayResult<api::PeerJoined> join(Accounts& accounts, const AccountCaller& caller, const api::PeerJoinRequest& request,
                                  std::uint64_t now) {
  if (!other_account(request.account_id, caller) || !account::valid_link_hash(request.link_hash)) {
    return tovrel::fail("invalid_request", "The account id or the link hash is not valid.");
  }
  auto signature = account::signature_of(request.signature);
  if (!signature) return std::unexpected(signature.error());
  // The caller's root comes from the stored list and not from the request, so a device that signed
  // over a different root fails the check below.
  auto root = accounts.directory().with([&](Connection& conn) { return root_of(conn, caller.account_id); });
  if (!root) return std::unexpected(root.error());
  // The signed text is built from this relay's origin, both accounts, the link hash, the root and
  // the device key. A signature made for another code or another origin does not verify here.
  const auto message = device::peer_join_message(accounts.origin(), request.account_id, request.link_hash,
                                                 caller.account_id, *root, device::encode_b64(caller.public_key));
  if (!device::verify(caller.public_key, message, *signature)) {
    return tovrel::fail("invalid_request", "The signature is not one of this device over the answer of this Connect.");
  }
  auto grouped = same_group(accounts, caller.account_id, request.account_id);
  if (!grouped) return std::unexpected(grouped.error());
  if (!*grouped) return std::unexpected(account::not_in_group());
  const account::KeyHash hash = account::body_hash(request);

  return accounts.directory().tx([&](Connection& conn) -> RelayResult<api::PeerJoined> {
    if (auto ok = same_group_on(accounts, conn, caller.account_id, request.account_id); !ok) {
      return std::unexpected(ok.error());
    }
    // Must come before live_code. The first answer set used_at, so a device that lost the reply
    // and sends the same request again would otherwise be told that the code is not valid.
    auto repeat = repeated_answer(conn, caller, hash);
    if (!repeat) return std::unexpected(repeat.error());
    Answer answer;
    if (*repeat) {
      answer = **repeat;
    } else {
      auto code = live_code(conn, caller, request, now);
      if (!code) return std::unexpected(code.error());
      answer = *code;
      if (auto ok = write_answer(accounts, conn, caller, *signature, hash, answer, now); !ok) {
        return std::unexpected(ok.error());
      }
    }
    // Read for new and repeated answers alike. A repeat gets the ids and expiry from the first
    // time, but the inviter and the device list as they are now.
    auto by = inviter(conn, answer.link_id);
    if (!by) return std::unexpected(by.error());
    auto list = account::entries_of(conn, "account_list", request.account_id);
    if (!list) return std::unexpected(list.error());
    return api::PeerJoined{answer.join_id, std::move(*by), answer.expires_at, std::move(*list)};
  });
}

// Shows the answers to codes made by the calling device. Another device of the same account does
// not see them here.
RelayResult<api::PeerPendingList> pending(Accounts& accounts, const AccountCaller& caller, std::uint64_t now) {
  return accounts.directory().with([&](Connection& conn) -> RelayResult<api::PeerPendingList> {
    // Newest first, so that the limit drops the oldest; the result is turned round before it is
    // returned. With a limit of 3, answers 4 to 7 are read as 7, 6, 5 and returned as 5, 6, 7.
    auto stmt = conn.prepare(
        "SELECT j.id, j.link_id, j.account_id, a.name, j.public_key, j.signature, j.created_at, j.expires_at "
        "FROM account_peer_join j JOIN account_peer_link l ON l.id = j.link_id JOIN account a ON a.id = j.account_id "
        "WHERE l.device_id = ?1 AND j.state = 'pending' AND j.expires_at > ?2 ORDER BY j.id DESC LIMIT ?3");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, caller.device_id).bind(2, clamp_i64(now)).bind(3, kPendingAnswersPerDevice);
    api::PeerPendingList out;
    // Device lists already read in this call, by account, so several answers from one account cost
    // one read of its list.
    std::map<std::string, api::ListEntries, std::less<>> lists;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db(row.error()));
      if (!*row) break;
      api::PeerPending item{unsigned_of(stmt->column_int(0)),
                            unsigned_of(stmt->column_int(1)),
                            stmt->column_text(2),
                            stmt->column_text(3),
                            device::encode_b64(stmt->column_blob(4)),
                            device::encode_b64(stmt->column_blob(5)),
                            unsigned_of(stmt->column_int(6)),
                            unsigned_of(stmt->column_int(7)),
                            {}};
      auto known = lists.find(item.account_id);
      if (known == lists.end()) {
        auto list = account::entries_of(conn, "account_list", item.account_id);
        if (!list) return std::unexpected(list.error());
        known = lists.emplace(item.account_id, std::move(*list)).first;
      }
      // Copied and not moved, because a later row from the same account may need the list again.
      item.device_list = known->second;
      out.push_back(std::move(item));
    }
    std::ranges::reverse(out);
    return out;
  });
}

// Finds a join for either side of it: the device that answered or the device that made the code.
// Others get the same not_found as for an id that does not exist, so the error does not reveal
// that the join is there.
RelayResult<OwnJoin> own_join(Connection& conn, const AccountCaller& caller, std::uint64_t join_id, std::uint64_t now) {
  auto stmt = conn.prepare(
      "SELECT j.state, j.expires_at, j.device_id, l.device_id FROM account_peer_join j "
      "JOIN account_peer_link l ON l.id = j.link_id WHERE j.id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(join_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // Columns are read only when there is a row; without one both flags are false and the next test
  // refuses.
  const bool answered = *row && stmt->column_text(2) == caller.device_id;
  const bool made_code = *row && stmt->column_text(3) == caller.device_id;
  if (!answered && !made_code) return tovrel::fail("not_found", "No such answer.");
  const std::int64_t expires_at = stmt->column_int(1);
  std::string state = stmt->column_text(0);
  // A pending row past its time is reported as expired without being written back, so callers must
  // use this state and not the stored one. An expiry equal to now counts as past, in line with the
  // strict comparisons in the queries.
  if (state == "pending" && (expires_at < 0 || unsigned_of(expires_at) <= now)) state = "expired";
  return OwnJoin{std::move(state), join_id, unsigned_of(expires_at), made_code};
}

RelayResult<api::PeerJoinView> join_state(Accounts& accounts, const AccountCaller& caller, std::uint64_t join_id,
                                          std::uint64_t now) {
  auto own = accounts.directory().with([&](Connection& conn) { return own_join(conn, caller, join_id, now); });
  if (!own) return std::unexpected(own.error());
  return api::PeerJoinView{own->join_id, own->state, own->expires_at};
}

// Either side may end a pending answer. The side decides the word: the device that made the code
// refuses, and the one that answered cancels.
RelayResult<api::PeerJoinView> join_end(Accounts& accounts, const AccountCaller& caller, std::uint64_t join_id,
                                        std::uint64_t now) {
  return accounts.directory().tx([&](Connection& conn) -> RelayResult<api::PeerJoinView> {
    auto own = own_join(conn, caller, join_id, now);
    if (!own) return std::unexpected(own.error());
    // An answer that was already decided or has expired is returned as it stands, so sending the
    // same request twice changes nothing the second time.
    if (own->state != "pending") return api::PeerJoinView{own->join_id, own->state, own->expires_at};
    // A refusal ends the code too, so its device has room for another at once.
    const std::string state = own->made_code ? "refused" : "cancelled";
    if (own->made_code) {
      // The min can shorten the code's life but never extend it. A code ending at 1600 and refused
      // at 1200 now ends at 1200, and link, which counts expires_at > now, skips it from that
      // second on. A cancel leaves the code's expiry alone, so it keeps its place until then.
      if (auto ok = run(conn,
                        "UPDATE account_peer_link SET expires_at = min(expires_at, ?1) "
                        "WHERE id = (SELECT link_id FROM account_peer_join WHERE id = ?2)",
                        clamp_i64(now), clamp_i64(join_id));
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = run(conn, "UPDATE account_peer_join SET state = ?1, decided_at = ?2 WHERE id = ?3", state,
                      clamp_i64(now), clamp_i64(join_id));
        !ok) {
      return std::unexpected(ok.error());
    }
    return api::PeerJoinView{own->join_id, state, own->expires_at};
  });
}

// Names the account and device behind a code, with the device's key as its row holds it now. The
// inner joins mean that a missing device or account row also ends in not_found.
RelayResult<api::PeerInviter> inviter(Connection& conn, std::uint64_t link_id) {
  auto stmt = conn.prepare(
      "SELECT l.account_id, l.device_id, a.name, d.public_key FROM account_peer_link l "
      "JOIN account_device d ON d.id = l.device_id JOIN account a ON a.id = l.account_id WHERE l.id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(link_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return tovrel::fail("not_found", "No such account.");
  return api::PeerInviter{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                          device::encode_b64(stmt->column_blob(3))};
}

// The root is the key stored with version 1 of the account's list, returned in base64 text as the
// signed join message needs it.
RelayResult<std::string> root_of(Connection& conn, std::string_view account_id) {
  auto stmt = conn.prepare("SELECT key FROM account_list WHERE account_id = ?1 AND version = 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return tovrel::fail("not_found", "No such account.");
  return device::encode_b64(stmt->column_blob(0));
}

// For use outside a transaction, as it works from the directory. Code that already holds a
// connection uses same_group_on.
RelayResult<bool> same_group(const Accounts& accounts, std::string_view a, std::string_view b) {
  return accounts.groups()->share_group(accounts.directory(), a, b);
}

// Unlike same_group, turns a "no" into the not-in-group error, so a caller in a transaction has a
// single failure to pass on.
RelayStatus same_group_on(const Accounts& accounts, Connection& conn, std::string_view a, std::string_view b) {
  auto shared = accounts.groups()->share_group_on(conn, a, b);
  if (!shared) return std::unexpected(shared.error());
  if (!*shared) return std::unexpected(account::not_in_group());
  return {};
}

}  // namespace tovrel_relay::server::peers
