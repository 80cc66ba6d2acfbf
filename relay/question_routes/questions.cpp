/*
 * Stores the sealed questions a device posts, hands them to other devices of the team, collects
 * their sealed answers and lets the asking device settle them. Writes for a caller run in one
 * transaction that begins with caller.still and puts the row change and its audit entry on the
 * same connection; waking pollers, triggering pushes and auditing refusals follow once that
 * transaction has returned. Posting, settling and expiring take a new number from
 * team.question_seq, which list() uses as its cursor, so a changed question shows up again, while
 * answers() pages by answer id. maintenance() expires, blanks and deletes old rows, and
 * recover_push() triggers pushes for open questions without an answer.
 */
#include "relay/question_routes/questions.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "relay/store_teams/store.hpp"
#include "relay/sync_routes/long_poll.hpp"

namespace tovrel_relay::server::questions {
namespace {

using store::db;

constexpr std::uint64_t kLimitPeriod = 10;
// Window of the per-hour limits in post_in. Those limits count rows of the question table, so
// kDeleteAfter has to stay larger than this, or deleted questions would drop out of the count
// early.
constexpr std::uint64_t kHour = 3600;
// Counted from settled_at for a settled question and from expires_at for the others; after it,
// maintenance() drops the answers and blanks the ciphertexts but keeps the row.
constexpr std::uint64_t kScrubAfter = 600;
// Counted from created_at, whatever the state. Until then the row keeps its qid taken, so a new
// post with the same qid gets a conflict.
constexpr std::uint64_t kDeleteAfter = 86400;
// The order is a contract with row_of, which reads columns 0 to 13 by position, and list_now
// appends the device name as column 14. A new column means changing the three together. The prefix
// requires the question table to be aliased as q.
constexpr const char* kColumns =
    "q.qid, q.device_id, q.member_id, q.to_approvers, q.key_id, q.nonce, q.ciphertext, q.seq, q.created_at, "
    "q.expires_at, q.state, q.settled_at, q.settle_nonce, q.settle_ciphertext";

// Subtraction that stops at zero, used for time cutoffs: minus(100, 3600) is 0. Plain unsigned
// subtraction would wrap to a huge cutoff, and the age conditions in maintenance() would then
// match rows of every age.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// One row of the question table in memory. The three optionals are NULL in the database until the
// question is settled, and the two envelope fields become NULL again when maintenance() blanks the
// row.
struct QuestionRow {
  std::string qid;
  std::uint64_t device_id = 0;
  std::uint64_t member_id = 0;
  bool to_approvers = false;
  std::string key_id;
  Bytes nonce;
  Bytes ciphertext;
  std::uint64_t seq = 0;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string state;
  std::optional<std::uint64_t> settled_at;
  std::optional<Bytes> settle_nonce;
  std::optional<Bytes> settle_ciphertext;

  // The state a reader is told: open only before `expires_at`.
  std::string_view word(std::uint64_t now) const {
    // Settled wins over the clock, so a settled question stays settled past its expiry. The stored
    // state may still be 'open' after expires_at, until maintenance() gets to it; with expires_at
    // 1000 the answer is open at 999 and expired at 1000, the same boundary maintenance() uses.
    if (state == "settled") return "settled";
    if (state == "open" && expires_at > now) return "open";
    return "expired";
  }
};

// Expects a statement that stands on a row and selects kColumns first. The braces fill QuestionRow
// by position, so the field order of the struct matters as much as the column order.
QuestionRow row_of(const tovrel::sql::Statement& st) {
  QuestionRow row{st.column_text(0), unsigned_of(st.column_int(1)), unsigned_of(st.column_int(2)),
                  st.column_int(3) == 1, st.column_text(4), st.column_blob(5), st.column_blob(6),
                  unsigned_of(st.column_int(7)), unsigned_of(st.column_int(8)), unsigned_of(st.column_int(9)),
                  st.column_text(10), std::nullopt, std::nullopt, std::nullopt};
  // NULL has to stay distinct from a value here: settle() compares the stored envelope with the
  // one sent, and an absent one must not equal an empty one.
  if (auto at = st.column_optional_int(11)) row.settled_at = unsigned_of(*at);
  if (!st.column_is_null(12)) row.settle_nonce = st.column_blob(12);
  if (!st.column_is_null(13)) row.settle_ciphertext = st.column_blob(13);
  return row;
}

// An empty optional means there is no such row, while an error means the query failed. Callers
// check both layers before they dereference.
RelayResult<std::optional<QuestionRow>> load(Connection& conn, std::string_view qid) {
  auto st = conn.prepare(fmt::format("SELECT {} FROM question q WHERE q.qid = ?1", kColumns));
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, qid);
  auto step = st->step();
  if (!step) return std::unexpected(db(step.error()));
  if (!*step) return std::optional<QuestionRow>{};
  return std::optional<QuestionRow>(row_of(*st));
}

// Runs a query that yields a single integer, with the text as ?1 and, if given, the number as ?2.
// A query without a row counts as 0.
RelayResult<std::int64_t> one_int(Connection& conn, const char* sql, std::string_view text,
                                  std::optional<std::int64_t> number = std::nullopt) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, text);
  if (number) st->bind(2, *number);
  auto step = st->step();
  if (!step) return std::unexpected(db(step.error()));
  return *step ? st->column_int(0) : 0;
}

