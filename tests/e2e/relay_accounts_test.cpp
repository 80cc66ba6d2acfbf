// A team device signs in to the relay in-process on loopback as the team command line does:
// a challenge over HTTP, the statement signed with its own P-256 key, the access token it
// trades it for, and that token as the bearer of its next requests. The team is made from
// an operator's team code with the owner's real device key.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/operator/operator_socket.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/serving/relay.hpp"
#include "tests/e2e/relay_tunnel_fixture.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

using plainhttp::testing::Answer;
using plainhttp::testing::RawClient;
using tovrel::json::Json;

using tunnel_e2e::kOrigin;
using tunnel_e2e::relay_config;
using tunnel_e2e::result_of;
using tunnel_e2e::send;
using tunnel_e2e::status_of;

// The token is left out for the calls a device makes before it has signed in, such as asking for a
// challenge.
std::optional<Answer> post(std::uint16_t port, std::string_view target, const std::string& body,
                           std::string_view token = {}) {
  return send(port, "POST", target, body, token);
}

// Writes the request by hand, always with an Authorization header, and gives nothing back when it
// cannot be sent; callers must check the result before they read it.
std::optional<Answer> get(std::uint16_t port, std::string_view target, std::string_view token) {
  RawClient client(port);
  if (!client.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                   std::string(token) + "\r\n\r\n")) {
    return std::nullopt;
  }
  return client.answer();
}

// The team is written to the stores on disk before any relay runs. A test then starts its relay
// with the same configuration over dir_ and finds the team there, owned by the device that holds
// key_.
class RelayDeviceSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto config = relay_config(dir_.path());
    auto team = tovrel_relay::server::testing::new_relay_with_team(config, key_.public_key());
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id;
  }

  // The challenge's nonce and origin, and the signed token request over them.
  std::string token_body(std::uint16_t port, const device::DeviceKey& key) {
    const std::string challenge_body = Json{{"team_id", team_.str()}, {"public_key", key.public_key_b64()}}.dump();
    auto challenge = post(port, "/v1/auth/challenge", challenge_body);
    EXPECT_TRUE(challenge);
    EXPECT_EQ(challenge->status_line, "HTTP/1.1 200 OK") << challenge->body;
    const Json answer = Json::parse(challenge->body);
    // The answer is read both with and without a "result" wrapper around it.
    const Json result = answer.contains("result") ? answer["result"] : answer;
    const std::string nonce = result["nonce"];
    EXPECT_EQ(result["origin"], kOrigin);
    // The signature covers the origin, the team, the public key and the nonce, so it fits only
    // this relay, this team and this one challenge. The origin is taken from the answer, after the
    // check above that it is the configured one.
    const auto message = device::sign_in_message(result["origin"].get<std::string>(), team_.text(),
                                                 key.public_key_b64(), nonce);
    // The body comes back as finished text, so that a test can send exactly the same bytes twice.
    return Json{{"team_id", team_.str()}, {"public_key", key.public_key_b64()}, {"nonce", nonce},
                {"signature", device::encode_b64(*key.sign(message))}}
        .dump();
  }

  tovrel::testing::TempDir dir_;
  // Made before SetUp runs, which needs its public key to write the team's owner device.
  device::DeviceKey key_ = *device::DeviceKey::generate();
  ids::TeamId team_;
};

TEST_F(RelayDeviceSignIn, TheOwnersDeviceSignsInAndItsAccessTokenAuthenticates) {
  auto relay = Relay::start(relay_config(dir_.path()), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();

  const std::string body = token_body(port, key_);
  auto granted = post(port, "/v1/auth/token", body);
  ASSERT_TRUE(granted);
  ASSERT_EQ(granted->status_line, "HTTP/1.1 200 OK") << granted->body;
  const Json answer = Json::parse(granted->body);
  const Json result = answer.contains("result") ? answer["result"] : answer;
  EXPECT_EQ(result["team"], "Platform");
  EXPECT_EQ(result["role"], "owner");
  // The team was made with this device's key, so its owner also counts as a holder of the team's
  // key.
  EXPECT_EQ(result["key_holder"], true);
  const std::string token = result["token"];

  // The same signed request again: its challenge is spent.
  auto replayed = post(port, "/v1/auth/token", body);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status_line, "HTTP/1.1 401 Unauthorized");

  // The access token names the owner's device: the owner-only route is not refused for who calls it.
  auto as_device = get(port, "/v1/members", token);
  ASSERT_TRUE(as_device);
  // "HTTP/1.1 " is nine characters long, so the three from position 9 are the status code. Only
  // 401 is ruled out here; what else the route answers is left open.
  EXPECT_NE(as_device->status_line.substr(9, 3), "401") << as_device->body;
  std::string forged = token;
  // The last character becomes 'b' if it was 'a' and 'a' otherwise, so the forged token always
  // differs from the real one by one character and keeps its length.
  forged.back() = forged.back() == 'a' ? 'b' : 'a';
  auto refused = get(port, "/v1/members", forged);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 401 Unauthorized");

  // A key the team does not know gets no challenge.
  const auto stranger = *device::DeviceKey::generate();
  auto unknown = post(port, "/v1/auth/challenge",
                      Json{{"team_id", team_.str()}, {"public_key", stranger.public_key_b64()}}.dump());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status_line, "HTTP/1.1 401 Unauthorized");
}

