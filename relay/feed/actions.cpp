// Actions between the devices of one member: the sender posts a sealed action to another
// live device of its member, the receiver lists and settles it, the sender reads its status.
#include <fmt/format.h>

#include "common/codec.hpp"
#include "relay/admin/rows.hpp"
#include "relay/feed/feed.hpp"
#include "relay/feed/polls.hpp"
#include "relay/feed/steps.hpp"
#include "relay/question_routes/envelope.hpp"

namespace tovrel_relay::server::feed {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Blob = std::span<const std::uint8_t>;

// In seconds, like the times stored in the rows.
constexpr std::uint64_t kHour = 3600;
// The most actions one listing returns; the receiver fetches the rest by asking again with a
// higher `after`.
constexpr std::uint64_t kListPage = 20;
// The caps on open actions are fixed here, while the hourly ones come from the team's limits.
constexpr std::uint64_t kTeamOpen = 20;
constexpr std::uint64_t kDeviceOpen = 10;
// action_row reads these columns by position, so this order and its indexes 0 to 14 must change
// together.
constexpr const char* kColumns =
    "action_id, seq, from_device, to_device, key_id, nonce, ciphertext, created_at, expires_at, state, outcome, "
    "settled_at, settle_key_id, settle_nonce, settle_ciphertext";

std::string b64(const Bytes& bytes) { return tovrel::codec::base64url_encode(bytes); }

// A feed_action row in memory. The optional members belong to the settlement: post_in does not set
// their columns, and settle_in fills them all in one UPDATE.
struct ActionRow {
  std::string action_id;
  std::uint64_t seq = 0;
  std::uint64_t from_device = 0;
  std::uint64_t to_device = 0;
  std::string key_id;
  Bytes nonce;
  Bytes ciphertext;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string state;
  std::optional<std::string> outcome;
  std::optional<std::uint64_t> settled_at;
  std::optional<std::string> settle_key_id;
  std::optional<Bytes> settle_nonce;
  std::optional<Bytes> settle_ciphertext;