// Raises the team's counter and returns the new value in one statement, so two writers cannot get
// the same number. Call it inside the transaction that writes the number to a question row. The
// UPDATE has no WHERE and relies on the team table holding a single row; without a row the result
// is 0.
RelayResult<std::uint64_t> next_seq(Connection& conn) {
  auto st = conn.prepare("UPDATE team SET question_seq = question_seq + 1 RETURNING question_seq");
  if (!st) return std::unexpected(db(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(db(step.error()));
  const auto seq = *step ? unsigned_of(st->column_int(0)) : 0;
  if (auto done = st->run(); !done) return std::unexpected(db(done.error()));
  return seq;
}

RelayResult<std::uint64_t> current_seq(Connection& conn) {
  auto st = conn.prepare("SELECT question_seq FROM team");
  if (!st) return std::unexpected(db(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(db(step.error()));
  return *step ? unsigned_of(st->column_int(0)) : 0;
}

// Sum of the question, settle and answer ciphertexts, in bytes; nonces and other columns are not
// counted. sum() over no rows is NULL, hence the outer coalesce, and the inner one keeps an
// unsettled question from turning its whole term into NULL. Blanking in maintenance() therefore
// gives room back before the rows are deleted.
RelayResult<std::uint64_t> stored_bytes(Connection& conn) {
  auto st = conn.prepare(
      "SELECT (SELECT coalesce(sum(length(ciphertext) + coalesce(length(settle_ciphertext), 0)), 0) FROM question) + "
      "(SELECT coalesce(sum(length(ciphertext)), 0) FROM question_answer)");
  if (!st) return std::unexpected(db(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(db(step.error()));
  // A SELECT without FROM yields exactly one row, so the step result needs no check for a missing
  // row.
  return unsigned_of(st->column_int(0));
}

// Devices a question goes to: the asking member's other devices and, with to_approvers, also the
// devices of owners and managers. Revoked devices and devices of revoked members are left out.
// answer() applies the same device, member and role conditions to the caller, so change the two
// together.
RelayResult<std::vector<std::uint64_t>> routing_set(Connection& conn, std::uint64_t device, std::uint64_t member,
                                                    bool to_approvers) {
  auto st = conn.prepare(
      "SELECT d.id FROM device d JOIN member m ON m.id = d.member_id WHERE d.revoked_at IS NULL AND m.revoked_at IS "
      "NULL AND d.id <> ?1 AND (m.id = ?2 OR (?3 AND m.role IN ('owner','manager'))) ORDER BY d.id");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(device)).bind(2, clamp_i64(member)).bind(3, to_approvers);
  std::vector<std::uint64_t> out;
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    if (!*step) return out;
    out.push_back(unsigned_of(st->column_int(0)));
  }
}

// Notes the reached limit on the connection and turns the resulting team_limit error into the one
// the asker sees. Another code means noting it failed and is passed on unchanged; post_in looks at
// the code to tell a refusal from such a failure.
error::RelayError too_many_questions(Core& team, Connection& conn, std::uint64_t now, std::string_view limit) {
  auto noted = team.limit_error_every(conn, now, limit, kLimitPeriod);
  if (noted.code != "team_limit") return noted;
  return {"too_many_questions",
          fmt::format("The team's {} limit is reached. The question stays on the asking device.", limit)};
}

// A refusal inside a transaction: committed with what it wrote, then returned.
template <class T>
using Refusable = RelayResult<tovrel::Expected<T, error::RelayError>>;

// Flattens the two error layers once the transaction is over: an outer error is a failure of the
// transaction, an inner one a refusal whose writes were kept. The caller of post(), answer() or
// settle() sees one plain error in both cases.
template <class T>
RelayResult<T> settle_refusal(Refusable<T> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected(outcome->error());
  return std::move(**outcome);
}

// Writes through the caller's connection, so the audit entry shares the fate of the change it
// describes. Callers return its error from the transaction instead of going on without an entry.
RelayStatus audit_row(Connection& conn, Core& team, const std::string& actor, std::uint64_t now,
                      std::string_view action, const Json& detail) {
  auto written = team.audit().write_on(conn, now, actor, action, std::nullopt, detail);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::string b64(const Bytes& bytes) { return tovrel::codec::base64url_encode(bytes); }

api::QuestionView question_view(const QuestionRow& row, std::string device_name, std::uint64_t now) {
  // The brace list follows the field order of api::QuestionView. The word for the receiver is the
  // reverse of the mapping in post(), and the state comes from word(now), so a reader sees a
  // question as expired even before maintenance() has marked it.
  api::QuestionView view{row.qid,          row.seq,        row.to_approvers ? "approvers" : "member",
                         row.device_id,    std::move(device_name), row.key_id,
                         b64(row.nonce),   b64(row.ciphertext), row.created_at,
                         row.expires_at,   std::string(row.word(now)), std::nullopt, std::nullopt};
  if (view.state == "settled") {
    view.settled_at = row.settled_at;
    if (row.settle_nonce && row.settle_ciphertext) {
      // The row has no key id of its own for the settle envelope. The question's key_id can be
      // used because settle() refuses an envelope with a different one.
      view.settle = api::Sealed{row.key_id, b64(*row.settle_nonce), b64(*row.settle_ciphertext)};
    }
  }
  return view;
}

// One page of the questions the caller may see with a seq above `since`, oldest change first. The
// asking device does not get its own questions, and blanked ones are skipped. A member sees
// questions from their own devices; other roles also see those addressed to approvers.
RelayResult<api::QuestionList> list_now(Connection& conn, const Caller& caller, std::uint64_t since, std::uint64_t now) {
  auto seq = current_seq(conn);
  if (!seq) return std::unexpected(seq.error());
  auto st = conn.prepare(fmt::format(
      "SELECT {}, coalesce(d.name, '') FROM question q LEFT JOIN device d ON d.id = q.device_id WHERE q.seq > ?1 AND "
      "q.device_id <> ?2 AND length(q.ciphertext) > 0 AND (q.member_id = ?3 OR (q.to_approvers = 1 AND ?4)) ORDER "
      "BY q.seq LIMIT ?5",
      kColumns));
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(since))
      .bind(2, clamp_i64(caller.device_id))
      .bind(3, clamp_i64(caller.member_id))
      .bind(4, caller.role != api::Role::member)
      .bind(5, clamp_i64(kListPage));
  // This seq is the team's counter, not the seq of the last question in the page. It can be
  // higher, since the counter also moves for questions this caller does not see and for those
  // beyond the page limit.
  api::QuestionList out{*seq, {}};
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    if (!*step) return out;
    out.questions.push_back(question_view(row_of(*st), st->column_text(14), now));
  }
}

// Answers with an id above `after`, for the asking device alone. A question of another device
// gives the same not_found as a missing one, so the reply does not reveal that the qid exists.
RelayResult<api::AnswerList> answers_now(Connection& conn, const Caller& caller, std::string_view qid,
                                         std::uint64_t after, std::uint64_t now) {
  auto row = load(conn, qid);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->device_id != caller.device_id) return tovrel::fail("not_found", "No such question.");
  auto st = conn.prepare(
      "SELECT id, device_id, member_id, role, key_id, nonce, ciphertext, at FROM question_answer WHERE qid = ?1 AND "
      "id > ?2 ORDER BY id");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, qid).bind(2, clamp_i64(after));
  api::AnswerList out{std::string((*row)->word(now)), (*row)->expires_at, {}};
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    if (!*step) return out;
    const auto role_text = st->column_text(3);
    // The role is the one saved when the answer was written, not the member's present one. Text
    // other than owner or manager is reported as member, the lowest role.
    std::string role = role_text == "owner" || role_text == "manager" ? std::string(role_text) : "member";
    out.answers.push_back(api::AnswerView{unsigned_of(st->column_int(0)), unsigned_of(st->column_int(1)),
                                          unsigned_of(st->column_int(2)), std::move(role), st->column_text(4),
                                          b64(st->column_blob(5)), b64(st->column_blob(6)),
                                          unsigned_of(st->column_int(7))});
  }
}

