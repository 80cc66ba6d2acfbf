// The answer reader: long-polls the answers to this computer's posted questions, judges each
// answer against the vault (its trusted devices, their keys and the waiting run) and hands
// those that count to the applier. Nothing the relay says about an answer decides, except
// the record fields checked here against the sealed body.
#include <algorithm>

#include <fmt/format.h>

#include "broker/approval_queue/remote_checks.hpp"
#include "common/codec.hpp"
#include "questions/answer.hpp"
#include "questions/approval_records/digest.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

namespace auth = broker::approvals::owner_auth;
using envelope::Choice;
using AuthKind = auth::OwnerAuthError::Kind;

constexpr auto kIdlePause = std::chrono::seconds(1);
constexpr auto kFailurePause = std::chrono::seconds(2);
constexpr std::size_t kMaxLabel = 64;

// These phrases finish the activity sentence "An answer from ... did not count: ...", which adds
// the full stop itself, so they start in lower case and carry no end mark.
constexpr std::string_view kUnreadable = "it could not be read";
constexpr std::string_view kBadForm = "it has a bad form";
constexpr std::string_view kNotADevice = "the device is not a device of this vault";
constexpr std::string_view kNotOffered = "the question does not offer this answer";
constexpr std::string_view kChanged = "the request changed";
constexpr std::string_view kNeedsManager = "an owner or a manager of the team must answer";
constexpr std::string_view kLockedDuring = "the vault was locked during the check";
constexpr std::string_view kTooOld = "the answer is too old";
constexpr std::string_view kBadSignature = "its signature does not verify";
constexpr std::string_view kCheckFailed = "the owner check did not pass";
constexpr std::string_view kNotNewer = "it is not newer than an answer of this device that counted";

// Lists the choices that need the owner gate and, for a question to the approvers, the role of
// owner or manager. A choice missing here is treated as not approving and takes the plain
// signature path in Judge, so a new approving kind must be added.
bool approving(const Choice& choice) {
  return choice.is<envelope::choice::Approve>() || choice.is<envelope::choice::ApproveAsDevelopment>() ||
         choice.is<envelope::choice::ApproveAsProduction>() || choice.is<envelope::choice::ApproveOnce>() ||
         choice.is<envelope::choice::ApproveInProject>() || choice.is<envelope::choice::AllowProduction>();
}

// A correction to development is not in the approving list but still has to pass the owner gate; a
// correction to another environment does not.
bool towards_development(const Choice& choice) {
  const auto* correction = choice.get<envelope::choice::CorrectEnvironment>();
  return correction && correction->environment == envelope::RemoteEnvironment::Development;
}

std::string_view auth_phrase(const auth::OwnerAuthError& error) {
  switch (error.kind) {
    case AuthKind::Locked:
    case AuthKind::SessionChanged:
      return kLockedDuring;
    case AuthKind::DeviceStale:
      return kTooOld;
    case AuthKind::DeviceUnknown:
      return kBadSignature;
    case AuthKind::DeviceQuestionOnly:
      return kNotOffered;
    default:
      return kCheckFailed;
  }
}

// The remote check that goes with an answer the owner gate must confirm.
auth::OwnerCheck remote_check(const envelope::AnswerBody& body, const Choice& choice, std::string_view team_id,
                              std::vector<std::uint8_t> signature, const PendingRun& run) {
  // These three approvals hand the gate the exact choice together with the run. The other answers
  // go as an action check, and of those only an environment correction carries the run.
  if (choice.is<envelope::choice::Approve>() || choice.is<envelope::choice::ApproveAsDevelopment>() ||
      choice.is<envelope::choice::ApproveAsProduction>()) {
    return {auth::OwnerCheck::AnswerWithChoice{body.by, std::string(team_id), body.qid, std::move(signature), choice,
                                               run, body.time}};
  }
  std::optional<PendingRun> waiting;
  if (choice.is<envelope::choice::CorrectEnvironment>()) waiting = run;
  return {auth::OwnerCheck::AnswerForAction{body.by, std::string(team_id), body.qid, std::move(signature), body.time,
                                            std::move(waiting)}};
}

