// The account tests over a relay whose hub owns the directory, so that vault stores get
// their files, and the client side of a vault store's creation.
#pragma once

#include <filesystem>
#include <fstream>

#include "relay/account_service/accounts_test_support.hpp"
#include "relay/account_service/vault_stores.hpp"
#include "relay/hub/hub.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::account::testing {

inline constexpr std::string_view kVault = "0f8e2a44-9c1b-4d6e-8a2f-3b5c7d9e1f20";

// One relay per suite.
class HubAccountsTest : public AccountsTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tovrel::testing::TempDir();
    ASSERT_TRUE(directory::Directory::create(hub::testing::keyed_config(dir_->path())));
    auto opened = hub::Hub::open(hub::testing::keyed_config(dir_->path()), std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(opened) << opened.error().message;
    hub_ = new hub::HubHandle(std::move(*opened));
    directory_ = &(*hub_)->directory();
  }
  static void TearDownTestSuite() {
    (*hub_)->close_all();
    delete hub_;
    directory_ = nullptr;
    delete dir_;
  }
  void SetUp() override {
    auto made = Accounts::create({directory_->store(), &directory_->audit(), std::string(kOrigin), {100, 1000}, *hub_});
    ASSERT_TRUE(made);
    accounts_ = *made;
  }

  hub::Hub& hub() { return **hub_; }

  // A new store id that no test used before.
  static ids::TeamId fresh_store_id() {
    static int next = 0;
    std::string id = "t_store";
    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    int n = next++;
    for (int i = 0; i < 5; ++i, n /= 32) id.push_back(alphabet[static_cast<std::size_t>(n % 32)]);
    return *ids::TeamId::parse(id);
  }

  // The request of `by` for a store of `vault`, its store entry signed as a client signs it.
  static api::VaultStoreCreate create_request(const ClientDevice& by, const ids::TeamId& store,
                                              std::string_view vault = kVault, std::uint64_t version_offset = 1) {
    const auto [version, previous] = head_of(by.account_id);
    const std::string signer = by.key.public_key_b64();
    const device::ShareStatement entry{by.account_id, version + version_offset, previous, "store", std::nullopt,
                                       std::nullopt, store.str(), signer};
    return {std::string(vault), "  Work  ", store.str(), version + version_offset,
            by.sign(device::share_list_message(kOrigin, entry))};
  }

  // A caller for a device that made a fresh account.
  AccountCaller owner(ClientDevice& device) {
    const auto created = make_account(device);
    return {created.account_id, created.device_id, device.key.public_key()};
  }

  // What a refused request must leave as it was: rows, list entries and store files.
  std::string footprint(std::string_view account_id) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_->path() / "teams")) files += entry.is_regular_file();
    const std::string account(account_id);
    return std::to_string(scalar("SELECT count(*) FROM team")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account_store_device")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account_list WHERE account_id = '" + account + "'")) + "/" +
           std::to_string(files);
  }

  static inline hub::HubHandle* hub_ = nullptr;
};

}  // namespace tovrel_relay::server::account::testing