// The switch has no default, so a compiler with switch warnings on points out a new role. The
// return after it covers a value outside the enum and falls back to the lowest role.
std::string_view role_word(api::Role role) {
  switch (role) {
    case api::Role::owner: return "owner";
    case api::Role::manager: return "manager";
    case api::Role::member: return "member";
  }
  return "member";
}

// For a connect team a configured cap above 1 becomes 2, whether it was 2 or 50, while 0 and 1
// stay as they are. Other kinds use the configured number.
std::uint64_t team_poll_cap(const Core& team) {
  const auto cap = team.config().team_long_polls;
  return team.kind() == TeamKind::connect && cap > 1 ? 2 : cap;
}

// The new question's seq and its push targets.
struct Posted {
  std::uint64_t seq = 0;
  push::Targets targets;
};

// The store side of a checked post; a refusal keeps the limit notice it wrote.
Refusable<Posted> post_in(Connection& conn, Core& team, const push::Push& pusher, const Caller& caller,
                          std::uint64_t now, std::string_view qid, bool to_approvers, const Envelope& sealed,
                          std::uint64_t expires_at) {
  const auto limits = team.limits();
  {
    // This comes first in the transaction, so the check on the caller and the insert see the same
    // state of the store. Its error is returned as the outer error, not as a refusal.
    if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
    auto exists = one_int(conn, "SELECT EXISTS(SELECT 1 FROM question WHERE qid = ?1)", qid);
    if (!exists) return std::unexpected(exists.error());
    // The inner error type is spelled out on purpose. A bare std::unexpected would become the
    // outer error of the Refusable, which stands for a failed transaction.
    if (*exists) return tovrel::Expected<Posted, error::RelayError>(
        std::unexpected(error::RelayError{"conflict", "A question with this qid exists in the team."}));
    // One pass over the table gives six counts: open and recent questions for the team, the member
    // and the device. Open uses the clock as well as the state, so expired rows that are not
    // marked yet do not use up a slot. The recent counts include settled and expired questions.
    // sum() is NULL on an empty table, hence the coalesce.
    auto st = conn.prepare(
        "SELECT coalesce(sum(state = 'open' AND expires_at > ?1), 0), coalesce(sum(created_at > ?2), 0), "
        "coalesce(sum(member_id = ?3 AND state = 'open' AND expires_at > ?1), 0), coalesce(sum(member_id = ?3 AND "
        "created_at > ?2), 0), coalesce(sum(device_id = ?4 AND state = 'open' AND expires_at > ?1), 0), "
        "coalesce(sum(device_id = ?4 AND created_at > ?2), 0) FROM question");
    if (!st) return std::unexpected(db(st.error()));
    st->bind(1, clamp_i64(now)).bind(2, clamp_i64(minus(now, kHour))).bind(3, clamp_i64(caller.member_id))
        .bind(4, clamp_i64(caller.device_id));
    auto counted = st->step();
    if (!counted) return std::unexpected(db(counted.error()));
    // Entry i is compared with column i of the query above, so both must keep the same order. The
    // name also goes to the limit notice and into the message.
    const std::pair<std::string_view, std::uint64_t> bounds[] = {
        {"open_questions", limits.open_questions},
        {"questions_per_hour", limits.questions_per_hour},
        {"member_open_questions", limits.member_open_questions},
        {"member_questions_per_hour", limits.member_questions_per_hour},
        {"device_open_questions", limits.device_open_questions},
        {"device_questions_per_hour", limits.device_questions_per_hour},
    };
    for (int i = 0; i < 6; ++i) {
      // The counts do not include the new question, so reaching the limit is enough to refuse:
      // with a limit of 5, the fifth question passes at a count of 4 and the sixth is refused at
      // 5. A limit of 0 refuses every post.
      if (unsigned_of(st->column_int(i)) >= bounds[i].second) {
        auto refusal = too_many_questions(team, conn, now, bounds[i].first);
        if (refusal.code != "too_many_questions") return std::unexpected(refusal);
        return tovrel::Expected<Posted, error::RelayError>(std::unexpected(refusal));
      }
    }
    auto bytes = stored_bytes(conn);
    if (!bytes) return std::unexpected(bytes.error());
    // Here the new ciphertext is part of the sum, so filling the limit exactly is allowed: with
    // 900 bytes stored and a limit of 1000, 100 more pass and 101 are refused. The saturating
    // addition keeps an overflow from wrapping to a small sum that would pass.
    if (limits.question_bytes < saturating_add_u64(*bytes, sealed.ciphertext.size())) {
      auto refusal = too_many_questions(team, conn, now, "question_bytes");
      if (refusal.code != "too_many_questions") return std::unexpected(refusal);
      return tovrel::Expected<Posted, error::RelayError>(std::unexpected(refusal));
    }
    // Taken after the limit checks, so a refused post does not move the counter.
    auto seq = next_seq(conn);
    if (!seq) return std::unexpected(seq.error());
    auto insert = conn.prepare(
        "INSERT INTO question (qid, device_id, member_id, to_approvers, key_id, nonce, ciphertext, seq, created_at, "
        "expires_at, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'open')");
    if (!insert) return std::unexpected(db(insert.error()));
    insert->bind(1, qid).bind(2, clamp_i64(caller.device_id)).bind(3, clamp_i64(caller.member_id)).bind(4, to_approvers)
        .bind(5, sealed.key_id).bind_blob(6, sealed.nonce).bind_blob(7, sealed.ciphertext).bind(8, clamp_i64(*seq))
        .bind(9, clamp_i64(now)).bind(10, clamp_i64(expires_at));
    if (auto ok = insert->run(); !ok) return std::unexpected(db(ok.error()));
    auto routed = routing_set(conn, caller.device_id, caller.member_id, to_approvers);
    if (!routed) return std::unexpected(routed.error());
    if (auto ok = audit_row(conn, team, caller.actor(), now, "question_posted",
                            Json{{"device_id", caller.device_id}, {"routed", routed->size()}, {"to_approvers", to_approvers}});
        !ok) {
      return std::unexpected(ok.error());
    }
    // Looked up inside the transaction, so the targets match the routing just audited; the push
    // itself is triggered by post() afterwards.
    auto targets = pusher.targets(conn, *routed);
    if (!targets) return std::unexpected(targets.error());
    return tovrel::Expected<Posted, error::RelayError>(Posted{*seq, std::move(*targets)});
  }
}

}  // namespace

