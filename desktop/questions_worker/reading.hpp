// What the answer reader works with: its copy of one asked question for one pass, and the
// verdict on one answer from another device. Plain values; move-only where they hold a key.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::questions::worker {

struct Reading {
  std::string agent_name;
  std::string qid;
  std::string to;
  std::uint64_t run_id = 0;
  vault::questions::QuestionKey key;
  std::uint64_t expires_at = 0;
  std::uint64_t after = 0;
  bool waits_for_device = false;  // an answer waits for its device's record
};

namespace verdict {
// The answer did not count: who sent it and why not.
struct Refused {
  std::string who;
  std::string why;
};
// The run was decided by the answer.
struct Applied {
  vault::TrustedDevice device;
  std::string kind;
  bool denied = false;
};
// An environment correction was made; the run still waits.
struct Done {};
// The run no longer waits here, or no vault matches the binding.
struct Nothing {};
// The answer's device is not in the vault yet: it is judged again later.
struct Later {};
}  // namespace verdict

using Verdict = std::variant<verdict::Refused, verdict::Applied, verdict::Done, verdict::Nothing, verdict::Later>;

// The short name under which the approval queue shows who answered: "iPhone", "Apple
// Watch", or the Mac's cleaned name ("another computer" when that is empty).
std::string answered_on_label(const vault::TrustedDevice& device);

}  // namespace tovrel::questions::worker
