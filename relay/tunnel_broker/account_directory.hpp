// The broker's questions about accounts and nodes, answered over the relay's directory: the
// account device behind a token (the account service's check), the node a device registered,
// a node by id, and whether an account holds a live grant on a node. Holds only weak handles:
// once the relay is gone every answer is "cannot check".
//
// Thread-safety: called from every tunnel thread; each call takes the store's lock.
#pragma once

#include <memory>

#include "relay/account_service/accounts.hpp"
#include "relay/hub/hub.hpp"
#include "relay/tunnel_broker/directory.hpp"

namespace tovrel_relay::server::tunnel {

class AccountDirectory final : public TunnelDirectory {
 public:
  AccountDirectory(std::weak_ptr<hub::Hub> hub, std::weak_ptr<account::Accounts> accounts)
      : hub_(std::move(hub)), accounts_(std::move(accounts)) {}

  DirectoryAnswer<Caller> caller(std::string_view bearer_token) override;
  DirectoryAnswer<std::optional<NodeEntry>> device_node(const Caller& caller) override;
  DirectoryAnswer<std::optional<NodeEntry>> node(std::string_view node_id) override;
  DirectoryAnswer<bool> has_grant(std::string_view node_id, std::string_view account_id) override;

 private:
  std::weak_ptr<hub::Hub> hub_;
  std::weak_ptr<account::Accounts> accounts_;
};

// The node of a "SELECT id, account_id, device_id FROM tunnel_node WHERE <column> = ?1".
error::RelayResult<std::optional<NodeEntry>> node_entry(tovrel::sql::Connection& conn, std::string_view column_sql,
                                                        std::string_view value);
// Whether two accounts are active members of one family or team group.
error::RelayResult<bool> share_group(tovrel::sql::Connection& conn, std::string_view a, std::string_view b);

}  // namespace tovrel_relay::server::tunnel
