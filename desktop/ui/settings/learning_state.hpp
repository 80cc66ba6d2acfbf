// What the learning panel keeps between frames: the training job, the head-set upload job
// and the proposal being computed (each the receiving end of a background task), the last
// calibration proposal and the last power reading. One per window, in its `UiState`; not tied to one vault.
//
// Thread-safety: GUI thread only; the jobs report through their receivers, and the training
// job's cancel flag is the one value shared with its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker/bouncer_model/calibration.hpp"
#include "common/error.hpp"
#include "owner/flows/task.hpp"
#include "platform/power_source.hpp"

namespace tovrel::desktop::ui::learning_ui {

struct TrainingDone {
  std::string version;
  std::int64_t candidate = 0;
  double seconds = 0;
};

// Sent once by the training thread. `placement` is absent without a model server; else the
// host key the new head set went to, or the sentence why it did not go up.
struct TrainingOutcome {
  Expected<TrainingDone, std::string> result;
  std::optional<Expected<std::string, std::string>> placement;
};

// A computed calibration proposal, or the sentence why there is none.
using ProposalOutcome = Expected<broker::calibration::CalibrationReport, std::string>;

// The host keys of the head sets placed, or the sentence why not.
using UploadOutcome = Expected<std::vector<std::string>, std::string>;

struct TrainingJob {
  owner_check::TaskReceiver<TrainingOutcome> receiver;
  double started = 0;  // the window's clock, in seconds
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct LearningUiState {
  std::optional<TrainingJob> training;
  std::optional<owner_check::TaskReceiver<UploadOutcome>> upload;
  std::optional<broker::calibration::CalibrationReport> proposal;
  // Replaying the whole decision log takes a while, so a proposal is computed on a task.
  std::optional<owner_check::TaskReceiver<ProposalOutcome>> proposing;
  std::optional<std::pair<platform::PowerSource, double>> power;  // the reading and when
};

}  // namespace tovrel::desktop::ui::learning_ui
