/*
 * Runs the store routes as plain function calls against the fixture's accounts and hub, then
 * checks the outcome in the returned value, in the directory's tables, and in the hub's open store
 * or its file. The order of setup matters: an account and its first device come from owner(), a
 * store is made from a request signed by that device, and a further device joins the account
 * before it can join the store. Refusals are run from tables of cases, with a footprint taken
 * beforehand and compared after each one. The last test goes through the store's own sign-in, to
 * show that it follows the directory.
 */
#include "relay/account_service/vault_stores.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "relay/account_service/hub_accounts_test_support.hpp"
#include "relay/account_service/revoke.hpp"
#include "relay/device_sign_in/sign_in.hpp"
#include "relay/hub/hub.hpp"
#include "relay/hub/team_sign_in.hpp"

namespace tovrel_relay::server::account {
namespace {

using testing::ClientDevice;
using testing::kNow;
using testing::kOrigin;
using testing::kVault;

using AccountVaultStores = testing::HubAccountsTest;

TEST_F(AccountVaultStores, AStoreIsMadeWithItsFirstDeviceAndASecondRequestForTheVaultAnswersIt) {
  ClientDevice laptop;
  const auto caller = owner(laptop);
  const auto store = fresh_store_id();
  auto made = make_store(*accounts_, caller, create_request(laptop, store), kNow);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->team_id, store.str());
  EXPECT_EQ(made->name, "Work");
  EXPECT_EQ(made->account_id, caller.account_id);
  EXPECT_FALSE(made->shared);
  ASSERT_EQ(made->devices.size(), 1u);
  EXPECT_EQ(made->devices[0].device_id, caller.device_id);
  ASSERT_TRUE(hub().team(store));
  EXPECT_EQ(hub().team(store)->kind(), TeamKind::account);
  // The creation also appends to the account's device list. That entry is what the request's
  // statement signs, and it carries the store id.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_list WHERE op = 'store' AND team_id = '" + store.str() + "'"), 1);

  // Another store id and a stale statement: the vault's store is the answer all the same.
  const auto again = make_store(*accounts_, caller, create_request(laptop, fresh_store_id(), kVault, 7), kNow);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->team_id, store.str());
  auto listed = list_stores(*accounts_, caller);
  ASSERT_TRUE(listed);
  // Still one store after two requests, so the second request's id was not kept.
  ASSERT_EQ(listed->size(), 1u);
  // Comparing the JSON forms covers the whole view, devices included, and not just the id.
  EXPECT_EQ(api::to_value((*listed)[0]), api::to_value(*made));
}

