// Accounts of one family for the peer tests, written as the group routes leave them, and
// the client side of the peer statements.
#pragma once

#include <string>
#include <vector>

#include "relay/account_service/hub_accounts_test_support.hpp"
#include "relay/device/statements.hpp"
#include "relay/group/queries.hpp"
#include "relay/peers/share_list.hpp"

namespace tovrel_relay::server::peers::testing {

using account::testing::ClientDevice;
using account::testing::kNow;
using account::testing::kOrigin;

struct Peer {
  ClientDevice device;
  AccountCaller caller;
  std::string root() const { return device.key.public_key_b64(); }  // the first device is the root
};

template <class Base>
class PeersFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    this->accounts_->set_groups(std::make_shared<group::DirectoryGroups>());
  }

  Peer account() {
    Peer out;
    const auto created = this->make_account(out.device);
    out.caller = {created.account_id, created.device_id, out.device.key.public_key()};
    return out;
  }

  // A family whose owner is the first account; the others are members in `state`.
  void family(const std::vector<const Peer*>& members, std::string_view state = "active") {
    static int next = 0;
    std::string id = "grp_family";
    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    for (int i = 0, n = next++; i < 4; ++i, n /= 32) id.push_back(alphabet[static_cast<std::size_t>(n % 32)]);
    ASSERT_TRUE(this->exec("INSERT INTO \"group\" (id, kind, owner_account, created_at) VALUES ('" + id +
                           "', 'family', '" + members[0]->caller.account_id + "', 1)"));
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string& account_id = members[i]->caller.account_id;
      ASSERT_TRUE(this->exec("INSERT INTO group_member (group_id, account_id, role, state, created_at) VALUES ('" + id +
                             "', '" + account_id + "', '" + (i == 0 ? "owner" : "member") + "', '" +
                             std::string(i == 0 ? "active" : state) + "', 1)"));
      ASSERT_TRUE(this->exec("UPDATE account SET group_id = '" + id + "' WHERE id = '" + account_id + "'"));
    }
  }

  // `by`'s sharing entry as the next one of its list (or at `version` when given).
  static api::AccountListAppend entry(const Peer& by, api::ListOp op, std::optional<std::string> account,
                                      std::optional<std::string> root, std::optional<std::string> team,
                                      std::uint64_t version_offset = 1) {
    const auto [version, previous] = Base::head_of(by.caller.account_id);
    const std::string signer = by.device.key.public_key_b64();
    const device::ShareStatement statement{by.caller.account_id,
                                           version + version_offset,
                                           previous,
                                           api::kListOpWords[static_cast<std::size_t>(op)],
                                           account,
                                           root,
                                           team,
                                           signer};
    // Signed before the fields move into the request, since the statement views them.
    std::string signature = by.device.sign(device::share_list_message(kOrigin, statement));
    return {version + version_offset, op, std::move(account), std::move(root), std::move(team), std::move(signature)};
  }
  // `by` pins `peer` by its root.
  api::AccountListAppend pin(const Peer& by, const Peer& peer) {
    return entry(by, api::ListOp::peer, peer.caller.account_id, peer.root(), std::nullopt);
  }
};

}  // namespace tovrel_relay::server::peers::testing