  // Expiry is worked out on reading and needs no write: an open row with expires_at 1000 shows as
  // open at 999 and as expired at 1000. A settled row stays settled however late it is read, and
  // any other stored state shows as expired.
  std::string_view shown(std::uint64_t now) const {
    if (state == "settled") return "settled";
    if (state == "open" && now < expires_at) return "open";
    return "expired";
  }
};

ActionRow action_row(const tovrel::sql::Statement& st) {
  // The initialisers follow the declaration order of ActionRow. The nullopt entries are filled in
  // below, so that a NULL column stays distinct from 0 or an empty blob.
  ActionRow row{st.column_text(0),        unsigned_of(st.column_int(1)), unsigned_of(st.column_int(2)),
                unsigned_of(st.column_int(3)), st.column_text(4),     st.column_blob(5),
                st.column_blob(6),        unsigned_of(st.column_int(7)), unsigned_of(st.column_int(8)),
                st.column_text(9),        st.column_optional_text(10), std::nullopt,
                st.column_optional_text(12), std::nullopt,            std::nullopt};
  if (auto at = st.column_optional_int(11)) row.settled_at = unsigned_of(*at);
  if (!st.column_is_null(13)) row.settle_nonce = st.column_blob(13);
  if (!st.column_is_null(14)) row.settle_ciphertext = st.column_blob(14);
  return row;
}

// An empty optional means no such row, and an error means the query failed. The device is not
// checked here, so each caller has to compare from_device or to_device itself.
RelayResult<std::optional<ActionRow>> load(Connection& conn, std::string_view action_id) {
  auto st = admin::prepared(conn, fmt::format("SELECT {} FROM feed_action WHERE action_id = ?1", kColumns), action_id);
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(store::db(step.error()));
  if (!*step) return std::optional<ActionRow>{};
  return std::optional<ActionRow>(action_row(*st));
}

// Used both for an unknown action_id and for an action of other devices, so the answer does not
// reveal that the action exists.
error::RelayError no_such_action() { return {"not_found", "No such action."}; }

// The first of the five action limits that a new action would pass, if any.
RelayResult<std::optional<std::string_view>> reached_limit(Connection& conn, const Caller& caller,
                                                          const TeamLimits& limits, std::uint64_t now) {
  // One pass counts all five figures: each comparison is 0 or 1, so its sum is the number of
  // matching rows, and coalesce turns the NULL sum of an empty table into 0. The hourly figures
  // count actions in any state, so settling one does not free hourly room. The columns must stay
  // in the order of `bounds`.
  auto st = admin::prepared(
      conn,
      "SELECT coalesce(sum(created_at > ?2), 0), coalesce(sum(state = 'open' AND expires_at > ?1), 0), "
      "coalesce(sum(member_id = ?4 AND created_at > ?2), 0), coalesce(sum(member_id = ?4 AND state = 'open' AND "
      "expires_at > ?1), 0), coalesce(sum(from_device = ?3 AND state = 'open' AND expires_at > ?1), 0) FROM "
      "feed_action",
      now, sub_floor(now, kHour), caller.device_id, caller.member_id);
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(store::db(step.error()));
  const auto hourly = limits.feed_actions_per_hour;
  const bool shared = limits.members >= 2;
  // With two or more members, one member gets at most three quarters of the team's room: an hourly
  // limit of 60 leaves 60 - 15 = 45, and 15 of the 20 open places. A sole member gets the full
  // amounts. The division rounds down, so an hourly limit of 3 is not reduced at all.
  const std::pair<std::string_view, std::uint64_t> bounds[] = {
      {"feed_actions_per_hour", hourly},
      {"open_feed_actions", kTeamOpen},
      {"member_feed_actions_per_hour", hourly - (shared ? hourly / 4 : 0)},
      {"member_open_feed_actions", shared ? 15 : 20},
      {"device_open_feed_actions", kDeviceOpen},
  };
  for (int i = 0; i < 5; ++i) {
    // The new action is not in the counts yet, hence >=: with 10 open from this device, the
    // eleventh is refused. When several limits are reached, the first in the array is named. The
    // returned view refers to a literal and outlives the array.
    if (unsigned_of(st->column_int(i)) >= bounds[i].second) return std::optional(bounds[i].first);
  }
  return std::optional<std::string_view>{};
}

// A post whose form has been checked by post_action, leaving post_in only the checks that need the
// database.
struct CheckedAction {
  std::string action_id;
  std::uint64_t to_device = 0;
  questions::Envelope sealed;
};

// Runs inside one transaction, so the checks, the sequence number, the row and the audit entry
// belong together. Failures leave through std::unexpected and refusals through refuse; post_action
// merges the two with answer_of.
Refusable<std::uint64_t> post_in(Core& team, Connection& conn, const Caller& caller, const CheckedAction& action,
                                 const TeamLimits& limits, std::uint64_t now, std::uint64_t expires_at) {
  if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
  // An action to the sending device itself is turned down without a query. An unknown device, a
  // revoked one and one of another member all end in the same not_routed answer.
  bool routed = action.to_device != caller.device_id;
  if (routed) {
    auto live = admin::any_row(conn,
                               "SELECT 1 FROM device d JOIN member m ON m.id = d.member_id WHERE d.id = ?1 AND "
                               "d.member_id = ?2 AND d.revoked_at IS NULL AND m.revoked_at IS NULL",
                               action.to_device, caller.member_id);
    if (!live) return std::unexpected(live.error());
    routed = *live;
  }
  if (!routed) return refuse<std::uint64_t>({"not_routed", "An action goes to another live device of your member."});
  auto has_feed = admin::any_row(conn, "SELECT 1 FROM feed WHERE device_id = ?1", action.to_device);
  if (!has_feed) return std::unexpected(has_feed.error());
  if (!*has_feed) return refuse<std::uint64_t>({"not_found", "The device has no feed."});
  // Looked up before the limits, so a repeated post gets conflict even when a limit is reached.
  // Unlike a repeated settle, a repeated post is refused even with an identical body.
  auto taken = admin::any_row(conn, "SELECT 1 FROM feed_action WHERE action_id = ?1", action.action_id);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return refuse<std::uint64_t>({"conflict", "An action with this action_id exists in the team."});
  auto reached = reached_limit(conn, caller, limits, now);
  if (!reached) return std::unexpected(reached.error());
  if (*reached) {
    // A code other than team_limit means that noting the limit failed, and that error is passed
    // on. Otherwise the sender gets too_many_actions with the name of the limit.
    auto noted = team.limit_error_every(conn, now, **reached, kLimitPeriod);
    if (noted.code != "team_limit") return std::unexpected(noted);
    return refuse<std::uint64_t>({"too_many_actions", fmt::format("The team's {} limit is reached.", **reached)});
  }
  // Raising and reading the counter in one statement gives each action its own, higher number. It
  // comes after the refusals, so a refused post uses up no number.
  auto seq = admin::first_int(conn, "UPDATE team SET feed_action_seq = feed_action_seq + 1 RETURNING feed_action_seq");
  if (!seq) return std::unexpected(seq.error());
  const auto s = unsigned_of(seq->value_or(0));
  // member_id is the sender's member, the one reached_limit counts against.
  auto inserted = admin::changed(
      conn,
      "INSERT INTO feed_action (action_id, seq, from_device, to_device, member_id, key_id, nonce, ciphertext, "
      "created_at, expires_at, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'open')",
      action.action_id, s, caller.device_id, action.to_device, caller.member_id, action.sealed.key_id,
      Blob(action.sealed.nonce), Blob(action.sealed.ciphertext), now, expires_at);
  if (!inserted) return std::unexpected(inserted.error());
  // The entry names the two devices and leaves out the action_id and the sealed content.
  auto audited = team.audit().write_on(conn, now, caller.actor(), "feed_action_posted", std::nullopt,
                                       Json{{"device_id", caller.device_id}, {"to_device_id", action.to_device}});
  if (!audited) return std::unexpected(audited.error());
  return accept<std::uint64_t>(s);
}

RelayResult<api::ActionList> actions_now(Connection& conn, std::uint64_t device, std::uint64_t after,
                                         std::uint64_t now) {
  auto counted = counters(conn);
  if (!counted) return std::unexpected(counted.error());
  // Lowest seq first, so a receiver that sets `after` to the last seq it was given misses nothing:
  // of 25 waiting actions it gets 20, then 5. Expired rows are filtered by time, as their stored
  // state may still be open.
  auto st = admin::prepared(conn,
                            fmt::format("SELECT {} FROM feed_action WHERE to_device = ?1 AND seq > ?2 AND state = "
                                        "'open' AND expires_at > ?3 AND length(ciphertext) > 0 ORDER BY seq LIMIT ?4",
                                        kColumns),
                            device, after, now, kListPage);
  if (!st) return std::unexpected(st.error());
  // The list's seq comes from the counters and not from the rows, so an empty list carries one
  // too. After a full page, the receiver should continue from the last row's seq.
  api::ActionList out{counted->action_seq, {}};
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(store::db(step.error()));
    if (!*step) return out;
    auto row = action_row(*st);
    out.actions.push_back(api::ActionView{row.action_id, row.seq, row.from_device, row.key_id,
                                          b64(row.nonce), b64(row.ciphertext), row.created_at, row.expires_at});
  }
}