// Each case starts from a request that would succeed and spoils one thing, so the expected message
// shows which check refused it.
TEST_F(AccountVaultStores, RefusedCreationsChangeNothing) {
  ClientDevice laptop;
  const auto caller = owner(laptop);
  ClientDevice stranger;
  const auto other = owner(stranger);
  const auto deleted = fresh_store_id();
  // The id is used by another account and its store is then deleted. The case below that reuses it
  // shows that an id stays taken across accounts and after deletion.
  ASSERT_TRUE(make_store(*accounts_, other, create_request(stranger, deleted, "11111111-2222-4333-8444-555555555555"), kNow));
  ASSERT_TRUE(delete_store(*accounts_, other, deleted, kNow));
  const auto on_disk = fresh_store_id();
  {
    // A bare file, with no store made for the id, so the file itself has to be what makes the id
    // taken.
    std::ofstream(dir_->path() / "teams" / (on_disk.str() + ".db")) << "left behind";
  }
  // The path above is put together by hand. This proves it is the path the hub's config gives for
  // the id; otherwise the "id with a file" case would test nothing.
  ASSERT_TRUE(std::filesystem::exists((*hub_)->config().team_path(on_disk)));

  // A function and not a value: each call takes a fresh store id, so no two cases share one by
  // accident. The requests can all be built up front because a refused creation leaves the list
  // where it was.
  const auto good = [&] { return create_request(laptop, fresh_store_id()); };
  struct Case {
    std::string label;
    api::VaultStoreCreate request;
    std::string message;
  };
  std::vector<Case> cases;
  const auto with = [&](std::string label, auto change, std::string message) {
    api::VaultStoreCreate request = good();
    change(request);
    cases.push_back({std::move(label), std::move(request), std::move(message)});
  };
  const std::string uuid = "The vault id is a UUID of 36 lowercase characters.";
  const std::string name = "The vault name is 1 to 64 bytes with no control character.";
  with("upper-case vault id", [](auto& r) { r.vault_id = "0F8E2A44-9C1B-4D6E-8A2F-3B5C7D9E1F20"; }, uuid);
  // Still 36 characters, 32 hex digits and four more letters, so a check of the length alone would
  // let it through.
  with("vault id without dashes", [](auto& r) { r.vault_id = "0f8e2a449c1b4d6e8a2f3b5c7d9e1f20aaaa"; }, uuid);
  // Three spaces are within 1 to 64 bytes if simply counted; the refusal shows that a name of
  // blanks counts as empty.
  with("empty name", [](auto& r) { r.name = "   "; }, name);
  with("65-byte name", [](auto& r) { r.name = std::string(65, 'n'); }, name);
  with("name with a tab", [](auto& r) { r.name = "Wo\trk"; }, name);
  // U+0085 is the two bytes C2 85 in UTF-8. Neither is below 0x20, so a check for low control
  // bytes would miss it; the name has to be read as characters.
  with("name with U+0085", [](auto& r) { r.name = "Wo\xc2\x85rk"; }, name);
  with("store id", [](auto& r) { r.team_id = "t_UPPERCASE1"; }, "The store id is t_ and 10 characters of a-z and 2-7.");
  with("statement", [](auto& r) { r.statement = std::string(101, 'A'); }, "The statement is not valid.");
  // A genuine signature by the same device, but over the entry of another fresh store id, so it
  // fails on what was signed and not on its form.
  with("signature of another entry", [&](auto& r) { r.statement = good().statement; },
       "The statement is not the signature of this device over the next entry of the device list. Nothing changed.");
  // The version counts here because the vault has no store yet. In the test above the vault
  // already had one, and the stale version 7 did not matter.
  with("stale version", [&](auto& r) { r = create_request(laptop, fresh_store_id(), kVault, 2); },
       "The device list changed. Read the account again and sign the new version.");
  const std::string taken = "That store id is taken. Make a new id and sign its entry again.";
  with("id of a deleted store", [&](auto& r) { r = create_request(laptop, deleted); }, taken);
  with("id with a file", [&](auto& r) { r = create_request(laptop, on_disk); }, taken);

  // Taken after the setup and after all the requests are built, so a difference can come from
  // make_store alone.
  const std::string before = footprint(caller.account_id);
  for (const auto& c : cases) {
    auto made = make_store(*accounts_, caller, c.request, kNow);
    ASSERT_FALSE(made) << c.label;
    EXPECT_EQ(made.error().message, c.message) << c.label;
    EXPECT_EQ(footprint(caller.account_id), before) << c.label;
  }
  EXPECT_TRUE(make_store(*accounts_, caller, good(), kNow));  // the list was left at its head
}

