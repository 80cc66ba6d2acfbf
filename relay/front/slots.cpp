/*
 * Counts requests in flight by class and hands a guard to each one admitted. Both admission paths
 * check a cap under one lock, then take() raises the counters and wraps the class in a guard. The
 * guard's destructor brings that class back to release(), which must mirror take() case for case
 * or a slot leaks. Releases skip the lock, so the counters are atomic.
 */
#include "relay/front/slots.hpp"

#include "relay/front/route.hpp"

namespace tovrel_relay::server::http {

SlotGuard::~SlotGuard() {
  // A moved-from guard holds a null pointer, so a slot passed from guard to guard is released
  // once.
  if (slots_) slots_->release(kind_);
}

std::shared_ptr<RequestSlots> RequestSlots::make(SlotNumbers numbers) {
  // The constructor is private, so std::make_shared could not call it; take() needs shared
  // ownership for shared_from_this().
  return std::shared_ptr<RequestSlots>(new RequestSlots(numbers));
}

SlotGuard RequestSlots::take(SlotClass kind) {
  switch (kind) {
    case SlotClass::Health: ++health_; break;
    case SlotClass::Refusal: ++refusals_; break;
    case SlotClass::General: ++general_; break;
    // An agent counts twice: against the shared total and against the agents' own cap.
    case SlotClass::Agent: ++general_; ++agents_; break;
    case SlotClass::QuestionPoll: ++question_polls_; break;
    case SlotClass::FeedPoll: ++feed_polls_; break;
  }
  return SlotGuard(shared_from_this(), kind);
}

void RequestSlots::release(SlotClass kind) {
  switch (kind) {
    case SlotClass::Health: --health_; break;
    case SlotClass::Refusal: --refusals_; break;
    case SlotClass::General: --general_; break;
    case SlotClass::Agent: --general_; --agents_; break;
    case SlotClass::QuestionPoll: --question_polls_; break;
    case SlotClass::FeedPoll: --feed_polls_; break;
  }
}

// Reading and adding are separate steps: sound because admissions hold the lock (releases
// only make room).
std::optional<SlotGuard> RequestSlots::admit(std::string_view method, std::string_view target) {
  std::lock_guard lock(admitting_);
  if (routing_method(method) == "GET" && target == "/healthz") {
    if (health_ < kHealthSlots) return take(SlotClass::Health);
    return std::nullopt;
  }
  switch (poll_kind(method, target)) {
    case PollKind::Questions:
      if (question_polls_ < numbers_.question_polls) return take(SlotClass::QuestionPoll);
      break;
    case PollKind::Feed:
      if (feed_polls_ < numbers_.feed_polls) return take(SlotClass::FeedPoll);
      break;
    case PollKind::None:
      break;
  }
  // A poll whose class is full competes for the general slots like any other request.
  if (is_agent_path(target)) {
    // With total 4 and reserved 9, unsigned subtraction would wrap to a huge cap, so agents get 0
    // instead.
    const std::uint64_t agent_cap = numbers_.reserved > numbers_.total ? 0 : numbers_.total - numbers_.reserved;
    if (general_ < numbers_.total && agents_ < agent_cap) return take(SlotClass::Agent);
    return std::nullopt;
  }
  if (general_ < numbers_.total) return take(SlotClass::General);
  return std::nullopt;
}

std::optional<SlotGuard> RequestSlots::admit_refusal() {
  std::lock_guard lock(admitting_);
  if (refusals_ < kRefusalSlots) return take(SlotClass::Refusal);
  return std::nullopt;
}

}  // namespace tovrel_relay::server::http