RelayResult<api::ActionStatus> status_now(Connection& conn, std::string_view action_id, std::uint64_t device,
                                          std::uint64_t now) {
  auto row = load(conn, action_id);
  if (!row) return std::unexpected(row.error());
  // Only the sending device may read the status; even the receiver gets not_found.
  if (!*row || (*row)->from_device != device) return tovrel::fail(no_such_action());
  const auto& found = **row;
  // The state comes from shown, so an open row past its time is reported as expired.
  api::ActionStatus out{found.action_id, ids::DeviceId(found.to_device), std::string(found.shown(now)),
                        found.created_at, found.expires_at, std::nullopt, std::nullopt, std::nullopt};
  if (out.state == "settled") {
    out.outcome = found.outcome;
    out.settled_at = found.settled_at;
    // The sealed reply goes out only when all three parts are present; otherwise the outcome and
    // time are sent without it.
    if (found.settle_key_id && found.settle_nonce && found.settle_ciphertext) {
      out.settle = api::Sealed{*found.settle_key_id, b64(*found.settle_nonce), b64(*found.settle_ciphertext)};
    }
  }
  return out;
}

// `changed` is false when the request repeats a settlement already stored; `at` is then the time
// of the first one.
struct Settled {
  std::uint64_t at = 0;
  bool changed = false;
};

Refusable<Settled> settle_in(Core& team, Connection& conn, const Caller& caller, std::string_view action_id,
                             std::string_view outcome, const questions::Envelope& sealed, std::uint64_t now) {
  if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
  auto row = load(conn, action_id);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->to_device != caller.device_id) return refuse<Settled>(no_such_action());
  const auto& found = **row;
  // Tested before expiry, so a receiver that lost the answer can repeat its request even after
  // expires_at and still succeed. The repeat must match in outcome, key id, nonce and ciphertext;
  // the same reply sealed again with a new nonce counts as another body.
  if (found.state == "settled") {
    const bool same = found.outcome == outcome && found.settle_key_id == sealed.key_id &&
                      found.settle_nonce == sealed.nonce && found.settle_ciphertext == sealed.ciphertext;
    if (!same) return refuse<Settled>({"action_settled", "The action is already settled with another body."});
    return accept<Settled>(Settled{found.settled_at.value_or(now), false});
  }
  // expires_at itself is already too late, in agreement with shown.
  if (found.state != "open" || now >= found.expires_at) return refuse<Settled>({"action_expired", "The action has expired."});
  // The action_id alone is enough in the WHERE clause, because the receiver and the open state
  // were checked above in the same transaction.
  auto set = admin::changed(conn,
                            "UPDATE feed_action SET state = 'settled', outcome = ?2, settled_at = ?3, settle_key_id "
                            "= ?4, settle_nonce = ?5, settle_ciphertext = ?6 WHERE action_id = ?1",
                            action_id, outcome, now, sealed.key_id, Blob(sealed.nonce), Blob(sealed.ciphertext));
  if (!set) return std::unexpected(set.error());
  // A repeat has returned before this point, so a settlement is audited once.
  auto audited = team.audit().write_on(
      conn, now, caller.actor(), "feed_action_settled", std::nullopt,
      Json{{"device_id", caller.device_id}, {"from_device_id", found.from_device}, {"outcome", outcome}});
  if (!audited) return std::unexpected(audited.error());
  return accept<Settled>(Settled{now, true});
}

