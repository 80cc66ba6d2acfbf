// This computer's weekly feed, built from the open vault: every agent with its recent credential
// uses, its action kinds of the last seven days, its standing item exceptions and its
// per-day counts, with the Mac's week totals and the state of its remote access. The
// feed-publishing worker builds it each time it publishes, then fits, seals and uploads it.
//
// build_feed runs on the caller's thread under the caller's hold of the vault and keeps
// nothing between calls. REMOTE_ACCESS_PROBLEM is the one process-wide state: the node
// writes it, the builder reads it, each a single relaxed atomic operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "questions/feed.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::questions::feed {

// True while the remote-access node sees a problem with its route.
extern std::atomic<bool> REMOTE_ACCESS_PROBLEM;

// The Mac as the caller names it.
struct MacIdentity {
  std::string device_id;
  std::string name;
};

// The feed of the vault at `now`; the first failing vault read ends the build with its
// error, never with a partial feed. Limits are fit's, not the builder's.
vault::Result<Feed> build_feed(vault::Vault& vault, const MacIdentity& mac, std::uint64_t seq, std::uint64_t now);

// "codex", "t3", "claude" or "other", tested in that order on the ASCII-lower-cased name.
std::string_view host_of(std::string_view stored_name);
// Each project cleaned to 256 bytes; empty ones and repeats skipped; at most 16.
std::vector<std::string> projects_of(const std::vector<std::string>& projects);

}  // namespace tovrel::questions::feed
