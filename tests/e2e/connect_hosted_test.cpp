// The hosted account service as its operator runs it: the built `tovrel relay` in a child
// process on its own data directory and settings file, and the desktop app's account
// client on several Macs (each a HOME and a key store of its own) talking to it over
// loopback. An owner makes an account, a second HostedMac joins it after both show the same
// words and is removed again; the account's recovery code takes it back on a fresh HOME;
// wrong codes are tried a bounded number of times; a kill -9 in the middle of account
// writes loses none that the service acknowledged.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "connect/account_client/account.hpp"
#include "connect/account_client/creation.hpp"
#include "connect/account_client/join.hpp"
#include "connect/account_client/recovery.hpp"
#include "connect/account_client/state.hpp"
#include "connect/key_file.hpp"
#include "node/commands/hosted.hpp"
#include "relay/operator/operator_socket.hpp"
#include "relay/store_teams/store.hpp"
#include "tests/e2e/hosted_mac.hpp"
#include "tests/e2e/hosted_service.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect {
namespace {

namespace fs = std::filesystem;
namespace auth = broker::approvals::owner_auth;
using namespace std::chrono_literals;
using account::ConnectAccount;
using json::Json;
using account::JoinPoll;
using account::JoinRequest;

class HostedAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    testing::HostedService::write_settings(data, port);
    start();
  }

  void start() {
    service.reset();
    service = std::make_unique<testing::HostedService>(data);
    ASSERT_TRUE(service->started()) << "the hosted service did not start: "
                                    << (service->signal_and_wait(SIGKILL), service->errors());
  }

  client::ConnectClient client() const { return client::ConnectClient(*sync::relay_http::RelayUrl::parse(origin)); }

  ConnectAccount make_account(HostedMac& mac, std::string_view device, std::string* words = nullptr) {
    auto made = ConnectAccount::create(client(), *mac.store, mac.account_file(), "Ada's family", device);
    EXPECT_TRUE(made) << made.error();
    if (words != nullptr) *words = std::string(made->second.words().view());
    return std::move(made->first);
  }

  // The second HostedMac joins with a link code of the first after both show the same words.
  ConnectAccount join(ConnectAccount& first, HostedMac& second, const std::string& account_id) {
    auto link = first.start_link();
    EXPECT_TRUE(link) << link.error();
    auto request = JoinRequest::start_on(client(), *second.store, second.account_file(), std::string(link->code.view()),
                                         "Home HostedMac", "mac");
    EXPECT_TRUE(request) << request.error();
    auto pending = first.pending_joins(link->code.view());
    EXPECT_TRUE(pending && pending->size() == 1u);
    EXPECT_EQ(pending->front().words, request->words);
    const auth::OwnerProof proof =
        auth::OwnerProof::issue(pending->front().owner_action(account_id), auth::CheckMethod::Passphrase, vault);
    auto admitted = first.confirm_join(*link, pending->front(), proof, vault);
    EXPECT_TRUE(admitted) << admitted.error();
    auto joined = request->poll();
    EXPECT_TRUE(joined && joined->kind == JoinPoll::Kind::Joined) << (joined ? "" : joined.error().text());
    return std::move(*joined->account);
  }

  // Removes the device of `owner`'s account that is (or is not) `owner` itself.
  void remove(ConnectAccount& owner, bool self) {
    auto view = owner.view();
    ASSERT_TRUE(view) << view.error();
    auto device = std::find_if(view->devices.begin(), view->devices.end(), [&](const client::DeviceView& d) {
      return (d.device_id == owner.state().device_id) == self;
    });
    ASSERT_NE(device, view->devices.end());
    const auth::OwnerProof proof =
        auth::OwnerProof::issue(owner.revoke_action(*device), auth::CheckMethod::Passphrase, vault);
    auto done = owner.revoke(*device, proof, vault);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->second, self);
  }

  ConnectResult<account::Recovered> recover(HostedMac& mac, const std::string& account_id, const std::string& words) {
    const auth::OwnerProof proof =
        auth::OwnerProof::issue(auth::act::RecoverAccount{account_id}, auth::CheckMethod::Passphrase, vault);
    return account::recover(client(), *mac.store, mac.account_file(), account_id, words, "New HostedMac", proof, vault,
                            no_sleep);
  }

  testing::TempDir dir;
  fs::path data = dir.path() / "hosted";
  std::uint16_t port = 0;
  std::string origin;
  std::unique_ptr<testing::HostedService> service;
  const auth::Epoch vault{7};
  const account::Sleep no_sleep =
      std::make_shared<const std::function<void(std::chrono::milliseconds)>>([](std::chrono::milliseconds) {});
};

