// The owner's answers to questions that other computers asked through the relay: the context is
// taken from the questions worker on the window's thread, the signed and sealed answer is
// sent on a background task, and the frame takes the tasks that ended.
#include "app/desktop_app/app.hpp"

namespace tovrel::desktop {

void DesktopApp::answer_remote_question(std::uint64_t number, questions::envelope::Choice choice,
                                        std::optional<broker::approvals::owner_auth::OwnerProof> proof) {
  if (!questions_worker) return set_err("Questions through the relay are not running. Nothing was sent.");
  auto answering = questions_worker->answering(number);
  if (!answering) return set_err(answering.error().message());
  auto work = [context = std::make_shared<questions::worker::RemoteAnswering>(std::move(*answering)),
               choice = std::move(choice), proof = std::move(proof)]() mutable -> RemoteSent {
    return {context->question().record.qid, context->send(choice, std::move(proof))};
  };
  remote_sending.push_back(owner_check::spawn<RemoteSent>(std::move(work), wake()));
}

void DesktopApp::poll_remote_answers() {
  std::erase_if(remote_sending, [&](owner_check::TaskReceiver<RemoteSent>& task) {
    auto polled = task.poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) return false;
    if (std::holds_alternative<owner_check::Ended>(polled)) {
      set_err("The relay call ended without an answer. Try again.");
      return true;
    }
    // A sent answer shows under its question; one that did not go says why.
    auto& sent = std::get<RemoteSent>(polled);
    if (!sent.second) set_err(sent.second.error().message());
    return true;
  });
}

}  // namespace tovrel::desktop
