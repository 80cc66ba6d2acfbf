// The digest by which the approval queue knows the exact run an owner approves: the
// owner's answer must name the same digest. Pure; thread-safe.
#pragma once

#include "broker/approvals/queue.hpp"

namespace tovrel::broker::run {

approvals::Digest request_digest(const approvals::PendingRun& run);

}  // namespace tovrel::broker::run
