// The pieces that every way of turning relay sync on shares: a vault's relay settings in
// the data directory, and the mark of its sync link as a task started with it.
// Plain functions; GUI thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/registry.hpp"
#include "desktop/sync_worker/relay_reply.hpp"
#include "sync/relay_sync.hpp"

namespace tovrel::desktop {

tovrel::sync::RelayConfig relay_config(const std::filesystem::path& data_dir, const std::filesystem::path& vault_path,
                                       std::string url, std::vector<std::string> alt,
                                       std::optional<std::array<std::uint8_t, 32>> pin, std::string_view id);
std::optional<ui::sync::relay::LinkMark> mark_of(const std::optional<vaults::SyncLink>& link);
// The address of the hosted service's relay, whose team copies can move into an account store.
std::string hosted_relay_address();

}  // namespace tovrel::desktop
