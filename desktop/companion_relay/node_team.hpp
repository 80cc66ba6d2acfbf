// The vault's questions team on this computer's own node: making sure the approvals go through a
// team the node hosts, and moving approvals that go through another relay onto a new team
// of the node, which the owner's phone joins before the move is finished or cancelled.
//
// These steps need both the node and the vault's memberships, so they sit here, above both,
// and take the `Node` they act on. Every operation blocks on the node or a relay: call them
// from background tasks. The vault slot's lock is held only for the vault steps, never while
// the node or a relay is called; each later vault step checks the session epoch again.
// `Mover` keeps the one pending move under its own lock and may be used from any thread.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/error.hpp"
#include "node/node.hpp"
#include "questions/client.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/sync_error.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::relay::questions_team {

using node::NodeError;
using vault::trusted_device::RelayMembership;
template <class T>
using NodeResult = std::expected<T, NodeError>;

// The name every team made on the node for approvals has.
inline constexpr std::string_view kTeamName = "Approvals";

// What the window needs of a started move to pair the owner's phone into the new team.
struct MoveStart {
  std::string team_id;
  std::string previous_team;
  sync::relay_http::RelayUrl relay;
  std::string device_name;  // this computer's name on the node's route
  std::shared_ptr<const questions::client::QuestionsClient> client;
  // This computer's seat in the new team (with its key), for the pairing's sign-in.
  RelayMembership membership;
};

// A finished move: the new team, and whether the previous team was emptied.
struct Moved {
  std::string team_id;
  bool emptied = false;
  // The previous team when it served only the questions and was not emptied, to try again later.
  std::optional<RelayMembership> left_over;
};

// A sync failure as the node reports it, with the failure's own sentence.
NodeError sync_error(const sync::SyncError& error);

// A new team "Approvals" on the running node with a new key of this computer, pinned to the node.
NodeResult<RelayMembership> new_node_team_at(node::backend::RunningNode& running, std::string_view origin,
                                             const net::pin::Pin& pin, const std::vector<std::string>& alternatives,
                                             std::string_view device_name);

// The vault's questions membership on this node, made (and adopted) when the vault has none.
NodeResult<RelayMembership> ensure_on_node(node::Node& node, const vault::SharedVaultSlot& slot,
                                           std::string_view device_name);

// The one pending move of a vault's approvals onto the node; a new start replaces it.
class Mover {
 public:
  Mover() = default;
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  // Makes the node team for a vault whose approvals go through another relay.
  NodeResult<MoveStart> move_approvals(node::Node& node, const vault::SharedVaultSlot& slot,
                                       std::string_view device_name);
  // The vault's questions go to the node team; a previous team that served only questions
  // is emptied. Consumes the move whatever follows.
  NodeResult<Moved> finish_move(const vault::SharedVaultSlot& slot, std::string_view device_name);
  // The same, while the previous membership stays as it is.
  NodeResult<Moved> finish_move_keeping_hosted(const vault::SharedVaultSlot& slot, std::string_view device_name);
  // Drops the pending move; its team stays on the node.
  void cancel_move();
  bool pending() const;

 private:
  struct Move {
    RelayMembership membership;
    std::string previous_team;
    vault::Epoch epoch{};
  };
  NodeResult<Move> take();

  mutable std::mutex mutex_;
  std::optional<Move> move_;
};

}  // namespace tovrel::relay::questions_team
