// The traces a run leaves: activity entries in the vault (what the owner sees in the
// history), item-use rows of refused runs, and the decision log line. None of them fails
// the run; a write that fails is dropped.
//
// `record` runs with the vault slot's lock held by the caller; `record_locked` takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/run/check.hpp"
#include "broker/run/run.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::broker::run {

// One activity entry for the run's items: "{message} Purpose: {purpose}".
void record(vault::Vault& vault, const vault::agents::AgentSummary& agent, const RunRequest& request,
            std::string_view label, vault::agents::ActivityDecision decision, std::string_view message);

// `record`, only while the vault checked for the run is still the open, usable one.
void record_locked(const vault::SharedVaultSlot& slot, const Checked& checked, const RunRequest& request,
                   std::string_view label, vault::agents::ActivityDecision decision, std::string_view message);

// The item uses of a run that the access checks refused (none for a malformed request).
void record_refused(vault::Vault& vault, const vault::agents::AgentSummary& agent, const RunRequest& request,
                    std::string_view code);

// Stores the owner's remembered answer for the run's items under the chosen project and
// kind; gives how many answers were stored, or the sentence why nothing was. The caller
// holds the vault lock.
Expected<std::size_t, std::string> save_answer(vault::Vault& vault, const Checked& checked,
                                               const approvals::ProjectChoice& choice, std::string_view answered_on,
                                               const std::vector<std::string>& run_hosts);

// "iPhone", the device's name, "this computer" or "".
std::string answered_on_of(std::uint8_t channel, const std::optional<std::string>& device);

}  // namespace tovrel::broker::run