// Checks the request without touching the store first, then runs post_in in a transaction. Errors
// from the checks on version, qid, receiver, lifetime and envelope return directly and are not
// passed to refused().
RelayResult<Json> post(Core& team, const Caller& caller, const api::QuestionPost& request,
                       std::optional<std::string> summary, std::uint64_t now) {
  if (request.v != 1) return tovrel::fail("invalid_request", "This relay speaks version 1 (`v`: 1).");
  if (auto ok = check_qid(request.qid); !ok) return std::unexpected(ok.error());
  if (request.to != "member" && request.to != "approvers") return tovrel::fail("invalid_request", "`to` is member or approvers.");
  // The lower bound is exclusive and the upper inclusive. With the 10 and 600 of the message and
  // now at 1000, 1010 is refused, 1011 and 1600 are accepted and 1601 is refused. The message
  // spells the numbers out, so it has to change along with the constants.
  if (request.expires_at <= now + kMinLifetime || request.expires_at > now + kMaxLifetime) {
    return tovrel::fail("invalid_request",
                        fmt::format("expires_at is more than 10 and at most 600 seconds from now on the relay clock ({}).", now));
  }
  auto sealed = envelope(1, request.key_id, request.nonce, request.ciphertext, kQuestionBytes);
  if (!sealed) return std::unexpected(sealed.error());
  const bool to_approvers = request.to == "approvers";
  if (to_approvers && !kRoutesToApprovers) {
    error::RelayError refusal{"not_routed", "This relay does not route questions to approvers yet. Ask with to: member."};
    // No transaction has run here, so this path has to call refused() itself to leave an audit
    // entry.
    refused(team, now, caller.device_id, refusal);
    return tovrel::fail(std::move(refusal));
  }
  auto pusher = push::Push::of(team.config());
  auto posted = settle_refusal(team.store()->tx([&](Connection& conn) {
    return post_in(conn, team, *pusher, caller, now, request.qid, to_approvers, *sealed, request.expires_at);
  }));
  if (!posted) {
    refused(team, now, caller.device_id, posted.error());
    return std::unexpected(posted.error());
  }
  // Both calls come after the transaction has returned without error: a woken poller can then read
  // the new row, and no push goes out for a question that was not stored.
  team.notifier().notify();
  pusher->trigger(team, request.qid, std::move(posted->targets), request.expires_at, std::move(summary), now);
  return api::to_value(api::QuestionPosted{request.qid, posted->seq, now, request.expires_at});
}

