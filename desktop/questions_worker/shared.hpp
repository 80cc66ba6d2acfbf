// The state that the questions worker's eight threads share with its handle: the relay
// binding, the questions this computer asked, the view the window copies, the other computers'
// questions and feeds, and the one wake-up that cuts every loop's pause short.
//
// Thread-safety: every guarded field has its own mutex. Where two are held they are taken
// in this order: the vault slot before `state` or `remote`; `state`, `remote` or `reader`
// before `view` or `other_macs`; `view` released before `changed` takes `on_change`. No
// relay request is made while any of these mutexes is held. `stopping` and `feed_on` are
// read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "broker/approval_queue/owner_gate.hpp"
#include "broker/approval_queue/queue.hpp"
#include "common/boot_clock.hpp"
#include "questions/choice.hpp"
#include "questions/client.hpp"
#include "desktop/questions_worker/asked.hpp"
#include "desktop/questions_worker/connect_lane.hpp"
#include "desktop/questions_worker/feed_reader.hpp"
#include "desktop/questions_worker/feed_state.hpp"
#include "desktop/questions_worker/reading.hpp"
#include "desktop/questions_worker/remote.hpp"
#include "desktop/questions_worker/settings.hpp"
#include "desktop/questions_worker/view.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_http/cancel.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::questions::worker {

using broker::approvals::ApprovalQueue;
using broker::approvals::PendingRun;
using broker::approvals::owner_auth::OwnerGate;
using Cancel = sync::relay_http::Cancel;
using Instant = BootClock::time_point;
using sync::relay::member::Member;
using vault::SharedVaultSlot;
using vault::TrustedDevice;

inline constexpr std::string_view kUnsupportedText = "The relay does not support questions yet \u2014 update the relay.";
// The operation of the activity entries that the worker writes.
inline constexpr std::string_view kActivityOperation = "answer through the relay";

// One relay binding: the questions team of the open vault and this computer's device in it.
struct Active {
  std::shared_ptr<Member> member;
  std::string team_id;
  std::filesystem::path vault_path;
  TrustedDevice device;
  vault::Epoch vault_id{};

  client::QuestionsClient client() const { return client::QuestionsClient(member); }
};

struct State {
  std::optional<Active> active;
  std::map<std::uint64_t, Asked> asked;
  std::map<std::uint64_t, std::optional<std::string>> kept_local;
  std::map<std::uint64_t, EnvironmentMark> environment_marks;
  std::optional<std::string> unsupported_for;
  std::optional<std::string> ended_for;
  std::optional<Instant> confirmed_at;
  std::optional<Instant> unsupported_until;
};

// The text shown when the hosted relay no longer carries this team's questions.
std::string ended_text();
// Whole seconds since 1970, or 0 before it.
std::uint64_t unix_now();
// The newest "declaration" event among a credential's 200 newest history events, as (event
// id, time); none when there is none or the events cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> newest_declaration(vault::Vault& vault, std::uint64_t item_id);

class Shared {
 public:
  Shared(std::shared_ptr<ApprovalQueue> queue, SharedVaultSlot vault, std::shared_ptr<const OwnerGate> gate,
         WorkerSettings settings);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Raises the generation and wakes every waiting loop.
  void wake();
  // Waits at most `wait`, less when the generation moves or the worker stops; false once
  // the worker stops.
  bool sleep(std::chrono::nanoseconds wait);
  // The feed loops' back-off: 5 s at first, doubled after each further failure up to 60 s,
  // plus a random quarter at most.
  void wait_early();
  // Calls the change callback, if any, under its mutex.
  void changed();
  // With `slot` locked: its vault when it is the unlocked vault of the binding (same
  // canonical path, same epoch); none otherwise.
  static vault::Vault* vault_of(vault::VaultSlot& slot, const Active& binding);
  // Ends the answer long poll in flight and wakes the worker.
  void end_poll();
  // Ends the phone-action long poll in flight.
  void end_feed_poll();
  // One error entry in the binding's vault's activity log; nothing when the vault changed.
  void activity(const Active& binding, std::string_view label, std::string_view text);
  // Keeps the run on this computer with `reason`, and logs it.
  void keep_local(const Active& binding, const PendingRun& run, std::string_view reason);
  // Ends the binding: questions, marks and the view's binding fields are dropped.
  void forget();
  // The relay has no questions routes for `team_id`: the loops skip it for 300 s.
  void mark_unsupported(std::string_view team_id, std::string_view label);
  bool unsupported_now();
  // The hosted path of the binding's team is retired: the binding ends for good.
  void mark_ended(const Active& binding, std::string_view label);
  // Empties the other computers' questions and publishes the empty list.
  void forget_remote();
  // Copies the other computers' questions (by expiry, then number) and their problem to the view;
  // calls the change callback only when something changed.
  void publish_remote();
  // Drops what was read of the other computers' feeds.
  void forget_feeds();
  // The binding, copied, if there is one.
  std::optional<Active> binding();
  // Deletes this computer's published feed at once (this computer left the questions team).
  void delete_feed_now(const Active& binding);