TEST_F(HostedAccounts, AnAccountIsJoinedAndLeftAndItsRecoveryCodeTakesItBackOnAFreshHomeWithItsList) {
  HostedMac work, home, fresh;
  std::string words;
  ConnectAccount first = make_account(work, "Work HostedMac", &words);
  const std::string account_id = first.state().account_id;
  ConnectAccount second = join(first, home, account_id);
  auto both = first.view();
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->verified);
  EXPECT_EQ(both->devices.size(), 2u);

  // The first removes the second, which loses the account; then the owner loses the first.
  remove(first, false);
  EXPECT_EQ(second.sign_in().error(), ConnectError(ConnectErrorKind::DeviceRemoved));
  // While a device lives the code takes nothing over.
  EXPECT_FALSE(recover(fresh, account_id, words));
  remove(first, true);

  // A restart in between: the account lives in the service's files, not in its memory.
  ASSERT_EQ(service->signal_and_wait(SIGTERM), 0) << service->errors();
  start();
  HostedMac newest;
  auto recovered = recover(newest, account_id, words);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->account.state().account_id, account_id);
  EXPECT_EQ(recovered->account.state().list_version, 1u);
  auto view = recovered->account.view();
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->verified);
  ASSERT_EQ(view->devices.size(), 1u);
  EXPECT_EQ(view->devices.front().name, "New HostedMac");
  EXPECT_TRUE(fs::exists(newest.account_file()));
}

// The day a time falls on, as the service names it.
std::string utc_day(std::time_t at) {
  std::tm tm{};
  (void)::gmtime_r(&at, &tm);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &tm));
}

// A Mac that merely quit (not removed) holds its account: the recovery code is refused while
// it signed in within 14 days, with which device was seen when, and taken once it was last
// seen 15 days ago. The service's record of the sign-in is moved back while it is stopped, as
// 15 days passing would leave it.
TEST_F(HostedAccounts, ALostMacHoldsItsAccountUntilItHasNotSignedInForFourteenDays) {
  HostedMac lost, fresh;
  std::string words;
  ConnectAccount mac = make_account(lost, "Ada's Mac", &words);
  const std::string account_id = mac.state().account_id;
  ASSERT_TRUE(mac.sign_in()) << "seen today";
  const std::time_t today = std::time(nullptr);

  auto refused = recover(fresh, account_id, words);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConnectErrorKind::DeviceStillLive);
  EXPECT_EQ(refused.error().text(),
            "Tovrel Connect did not recover the account. This account still has a live device: \"Ada's Mac\" last "
            "signed in on " + utc_day(today) + " UTC. A device counts as live until it is removed or has not "
            "signed in for 14 days, so this recovery code works from " + utc_day(today + 14 * 86400) +
            " UTC, or at once after that device is removed on another device of the account. Nothing changed.");
  EXPECT_TRUE(mac.view()) << "the Mac keeps its account";

  ASSERT_EQ(service->signal_and_wait(SIGTERM), 0) << service->errors();
  {
    auto settings = tovrel_relay::node::hosted::HostedSettings::load(data);
    ASSERT_TRUE(settings) << settings.error().message;
    auto config = tovrel_relay::node::hosted::relay_config(data / "relay", *settings);
    ASSERT_TRUE(config) << config.error().message;
    auto store = tovrel_relay::server::store::Store::open_plain(config->data_dir / "relay.db", *config);
    ASSERT_TRUE(store) << store.error().message;
    const std::string moved = "UPDATE account_device SET last_seen_at = " + std::to_string(today - 15 * 86400) +
                              ", created_at = " + std::to_string(today - 20 * 86400) + " WHERE account_id = '" +
                              account_id + "'";
    ASSERT_TRUE((*store)->with([&](sql::Connection& conn) { return conn.exec(moved.c_str()); }));
  }
  start();
  HostedMac newest;
  auto recovered = recover(newest, account_id, words);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->account.state().account_id, account_id);
  EXPECT_EQ(mac.sign_in().error(), ConnectError(ConnectErrorKind::DeviceRemoved)) << "the lost Mac lost the account";
}