TEST_F(AccountVaultStores, OnlyTheOwnersDevicesInTheStoreDeleteIt) {
  ClientDevice laptop;
  const auto caller = owner(laptop);
  const auto store = fresh_store_id();
  ASSERT_TRUE(make_store(*accounts_, caller, create_request(laptop, store), kNow));
  ClientDevice phone;
  // Unqualified, add_device is the helper that adds a device to the account; account::add_device,
  // used further down, is the route that adds one to a store.
  const auto second = add_device(caller, laptop, phone);  // of the account, not of the store
  ClientDevice stranger;
  const auto other = owner(stranger);

  const std::string refusal = "Only a device in the vault store, of the account that made it, deletes it.";
  EXPECT_EQ(delete_store(*accounts_, second, store, kNow).error().message, refusal);
  // Another account gets the same refusal as the account's own device outside the store. "No such
  // vault store." is kept for an id that has no store.
  EXPECT_EQ(delete_store(*accounts_, other, store, kNow).error().message, refusal);
  EXPECT_EQ(delete_store(*accounts_, caller, fresh_store_id(), kNow).error().message, "No such vault store.");
  ASSERT_TRUE(hub().team(store));

  ASSERT_TRUE(delete_store(*accounts_, caller, store, kNow));
  // A deletion has to clear three places: the hub's open store, the file on disk and the
  // directory's device rows.
  EXPECT_FALSE(hub().team(store));
  EXPECT_FALSE(std::filesystem::exists((*hub_)->config().team_path(store)));
  EXPECT_EQ(scalar("SELECT count(*) FROM account_store_device WHERE team_id = '" + store.str() + "'"), 0);
  auto listed = list_stores(*accounts_, caller);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(AccountVaultStores, DevicesJoinOnlyFromTheStoreWithTheirCheckedKeyAndLeaveWhenRemoved) {
  ClientDevice laptop;
  const auto caller = owner(laptop);
  const auto store = fresh_store_id();
  ASSERT_TRUE(make_store(*accounts_, caller, create_request(laptop, store), kNow));
  ClientDevice phone;
  const auto second = add_device(caller, laptop, phone);
  ClientDevice stranger;
  const auto other = owner(stranger);
  // The request carries the key that the adding person checked, next to the device id, so that the
  // route can compare it with the key the directory holds.
  const api::StoreDeviceAdd phone_add{second.device_id, phone.key.public_key_b64()};

  struct Refusal {
    std::string label;
    AccountCaller by;
    api::StoreDeviceAdd request;
    std::string message;
  };
  // An unknown device and a device of an unrelated account get the same words, so the answer does
  // not reveal which device ids exist.
  const std::vector<Refusal> refusals = {
      {"not a device id", caller, {"phone", phone_add.public_key}, "The device id is not valid."},
      {"not a key", caller, {second.device_id, "AAAA"}, "The public key is not a P-256 key."},
      {"caller outside the store", second, phone_add, "Only a device in the vault store adds a device to it."},
      {"unknown device", caller, {"dev_aaaaaaaaaa", phone_add.public_key},
       "That device belongs to an account outside your family or team."},
      {"device of an account it is not shared with", caller, {other.device_id, stranger.key.public_key_b64()},
       "That device belongs to an account outside your family or team."},
      {"another key than the device's", caller, {second.device_id, stranger.key.public_key_b64()},
       "That device has another key than the one you checked. Nothing was added."},
  };
  // The store file has its own device table, apart from the directory's rows, so a refusal has to
  // be checked there as well. Revoked rows count too.
  const auto store_devices = [&] {
    return hub::testing::column(*hub().team(store)->store(), "SELECT count(*) FROM device");
  };
  const std::string before = footprint(caller.account_id);
  const auto devices_before = store_devices();
  for (const auto& r : refusals) {
    auto added = account::add_device(*accounts_, r.by, store, r.request, kNow);
    ASSERT_FALSE(added) << r.label;
    EXPECT_EQ(added.error().message, r.message) << r.label;
    EXPECT_EQ(footprint(caller.account_id), before) << r.label;
    EXPECT_EQ(store_devices(), devices_before) << r.label;
  }

  auto added = account::add_device(*accounts_, caller, store, phone_add, kNow);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->device_id, second.device_id);
  // Adding the same device again succeeds and answers with the same store device. The live count
  // below stays at 2, the laptop and the phone.
  auto repeat = account::add_device(*accounts_, caller, store, phone_add, kNow);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->store_device_id, added->store_device_id);
  EXPECT_EQ(hub::testing::column(*hub().team(store)->store(),
                                 "SELECT count(*) FROM device WHERE revoked_at IS NULL"),
            std::vector<std::string>{"2"});

  // Removing the phone from the account takes it out of the store file at once.
  const auto [version, statement] = next_statement(laptop, api::ListOp::remove, phone.key.public_key());
  // One second later than the additions, so the revoked_at read below can be told apart from the
  // time the phone was added.
  auto revoked = revoke(*accounts_, caller, second.device_id, statement, version, kNow + 1);
  ASSERT_TRUE(revoked) << revoked.error().message;
  EXPECT_EQ(revoked->removed_from_stores, 1u);
  // The row stays in the store file, marked with the time of the removal, and is not deleted.
  EXPECT_EQ(hub::testing::column(*hub().team(store)->store(), "SELECT revoked_at FROM device WHERE id = " +
                                                                  std::to_string(added->store_device_id)),
            std::vector<std::string>{std::to_string(kNow + 1)});
  // Removals are queued in the directory's transaction and applied to the store after the commit.
  // An empty queue shows that this was done before revoke returned.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_store_removal"), 0);
  auto view = accounts_->directory().with([&](Connection& conn) { return store_view(conn, store, caller.account_id); });
  ASSERT_TRUE(view);
  EXPECT_EQ(view->devices.size(), 1u);
}

