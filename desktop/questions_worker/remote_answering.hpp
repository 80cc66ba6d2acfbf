// Answering another computer's question from this computer: `QuestionsWorker::answering` takes a
// ready-to-send context on the window's thread, and `RemoteAnswering::send` signs, seals
// and posts the owner's answer on a background task, then tells the other computers' questions
// how it went.
//
// A context belongs to one caller; it keeps the worker's state only weakly, so a worker
// that stops meanwhile does not stop the send.
// Caller: the Decisions place, for its answers to other computers' questions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "questions/answer.hpp"
#include "desktop/questions_worker/shared.hpp"

namespace tovrel::questions::worker {

inline constexpr std::string_view kSentStatus =
    "Sent. The computer checks it; if the run does not continue within a minute, the answer was refused.";

class RemoteAnswering {
 public:
  RemoteAnswering(answer::OpenedQuestion question, std::string device_uuid,
                  std::vector<vault::questions::QuestionKey> keys, std::shared_ptr<Member> member,
                  std::weak_ptr<Shared> shared, std::uint64_t number, vault::Epoch epoch)
      : question_(std::move(question)), device_uuid_(std::move(device_uuid)), keys_(std::move(keys)),
        member_(std::move(member)), shared_(std::move(shared)), number_(number), epoch_(epoch) {}

  // Sends the chosen answer under the owner's proof (used up either way).
  answer::Answered<client::AnswerReceipt> send(const envelope::Choice& choice,
                                               std::optional<broker::approvals::owner_auth::OwnerProof> proof) const;

  const answer::OpenedQuestion& question() const { return question_; }
  std::uint64_t number() const { return number_; }

 private:
  answer::OpenedQuestion question_;
  std::string device_uuid_;
  std::vector<vault::questions::QuestionKey> keys_;
  std::shared_ptr<Member> member_;
  std::weak_ptr<Shared> shared_;
  std::uint64_t number_ = 0;
  vault::Epoch epoch_{};
};

// The context for the open question with this number of the binding's team.
answer::Answered<RemoteAnswering> answering(const std::shared_ptr<Shared>& shared, std::uint64_t number);

}  // namespace tovrel::questions::worker