// The operator opens a family for an account and lists it on the admin socket, with the
// lines the README gives to socat.
TEST_F(HostedAccounts, TheOperatorOpensAFamilyAndListsItOnTheAdminSocketAsTheReadmeTypesIt) {
  HostedMac ada;
  ConnectAccount account = make_account(ada, "Ada's Mac");
  const std::string id = account.state().account_id;
  const fs::path sock = data / "relay" / "admin.sock";
  const auto say = [&](const std::string& line) {
    return testing::run_process("/bin/sh", {"-c", "echo '" + line + "' | socat - UNIX-CONNECT:" + sock.string()}).out;
  };
  const Json made = Json::parse(say(R"({"command":"group_create","kind":"family","owner":")" + id + "\"}"));
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  const std::string group_id = made["result"]["group_id"];
  EXPECT_EQ(made["result"]["owner_account"], id);
  const Json again = Json::parse(say(R"({"command":"group_create","kind":"team","owner":")" + id + "\"}"));
  EXPECT_EQ(again["error"]["message"], "This account is in a family or team already.") << again.dump();
  const Json nobody = Json::parse(say(R"({"command":"group_create","kind":"family","owner":"acc_nobodyhere"})"));
  EXPECT_EQ(nobody["error"]["message"], "No such account.") << nobody.dump();

  const Json listed = Json::parse(say(R"({"command":"groups"})"));
  ASSERT_EQ(listed.value("ok", false), true) << listed.dump();
  ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"][0]["group_id"], group_id);
  EXPECT_EQ(listed["result"][0]["kind"], "family");
  EXPECT_EQ(listed["result"][0]["members"],
            (Json{{{"account_id", id}, {"role", "owner"}, {"state", "active"}}}));
  // The account sees its family.
  auto view = account.view();
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(view->group);
  EXPECT_EQ(view->group->group_id, group_id);
}

TEST_F(HostedAccounts, WrongRecoveryCodesAreTriedFiveTimesAnHour) {
  HostedMac owner, other;
  ConnectAccount lost = make_account(owner, "Work HostedMac");
  std::string wrong;
  (void)make_account(other, "Other HostedMac", &wrong);
  const std::string account_id = lost.state().account_id;
  remove(lost, true);
  std::vector<ConnectErrorKind> answers;
  for (int i = 0; i < 6; ++i) {
    HostedMac guesser;
    auto tried = recover(guesser, account_id, wrong);
    ASSERT_FALSE(tried);
    answers.push_back(tried.error().kind());
  }
  EXPECT_EQ(std::count(answers.begin(), answers.begin() + 5, ConnectErrorKind::Forbidden), 5);
  EXPECT_EQ(answers.back(), ConnectErrorKind::RateLimited);
}