// An account device as its client program drives the account service over HTTP.
struct LaptopDevice {
  // Every device has a key of its own from the start. The struct also serves for phones and for
  // other people's devices, in spite of its name.
  device::DeviceKey key = *device::DeviceKey::generate();
  // The test must set this before it calls create_body() or sign_in(), since both sign over it.
  std::string account_id;
  // This and the token stay empty until sign_in() fills them from the relay's answer.
  std::string device_id;
  std::string token;

  std::string sign(const device::Bytes& message) const { return device::encode_b64(*key.sign(message)); }

  // The first entry of an account's device list. The device is both the key being entered and the
  // key that signs, as no earlier device can vouch for it. Its exact fields matter later: the next
  // entry is signed over this entry's hash, so a changed name here changes every hash built on it.
  account::DeviceEntry root_entry() const {
    return {api::ListOp::root, key.public_key(), key.public_key(), {}, std::nullopt, "Laptop"};
  }
  // The body that makes the account with this device as its first, named "Laptop".
  Json create_body() const {
    // The code is fixed, so the recovery test can build the same recovery key again from the same
    // words.
    const auto recovery = *device::RecoveryKey::from_code(tovrel::crypto::view("recovery code of the test"));
    // Two signatures go along. "signature" ties the device key to the recovery key for this
    // origin; "statement" signs version 1 of the device list, which has no hash of an earlier
    // entry because it is the first.
    return Json{{"account_id", account_id},
                {"name", "Ada"},
                {"device_name", "Laptop"},
                {"platform", "linux"},
                {"public_key", key.public_key_b64()},
                {"recovery_key", recovery.public_key_b64()},
                {"signature", sign(device::account_message(kOrigin, key.public_key_b64(), recovery.public_key_b64()))},
                {"statement", sign(account::list_message(kOrigin, account_id, 1, std::nullopt, root_entry()))}};
  }

  // Asks for a challenge, signs its nonce and trades the signature for a token. The account must
  // exist and have this device in its list by then. A later call would replace the stored token.
  void sign_in(std::uint16_t port) {
    const Json challenge = result_of(post(port, "/v1/account/challenge",
                                          Json{{"account_id", account_id}, {"public_key", key.public_key_b64()}}.dump()));
    const std::string nonce = challenge["nonce"];
    const auto message = device::account_sign_in_message(kOrigin, account_id, key.public_key_b64(), nonce);
    const Json granted = result_of(post(port, "/v1/account/token",
                                        Json{{"account_id", account_id}, {"public_key", key.public_key_b64()},
                                             {"nonce", nonce}, {"signature", sign(message)}}
                                            .dump()));
    token = granted["token"];
    device_id = granted["device_id"];
  }
};

// SetUp only makes empty stores and starts no relay, because some tests write rows or change the
// configuration first.
class RelayAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = relay_config(dir_.path());
    ASSERT_TRUE(Relay::init_empty(config));
  }
  // Each call builds the same settings over the same directory, so a test can open the directory
  // store itself and still meet the data its relay uses. The account routes are switched on here,
  // and the limits of 20 accounts a day and 100 in all lie far above the one or two a test makes.
  config::RelayConfig serving_config() const {
    auto config = relay_config(dir_.path());
    config.connect.account_routes = true;
    config.accounts_per_day = 20;
    config.accounts_max = 100;
    return config;
  }
  tovrel::testing::TempDir dir_;
};

