// Trains a new candidate bouncer brain on this computer from the owner's own decisions:
// the vault's decision log becomes labelled examples (finetune_examples.hpp) in a fresh
// candidate folder, an outside Python trainer in the model environment learns from them
// under supervision (a deadline, the power source, the owner's stop), its result file is
// checked, and the result is registered in the vault as the candidate in shadow mode.
// Training starts only with enough owner decisions and denials, on AC power.
//
// `train` runs for minutes on a background thread; it holds the vault slot's lock only
// while it reads the log and while it registers the candidate. The other functions are
// thread-safe and quick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/brain/finetune_examples.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/power_source.hpp"
#include "vault/learning_store/candidate.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::broker::finetune {

namespace fs = std::filesystem;
using platform::PowerSource;

inline constexpr std::string_view kLocalModelName = "tovrel-local-v1";
inline constexpr std::string_view kTrainerScript = "finetune/local_train.py";
inline constexpr std::uint64_t kGateDecisions = 300;
inline constexpr std::uint64_t kGateDenials = 30;
inline constexpr auto kPollEvery = std::chrono::milliseconds(100);
// What the desktop app's training task allows one run.
inline constexpr auto kAppDeadline = std::chrono::seconds(3'600);
inline constexpr auto kAppPowerCheck = std::chrono::seconds(30);

struct Trainer {
  fs::path python;
  std::vector<fs::path> args;  // before the trainer's own options: the script
  fs::path candidates;
  std::string name;
  std::optional<fs::path> base_model;

  // The model environment's interpreter and the trainer script, or the owner's sentence
  // of what is missing.
  static Expected<Trainer, std::string> from_env();
};

struct Limits {
  std::chrono::milliseconds deadline{kAppDeadline};
  std::chrono::milliseconds power_check{kAppPowerCheck};
};

struct TrainingGate {
  std::uint64_t decisions = 0;
  std::uint64_t denials = 0;
  PowerSource power = PowerSource::Unknown;

  bool open() const { return decisions >= kGateDecisions && denials >= kGateDenials && power == PowerSource::Ac; }
  // The unmet conditions, in the order decisions, denials, power.
  std::vector<std::string> reasons() const;
};

struct TrainingReport {
  vault::candidate::CandidateRecord candidate;
  ExampleStats stats;
  json::Json result;  // the trainer's "result.json"
  double wall_seconds = 0;
};

struct TrainingError {
  enum class Kind : std::uint8_t {
    VaultLocked,
    Gate,
    NotStarted,
    TrainerDidNotStart,
    Deadline,
    Power,
    Stopped,
    TrainerFailed,
    BadResult,
    NotStored
  };
  Kind kind = Kind::NotStarted;
  std::string text;
  TrainingGate gate;
  std::chrono::milliseconds deadline{0};
  PowerSource power = PowerSource::Unknown;

  // The owner's sentence.
  std::string message() const;
};

using PowerProbe = std::function<PowerSource()>;
using StopFlag = std::shared_ptr<const std::atomic<bool>>;

// Trains and registers one candidate. The trainer's whole process group is stopped before
// this returns; every failure leaves the vault unchanged and removes the candidate folder.
Expected<TrainingReport, TrainingError> train(const vault::SharedVaultSlot& slot, const Trainer& trainer, Limits limits,
                                              const PowerProbe& power, const StopFlag& stop);

// The power source now (the system's power supplies).
PowerSource power_now();

// What the trainer left in its candidate folder, checked.
struct TrainerResult {
  std::string version;
  fs::path checkpoint;  // resolved
  std::string sha256;
  json::Json object;
};
Expected<TrainerResult, std::string> read_result(const fs::path& candidate_folder, std::string_view name);
// The last 3 non-blank lines of a log, each cut to 200 characters, joined by " | ".
std::string log_tail(const fs::path& path);

}  // namespace tovrel::broker::finetune