// Adds one answer to an open question and returns its id. The question's seq stays as it is, so
// the answer does not make the question reappear in list(); the asking device picks it up through
// answers().
RelayResult<Json> answer(Core& team, const Caller& caller, std::string_view qid, const api::EnvelopePost& request,
                         std::uint64_t now) {
  auto sealed = envelope(request.v, request.key_id, request.nonce, request.ciphertext, kAnswerBytes);
  if (!sealed) return std::unexpected(sealed.error());
  using Outcome = tovrel::Expected<std::uint64_t, error::RelayError>;
  // Builds the inner error, so what the transaction wrote, such as a limit notice, is kept.
  // tovrel::fail in the lambda below gives the outer error instead, and neither not_found nor
  // invalid_request is audited by refused().
  const auto refuse = [](std::string code, std::string message) -> Outcome {
    return std::unexpected(error::RelayError{std::move(code), std::move(message)});
  };
  auto outcome = team.store()->tx([&](Connection& conn) -> RelayResult<Outcome> {
    if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
    auto row = load(conn, qid);
    if (!row) return std::unexpected(row.error());
    if (!*row) return tovrel::fail("not_found", "No such question.");
    const QuestionRow& question = **row;
    const bool same_member = caller.member_id == question.member_id;
    // The asking device may not answer itself. Another device of the same member may; a device of
    // a different member needs a question addressed to approvers and a role above member. This
    // runs before the state checks, so a device outside the routing does not learn whether the
    // question is settled or expired.
    if (caller.device_id == question.device_id ||
        (!same_member && (!question.to_approvers || caller.role == api::Role::member))) {
      return refuse("not_routed", "This device cannot answer this question.");
    }
    if (question.word(now) == "settled") return refuse("question_settled", "The question is already answered.");
    if (question.word(now) == "expired") return refuse("question_expired", "The question has expired.");
    // An answer has to be sealed under the same key as the question.
    if (sealed->key_id != question.key_id) {
      return tovrel::fail("invalid_request", "The key_id is not the key_id of the question.");
    }
    // Counted in the same transaction as the insert, so parallel answers cannot both take the last
    // place. The per-device count comes first, which gives a device at its own limit the more
    // precise message. The numbers in both messages have to follow the constants.
    auto mine = one_int(conn, "SELECT count(*) FROM question_answer WHERE qid = ?1 AND device_id = ?2", qid,
                        clamp_i64(caller.device_id));
    if (!mine) return std::unexpected(mine.error());
    if (unsigned_of(*mine) >= kAnswersPerDevice) {
      return refuse("too_many_answers", "This device already sent 3 answers to this question.");
    }
    auto all = one_int(conn, "SELECT count(*) FROM question_answer WHERE qid = ?1", qid);
    if (!all) return std::unexpected(all.error());
    if (unsigned_of(*all) >= kAnswersPerQuestion) return refuse("too_many_answers", "This question already has 20 answers.");
    auto bytes = stored_bytes(conn);
    if (!bytes) return std::unexpected(bytes.error());
    if (team.limits().question_bytes < saturating_add_u64(*bytes, sealed->ciphertext.size())) {
      // The notice is written as in too_many_questions, but the refusal uses the answer's own
      // code, which refused() audits under a different kind.
      auto noted = team.limit_error_every(conn, now, "question_bytes", kLimitPeriod);
      if (noted.code != "team_limit") return std::unexpected(noted);
      return refuse("too_many_answers", "The team's question_bytes limit is reached.");
    }
    auto insert = conn.prepare(
        "INSERT INTO question_answer (qid, device_id, member_id, role, key_id, nonce, ciphertext, at) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8)");
    if (!insert) return std::unexpected(db(insert.error()));
    insert->bind(1, qid).bind(2, clamp_i64(caller.device_id)).bind(3, clamp_i64(caller.member_id))
        .bind(4, role_word(caller.role)).bind(5, sealed->key_id).bind_blob(6, sealed->nonce)
        .bind_blob(7, sealed->ciphertext).bind(8, clamp_i64(now));
    if (auto ok = insert->run(); !ok) return std::unexpected(db(ok.error()));
    // Read before audit_row, because another insert on this connection could replace the last row
    // id.
    const auto id = unsigned_of(conn.last_insert_rowid());
    if (auto ok = audit_row(conn, team, caller.actor(), now, "question_answered",
                            Json{{"asker_device_id", question.device_id}, {"device_id", caller.device_id}});
        !ok) {
      return std::unexpected(ok.error());
    }
    return Outcome(id);
  });
  auto id = settle_refusal(std::move(outcome));
  if (!id) {
    refused(team, now, caller.device_id, id.error());
    return std::unexpected(id.error());
  }
  team.notifier().notify();
  return api::to_value(api::AnswerPosted{*id, now});
}

