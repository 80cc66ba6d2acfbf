/*
 * Prepares and sends the owner's answer to another computer's question. answering() copies what a
 * send needs out of the shared state, first the question under the remote mutex, then the vault's
 * question key under the slot mutex, without holding both at once. send() works from these copies,
 * so it holds neither lock while the answer is signed and posted, and afterwards updates the
 * cached question and publishes the change.
 */
#include "desktop/questions_worker/remote_answering.hpp"

#include "sync/relay_crypto/head.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {

namespace {

using answer::AnswerError;

// The member's own device key signs the answer.
class MemberSigner final : public answer::AnswerSigner {
 public:
  explicit MemberSigner(const Member& member) : member_(member) {}
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const override {
    auto signature = member_.key().sign(message);
    if (!signature) return fail("signing_failed", "The device key could not sign.");
    return std::move(*signature);
  }

 private:
  // Only borrowed: send() keeps the signer on its stack while its own shared pointer keeps the
  // member alive.
  const Member& member_;
};

std::unexpected<AnswerError> no_longer_waiting() { return std::unexpected(AnswerError{AnswerError::NoLongerWaiting{}}); }

std::optional<answer::AnswerProof> proof_of(std::optional<broker::approvals::owner_auth::OwnerProof> proof) {
  if (!proof) return std::nullopt;
  answer::AnswerProof out{proof->action, proof->issued_at, proof->session, {}, {}};
  // The fields above are copied before the proof moves into the closure. Freshness is judged when
  // the closure is called, not here.
  out.window_proof_valid = [held = std::move(*proof)] { return held.fresh(); };
  return out;
}

}  // namespace

answer::Answered<RemoteAnswering> answering(const std::shared_ptr<Shared>& shared, std::uint64_t number) {
  auto binding = shared->binding();
  if (!binding) return no_longer_waiting();
  std::optional<answer::OpenedQuestion> question;
  {
    std::lock_guard lock(shared->remote_mutex);
    for (const auto& [qid, entry] : shared->remote.questions) {
      // The team is compared too, so a question cached for another team is not answered under this
      // binding.
      if (entry.number == number && entry.question.team_id == binding->team_id) {
        question = entry.question;
        break;
      }
    }
  }
  if (!question) return no_longer_waiting();
  std::vector<vault::questions::QuestionKey> keys;
  {
    std::lock_guard slot(shared->vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared->vault, *binding);
    if (open == nullptr) return no_longer_waiting();
    // A failed read and a missing key are treated alike: the list stays empty and the context is
    // still made.
    if (auto key = open->question_key(); key && *key) keys.push_back(std::move(**key));
  }
  return RemoteAnswering(std::move(*question), binding->device.uuid, std::move(keys), binding->member, shared, number,
                         binding->vault_id);
}

answer::Answered<client::AnswerReceipt> RemoteAnswering::send(
    const envelope::Choice& choice, std::optional<broker::approvals::owner_auth::OwnerProof> proof) const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned time; it
  // becomes 0.
  const std::uint64_t now =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const client::QuestionsClient client(member_);
  const MemberSigner signer(*member_);
  auto sent = answer::answer_from_mac(client, signer, question_, device_uuid_, choice, now, keys_,
                                      proof_of(std::move(proof)), epoch_);

  const auto shared = shared_.lock();
  if (!shared) return sent;
  const std::string& qid = question_.record.qid;
  bool touched = false;
  if (sent) {
    std::lock_guard lock(shared->remote_mutex);
    // The list loop may have dropped the question during the send; then there is nothing to mark
    // or publish.
    if (auto found = shared->remote.questions.find(qid); found != shared->remote.questions.end()) {
      found->second.status = std::string(kSentStatus);
      touched = true;
    }
  } else if (sent.error().is<AnswerError::AlreadyAnswered>() || sent.error().is<AnswerError::Expired>() ||
             sent.error().is<AnswerError::NotRouted>()) {
    // These three errors end the question here; after any other error it stays as it was.
    std::lock_guard lock(shared->remote_mutex);
    // Adding the counts runs both erases, where || would skip the second after a hit.
    touched = shared->remote.questions.erase(qid) + shared->remote.pending.erase(qid) > 0;
  }
  if (touched) shared->publish_remote();
  return sent;
}

}  // namespace tovrel::questions::worker