// The account's device list grows by one signed entry at each step: the root is version 1, the
// phone's add is version 2 over the root's hash, and its removal is version 3 over the hash of the
// add.
TEST_F(RelayAccounts, AnAccountIsMadeASecondDeviceJoinsAndTheFirstRemovesIt) {
  auto relay = Relay::start(serving_config(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();

  // The laptop makes the account with its first device.
  LaptopDevice laptop;
  // The device picks the account id itself, because the id is part of the first list entry, which
  // is signed before the relay has answered anything.
  laptop.account_id = "acc_e2eaccount";
  const account::DeviceEntry root = laptop.root_entry();
  const Json create = laptop.create_body();
  const Json created = result_of(post(port, "/v1/account", create.dump()));
  EXPECT_EQ(created["account_id"], laptop.account_id);
  // Making an account is a call without a token. The same body sent with a bearer token gets 400.
  auto with_token = post(port, "/v1/account", create.dump(), "tovrel_mbr_" + std::string(64, 'a'));
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->status_line.substr(9, 3), "400");
  laptop.sign_in(port);

  // It links a phone, which joins with its own key; the laptop confirms with a signed add entry.
  const std::string link_hash = device::encode_b64(tovrel::crypto::sha256(tovrel::crypto::view("the link code")));
  // Only the SHA-256 hash of the link code goes to the relay, never the code. The phone's join
  // below must name the same hash to meet this link.
  result_of(post(port, "/v1/account/devices/link", Json{{"link_hash", link_hash}}.dump(), laptop.token));
  LaptopDevice phone;
  phone.account_id = laptop.account_id;
  // The phone has no token yet, so its own signature speaks for it. The signature covers the
  // account, the link hash, its key and its name.
  const Json joined = result_of(post(
      port, "/v1/account/devices/join",
      Json{{"account_id", phone.account_id}, {"link_hash", link_hash}, {"device_name", "Phone"},
           {"platform", "iphone"}, {"public_key", phone.key.public_key_b64()},
           {"signature", phone.sign(device::account_join_message(kOrigin, phone.account_id, link_hash,
                                                                 phone.key.public_key_b64(), "Phone"))}}
          .dump()));
  // The phone learns which key will confirm it, here the laptop's that made the link.
  EXPECT_EQ(joined["confirmer"]["public_key"], laptop.key.public_key_b64());
  const Json pending = result_of(send(port, "GET", "/v1/account/devices/pending", "", laptop.token));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["public_key"], phone.key.public_key_b64());

  // The hash is computed from the same message the laptop signed when it made the account. Any
  // difference in the fields would give another hash and break the chain.
  const std::string root_hash =
      account::entry_hash(account::list_message(kOrigin, laptop.account_id, 1, std::nullopt, root));
  // The phone is the key being added and the laptop the signer. The link hash ties this entry to
  // the join that the phone sent.
  const account::DeviceEntry add{api::ListOp::add, phone.key.public_key(), laptop.key.public_key(), {}, link_hash,
                                 "Phone"};
  const Json confirmed = result_of(post(
      port, "/v1/account/devices/pending/" + std::to_string(joined["join_id"].get<std::uint64_t>()) + "/confirm",
      Json{{"public_key", phone.key.public_key_b64()},
           {"version", 2},
           {"statement", laptop.sign(account::list_message(kOrigin, laptop.account_id, 2, root_hash, add))}}
          .dump(),
      laptop.token));
  // The phone can sign in now that the add entry stands in the list, and it gets the device id
  // that the confirmation gave out.
  phone.sign_in(port);
  EXPECT_EQ(phone.device_id, confirmed["device_id"]);

  // The laptop removes the phone: the phone's token is refused on its next request.
  const std::string add_hash =
      account::entry_hash(account::list_message(kOrigin, laptop.account_id, 2, root_hash, add));
  // A removal carries neither a link hash nor a name; the removed key and the signer are enough.
  const account::DeviceEntry remove{api::ListOp::remove, phone.key.public_key(), laptop.key.public_key(), {},
                                    std::nullopt, std::nullopt};
  const Json removed = result_of(send(
      port, "DELETE", "/v1/account/devices/" + phone.device_id,
      Json{{"version", 3},
           {"statement", laptop.sign(account::list_message(kOrigin, laptop.account_id, 3, add_hash, remove))}}
          .dump(),
      laptop.token));
  EXPECT_EQ(removed["device_id"], phone.device_id);
  // The token itself was good until now. It stops working because its device is gone, with no
  // sign-out by the phone.
  auto refused = send(port, "GET", "/v1/account/devices/pending", "", phone.token);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 401 Unauthorized");
}

TEST_F(RelayAccounts, AVaultStoreIsMadeListedAndDeletedAndThenTheAccountItself) {
  auto relay = Relay::start(serving_config(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();
  LaptopDevice laptop;
  laptop.account_id = "acc_e2evaultss";
  result_of(post(port, "/v1/account", laptop.create_body().dump()));
  laptop.sign_in(port);

  // The store entry is the list's second entry, signed over the store id the device chose.
  const std::string root_hash =
      account::entry_hash(account::list_message(kOrigin, laptop.account_id, 1, std::nullopt, laptop.root_entry()));
  const std::string store = "t_e2evaultst";
  const std::string signer = laptop.key.public_key_b64();
  // After the version, the hash before it and the operation come the peer account and the peer's
  // root, both empty here since a new store concerns no other account.
  const device::ShareStatement entry{laptop.account_id, 2, root_hash, "store", std::nullopt, std::nullopt, store,
                                     signer};
  // The version and store id are sent in the clear beside the signature, and must be the same
  // values that were signed in the entry.
  const Json create{{"vault_id", "6a1c3e5f-7b9d-4f2a-8c4e-6a8b0c2d4e6f"},
                    {"name", "Personal"},
                    {"team_id", store},
                    {"version", 2},
                    {"statement", laptop.sign(device::share_list_message(kOrigin, entry))}};
  const Json made = result_of(post(port, "/v1/account/vaults", create.dump(), laptop.token));
  EXPECT_EQ(made["team_id"], store);
  EXPECT_EQ(made["account_id"], laptop.account_id);
  // The device that makes a store is its first member without being added by a further call.
  ASSERT_EQ(made["devices"].size(), 1u);
  EXPECT_EQ(made["devices"][0]["device_id"], laptop.device_id);
  // The store is a database file of its own under "teams", named after the id the device chose.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "teams" / (store + ".db")));

  const Json listed = result_of(send(port, "GET", "/v1/account/vaults", "", laptop.token));
  ASSERT_EQ(listed.size(), 1u);
  // The listing must give the whole record exactly as the creation answered it, not only the same
  // id.
  EXPECT_EQ(listed[0], made);
  // This token is made up and was never granted, so it gets 401 rather than an empty list.
  auto unsigned_in = send(port, "GET", "/v1/account/vaults", "", "tovrel_act_" + std::string(64, 'a'));
  ASSERT_TRUE(unsigned_in);
  EXPECT_EQ(unsigned_in->status_line, "HTTP/1.1 401 Unauthorized");

  // Unlike the making of the store, this call sends no signed list entry, only the token.
  const Json deleted = result_of(send(port, "DELETE", "/v1/account/vaults/" + store, "", laptop.token));
  EXPECT_EQ(deleted["team_id"], store);
  EXPECT_TRUE(result_of(send(port, "GET", "/v1/account/vaults", "", laptop.token)).empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "teams" / (store + ".db")));

  // The account itself goes, and with it the token of its device.
  EXPECT_EQ(result_of(send(port, "GET", "/v1/account", "", laptop.token))["account_id"], laptop.account_id);
  // The count is 0 because the account's only store was deleted just above.
  EXPECT_EQ(result_of(send(port, "DELETE", "/v1/account", "", laptop.token))["deleted_stores"], 0);
  auto gone = send(port, "GET", "/v1/account", "", laptop.token);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status_line, "HTTP/1.1 401 Unauthorized");
}