// Closes a question with a final envelope; only the device that asked may do it. Sending the same
// envelope again succeeds with the first settled_at, so a client that lost the reply can repeat
// the call.
RelayResult<Json> settle(Core& team, const Caller& caller, std::string_view qid, const api::EnvelopePost& request,
                         std::uint64_t now) {
  auto sealed = envelope(request.v, request.key_id, request.nonce, request.ciphertext, kSettleBytes);
  if (!sealed) return std::unexpected(sealed.error());
  struct Settled {
    std::uint64_t at = 0;
    // False for a repeated settle, which wrote nothing and so has nobody to wake.
    bool changed = false;
  };
  using Outcome = tovrel::Expected<Settled, error::RelayError>;
  auto outcome = team.store()->tx([&](Connection& conn) -> RelayResult<Outcome> {
    if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
    auto row = load(conn, qid);
    if (!row) return std::unexpected(row.error());
    if (!*row || (*row)->device_id != caller.device_id) return tovrel::fail("not_found", "No such question.");
    const QuestionRow& question = **row;
    // Checked before expiry, so a repeat still succeeds after expires_at. A question settled at
    // 1000 answers the same envelope at 1500 with settled_at 1000. Once maintenance() has cleared
    // the stored envelope, from 1600 on, the comparison fails and the repeat gets
    // question_settled.
    if (question.state == "settled") {
      if (sealed->key_id == question.key_id && question.settle_nonce == sealed->nonce &&
          question.settle_ciphertext == sealed->ciphertext) {
        return Outcome(Settled{question.settled_at.value_or(0), false});
      }
      return Outcome(std::unexpected(
          error::RelayError{"question_settled", "The question is already settled with another envelope."}));
    }
    if (question.word(now) != "open") {
      return Outcome(std::unexpected(error::RelayError{"question_expired", "The question has expired."}));
    }
    if (sealed->key_id != question.key_id) {
      return tovrel::fail("invalid_request", "The key_id is not the key_id of the question.");
    }
    // The new seq lifts the question above the cursors of devices that already fetched it, so
    // their next list() returns it again, now as settled.
    auto seq = next_seq(conn);
    if (!seq) return std::unexpected(seq.error());
    auto update = conn.prepare(
        "UPDATE question SET state = 'settled', settled_at = ?2, settle_nonce = ?3, settle_ciphertext = ?4, seq = ?5 "
        "WHERE qid = ?1");
    if (!update) return std::unexpected(db(update.error()));
    update->bind(1, qid).bind(2, clamp_i64(now)).bind_blob(3, sealed->nonce).bind_blob(4, sealed->ciphertext)
        .bind(5, clamp_i64(*seq));
    if (auto ok = update->run(); !ok) return std::unexpected(db(ok.error()));
    if (auto ok = audit_row(conn, team, caller.actor(), now, "question_settled", Json{{"device_id", caller.device_id}});
        !ok) {
      return std::unexpected(ok.error());
    }
    return Outcome(Settled{now, true});
  });
  auto settled = settle_refusal(std::move(outcome));
  if (!settled) {
    refused(team, now, caller.device_id, settled.error());
    return std::unexpected(settled.error());
  }
  if (settled->changed) team.notifier().notify();
  return Json{{"qid", qid}, {"settled_at", settled->at}, {"state", "settled"}};
}

// Long poll: repeats the query until there is something to return or the hold is over. The store
// is used for the length of one query and not during the wait. Without may_wait the wait is 0.
RelayResult<api::QuestionList> list(Core& team, const Caller& caller, std::uint64_t since, std::uint64_t wait,
                                    bool may_wait) {
  const sync::PollHold hold(team, kListSeat, caller.device_id, may_wait ? wait : 0, team_poll_cap(team));
  while (true) {
    // Read before the query on purpose. A change committed between the query and the wait moves
    // the version past this value, so wait_round can tell; read after the query, that change would
    // be missed.
    const auto counter = team.notifier().version();
    auto listed = team.store()->with([&](Connection& conn) -> RelayResult<api::QuestionList> {
      // The caller is checked again in each round with a fresh clock, since a round may start long
      // after the request came in.
      if (auto ok = caller.still(conn, false, now_unix()); !ok) return std::unexpected(ok.error());
      return list_now(conn, caller, since, now_unix());
    });
    if (!listed) return std::unexpected(listed.error());
    // A counter below `since` means the client holds a cursor this store has not reached. Waiting
    // would not help, so it gets the lower seq at once.
    if (!listed->questions.empty() || listed->seq < since || hold.over()) return listed;
    hold.wait_round(counter);
  }
}

// Same loop as list(), with its own seat, for the asking device. It also returns without answers
// as soon as the question is no longer open, because answer() accepts nothing more from then on.
RelayResult<api::AnswerList> answers(Core& team, const Caller& caller, std::string_view qid, std::uint64_t after,
                                     std::uint64_t wait, bool may_wait) {
  const sync::PollHold hold(team, kAnswerSeat, caller.device_id, may_wait ? wait : 0, team_poll_cap(team));
  while (true) {
    const auto counter = team.notifier().version();
    auto listed = team.store()->with([&](Connection& conn) -> RelayResult<api::AnswerList> {
      if (auto ok = caller.still(conn, false, now_unix()); !ok) return std::unexpected(ok.error());
      return answers_now(conn, caller, qid, after, now_unix());
    });
    if (!listed) return std::unexpected(listed.error());
    if (!listed->answers.empty() || listed->state != "open" || hold.over()) return listed;
    hold.wait_round(counter);
  }
}