void set_closed(Shared& shared, const Reading& reading) {
  std::lock_guard lock(shared.state_mutex);
  auto it = shared.state.asked.find(reading.run_id);
  // The map is keyed by run, so the entry found may already belong to another question about the
  // same run. Comparing the qid keeps a late result from closing that one. The same test guards
  // the other changes to an entry in this file.
  if (it != shared.state.asked.end() && it->second.qid == reading.qid) it->second.closed = true;
}

// One answer record of one question, from its sealed body to its verdict.
class Judge {
 public:
  // Until the device is matched with the vault, a refusal can name it only by the id in the
  // relay's record; later refusals use the name from the vault.
  Judge(Shared& shared, const Active& binding, const Reading& reading, const client::AnswerRecord& record)
      : shared_(shared), binding_(binding), reading_(reading), record_(record),
        who_(fmt::format("device {}", record.device_id)) {}

  // Checks run from the outside in: open and parse the body, find the device and the run, compare
  // the content, then verify the owner or the signature, and only then apply. Refused means the
  // answer does not count, Later that its device is not known yet, and Nothing that there is no
  // open vault or waiting run to judge it against.
  Verdict run() {
    // The label ties the ciphertext to the team, the question, the key and the answering device. A
    // record presented under another question or device id gives a different label and does not
    // open.
    const std::string label =
        envelope::answer_aad(binding_.team_id, reading_.qid, reading_.key.key_id(), record_.device_id);
    // The plaintext is a wiped buffer and leaves with this scope.
    const std::optional<SecretBytes> plaintext = record_.sealed().open(reading_.key.bytes(), label);
    if (!plaintext) return refuse(kUnreadable);
    std::optional<envelope::AnswerBody> body = envelope::AnswerBody::parse(plaintext->bytes());
    if (!body) return refuse(kBadForm);
    std::optional<Choice> choice = Choice::from_body(*body);
    if (!choice) return refuse(kBadForm);
    std::optional<codec::Bytes> signature = codec::base64url_decode(body->signature);
    if (!signature || body->qid != reading_.qid) return refuse(kBadForm);

    std::optional<TrustedDevice> device;
    std::optional<PendingRun> run;
    {
      // The device and the run are copied out under the vault mutex, which is released before the
      // digest, the gate and the apply step. The rest of the method therefore works on these
      // copies and not on the live vault.
      std::lock_guard lock(shared_.vault->mutex);
      vault::Vault* open = Shared::vault_of(*shared_.vault, binding_);
      if (!open) return verdict::Nothing{};
      if (auto found = vault::trusted_device::live_device(*open, body->by); found && *found) device = std::move(**found);
      if (shared_.queue) {
        for (PendingRun& waiting : shared_.queue->pending()) {
          if (waiting.id == reading_.run_id) run = std::move(waiting);
        }
      }
    }
    // The run is tested before the device, so an answer to a run that has ended is not kept
    // waiting for a device record.
    if (!run) return verdict::Nothing{};
    // The sync round that brings a new device's record may come after the device's answer.
    if (!device) return verdict::Later{};
    if (device->kind == vault::trusted_device::TrustedDeviceKind::Watch) return refuse(kNotADevice);
    // Where the vault knows the relay id of this device for the team, the record must carry the
    // same one. This stops an answer signed in one device's name from counting when it was
    // delivered under another id.
    if (auto relay_id = device->relay_devices.find(binding_.team_id);
        relay_id != device->relay_devices.end() && relay_id->second != record_.device_id) {
      return refuse(kNotADevice);
    }
    who_ = device->name;

    if (!choice->valid_for(run->question)) return refuse(kNotOffered);
    // The digest is computed again from the run as it waits now. If the run differs from what the
    // device was shown, the digests differ and the answer is refused, even with a good signature.
    if (companion::digest::question_digest_v2_hex(*run) != body->digest) return refuse(kChanged);
    // The role comes from the relay's record and matters only for approving answers. A member
    // without either role can still send an answer that does not approve, such as a correction.
    if (reading_.to == "approvers" && approving(*choice) && record_.role != "owner" && record_.role != "manager") {
      return refuse(kNeedsManager);
    }

    std::optional<auth::OwnerProof> proof;
    // Approvals and corrections to development go through the gate, which returns the proof that
    // apply receives. Other answers are checked against the device's record directly and reach
    // apply with an empty proof.
    if (approving(*choice) || towards_development(*choice)) {
      std::optional<auth::OwnerAction> action = answer::local_action(*run, *choice);
      if (!action) return refuse(kNotOffered);
      if (!shared_.gate) return refuse(kCheckFailed);
      auto passed = shared_.gate->authorize_with(*action, remote_check(*body, *choice, binding_.team_id, *signature, *run),
                                                 nullptr);
      if (!passed) return refuse(auth_phrase(passed.error()));
      proof = std::move(*passed);
    } else {
      auto passed = auth::verify_remote_answer(*device, binding_.team_id, reading_.qid, *choice, body->digest,
                                               body->time, *signature, unix_now());
      if (!passed) return refuse(auth_phrase(passed.error()));
    }

    {
      // For one device the times of counted answers must rise strictly. If its last counted answer
      // has time 1700, another with 1700 or 1690 is refused and one with 1701 goes on. This also
      // stops the same answer from counting twice.
      std::lock_guard lock(shared_.state_mutex);
      auto it = shared_.state.asked.find(reading_.run_id);
      if (it != shared_.state.asked.end() && it->second.qid == reading_.qid) {
        auto counted = it->second.counted.find(body->by);
        if (counted != it->second.counted.end() && !counted->second.empty() &&
            counted->second.back().first >= body->time) {
          return refuse(kNotNewer);
        }
      }
    }

    // The queue knows the device label only while the answer is being applied. It is set before
    // apply and dropped after it whatever the verdict, so it cannot stick to a later answer given
    // some other way.
    if (shared_.queue) shared_.queue->note_answer_device(reading_.run_id, answered_on_label(*device));
    Verdict verdict = shared_.apply(binding_, *run, *choice, std::move(proof), *device, body->time);
    if (shared_.queue) shared_.queue->forget_answer_device(reading_.run_id);

    // Only an answer that took effect raises the time limit for its device. A refused one leaves
    // the list as it was, so the device can try again.
    if (std::holds_alternative<verdict::Applied>(verdict) || std::holds_alternative<verdict::Done>(verdict)) {
      std::lock_guard lock(shared_.state_mutex);
      auto it = shared_.state.asked.find(reading_.run_id);
      if (it != shared_.state.asked.end() && it->second.qid == reading_.qid) {
        it->second.counted[body->by].emplace_back(body->time, std::string(choice->kind()));
      }
    }
    return verdict;
  }

