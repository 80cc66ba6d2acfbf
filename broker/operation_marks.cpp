/*
 * Keeps a per-thread pointer to the operation being served. Scopes save and restore it like a
 * stack, and a waiting guard keeps marking the operation that was current when it was built.
 */
#include "broker/operation_marks.hpp"

namespace tovrel::broker::operations {
namespace {

thread_local OperationMarks* current = nullptr;

}  // namespace

ScopedOperation::ScopedOperation(OperationMarks& marks) : previous_(current) { current = &marks; }

ScopedOperation::~ScopedOperation() { current = previous_; }

WaitingGuard::WaitingGuard() : marks_(current) {
  if (marks_ != nullptr) marks_->waiting_for_owner = true;
}

WaitingGuard::~WaitingGuard() {
  if (marks_ != nullptr) marks_->waiting_for_owner = false;
}

bool cancelled() { return current != nullptr && current->cancelled.load(); }

}  // namespace tovrel::broker::operations