TEST_F(RelayAccounts, TheRecoveryCodeTakesALostAccountBackOnANewDevice) {
  auto relay = Relay::start(serving_config(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();
  LaptopDevice laptop;
  laptop.account_id = "acc_e2erecover";
  result_of(post(port, "/v1/account", laptop.create_body().dump()));
  laptop.sign_in(port);

  // The laptop is lost: its removal of itself stands for the last device gone.
  const std::string root_hash =
      account::entry_hash(account::list_message(kOrigin, laptop.account_id, 1, std::nullopt, laptop.root_entry()));
  // Here the removed key and the signing key are the same, since the laptop takes itself off the
  // list. The entry is version 2 over the root's hash.
  const account::DeviceEntry remove{api::ListOp::remove, laptop.key.public_key(), laptop.key.public_key(), {},
                                    std::nullopt, std::nullopt};
  result_of(send(port, "DELETE", "/v1/account/devices/" + laptop.device_id,
                 Json{{"version", 2},
                      {"statement", laptop.sign(account::list_message(kOrigin, laptop.account_id, 2, root_hash,
                                                                      remove))}}
                     .dump(),
                 laptop.token));

  LaptopDevice phone;
  phone.account_id = laptop.account_id;
  // These are the words create_body() used, so this is the recovery key the account was made with.
  // The next one takes its place with the recovery.
  const auto current = *device::RecoveryKey::from_code(tovrel::crypto::view("recovery code of the test"));
  const auto next = *device::RecoveryKey::from_code(tovrel::crypto::view("the code after it"));
  const std::string public_key = phone.key.public_key_b64();
  const std::string recovery_key = next.public_key_b64();
  // One message is signed twice, by the phone's new key and by the recovery key. It names the next
  // recovery key too, so that key cannot be exchanged without spoiling both signatures.
  const auto message = device::account_recover_message(kOrigin, phone.account_id, public_key, recovery_key);
  // The phone starts the account's list anew: a root entry signed by itself, sent as version 1
  // with no hash before it, although the old list had reached version 2.
  const account::DeviceEntry root{api::ListOp::root, phone.key.public_key(), phone.key.public_key(), {},
                                  std::nullopt, "Phone"};
  Json recover{{"account_id", phone.account_id},
               {"device_name", "Phone"},
               {"platform", "iphone"},
               {"public_key", public_key},
               {"recovery_key", recovery_key},
               {"signature", phone.sign(message)},
               {"recovery_signature", device::encode_b64(next.sign(message))},
               {"statement", phone.sign(account::list_message(kOrigin, phone.account_id, 1, std::nullopt, root))}};
  // The code after it is not the account's code yet.
  auto guessed = post(port, "/v1/account/recover", recover.dump());
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status_line, "HTTP/1.1 403 Forbidden") << guessed->body;

  // Only this field changes between the two calls, so the 403 above can only have come from the
  // wrong recovery key.
  recover["recovery_signature"] = device::encode_b64(current.sign(message));
  const Json recovered = result_of(post(port, "/v1/account/recover", recover.dump()));
  EXPECT_EQ(recovered["account_id"], phone.account_id);
  phone.sign_in(port);
  EXPECT_EQ(phone.device_id, recovered["device_id"]);
  EXPECT_TRUE(result_of(send(port, "GET", "/v1/account/vaults", "", phone.token)).empty());
  // The laptop's old token stays refused after the recovery: taking the account back does not
  // bring back its earlier devices.
  auto old_token = send(port, "GET", "/v1/account/vaults", "", laptop.token);
  ASSERT_TRUE(old_token);
  EXPECT_EQ(old_token->status_line, "HTTP/1.1 401 Unauthorized");
}

TEST_F(RelayAccounts, TheAccountViewShowsWhenADeviceWasLastSeenOnlyToTheHour) {
  auto relay = Relay::start(serving_config(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();
  LaptopDevice laptop;
  laptop.account_id = "acc_e2elastsee";
  result_of(post(port, "/v1/account", laptop.create_body().dump()));
  laptop.sign_in(port);

  // A second device of the account that has not signed in yet, as a confirmed join leaves
  // it; the test then writes the times it was last seen into its row.
  auto directory = directory::Directory::open(serving_config());
  // This is a second handle on the directory database while the relay is running, so the relay
  // sees each row the test writes at its next request.
  ASSERT_TRUE(directory) << directory.error().message;
  const auto phone = *device::DeviceKey::generate();
  // Both statements use ?1 for the account and ?2 for the phone's key. ?3 is bound only when a
  // time is given, because the INSERT has no third parameter.
  const auto write = [&](const char* sql, std::optional<std::int64_t> seen) {
    auto done = directory->store()->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
      auto stmt = conn.prepare(sql);
      if (!stmt) return tovrel::fail("relay_error", stmt.error().message);
      stmt->bind(1, laptop.account_id).bind_blob(2, phone.public_key());
      if (seen) stmt->bind(3, *seen);
      if (auto ran = stmt->run(); !ran) return tovrel::fail("relay_error", ran.error().message);
      return {};
    });
    ASSERT_TRUE(done) << done.error().message;
  };
  // last_seen_at is left out and so stays NULL, which the view must show as null and not as the
  // time 0.
  write("INSERT INTO account_device (id, account_id, name, platform, public_key, created_at) "
        "VALUES ('dev_e2ephone', ?1, 'Phone', 'iphone', ?2, 5000)",
        std::nullopt);
  // Asks for the account view anew at each call and gives back a map from device id to the time
  // shown for it.
  const auto shown = [&] {
    const Json view = result_of(send(port, "GET", "/v1/account", "", laptop.token));
    EXPECT_EQ(view["devices"].size(), 2u) << view.dump();
    Json out;
    for (const auto& d : view["devices"]) out[d["device_id"].get<std::string>()] = d["last_seen_at"];
    return out;
  };

  Json seen = shown();
  EXPECT_TRUE(seen["dev_e2ephone"].is_null()) << "a device that never signed in";
  // The caller's own sign-in is stored to the hour already.
  ASSERT_TRUE(seen[laptop.device_id].is_number_unsigned());
  // Every full hour is a multiple of 3600 seconds, so a remainder of 0 means that no minutes or
  // seconds are shown.
  EXPECT_EQ(seen[laptop.device_id].get<std::uint64_t>() % 3600, 0u);

  // Times are rounded down: 7199 is one second short of two hours and shows 3600, 3600 stays as it
  // is, and 3599 shows 0. The rows hold the unrounded value, so it is the view that rounds.
  const std::pair<std::int64_t, std::uint64_t> cases[] = {{7199, 3600}, {3600, 3600}, {3599, 0}};
  for (const auto& [stored, hour] : cases) {
    write("UPDATE account_device SET last_seen_at = ?3 WHERE account_id = ?1 AND public_key = ?2", stored);
    seen = shown();
    EXPECT_EQ(seen["dev_e2ephone"], hour) << "stored " << stored;
  }
}

// The sharing entries a device signs, each the next one of its account's list.
struct ListWriter {
  // Borrowed, not owned: the device must outlive the writer, and its account id must be set before
  // the writer is made.
  LaptopDevice* device = nullptr;
  // The version and hash of the last entry signed. They move together in next(), and the next
  // entry is built on both.
  std::uint64_t version = 1;
  std::string head;

  // Starts where create_body() leaves the list, at version 1 with the root's hash. An account that
  // already has further entries would need other starting values.
  explicit ListWriter(LaptopDevice& d)
      : device(&d),
        head(account::entry_hash(account::list_message(kOrigin, d.account_id, 1, std::nullopt, d.root_entry()))) {}

  // Signs one entry and moves on at once, whether or not the relay takes it. Each result must
  // therefore be sent, and in the order it was made; a skipped or refused entry leaves every later
  // one with a version and hash that the relay does not expect.
  Json next(std::string_view op, std::optional<std::string> peer, std::optional<std::string> root,
            std::optional<std::string> team) {
    const std::string signer = device->key.public_key_b64();
    // The version goes up here while head still holds the hash of the entry before. From a new
    // writer the first entry is version 2 over the root's hash.
    const device::ShareStatement entry{device->account_id, ++version, head, op, peer, root, team, signer};
    const auto message = device::share_list_message(kOrigin, entry);
    head = account::entry_hash(message);
    Json body{{"version", version}, {"op", op}, {"statement", device->sign(message)}};
    // Only the fields that belong to the operation are sent. They carry the same values as the
    // signed entry, so a field left out here was also empty when it was signed.
    if (peer) body["account_id"] = *peer;
    if (root) body["root"] = *root;
    if (team) body["team_id"] = *team;
    return body;
  }
};

// `owner` makes a vault store and shares it with `member`, which joins the share by its
// hash; the member's join entry.
Json share_store(std::uint16_t port, LaptopDevice& owner, ListWriter& owner_list, LaptopDevice& member,
                 ListWriter& member_list, const std::string& store) {
  // The store entry goes to the vaults route, which makes the store and takes the entry in one
  // call. The share and the join that follow go to the list route.
  const Json store_entry = owner_list.next("store", std::nullopt, std::nullopt, store);
  result_of(post(port, "/v1/account/vaults",
                 Json{{"vault_id", "6a1c3e5f-7b9d-4f2a-8c4e-6a8b0c2d4e6f"},
                      {"name", "Family"},
                      {"team_id", store},
                      {"version", store_entry["version"]},
                      {"statement", store_entry["statement"]}}
                     .dump(),
                 owner.token));
  result_of(post(port, "/v1/account/list", owner_list.next("share", member.account_id, std::nullopt, store).dump(),
                 owner.token));
  // The root field carries the hash of the owner's share entry here. It must be read right after
  // the share, since any further entry of the owner would move the head past it.
  Json join_entry = member_list.next("join", owner.account_id, owner_list.head, store);
  result_of(post(port, "/v1/account/list", join_entry.dump(), member.token));
  return join_entry;
}

TEST_F(RelayAccounts, TwoAccountsOfAFamilyPinEachOtherAndShareAVaultStoreUntilItIsLeft) {
  LaptopDevice ada, bo;
  ada.account_id = "acc_e2epeersad";
  bo.account_id = "acc_e2epeersbo";
  {
    // The family as the group routes leave it.
    auto directory = directory::Directory::open(serving_config());
    ASSERT_TRUE(directory) << directory.error().message;
    // The rows make both accounts active members of one family before the accounts exist. The ids
    // must therefore be the very ones the devices use when they make their accounts below.
    ASSERT_TRUE(directory->store()->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
      for (const char* sql :
           {"INSERT INTO \"group\" (id, kind, owner_account, created_at) VALUES ('grp_e2efamilys', 'family', "
            "'acc_e2epeersad', 1)",
            "INSERT INTO group_member (group_id, account_id, role, state, created_at) VALUES ('grp_e2efamilys', "
            "'acc_e2epeersad', 'owner', 'active', 1)",
            "INSERT INTO group_member (group_id, account_id, role, state, created_at) VALUES ('grp_e2efamilys', "
            "'acc_e2epeersbo', 'member', 'active', 1)"}) {
        if (auto ok = conn.exec(sql); !ok) return tovrel::fail("test", ok.error().message);
      }
      return {};
    }));
  }
  auto relay = Relay::start(serving_config(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();
  for (LaptopDevice* device : {&ada, &bo}) {
    result_of(post(port, "/v1/account", device->create_body().dump()));
    device->sign_in(port);
  }
  // The writers are made once the accounts exist, each standing at version 1. Every later entry of
  // either account must come from its writer.
  ListWriter ada_list(ada), bo_list(bo);

  // Ada makes a share code for Bo; Bo answers it and sees Ada's list; Ada sees the answer.
  const std::string link_hash = device::encode_b64(tovrel::crypto::sha256(tovrel::crypto::view("the share code")));
  result_of(post(port, "/v1/account/peers/link", Json{{"link_hash", link_hash}, {"account_id", bo.account_id}}.dump(),
                 ada.token));
  // Bo has a single device, so the same key fills both key places of the message.
  const auto answer = device::peer_join_message(kOrigin, ada.account_id, link_hash, bo.account_id,
                                                bo.key.public_key_b64(), bo.key.public_key_b64());
  // Both sides are signed in for this, unlike a device join: the answer goes with Bo's token,
  // names Ada's account and carries the hash that Ada left.
  const Json joined = result_of(post(
      port, "/v1/account/peers/join",
      Json{{"account_id", ada.account_id}, {"link_hash", link_hash}, {"signature", bo.sign(answer)}}.dump(), bo.token));
  EXPECT_EQ(joined["inviter"]["device_id"], ada.device_id);
  ASSERT_EQ(joined["device_list"].size(), 1u);
  EXPECT_EQ(joined["device_list"][0]["key"], ada.key.public_key_b64());
  const Json pending = result_of(send(port, "GET", "/v1/account/peers/pending", "", ada.token));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["account_id"], bo.account_id);
  EXPECT_EQ(pending[0]["device_list"][0]["key"], bo.key.public_key_b64());

  // Each pins the other by the root it saw; the pin confirms Bo's answer.
  result_of(post(port, "/v1/account/list",
                 ada_list.next("peer", bo.account_id, bo.key.public_key_b64(), std::nullopt).dump(), ada.token));
  result_of(post(port, "/v1/account/list",
                 bo_list.next("peer", ada.account_id, ada.key.public_key_b64(), std::nullopt).dump(), bo.token));
  const std::string join_path = "/v1/account/peers/join/" + std::to_string(joined["join_id"].get<std::uint64_t>());
  // Nobody confirmed the answer by a call of its own: Ada's pin of Bo's account changed its state.
  EXPECT_EQ(result_of(send(port, "GET", join_path, "", bo.token))["state"], "confirmed");
  const Json ada_seen = result_of(send(port, "GET", "/v1/account/peers/" + ada.account_id, "", bo.token));
  ASSERT_EQ(ada_seen["devices"].size(), 1u);
  EXPECT_EQ(ada_seen["devices"][0]["public_key"], ada.key.public_key_b64());
  EXPECT_EQ(ada_seen["device_list"].size(), 2u) << "the root and the pin of Bo";

  // Ada makes a vault store and shares it; Bo joins the share by its hash.
  const std::string store = "t_e2epeerstr";
  // The entry is kept to be sent a second time further down. It is version 3 of Bo's list, after
  // the root and the pin of Ada.
  const Json join_entry = share_store(port, ada, ada_list, bo, bo_list, store);

  // Ada adds Bo's device to the store, and it signs in to the store with its own key.
  result_of(post(port, "/v1/account/vaults/" + store + "/devices",
                 Json{{"device_id", bo.device_id}, {"public_key", bo.key.public_key_b64()}}.dump(), ada.token));
  // Asked twice, once while Bo's device belongs to the store and once after Bo has left, so the
  // same request shows both answers.
  const auto store_challenge = [&] {
    return post(port, "/v1/auth/challenge", Json{{"team_id", store}, {"public_key", bo.key.public_key_b64()}}.dump());
  };
  const Json challenge = result_of(store_challenge());
  const std::string nonce = challenge["nonce"];
  // A vault store is signed in to as a team is: the same message, with the store's id in the
  // team's place.
  const auto sign_in = device::sign_in_message(kOrigin, store, bo.key.public_key_b64(), nonce);
  const Json signed_in = result_of(post(port, "/v1/auth/token",
                                        Json{{"team_id", store},
                                             {"public_key", bo.key.public_key_b64()},
                                             {"nonce", nonce},
                                             {"signature", bo.sign(sign_in)}}
                                            .dump()));
  EXPECT_TRUE(signed_in.contains("token"));

  // The join sent again is refused, since the list has moved on; Bo leaves and its device is refused.
  auto replayed = post(port, "/v1/account/list", join_entry.dump(), bo.token);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status_line.substr(9, 3), "409") << replayed->body;
  // The refused repeat did not go through bo_list, which still stands at version 3, so this entry
  // is version 4 and fits the relay's list.
  result_of(post(port, "/v1/account/list", bo_list.next("leave", ada.account_id, std::nullopt, store).dump(),
                 bo.token));
  auto refused = store_challenge();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 401 Unauthorized") << refused->body;

  // Bo's sharing calls of this minute run out; its reads are counted apart.
  std::optional<Answer> limited;
  for (int call = 0; call <= 120; ++call) {  // two windows at most, however slow the machine
    limited = send(port, "GET", "/v1/account/peers/pending", "", bo.token);
    ASSERT_TRUE(limited);
    // The loop ends at the first answer that is not 200. If all 121 calls were let through, the
    // check below would fail on the last 200.
    if (limited->status_line != "HTTP/1.1 200 OK") break;
  }
  EXPECT_EQ(limited->status_line.substr(9, 3), "429") << limited->body;
  // The wait is given in whole seconds. It is at least 1, so a client never tries again at once,
  // and at most 60, the length of the window.
  const auto retry = limited->header("Retry-After");
  ASSERT_TRUE(retry);
  EXPECT_GE(std::stoi(*retry), 1);
  EXPECT_LE(std::stoi(*retry), 60);
  result_of(send(port, "GET", "/v1/account/peers/" + ada.account_id, "", bo.token));
}