  // ---- posting (poster.cpp) ----
  // Builds, seals and registers one question for a waiting run, then posts it; `replaced`
  // is the entry of the run's earlier question whose run changed.
  void ask(const Active& binding, const PendingRun& run, std::uint64_t age_seconds, std::optional<Asked> replaced);
  // Posts the registered question of a run and acts on the relay's answer.
  void post(const Active& binding, std::uint64_t run_id);

  // ---- answers (reader.cpp, apply.cpp, settle.cpp) ----
  // Handles one answers response, or its failure, for one question.
  void take_answers(const Active& binding, const Reading& reading, const client::Result<client::AnswerList>& result);
  // Judges one answer and acts on its verdict; one whose device is not in the vault yet is
  // kept to be judged again, for a minute after `first_read`. False once the question is gone.
  bool judge_or_keep(const Active& binding, const Reading& reading, const client::AnswerRecord& record,
                     std::uint64_t first_read);
  // Carries out an answer that passed every check; the proof was made for the answer's action.
  Verdict apply(const Active& binding, const PendingRun& run, const envelope::Choice& choice,
                std::optional<broker::approvals::owner_auth::OwnerProof> proof, const TrustedDevice& device,
                std::uint64_t answered_at);
  // Ends the judging of an answer of the reading's question; settles it when its run ended here.
  void done_applying(const Reading& reading);
  // Tells the owner's devices through the relay how a question ended; failures are dropped.
  void settle_with(const Active& binding, const Asked& entry, std::uint8_t outcome,
                   const std::optional<std::pair<TrustedDevice, std::string>>& device,
                   std::optional<std::string_view> kind, std::optional<std::string_view> replaced_by);
  // Settles a question whose run ended on this computer with that end.
  void settle_local_end(const Active& binding, const Asked& entry);

  // ---- the shared fields, in their lock order's groups ----
  const std::shared_ptr<ApprovalQueue> queue;
  const SharedVaultSlot vault;
  const std::shared_ptr<const OwnerGate> gate;
  const WorkerSettings settings;

  std::mutex generation_mutex;
  std::uint64_t generation = 0;
  std::condition_variable wakeup;

  std::mutex state_mutex;
  State state;

  std::mutex poll_cancel_mutex;
  std::shared_ptr<Cancel> poll_cancel;

  std::mutex view_mutex;
  QuestionsView view;

  std::mutex on_change_mutex;
  std::function<void()> on_change;

  std::mutex remote_mutex;
  Remote remote;

  std::mutex feed_mutex;
  feed::FeedState feed;

  std::mutex feed_poll_cancel_mutex;
  std::shared_ptr<Cancel> feed_poll_cancel;

  std::mutex publish_lock;

  std::mutex reader_mutex;
  feed_reader::Reader reader;

  std::mutex other_macs_mutex;
  feed_reader::OtherMacs other_macs;

  std::mutex connect_mutex;
  connect::ConnectLane connect;

  std::atomic<bool> stopping{false};
  std::atomic<bool> feed_on{false};
};

}  // namespace tovrel::questions::worker