// The accounts stay within one network's allowance of new accounts for a day (five here): a
// sixth would be refused, and that refusal would hold back this client's later calls too.
// The kill lands while the accounts add vault stores.
TEST_F(HostedAccounts, AKillInTheMiddleOfAccountWritesLosesNothingTheServiceAcknowledged) {
  constexpr int kAccounts = 5;
  struct Made {
    std::unique_ptr<HostedMac> mac;
    std::unique_ptr<ConnectAccount> account;
    std::string account_id;
    std::vector<std::string> vaults;  // the vault ids of the stores the service acknowledged
  };
  std::mutex mutex;
  std::vector<Made> acknowledged;
  std::size_t stores = 0;
  std::atomic<bool> killed{false};
  std::thread writer([&] {
    for (int i = 0; i < kAccounts && !killed.load(); ++i) {
      auto mac = std::make_unique<HostedMac>();
      auto made = ConnectAccount::create(client(), *mac->store, mac->account_file(), "Ada", "Work HostedMac", no_sleep);
      if (!made) continue;
      std::string id = made->first.state().account_id;
      Made m{std::move(mac), std::make_unique<ConnectAccount>(std::move(made->first)), std::move(id), {}};
      std::lock_guard lock(mutex);
      acknowledged.push_back(std::move(m));
    }
    for (std::uint64_t n = 0; !killed.load() && n < 200; ++n) {
      Made* made = nullptr;
      {
        std::lock_guard lock(mutex);
        if (acknowledged.empty()) return;
        made = &acknowledged[n % acknowledged.size()];
      }
      const std::string vault_id = fmt::format("0f8e2b1c-6d4a-4e3f-9a7b-{:012x}", n);
      if (auto store = made->account->create_vault_store(vault_id, "Household"); store) {
        std::lock_guard lock(mutex);
        made->vaults.push_back(vault_id);
        ++stores;
      }
    }
  });
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard lock(mutex);
      if (acknowledged.size() >= 4 && stores >= 8) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(service->signal_and_wait(SIGKILL), 128 + SIGKILL);
  killed.store(true);
  writer.join();
  ASSERT_GE(acknowledged.size(), 4u);
  ASSERT_GE(stores, 8u);

  start();
  for (auto& made : acknowledged) {
    auto state = account::AccountState::load(made.mac->account_file(), account::AccountState::Repair::in_memory);
    ASSERT_TRUE(state && *state) << made.account_id;
    auto opened = ConnectAccount::open_loaded(*made.mac->store, std::move(**state), made.mac->account_file());
    ASSERT_TRUE(opened && *opened) << made.account_id;
    auto view = (*opened)->view();
    ASSERT_TRUE(view) << made.account_id << ": " << view.error();
    EXPECT_TRUE(view->verified);
    EXPECT_EQ(view->devices.size(), 1u);
    auto listed = (*opened)->vault_stores();
    ASSERT_TRUE(listed) << listed.error();
    std::set<std::string> kept;
    for (const auto& store : *listed) kept.insert(store.vault_id);
    for (const auto& id : made.vaults) EXPECT_TRUE(kept.contains(id)) << made.account_id << " lost " << id;
  }
}

}  // namespace
}  // namespace tovrel::connect

namespace tovrel::connect {
namespace {

// A signed challenge is good for one token: the same nonce again, another account's id with
// this key, and a request without a token are refused by the running service.
TEST_F(HostedAccounts, ReusedNoncesOtherAccountsAndUnsignedRequestsAreRefused) {
  HostedMac ada_mac, bob_mac;
  ConnectAccount ada = make_account(ada_mac, "Work HostedMac");
  ConnectAccount bob = make_account(bob_mac, "Bob's HostedMac");
  auto signer = device_key::AccountSigner::open(*ada_mac.store);
  ASSERT_TRUE(signer && *signer);
  const device_key::AccountSigner& ada_key = ***signer;
  const std::string& key = ada_key.key_text();
  const std::string ada_id = ada.state().account_id;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));

  auto challenge = client().challenge({ada_id, key});
  ASSERT_TRUE(challenge) << challenge.error();
  auto first = account::finish_sign_in(client(), ada_key, ada_id, *challenge, ada.state().device_id, now);
  ASSERT_TRUE(first) << first.error();
  auto again = account::finish_sign_in(client(), ada_key, ada_id, *challenge, ada.state().device_id, now);
  EXPECT_EQ(again.error(), ConnectError(ConnectErrorKind::SignInRefused));

  const std::string bob_id = bob.state().account_id;
  // Ada's key gets no challenge for Bob's account, and Ada's challenge signed for Bob no token.
  EXPECT_EQ(client().challenge({bob_id, key}).error(), ConnectError(ConnectErrorKind::SignInRefused));
  auto fresh = client().challenge({ada_id, key});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(account::finish_sign_in(client(), ada_key, bob_id, *fresh, std::nullopt, now).error(),
            ConnectError(ConnectErrorKind::SignInRefused));
  // Ada's token reads Ada's account, never Bob's.
  auto view = client().account(std::get<0>(*first).token);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->account_id, ada_id);

  const auto unsigned_call = testing::run_process(
      "/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", origin + "/v1/account"});
  EXPECT_EQ(unsigned_call.out, "401");
  const auto forged = testing::run_process("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                                             "Authorization: Bearer tovrel_act_" + bob_id + "_" +
                                                                 std::string(64, 'a'),
                                                             origin + "/v1/account"});
  EXPECT_EQ(forged.out, "401");
}