// `a` and `b` pin each other through a share code of `a`, as their devices do.
void pin_each_other(std::uint16_t port, LaptopDevice& a, ListWriter& a_list, LaptopDevice& b, ListWriter& b_list) {
  // The inviter's account id is part of the code, so two inviters never leave the same hash. Both
  // devices must already be signed in.
  const std::string link_hash =
      device::encode_b64(tovrel::crypto::sha256(tovrel::crypto::view("share code of " + a.account_id)));
  result_of(post(port, "/v1/account/peers/link", Json{{"link_hash", link_hash}, {"account_id", b.account_id}}.dump(),
                 a.token));
  const auto answer = device::peer_join_message(kOrigin, a.account_id, link_hash, b.account_id,
                                                b.key.public_key_b64(), b.key.public_key_b64());
  result_of(post(port, "/v1/account/peers/join",
                 Json{{"account_id", a.account_id}, {"link_hash", link_hash}, {"signature", b.sign(answer)}}.dump(),
                 b.token));
  // Each list gains one entry, so from new writers both stand at version 2 afterwards. The caller
  // must go on with these same writers.
  result_of(post(port, "/v1/account/list", a_list.next("peer", b.account_id, b.key.public_key_b64(), std::nullopt).dump(),
                 a.token));
  result_of(post(port, "/v1/account/list", b_list.next("peer", a.account_id, a.key.public_key_b64(), std::nullopt).dump(),
                 b.token));
}