RelayStatus check_action_id(std::string_view text) {
  // Sixteen bytes need 22 characters without padding. Testing the length first avoids decoding
  // text that cannot fit.
  auto decoded = text.size() == 22 ? tovrel::codec::base64url_decode_strict(text) : std::nullopt;
  if (!decoded || decoded->size() != 16) {
    return tovrel::fail("invalid_request", "The action_id is 22 base64url characters (16 bytes).");
  }
  return {};
}

}  // namespace

RelayResult<Json> post_action(Core& team, const Caller& caller, const api::ActionPost& request, std::uint64_t now) {
  if (request.v != 1) return tovrel::fail("invalid_request", "This relay speaks version 1 (`v`: 1).");
  if (auto ok = check_action_id(request.action_id); !ok) return std::unexpected(ok.error());
  if (request.to_device.value == 0) return tovrel::fail("invalid_request", "to_device is a device id.");
  auto sealed = questions::envelope(1, request.key_id, request.nonce, request.ciphertext, kActionBytes);
  if (!sealed) return std::unexpected(sealed.error());
  const CheckedAction action{request.action_id, request.to_device.value, std::move(*sealed)};
  // A copy taken before the transaction; post_in judges the action by these values even if the
  // limits change meanwhile.
  const auto limits = team.limits();
  // Worked out once, so the row and the answer carry the same time. Saturating keeps a very large
  // `now` from wrapping to an expiry in the past.
  const auto expires_at = saturating_add_u64(now, kActionLife);
  auto seq = answer_of(team.store()->tx(
      [&](Connection& conn) { return post_in(team, conn, caller, action, limits, now, expires_at); }));
  if (!seq) return std::unexpected(seq.error());
  // Sent only after the transaction has succeeded, so a reader that looks again because of it can
  // find the new action.
  team.notifier().notify();
  return Json{{"action_id", request.action_id}, {"seq", *seq}, {"created_at", now}, {"expires_at", expires_at}};
}

RelayResult<api::ActionList> actions(Core& team, const Caller& caller, std::uint64_t after, std::uint64_t wait,
                                     bool may_hold) {
  // The clock is read anew on each read, because actions can expire while a poll is held. A list
  // is ready when it has actions, or when its seq is below `after`: the receiver is then ahead of
  // the counter and should learn that at once instead of waiting.
  return long_poll<api::ActionList>(
      team, caller, Lane::actions, wait, may_hold,
      [&](Connection& conn) { return actions_now(conn, caller.device_id, after, now_unix()); },
      [&](const api::ActionList& read) { return !read.actions.empty() || read.seq < after; });
}

RelayResult<api::ActionStatus> status(Core& team, const Caller& caller, std::string_view action_id,
                                      std::uint64_t wait, bool may_hold) {
  // Any state but open ends the wait, so the sender hears of an expiry as well as of a settlement.
  return long_poll<api::ActionStatus>(
      team, caller, Lane::status, wait, may_hold,
      [&](Connection& conn) { return status_now(conn, action_id, caller.device_id, now_unix()); },
      [](const api::ActionStatus& read) { return read.state != "open"; });
}

RelayResult<Json> settle(Core& team, const Caller& caller, std::string_view action_id,
                         const api::ActionSettle& request, std::uint64_t now) {
  if (request.v != 1) return tovrel::fail("invalid_request", "This relay speaks version 1 (`v`: 1).");
  // The outcome is stored and audited in the clear beside the sealed reply, so it is held to these
  // three words.
  if (request.outcome != "applied" && request.outcome != "refused" && request.outcome != "stale") {
    return tovrel::fail("invalid_request", "The outcome is applied, refused, or stale.");
  }
  auto sealed = questions::envelope(1, request.key_id, request.nonce, request.ciphertext, kSettleBytes);
  if (!sealed) return std::unexpected(sealed.error());
  auto settled = answer_of(team.store()->tx([&](Connection& conn) {
    return settle_in(team, conn, caller, action_id, request.outcome, *sealed, now);
  }));
  if (!settled) return std::unexpected(settled.error());
  // A repeat stored nothing new, so there is nothing to announce.
  if (settled->changed) team.notifier().notify();
  // settled_at is the stored time: repeating at 1060 a settlement made at 1000 answers 1000.
  return Json{{"action_id", std::string(action_id)}, {"state", "settled"}, {"outcome", request.outcome},
              {"settled_at", settled->at}};
}

}  // namespace tovrel_relay::server::feed