TEST_F(AccountVaultStores, AStoresDeviceSignsInWithAStoreNonceOnlyWhileItIsLiveInTheStore) {
  ClientDevice laptop;
  const auto caller = owner(laptop);
  const auto store = fresh_store_id();
  ASSERT_TRUE(make_store(*accounts_, caller, create_request(laptop, store), kNow));
  ClientDevice phone;
  const auto second = add_device(caller, laptop, phone);
  ASSERT_TRUE(account::add_device(*accounts_, caller, store, {second.device_id, phone.key.public_key_b64()}, kNow));
  // Gives the store's sign-in the directory's rule on which store devices are still entitled; the
  // refusals at the end rest on it.
  hub().store_devices().install(store_device_live);
  const auto core = hub().team(store);
  ASSERT_TRUE(core);

  const std::string key = phone.key.public_key_b64();
  const auto challenge = [&](std::uint64_t now) {
    return devices::challenge_for(hub::team_sign_in(*core), {store, key}, std::nullopt, now);
  };
  const auto token_for = [&](const std::string& nonce, std::uint64_t now) {
    // The signature covers the origin, the store id, the key and the nonce, so the text built here
    // must match the one the sign-in checks.
    const auto message = device::sign_in_message(hub().config().sign_in_origins().front(), store.text(), key, nonce);
    return devices::token(hub::team_sign_in(*core), {store, key, nonce, phone.sign(message)}, now);
  };
  auto first = challenge(kNow);
  ASSERT_TRUE(first) << first.error().message;
  const std::string nonce = (*first)["nonce"];
  auto granted = token_for(nonce, kNow);
  ASSERT_TRUE(granted) << granted.error().message;
  const auto answer = tovrel::json::Json::parse(granted->body.view());
  // The token is accepted either inside a "result" object or at the top level of the answer.
  const std::string token = answer.contains("result") ? answer["result"]["token"] : answer["token"];
  EXPECT_TRUE(core->device_auth().resolve(token, kNow));
  EXPECT_EQ(token_for(nonce, kNow).error().code, "unauthenticated") << "a spent nonce";

  // Between the challenge and the token the directory takes the phone out of the store,
  // before the store file hears of it.
  auto second_challenge = challenge(kNow);
  ASSERT_TRUE(second_challenge);
  ASSERT_TRUE(exec("DELETE FROM account_store_device WHERE device_id = '" + second.device_id + "'"));
  // The nonce is unspent and the signature is good, so the missing directory row is what refuses
  // the token. The next line shows that the challenge step asks the directory too.
  EXPECT_EQ(token_for((*second_challenge)["nonce"], kNow).error().code, "unauthenticated");
  EXPECT_EQ(challenge(kNow).error().code, "unauthenticated");
}

}  // namespace
}  // namespace tovrel_relay::server::account
