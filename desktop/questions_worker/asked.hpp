// One owner question that this computer posted to the relay for a run that waits in the approval
// queue, as the post loop, the answer reader and the answer applier share it under the
// worker's `state` mutex. Move-only: it holds a copy of the question key, wiped when the
// entry is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/boot_clock.hpp"
#include "questions/client.hpp"
#include "questions/envelope.hpp"
#include "vault/device_records/question_keys.hpp"

namespace tovrel::questions::worker {

// `answered_on` of a run that has not ended on this computer.
inline constexpr std::uint8_t kNotEnded = 254;
// `answered_on` of a run that the owner confirmed on the paired iPhone.
inline constexpr std::uint8_t kAnsweredOnIphone = 3;

// How a question ended, as its settle body names it.
inline constexpr std::uint8_t kSettleApproved = 0;
inline constexpr std::uint8_t kSettleDenied = 1;
inline constexpr std::uint8_t kSettleTimedOut = 2;
inline constexpr std::uint8_t kSettleInvalidated = 3;
inline constexpr std::uint8_t kSettleReplaced = 4;
// "approved", "denied", "timed_out", "invalidated" or "replaced"; "invalidated" past them.
std::string_view settle_word(std::uint8_t outcome);
// The settle outcome of a run's end in the approval queue: its approvals, its denial, its
// time-out; any other end invalidates the question.
std::uint8_t settle_of_end(std::uint8_t queue_outcome);

struct Asked {
  std::string agent_name;
  std::string qid;
  vault::questions::QuestionKey key;
  std::string digest;  // the run's question digest in lower-case hex, to see it change
  envelope::Sealed card;
  BootClock::time_point next_try{};
  std::uint8_t outcome = 0;
  std::uint8_t answered_on = kNotEnded;
  std::string to = "member";
  std::uint64_t run_id = 0;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::uint64_t tries = 0;
  // Answer reading: the last answer id read, the answers that counted by device uuid
  // (time, kind word), and the reading flags.
  std::uint64_t after = 0;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> counted;
  // Answers from a device this vault does not know yet, with the Unix time they were first
  // read: the sync round that brings the device's record may come after its answer.
  std::vector<std::pair<client::AnswerRecord, std::uint64_t>> unknown_device;
  bool judging = false;
  bool closed = false;
  bool posted = false;

  bool ended() const { return answered_on != kNotEnded; }
};

// The newest declaration event of a credential after a correction from another device, and
// the time of the answer that made it.
struct EnvironmentMark {
  std::uint64_t event_id = 0;
  std::uint64_t answered_at = 0;
};

}  // namespace tovrel::questions::worker
