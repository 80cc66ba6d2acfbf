// The pieces that every way of turning relay sync on shares: a vault's relay settings in
// the data directory, and the mark of its sync link as a task started with it.
// Plain functions; GUI thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/registry.hpp"
#include "broker/approval_queue/owner_gate.hpp"
#include "desktop/sync_worker/relay_reply.hpp"
#include "sync/relay_sync.hpp"

namespace tovrel::desktop {

tovrel::sync::RelayConfig relay_config(const std::filesystem::path& data_dir, const std::filesystem::path& vault_path,
                                       std::string url, std::vector<std::string> alt,
                                       std::optional<std::array<std::uint8_t, 32>> pin, std::string_view id);
std::optional<ui::sync::relay::LinkMark> mark_of(const std::optional<vaults::SyncLink>& link);
// The address of the hosted service's relay, whose team copies can move into an account store.
std::string hosted_relay_address();
// Why an owner check no longer covers the action, for the owner.
std::string refusal_text(broker::approvals::owner_auth::ProofRefusal refusal);

// The name a new relay settings file is written under before it replaces the old one.
inline constexpr std::string_view kStagedSuffix = ".relay-new";
// A relay task's window is drawn again this often while the task runs.
inline constexpr std::chrono::milliseconds kTaskRepaint{200};
inline constexpr std::string_view kUnlockFirst = "Unlock the vault first.";
inline constexpr std::string_view kNoAnswer = "The relay call ended without an answer. Try again.";
inline constexpr std::string_view kSignInFirst =
    "Sign in to Tovrel Connect with the key of this computer. Then the vaults of your account show here.";

}  // namespace tovrel::desktop