// The family is made through the operator and the group routes instead of rows written by the
// test. The removal at the end must reach the group, the store's devices and Bo's sign-in to the
// store together.
TEST_F(RelayAccounts, AFamilySharesAStoreThroughItsGroupUntilTheOwnerRemovesTheMember) {
  auto config = serving_config();
  config.operator_socket = true;
  // The path is taken before the configuration is moved into the relay, after which config must
  // not be read any more.
  const auto operator_socket = operator_commands::socket_path(config);
  auto relay = Relay::start(std::move(config), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();
  LaptopDevice ada, bo;
  ada.account_id = "acc_e2egroupad";
  bo.account_id = "acc_e2egroupbo";
  for (LaptopDevice* device : {&ada, &bo}) {
    result_of(post(port, "/v1/account", device->create_body().dump()));
    device->sign_in(port);
  }
  EXPECT_EQ(status_of(send(port, "GET", "/v1/account/group", "", ada.token)), "404") << "no group yet";

  // The operator opens Ada's family; Ada invites Bo, Bo joins with the code, Ada confirms.
  auto family = operator_commands::send(operator_socket, operator_commands::GroupCreate{ada.account_id, "family"});
  ASSERT_TRUE(family) << family.error().message;
  const std::string group_id = (*family)["group_id"];
  const Json invite = result_of(post(port, "/v1/account/group/invites", R"({"role":"member"})", ada.token));
  const std::string url = invite["url"];
  // "/connect/join#" is 14 characters long, so adding 14 to the place where it starts leaves just
  // the code.
  const std::string code = url.substr(url.find("/connect/join#") + 14);
  EXPECT_EQ(status_of(post(port, "/v1/account/group/invites", R"({"role":"admin"})", ada.token)), "403")
      << "a family has no admins";
  // The code alone only makes Bo a pending member; the owner's confirmation below makes the
  // membership active.
  const Json joined = result_of(post(port, "/v1/account/group/join", Json{{"code", code}}.dump(), bo.token));
  EXPECT_EQ(joined["group_id"], group_id);
  EXPECT_EQ(joined["state"], "pending");
  EXPECT_EQ(status_of(post(port, "/v1/account/group/members/" + ada.account_id + "/confirm", "{}", bo.token)), "403")
      << "a pending member confirms nobody";
  const Json confirmed =
      result_of(post(port, "/v1/account/group/members/" + bo.account_id + "/confirm", "{}", ada.token));
  EXPECT_EQ(confirmed["state"], "active");
  const Json seen = result_of(send(port, "GET", "/v1/account/group", "", bo.token));
  ASSERT_EQ(seen["members"].size(), 2u);
  EXPECT_EQ(seen["members"][0]["account_id"], ada.account_id);
  // The account view carries the state of the caller's membership too, and must agree with the
  // group's own route.
  EXPECT_EQ(result_of(send(port, "GET", "/v1/account", "", bo.token))["group"]["state"], "active");
  // The operator's list of groups says the same.
  auto groups = operator_commands::send(operator_socket, operator_commands::Groups{});
  ASSERT_TRUE(groups) << groups.error().message;
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0]["group_id"], group_id);
  EXPECT_EQ((*groups)[0]["kind"], "family");
  EXPECT_EQ((*groups)[0]["owner_account"], ada.account_id);
  // The whole array is compared, so the owner must come first and no further field may appear. The
  // parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ((*groups)[0]["members"],
            (Json{{{"account_id", ada.account_id}, {"role", "owner"}, {"state", "active"}},
                  {{"account_id", bo.account_id}, {"role", "member"}, {"state", "active"}}}));

  // Through the group they pin each other; Ada shares a store and adds Bo's device to it.
  ListWriter ada_list(ada), bo_list(bo);
  pin_each_other(port, ada, ada_list, bo, bo_list);
  const std::string store = "t_e2egroupst";
  share_store(port, ada, ada_list, bo, bo_list, store);
  result_of(post(port, "/v1/account/vaults/" + store + "/devices",
                 Json{{"device_id", bo.device_id}, {"public_key", bo.key.public_key_b64()}}.dump(), ada.token));
  // Reads the store's devices as Ada sees them. It gives an empty array when no store is listed,
  // since indexing an empty constant list is undefined.
  const auto devices_of_store = [&] {
    const Json listed = result_of(send(port, "GET", "/v1/account/vaults", "", ada.token));
    EXPECT_EQ(listed.size(), 1u);
    return listed.empty() ? Json::array() : listed[0]["devices"];
  };
  ASSERT_EQ(devices_of_store().size(), 2u);
  const auto store_challenge = [&] {
    return post(port, "/v1/auth/challenge", Json{{"team_id", store}, {"public_key", bo.key.public_key_b64()}}.dump());
  };
  EXPECT_EQ(status_of(store_challenge()), "200");

  // Ada removes Bo: Bo's device leaves Ada's store and Bo is in no group.
  EXPECT_EQ(status_of(send(port, "DELETE", "/v1/account/group/members/" + ada.account_id, "", bo.token)), "403")
      << "a member removes nobody else";
  // The count is 1 because Bo's only device was in Ada's only store. Ada signs no list entry for
  // this; the group route takes the device out of the store itself.
  const Json removed = result_of(send(port, "DELETE", "/v1/account/group/members/" + bo.account_id, "", ada.token));
  EXPECT_EQ(removed, (Json{{"account_id", bo.account_id}, {"removed_from_stores", 1}}));
  const Json left = devices_of_store();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["device_id"], ada.device_id);
  EXPECT_EQ(status_of(store_challenge()), "401");
  // Bo's account lives on without a group: its view shows null there, while the group's own route
  // answers 404.
  EXPECT_EQ(result_of(send(port, "GET", "/v1/account", "", bo.token))["group"], nullptr);
  EXPECT_EQ(status_of(send(port, "GET", "/v1/account/group", "", bo.token)), "404");
  // Being removed does not free the code again, so Bo would need a new invite to come back.
  EXPECT_EQ(status_of(post(port, "/v1/account/group/join", Json{{"code", code}}.dump(), bo.token)), "403")
      << "the invite was used";
}

}  // namespace
}  // namespace tovrel_relay::server
