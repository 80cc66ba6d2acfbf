/*
 * Applies one answer of the relay's question list to Remote. take_list drops listed records that
 * are no longer open, files the open ones as pending, moves the cursor and lets retry_pending open
 * what it can, so a new record can pass from pending to questions within one call. What stays
 * pending keeps its reason, from which problem_of picks the message for the window.
 */
#include "desktop/questions_worker/remote_list.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "desktop/questions_worker/connect_lane.hpp"
#include "questions/envelope.hpp"

namespace tovrel::questions::worker {

namespace {

using answer::OpenFailure;
using client::QuestionRecord;

constexpr std::size_t kNonceChars = 16;

// `settle` is not compared; take_list admits only records without it.
bool same_record(const QuestionRecord& a, const QuestionRecord& b) {
  return a.qid == b.qid && a.seq == b.seq && a.to == b.to && a.from_device_id == b.from_device_id &&
         a.from_device_name == b.from_device_name && a.key_id == b.key_id && a.nonce == b.nonce &&
         a.ciphertext == b.ciphertext && a.created_at == b.created_at && a.expires_at == b.expires_at &&
         a.state == b.state;
}

// A record that expires exactly now is already closed.
bool open_now(const QuestionRecord& record, std::uint64_t now) { return record.state == "open" && record.expires_at > now; }

std::optional<std::string> problem_of(const Remote& remote, bool unreadable, bool skipped) {
  const bool no_key = std::ranges::any_of(remote.pending, [](const auto& entry) {
    return entry.second.reason == PendingReason::NoKey;
  });
  // A missing key goes before the general message, because a sync may bring it.
  if (no_key) return std::string(kRemoteNeedsSync);
  if (unreadable || skipped || !remote.pending.empty()) return std::string(kRemoteUnreadable);
  return std::nullopt;
}

}  // namespace

bool operator==(const RemoteQuestion& a, const RemoteQuestion& b) {
  return a.number == b.number && a.status == b.status && a.question.team_id == b.question.team_id &&
         same_record(a.question.record, b.question.record) && a.question.card == b.question.card &&
         a.question.asker == b.question.asker;
}

void Remote::retry_pending(std::string_view team_id, std::span<const vault::questions::QuestionKey> keys,
                           std::span<const vault::TrustedDevice> devices, std::uint64_t now) {
  std::erase_if(pending, [&](const auto& entry) { return entry.second.record.expires_at <= now; });
  std::erase_if(questions, [&](const auto& entry) { return entry.second.question.record.expires_at <= now; });
  // The loop puts failed records back into `pending`, so it walks a moved-out copy. A moved-from
  // map has no promised content, hence the clear().
  auto waiting = std::move(pending);
  pending.clear();
  for (auto& [qid, entry] : waiting) {
    auto opened = answer::open_question(entry.record, team_id, keys, devices, now);
    if (opened) {
      auto found = questions.find(qid);
      if (found != questions.end()) {
        // Only the opened content is replaced, so the status and number the window knows stay.
        found->second.question = std::move(*opened);
      } else {
        questions.emplace(qid, RemoteQuestion{std::move(*opened), std::nullopt, ++next_number});
      }
      continue;
    }
    // Keeps a qid out of both maps at once. If the question opens again later, it gets a new
    // number and no status.
    questions.erase(qid);
    // The cast holds only while both enums give the same failure the same value; change them
    // together.
    const auto reason = static_cast<PendingReason>(opened.error());
    if (opened.error() == OpenFailure::Expired) continue;
    if (opened.error() == OpenFailure::Unsupported && connect::is_connect_record(entry.record, team_id, keys)) continue;
    entry.reason = reason;
    pending.emplace(qid, std::move(entry));
  }
}

bool well_formed(const QuestionRecord& record, std::uint64_t now) {
  return envelope::valid_qid(record.qid) && envelope::valid_key_id(record.key_id) &&
         (record.to == "approvers" || record.to == "member") && record.nonce.size() == kNonceChars &&
         record.ciphertext.size() <= kMaxRemoteCiphertext && record.from_device_name.size() <= kMaxRemoteSenderName &&
         record.expires_at <= now + kMaxRemoteAhead && !record.settle;
}

void take_list(Remote& remote, const client::Result<client::QuestionList>& answer, std::uint64_t cursor,
               std::string_view team_id, std::span<const vault::questions::QuestionKey> keys,
               std::span<const vault::TrustedDevice> devices, std::uint64_t now) {
  if (!answer) {
    // Even without a list, expired entries must leave and new keys may open old records. The
    // cursor stays, so nothing is passed over.
    remote.retry_pending(team_id, keys, devices, now);
    remote.problem = std::string(kRemoteRefreshFailed);
    return;
  }
  const client::QuestionList& list = *answer;
  if (list.seq < cursor) {
    // The relay's numbering restarted: list everything again.
    remote.after = 0;
    // The records of this answer are not taken; what was already opened stays until the full list
    // arrives.
    remote.retry_pending(team_id, keys, devices, now);
    remote.problem = problem_of(remote, false, false);
    return;
  }
  for (const QuestionRecord& record : list.questions) {
    if (open_now(record, now)) continue;
    remote.pending.erase(record.qid);
    remote.questions.erase(record.qid);
  }
  // Opening old records first frees places before the limit on pending records is applied below.
  remote.retry_pending(team_id, keys, devices, now);

  bool unreadable = false;
  std::optional<std::uint64_t> first_skipped;
  for (const QuestionRecord& record : list.questions) {
    if (record.key_id == kHandoffKeyId || !open_now(record, now)) continue;
    if (!well_formed(record, now)) {
      // A malformed record also removes what an earlier list brought under the same qid.
      remote.pending.erase(record.qid);
      remote.questions.erase(record.qid);
      unreadable = true;
      continue;
    }
    auto found = remote.pending.find(record.qid);
    if (found != remote.pending.end()) {
      // A record that already waits is replaced even when the list is full, since it needs no new
      // place.
      found->second = PendingRemote{record, PendingReason::NotOpened};
    } else if (remote.pending.size() < kMaxPendingRemote) {
      remote.pending.emplace(record.qid, PendingRemote{record, PendingReason::NotOpened});
    } else {
      first_skipped = std::min(first_skipped.value_or(std::numeric_limits<std::uint64_t>::max()), record.seq);
    }
  }

  std::uint64_t next = list.seq;
  if (!list.questions.empty()) {
    next = 0;
    for (const QuestionRecord& record : list.questions) next = std::max(next, record.seq);
    // A list of 100 or more may have been cut short, so only its own records move the cursor.
    // Three records up to seq 7 with a list seq of 9 give 9; a hundred up to 140 with a list seq
    // of 300 give 140.
    if (list.questions.size() < kMaxPendingRemote) next = std::max(next, list.seq);
  }
  // With 150 records from cursor 0 and 100 places, 101 is the first left out and the cursor
  // becomes 100. The test for 0 prevents wrapping, and the maximum keeps the cursor from going
  // back.
  if (first_skipped) {
    // Stay below the first record left out, so that the next list brings it again.
    next = std::max(*first_skipped == 0 ? 0 : *first_skipped - 1, cursor);
  }
  remote.after = next;
  remote.retry_pending(team_id, keys, devices, now);
  // Must follow the last retry, because it reads the reasons that the retry leaves.
  remote.problem = problem_of(remote, unreadable, first_skipped.has_value());
}

}  // namespace tovrel::questions::worker