// The operator's side: status while it runs, the state file and the socket private, --stop,
// and settings that cannot serve refused before anything listens.
TEST_F(HostedAccounts, TheOperatorReadsItsStatusStopsItAndBadSettingsNeverListen) {
  const auto status = testing::run_process(TOVREL_EXE, {"relay", "--status", "--json", "--data-dir", data.string()});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_NE(status.out.find("\"running\":true"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"mode\":\"connect\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"ready\":true"), std::string::npos) << status.out;
  for (const auto& [path, mode] : {std::pair{data, fs::perms(0700)}, std::pair{data / "relay", fs::perms(0700)},
                                   std::pair{data / "state.json", fs::perms(0600)},
                                   std::pair{data / "relay" / "relay.db", fs::perms(0600)}}) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, mode) << path;
  }

  const auto second = testing::run_process(TOVREL_EXE, {"relay", "--data-dir", data.string()});
  EXPECT_NE(second.exit_status, 0);
  EXPECT_NE(second.err.find("The hosted service already runs on " + data.string() + ". Stop it with `tovrel relay "
                            "--stop --data-dir " + data.string() + "`."),
            std::string::npos)
      << second.err;
  const auto words = testing::run_process(TOVREL_EXE, {"relay", "--status", "--data-dir", data.string()});
  EXPECT_NE(words.out.find("\nReady: yes\nVault stores: 0\n"), std::string::npos) << words.out;
  const auto stop = testing::run_process(TOVREL_EXE, {"relay", "--stop", "--data-dir", data.string()});
  EXPECT_EQ(stop.exit_status, 0) << stop.err;
  EXPECT_NE(stop.err.find("the hosted service stopped"), std::string::npos) << stop.err;
  EXPECT_EQ(service->signal_and_wait(0), 0) << service->errors();
  EXPECT_FALSE(fs::exists(data / "state.json"));
  const auto down = testing::run_process(TOVREL_EXE, {"relay", "--status", "--data-dir", data.string()});
  EXPECT_EQ(down.exit_status, 3);

  std::ofstream(data / "relay.json") << R"({"public_url": ")" << origin << R"(", "listen": "0.0.0.0:)" << port
                                     << R"("})";
  const auto refused = testing::run_process(TOVREL_EXE, {"relay", "--data-dir", data.string()});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.err.find("A relay without the edge listens on loopback addresses only."), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(data / "serve.sock"));

  const auto unit = testing::run_process(TOVREL_EXE, {"relay", "--print-unit", "--data-dir", data.string()});
  EXPECT_EQ(unit.exit_status, 0) << unit.err;
  EXPECT_NE(unit.out.find(" relay --data-dir " + data.string() + "\n"), std::string::npos) << unit.out;
}

}  // namespace
}  // namespace tovrel::connect

namespace tovrel::connect {
namespace {

// With an edge secret the service takes only what came through the edge proxy; its health
// answers anyone, as a load balancer asks it.
TEST_F(HostedAccounts, WithAnEdgeSecretOnlyRequestsThatCarryItAreServed) {
  ASSERT_EQ(service->signal_and_wait(SIGTERM), 0) << service->errors();
  const std::string secret = "e0e1e2e3e4e5e6e7e8e9eaebecedeeefe0e1e2e3e4e5e6e7e8e9eaebecedeeef";
  const fs::path secret_file = dir.path() / "edge.secret";
  std::ofstream(secret_file) << secret << "\n";
  fs::permissions(secret_file, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(data / "relay.json") << R"({"public_url": ")" << origin << R"(", "listen": "127.0.0.1:)" << port
                                     << R"(", "edge_secret_file": ")" << secret_file.string() << R"("})";
  start();
  const auto code = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"-s", "-o", "/dev/null", "-w", "%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_process("/usr/bin/curl", all).out;
  };
  EXPECT_EQ(code({origin + "/healthz"}), "200");
  EXPECT_EQ(code({origin + "/v1/account"}), "403");
  EXPECT_EQ(code({"-H", "X-Tovrel-Edge: " + secret.substr(1) + "0", origin + "/v1/account"}), "403");
  EXPECT_EQ(code({"-H", "X-Tovrel-Edge: " + secret + "e", origin + "/v1/account"}), "403");
  // Through the edge the request reaches the account routes, which want a token.
  EXPECT_EQ(code({"-H", "X-Tovrel-Edge: " + secret, origin + "/v1/account"}), "401");
}

}  // namespace
}  // namespace tovrel::connect