 private:
  Verdict refuse(std::string_view why) { return verdict::Refused{who_, std::string(why)}; }

  Shared& shared_;
  const Active& binding_;
  const Reading& reading_;
  const client::AnswerRecord& record_;
  std::string who_;
};

// Turns a verdict into changes of the shared state and the view. An applied answer takes the
// question out of the asked map; the other verdicts leave it there and end the judging through
// done_applying. The change callback runs only for refused and applied answers, after the view
// mutex is released.
void act(Shared& shared, const Active& binding, const Reading& reading, Verdict verdict) {
  if (auto* refused = std::get_if<verdict::Refused>(&verdict)) {
    shared.done_applying(reading);
    shared.activity(binding, reading.agent_name,
                    fmt::format("An answer from {} did not count: {}.", refused->who, refused->why));
    {
      std::lock_guard lock(shared.view_mutex);
      push_recent(shared.view.remote_refused,
                  RemoteRefused{refused->who, refused->why, reading.run_id, unix_now()});
    }
    shared.changed();
    return;
  }
  if (auto* applied = std::get_if<verdict::Applied>(&verdict)) {
    std::optional<Asked> removed;
    {
      std::lock_guard lock(shared.state_mutex);
      auto it = shared.state.asked.find(reading.run_id);
      if (it != shared.state.asked.end() && it->second.qid == reading.qid) {
        // The entry is moved out under the lock and settled after it, so state_mutex is not held
        // during the settling. If the entry is gone or has another qid, nothing is settled, but
        // the view still shows the answer.
        removed = std::move(it->second);
        shared.state.asked.erase(it);
      }
    }
    const std::string device_kind(vault::trusted_device::kind_text(applied->device.kind));
    if (removed) {
      shared.settle_with(binding, *removed, applied->denied ? kSettleDenied : kSettleApproved,
                         std::make_pair(applied->device, device_kind), applied->kind, std::nullopt);
    }
    const std::uint64_t now = unix_now();
    {
      std::lock_guard lock(shared.view_mutex);
      push_recent(shared.view.remote_answered, RemoteAnswered{reading.agent_name, applied->device.name, applied->kind,
                                                              reading.run_id, now, device_kind});
      shared.view.posted_runs.erase(reading.run_id);
      shared.view.last_remote_answer = std::make_pair(binding.team_id, now);
    }
    shared.changed();
    return;
  }
  if (std::holds_alternative<verdict::Done>(verdict)) {
    shared.done_applying(reading);
    return;
  }
  // Nothing: the run no longer waits here, or the vault changed. Reading goes on while the
  // run waits; a run that ended here is settled with that end.
  shared.done_applying(reading);
}

