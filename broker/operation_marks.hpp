// Marks on the broker operation that the calling thread serves: whether it waits for the
// owner, and whether a cancellation reached it before its effect started. The operation
// table installs the current operation on the connection thread; code deep in a request
// (the approval queue) reads and marks it without being handed the operation.
#pragma once

#include <atomic>

namespace tovrel::broker::operations {

// The shared marks of one operation; the operation table owns it.
struct OperationMarks {
  std::atomic<bool> waiting_for_owner{false};
  std::atomic<bool> cancelled{false};
};

// Makes `marks` the calling thread's current operation until dropped.
class ScopedOperation {
 public:
  explicit ScopedOperation(OperationMarks& marks);
  ~ScopedOperation();
  ScopedOperation(const ScopedOperation&) = delete;
  ScopedOperation& operator=(const ScopedOperation&) = delete;

 private:
  OperationMarks* previous_;
};

// Marks the current operation as waiting for the owner until the guard is dropped; does
// nothing on a thread without a current operation.
class WaitingGuard {
 public:
  WaitingGuard();
  ~WaitingGuard();
  WaitingGuard(const WaitingGuard&) = delete;
  WaitingGuard& operator=(const WaitingGuard&) = delete;

 private:
  OperationMarks* marks_;
};

inline WaitingGuard waiting() { return WaitingGuard(); }

// True when the current operation has been cancelled; false without a current operation.
bool cancelled();

}  // namespace tovrel::broker::operations
