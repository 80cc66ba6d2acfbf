// The digest under which a command run waits in the approval queue: the exact run the owner
// is asked about. The owner side reads it back from the queue with the question. Pure;
// thread-safe.
#pragma once

#include "broker/approval_queue/queue.hpp"

namespace tovrel::broker::run {

approvals::Digest request_digest(const approvals::PendingRun& run);

}  // namespace tovrel::broker::run