// Gives the long poll the time left until the question expires, within the client's limit. With
// expiry 1000 and time 990 the wait is 10 seconds, if the limit allows it; at 1000 or later it is
// 1 second, so an expired question is not polled without pause. If the clock reads 0, the expiry
// itself is clamped, which for a real timestamp gives the full limit.
std::chrono::seconds long_poll_wait(std::uint64_t expires_at) {
  const std::uint64_t now = unix_now();
  std::uint64_t left = now == 0 ? expires_at : (expires_at > now ? expires_at - now : 0);
  left = std::clamp<std::uint64_t>(left, now == 0 ? 0 : 1, client::kMaxWait.count());
  return std::chrono::seconds(left);
}

}  // namespace

// Gives the text for where the answer was made. The two phone and watch kinds get fixed names;
// other devices use their own name, cleaned and limited to kMaxLabel, with a general phrase if
// nothing is left of it.
std::string answered_on_label(const TrustedDevice& device) {
  using vault::trusted_device::TrustedDeviceKind;
  if (device.kind == TrustedDeviceKind::Iphone) return "iPhone";
  if (device.kind == TrustedDeviceKind::Watch) return "Apple Watch";
  std::string name = vault::usage::clean(device.name, kMaxLabel);
  return name.empty() ? std::string("another computer") : name;
}

// Each pass takes a snapshot of the questions to read, then works without state_mutex. A single
// question gets a long poll; several are asked in turn without waiting, followed by the poll
// spacing, so that one quiet question cannot hold up the others.
void reader(std::shared_ptr<Shared> shared) {
  while (!shared->stopping.load()) {
    std::optional<Active> binding;
    std::vector<Reading> readings;
    {
      std::lock_guard lock(shared->state_mutex);
      binding = shared->state.active;
      if (binding) {
        for (const auto& [id, entry] : shared->state.asked) {
          // Questions that are not on the relay yet, are being judged, or are closed are left out
          // of this pass.
          if (!entry.posted || entry.judging || entry.closed) continue;
          // The key is cloned because the entry can be erased by another thread while this reading
          // is still in use.
          readings.push_back(Reading{entry.agent_name, entry.qid, entry.to, id, entry.key.clone(), entry.expires_at,
                                     entry.after, !entry.unknown_device.empty()});
        }
      }
    }
    if (!binding || readings.empty()) {
      if (!shared->sleep(kIdlePause)) return;
      continue;
    }
    // An answer that waits for its device is judged again each pass: no long poll then.
    if (readings.size() == 1 && !readings.front().waits_for_device) {
      const Reading& reading = readings.front();
      auto cancel = Cancel::make();
      {
        std::lock_guard lock(shared->poll_cancel_mutex);
        // Publishing the cancel lets other threads cut the poll that is about to start. Afterwards
        // it is cleared only if it is still this one.
        shared->poll_cancel = cancel;
      }
      // The poll's own cancel cuts it at once when a new question needs the reader.
      const client::QuestionsClient client(binding->member->cut_by(cancel));
      auto result = client.answers_with(reading.qid, reading.after, long_poll_wait(reading.expires_at), nullptr);
      {
        std::lock_guard lock(shared->poll_cancel_mutex);
        if (shared->poll_cancel == cancel) shared->poll_cancel.reset();
      }
      // A poll that was cut is not a failure: the loop takes a new snapshot at once, without the
      // failure pause. Answers that arrived despite the cut are still taken.
      if (!result && cancel->closed()) continue;
      shared->take_answers(*binding, reading, result);
      continue;
    }
    const client::QuestionsClient client = binding->client();
    for (const Reading& reading : readings) {
      if (shared->stopping.load()) return;
      shared->take_answers(*binding, reading, client.answers_with(reading.qid, reading.after, {}, nullptr));
    }
    if (!shared->sleep(shared->settings.poll_spacing)) return;
  }
}