// Registers the push token of the calling device, one per device: a new one replaces the old.
// Requests are turned down before the store is touched unless the relay's push mode is worker.
RelayResult<Json> push_token_put(Core& team, const Caller& caller, const api::PushTokenPut& request, std::uint64_t now) {
  const auto pusher = push::Push::of(team.config());
  if (pusher->mode() != push::Mode::worker) {
    return tovrel::fail("push_unavailable", "This relay does not send push notifications.");
  }
  const auto& token = request.token;
  if (token.size() < 32 || token.size() > 200 ||
      !std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return tovrel::fail("invalid_request", "The push token is lowercase hex, 32 to 200 characters.");
  }
  if (request.environment != "development" && request.environment != "production") {
    return tovrel::fail("invalid_request", "The environment is development or production.");
  }
  if (request.bundle_id != pusher->bundle_id()) {
    return tovrel::fail("invalid_request", "The bundle id is not the app of this relay's push notifications.");
  }
  return team.store()->tx([&](Connection& conn) -> RelayResult<Json> {
    if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
    // Finds out before the upsert whether the same token is already stored, since afterwards the
    // old values are gone. The token is bound as a blob here and in the insert; SQLite does not
    // treat a text and a blob as equal, so both must use the same kind.
    auto same = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM push_token WHERE device_id = ?1 AND token = ?2 AND environment = ?3 AND "
        "bundle_id = ?4)");
    if (!same) return std::unexpected(db(same.error()));
    same->bind(1, clamp_i64(caller.device_id)).bind_blob(2, tovrel::codec::as_bytes(token)).bind(3, request.environment)
        .bind(4, request.bundle_id);
    auto known = same->step();
    if (!known) return std::unexpected(db(known.error()));
    const bool unchanged = *known && same->column_int(0) == 1;
    // Runs for an unchanged token too: that refreshes updated_at and clears failed_at.
    auto st = conn.prepare(
        "INSERT INTO push_token (device_id, token, environment, bundle_id, updated_at, failed_at) VALUES (?1, ?2, ?3, "
        "?4, ?5, NULL) ON CONFLICT(device_id) DO UPDATE SET token = excluded.token, environment = excluded.environment, "
        "bundle_id = excluded.bundle_id, updated_at = excluded.updated_at, failed_at = NULL");
    if (!st) return std::unexpected(db(st.error()));
    st->bind(1, clamp_i64(caller.device_id)).bind_blob(2, tovrel::codec::as_bytes(token)).bind(3, request.environment)
        .bind(4, request.bundle_id).bind(5, clamp_i64(now));
    if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
    // Registering the same token again leaves no audit entry, so a client may repeat the call
    // without filling the log.
    if (!unchanged) {
      if (auto ok = audit_row(conn, team, caller.actor(), now, "push_token_set",
                              Json{{"device_id", caller.device_id}, {"environment", request.environment}});
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    return Json{{"device_id", caller.device_id}, {"updated_at", now}};
  });
}

// Succeeds whether or not the device had a token, and writes an audit entry just when a row was
// removed.
RelayResult<Json> push_token_delete(Core& team, const Caller& caller, std::uint64_t now) {
  return team.store()->tx([&](Connection& conn) -> RelayResult<Json> {
    if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
    auto st = conn.prepare("DELETE FROM push_token WHERE device_id = ?1");
    if (!st) return std::unexpected(db(st.error()));
    st->bind(1, clamp_i64(caller.device_id));
    if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
    // Has to be read right after the DELETE, before the audit insert on the same connection
    // changes the count.
    if (conn.changes() > 0) {
      if (auto ok = audit_row(conn, team, caller.actor(), now, "push_token_removed", Json{{"device_id", caller.device_id}});
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    return Json{{"device_id", caller.device_id}};
  });
}

// Adds an audit entry for the refusals listed in the table; other codes, such as not_found,
// invalid_request or conflict, pass without one. It works on the store and not on a connection,
// and callers use it after their transaction has ended.
void refused(Core& team, std::uint64_t now, std::uint64_t device, const error::RelayError& error) {
  // Columns are the error code, the kind handed to the audit, and the reason put in the detail. A
  // new refusal code is not audited until it has a row here.
  static constexpr std::array<std::array<std::string_view, 3>, 5> kAudited{{
      {"too_many_questions", "question_too_many", "too_many_questions"},
      {"not_routed", "question_not_routed", "not_routed"},
      {"too_many_answers", "question_too_many_answers", "too_many_answers"},
      {"question_settled", "question_settled", "settled"},
      {"question_expired", "question_expired", "expired"},
  }};
  for (const auto& [code, kind, reason] : kAudited) {
    if (error.code != code) continue;
    team.audit().refusal(*team.store(), now, kind, "question_refused", Json{{"device_id", device}, {"reason", reason}});
    return;
  }
}

// Periodic upkeep in two transactions: the first blanks and deletes old questions, the second
// marks open ones whose time has run out. Running it again at the same time finds nothing more to
// do.
RelayStatus maintenance(Core& team, std::uint64_t now) {
  auto deleted = team.store()->tx([&](Connection& conn) -> RelayResult<std::uint64_t> {
    // A settled question ages from settled_at even if expires_at lies later. The second half
    // covers 'expired' rows and also 'open' ones not marked yet, so blanking does not depend on
    // the marking below.
    const char* due = "(state = 'settled' AND settled_at <= ?1) OR (state <> 'settled' AND expires_at <= ?1)";
    // Each statement takes one cutoff as ?1. Answers go before their questions: the subquery finds
    // them through the question rows, so after the last DELETE they could no longer be matched.
    // The length condition keeps rows that are already blank from being updated again.
    const std::string statements[] = {
        fmt::format("DELETE FROM question_answer WHERE qid IN (SELECT qid FROM question WHERE {})", due),
        fmt::format("UPDATE question SET ciphertext = x'', settle_nonce = NULL, settle_ciphertext = NULL WHERE "
                    "length(ciphertext) > 0 AND ({})", due),
        "DELETE FROM question_answer WHERE qid IN (SELECT qid FROM question WHERE created_at <= ?1)",
        "DELETE FROM question WHERE created_at <= ?1",
    };
    std::uint64_t removed = 0;
    for (std::size_t i = 0; i < std::size(statements); ++i) {
      auto st = conn.prepare(statements[i]);
      if (!st) return std::unexpected(db(st.error()));
      // The first two statements use the blanking age, the last two the deletion age. A question
      // settled at 1000 is blanked from 1600 on; one created at 1000 is deleted from 87400 on.
      // Inserting a statement means adjusting this index and the one below.
      st->bind(1, clamp_i64(minus(now, i < 2 ? kScrubAfter : kDeleteAfter)));
      if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
      if (i == 3) removed = static_cast<std::uint64_t>(conn.changes());
    }
    return removed;
  });
  if (!deleted) return std::unexpected(deleted.error());
  auto expired = team.store()->tx([&](Connection& conn) -> RelayResult<std::uint64_t> {
    auto st = conn.prepare("SELECT qid, device_id FROM question WHERE state = 'open' AND expires_at <= ?1 ORDER BY seq");
    if (!st) return std::unexpected(db(st.error()));
    st->bind(1, clamp_i64(now));
    // The rows are collected first, so the updates below do not change the table while the SELECT
    // is still walking through it.
    std::vector<std::pair<std::string, std::uint64_t>> open;
    while (true) {
      auto step = st->step();
      if (!step) return std::unexpected(db(step.error()));
      if (!*step) break;
      open.emplace_back(st->column_text(0), unsigned_of(st->column_int(1)));
    }
    for (const auto& [qid, device] : open) {
      // Each expired question gets its own new seq, so list() shows the change to devices that
      // already saw it as open. Going through them by old seq keeps their relative order.
      auto seq = next_seq(conn);
      if (!seq) return std::unexpected(seq.error());
      auto update = conn.prepare("UPDATE question SET state = 'expired', seq = ?2 WHERE qid = ?1");
      if (!update) return std::unexpected(db(update.error()));
      update->bind(1, qid).bind(2, clamp_i64(*seq));
      if (auto ok = update->run(); !ok) return std::unexpected(db(ok.error()));
      if (auto ok = audit_row(conn, team, "relay", now, "question_expired", Json{{"device_id", device}}); !ok) {
        return std::unexpected(ok.error());
      }
    }
    return open.size();
  });
  if (!expired) return std::unexpected(expired.error());
  // Wakes waiting polls when questions disappeared or expired. Blanking alone does not wake them.
  if (*deleted > 0 || *expired > 0) team.notifier().notify();
  return {};
}

// Triggers pushes for open questions that have no answer yet, newest first and at most
// kRecoveredPushes of them. Nothing happens when push is off.
RelayStatus recover_push(Core& team, push::Push& pusher, std::uint64_t now) {
  if (pusher.mode() == push::Mode::off) return {};
  struct Pending {
    std::string qid;
    std::uint64_t expires_at = 0;
    push::Targets targets;
  };
  auto pending = team.store()->with([&](Connection& conn) -> RelayResult<std::vector<Pending>> {
    auto st = conn.prepare(
        "SELECT qid, device_id, member_id, to_approvers, expires_at FROM question WHERE state = 'open' AND expires_at "
        "> ?1 AND NOT EXISTS (SELECT 1 FROM question_answer a WHERE a.qid = question.qid) ORDER BY created_at DESC "
        "LIMIT ?2");
    if (!st) return std::unexpected(db(st.error()));
    st->bind(1, clamp_i64(now)).bind(2, clamp_i64(kRecoveredPushes));
    std::vector<Pending> out;
    while (true) {
      auto step = st->step();
      if (!step) return std::unexpected(db(step.error()));
      if (!*step) break;
      // The routing is worked out anew from the stored row, so devices revoked since the question
      // was posted are left out and newly added ones are included.
      auto routed = routing_set(conn, unsigned_of(st->column_int(1)), unsigned_of(st->column_int(2)),
                                st->column_int(3) == 1);
      if (!routed) return std::unexpected(routed.error());
      auto targets = pusher.targets(conn, *routed);
      if (!targets) return std::unexpected(targets.error());
      out.push_back(Pending{st->column_text(0), unsigned_of(st->column_int(4)), std::move(*targets)});
    }
    return out;
  });
  if (!pending) return std::unexpected(pending.error());
  // Triggered after the store has been released. The summary that post() can pass on is not stored
  // with the question, so none is given here.
  for (auto& job : *pending) pusher.trigger(team, job.qid, std::move(job.targets), job.expires_at, std::nullopt, now);
  return {};
}

}  // namespace tovrel_relay::server::questions
