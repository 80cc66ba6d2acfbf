// The Decisions place's model: the snapshot `Open` of everything that waits for the owner,
// built afresh every frame from the vault, the approval queue and the app, and the rules
// that keep the selection valid from one snapshot to the next. Nothing here is cached
// across frames except the `State` the app holds; every source that cannot be read gives
// an empty list.
//
// Thread-safety: GUI thread only; vault reads go through the owner session's mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "desktop/ui/decisions/state.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "owner/store_session/corrections.hpp"
#include "questions/answer.hpp"
#include "questions/approval_records/records.hpp"
#include "vault/access/access.hpp"
#include "vault/access/access_once.hpp"
#include "vault/agent_items/agent_items.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::decisions_bouncer {
// The leading mark of a waiting row and of a detail header: a tile, or an agent's avatar
// drawn from its name.
struct Mark {
  std::variant<kit::Tile, std::string> look;
  static Mark avatar(std::string name) { return Mark{std::move(name)}; }
};
}  // namespace tovrel::desktop::ui::decisions_bouncer

namespace tovrel::desktop::ui::decisions {

using broker::approvals::PendingRun;

// The owner-question timeout when no broker runs.
inline constexpr std::chrono::seconds kDefaultTimeout{300};
// Query bounds of the snapshot.
inline constexpr std::size_t kLegacyLimit = 1000;

struct Waiting {
  PendingRun run;
  std::chrono::nanoseconds time_left{0};  // never negative
};

// A question another computer of the owner asked through the relay, as the questions worker
// opened it; `id` is its number there.
struct RemoteWaiting {
  questions::answer::OpenedQuestion question;
  PendingRun run;
  std::string device;
  std::uint64_t id = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t time_left = 0;  // whole seconds
  std::optional<std::string> note;
};

using bouncer::ConnectLine;

struct Open {
  std::vector<ConnectLine> connects;
  std::vector<vault::access::AccessRequest> requests;  // legacy notes without a scoped record
  std::vector<vault::access_once::AccessRecord> records;
  std::vector<Waiting> waiting;  // soonest timeout first
  std::vector<RemoteWaiting> remote;
  std::vector<vault::agent_items::CredentialRequest> credential_requests;
  std::vector<owner::owner_store::Suggestion> suggestions;

  // One key per item: connects, runs, remote questions, access records, legacy notes,
  // credential requests, suggestions.
  std::vector<Key> keys() const;
  std::size_t size() const;
};

struct ListRow {
  Key key;
  std::string title;
  std::string subtitle;
  std::optional<std::string> time_left;
  decisions_bouncer::Mark mark;
  bool remote = false;
  bool production = false;
};

// The Connect key's id of a connect line.
std::uint64_t connect_id(std::string_view line_id);

[[nodiscard]] Open open(AppHost& app, const std::vector<PendingRun>& runs);
[[nodiscard]] std::vector<Waiting> waiting(AppHost& app, const std::vector<PendingRun>& runs);
// `ages`: the queue's (question id, age) pairs; a run missing there has the whole timeout.
[[nodiscard]] std::vector<Waiting> waiting_with(const std::vector<PendingRun>& runs,
                                                const std::vector<std::pair<std::uint64_t, std::chrono::nanoseconds>>& ages,
                                                std::chrono::nanoseconds timeout);
[[nodiscard]] std::vector<RemoteWaiting> remote_waiting(AppHost& app);
// Keeps the selection on an item that still waits; a second call changes nothing.
void sync_selection(State& state, const Open& snapshot);
[[nodiscard]] std::size_t badge_count(AppHost& app, const std::vector<PendingRun>& runs);
// The first 28 characters, or 27 and "…" for a longer text.
[[nodiscard]] std::string short_text(std::string_view text);

}  // namespace tovrel::desktop::ui::decisions