// Judges one record and acts on the verdict, or keeps the record until its device is known. False
// means the question is no longer the one being read, and the caller drops the rest of the batch;
// true means the next record can follow, even if this one was refused.
bool Shared::judge_or_keep(const Active& binding, const Reading& reading, const client::AnswerRecord& record,
                           std::uint64_t first_read) {
  {
    std::lock_guard lock(state_mutex);
    auto it = state.asked.find(reading.run_id);
    if (it == state.asked.end() || it->second.qid != reading.qid) return false;
    it->second.judging = true;
  }
  Verdict verdict = Judge(*this, binding, reading, record).run();
  if (std::holds_alternative<verdict::Later>(verdict)) {
    const std::uint64_t now = unix_now();
    // A device whose record has not come within the minute an answer stays fresh is none of this vault's.
    if (now > first_read + broker::approvals::owner_auth::kRemoteFreshnessSeconds) {
      verdict = verdict::Refused{fmt::format("device {}", record.device_id), std::string(kNotADevice)};
    } else {
      done_applying(reading);
      std::lock_guard lock(state_mutex);
      auto it = state.asked.find(reading.run_id);
      if (it != state.asked.end() && it->second.qid == reading.qid) {
        // The time of the first reading goes back with the record, so judging it again does not
        // restart the minute. A record first read at 1000 is kept up to 1060 and refused from
        // 1061.
        it->second.unknown_device.emplace_back(record, first_read);
      }
      return true;
    }
  }
  act(*this, binding, reading, std::move(verdict));
  return true;
}

// Handles one reply for one question. Answers kept from earlier passes are judged first, then the
// new ones in order of id, and the relay's state is looked at last. The question is looked up
// again before each record, since an applied answer removes it.
void Shared::take_answers(const Active& binding, const Reading& reading,
                          const client::Result<client::AnswerList>& result) {
  if (!result) {
    const client::QuestionsError& error = result.error();
    // Only the relay's own "not_found" says it does not know the question; a 404 of a node
    // the ingress cannot reach, or of a server in front of the relay, is a passing failure.
    if (const auto* relay = error.relay(); relay && relay->status == 404 && relay->code == "not_found") {
      set_closed(*this, reading);
    } else if (error.path_ended()) {
      mark_ended(binding, reading.agent_name);
    } else if (!std::holds_alternative<client::QuestionsError::Closed>(error.value) && !stopping.load()) {
      (void)sleep(kFailurePause);
    }
    return;
  }
  std::vector<std::pair<client::AnswerRecord, std::uint64_t>> waiting;
  {
    std::lock_guard lock(state_mutex);
    auto it = state.asked.find(reading.run_id);
    if (it == state.asked.end() || it->second.qid != reading.qid) return;
    // The list is emptied before judging because judge_or_keep adds a record to it again if its
    // device is still unknown.
    waiting = std::exchange(it->second.unknown_device, {});
  }
  for (auto& [record, first_read] : waiting) {
    if (!judge_or_keep(binding, reading, record, first_read)) return;
  }
  std::vector<client::AnswerRecord> records = result->answers;
  // Ascending order leaves the cursor at the highest id. Handled as 7 and then 5, the records
  // would leave it at 5, and 7 would be fetched again.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const client::AnswerRecord& record : records) {
    if (record.id <= reading.after) continue;
    {
      std::lock_guard lock(state_mutex);
      auto it = state.asked.find(reading.run_id);
      if (it == state.asked.end() || it->second.qid != reading.qid) return;
      // The cursor moves before the judging, so a refused record is not fetched again. One that
      // waits for its device is not lost by this, since it is kept in unknown_device.
      it->second.after = record.id;
    }
    if (!judge_or_keep(binding, reading, record, unix_now())) return;
  }
  // The closing comes after the loop, so answers delivered in the same reply as the closed state
  // are still judged.
  if (result->state != "open") set_closed(*this, reading);
}

}  // namespace tovrel::questions::worker
