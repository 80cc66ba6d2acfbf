// The hosted service as hostile clients meet it: the built `tovrel relay` on loopback, each
// attacker on a loopback address of its own (127.0.0.0/8 holds many), and beside it a
// legitimate client on another that must keep being served: made-up store tokens, a day's
// account creations, wrong recoveries and a listener full of unfinished heads shut out only
// their sender. Then HTTP as stock clients speak it, from curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "connect/account_client/account.hpp"
#include "connect/account_client/creation.hpp"
#include "connect/account_client/recovery.hpp"
#include "connect/store_account.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/front/client_prefix.hpp"
#include "relay/records_api/record.hpp"
#include "sync/relay_client/session.hpp"
#include "tests/e2e/hosted_mac.hpp"
#include "tests/e2e/hosted_service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect {
namespace {

namespace fs = std::filesystem;
namespace auth = broker::approvals::owner_auth;
using namespace std::chrono_literals;
using account::ConnectAccount;

// One connection from a chosen loopback address.
class SourcedSocket {
 public:
  SourcedSocket(std::string_view source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    connected_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  SourcedSocket(const SourcedSocket&) = delete;
  SourcedSocket& operator=(const SourcedSocket&) = delete;
  ~SourcedSocket() { ::close(fd_); }

  bool send(std::string_view bytes) const {
    while (connected_ && !bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }
  // Everything until the server closes (or 10 s pass).
  std::string rest() const {
    std::string out;
    char buffer[16384];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The status of a whole answer text, 0 when there was none.
int answer_status(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// One request from `source` that closes its connection, and the server's whole answer.
std::string exchange_from(std::string_view source, std::uint16_t port, const std::string& method,
                          const std::string& path, const std::string& headers = "", const std::string& body = "") {
  SourcedSocket socket(source, port);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!socket.send(request)) return {};
  return socket.rest();
}

// A device key that signs account requests for the service at `origin`, as a client does.
struct Signer {
  tovrel_relay::device::DeviceKey key = *tovrel_relay::device::DeviceKey::generate();
  std::string origin;

  std::string sign(tovrel_relay::device::ByteView message) const {
    return tovrel_relay::device::encode_b64(*key.sign(message));
  }
  std::string root_statement(const std::string& account_id) const {
    const tovrel_relay::server::account::DeviceEntry root{tovrel_relay::api::ListOp::root, key.public_key(),
                                                          key.public_key(), {}, std::nullopt, "Laptop"};
    return sign(tovrel_relay::server::account::list_message(origin, account_id, 1, std::nullopt, root));
  }
  static std::string account_id(int n) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
    std::string id = "acc_";
    for (int i = 0; i < 10; ++i, n /= 32) id.push_back(kAlphabet[static_cast<std::size_t>(n % 32)]);
    return id;
  }
  std::string recovery_key() const {
    return tovrel_relay::device::RecoveryKey::from_code(crypto::view("an attacker's code"))->public_key_b64();
  }

  // A well signed new account.
  std::string create_body(const std::string& account_id) const {
    tovrel_relay::api::AccountCreate out;
    out.account_id = account_id;
    out.name = "Mallory";
    out.device_name = "Laptop";
    out.platform = tovrel_relay::api::Platform::linux_machine;
    out.public_key = key.public_key_b64();
    out.recovery_key = recovery_key();
    out.signature = sign(tovrel_relay::device::account_message(origin, out.public_key, out.recovery_key));
    out.statement = root_statement(account_id);
    return tovrel_relay::api::compact(out);
  }
  // A recovery of `account_id` signed by this new key, with a recovery signature that is wrong.
  std::string recover_body(const std::string& account_id) const {
    tovrel_relay::api::AccountRecover out;
    out.account_id = account_id;
    out.device_name = "Laptop";
    out.platform = tovrel_relay::api::Platform::linux_machine;
    out.public_key = key.public_key_b64();
    out.recovery_key = recovery_key();
    out.signature = sign(tovrel_relay::device::account_recover_message(origin, account_id, out.public_key,
                                                                        out.recovery_key));
    out.recovery_signature = tovrel_relay::device::encode_b64(std::vector<std::uint8_t>(64, 7));
    out.statement = root_statement(account_id);
    return tovrel_relay::api::compact(out);
  }
};

class HostedClients : public ::testing::Test {
 protected:
  // The service with a day's allowance of 20 accounts, 2 of them for each network.
  void start(std::string extra = "") {
    port = testing::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    fs::create_directories(data);
    std::ofstream(data / "relay.json") << R"({"public_url": ")" << origin << R"(", "listen": "127.0.0.1:)" << port
                                       << R"(", "accounts_per_day": 20, "accounts_max": 200)" << extra << "}";
    service = std::make_unique<testing::HostedService>(data);
    ASSERT_TRUE(service->started()) << "the hosted service did not start: "
                                    << (service->signal_and_wait(SIGKILL), service->errors());
  }
  // With an edge secret; the requests of the tests then carry it as the edge proxy would.
  void start_behind_edge() {
    const fs::path secret_file = dir.path() / "edge.secret";
    std::ofstream(secret_file) << edge_secret << "\n";
    fs::permissions(secret_file, fs::perms::owner_read | fs::perms::owner_write);
    start(R"(, "edge_secret_file": ")" + secret_file.string() + R"(")");
  }
  // The headers the edge proxy adds for a client of `prefix`.
  std::string edge_headers(const std::string& prefix) const {
    std::string message(tovrel_relay::connect::kPrefixLabel);
    message.push_back('\0');
    message += prefix;
    const auto mac = crypto::hmac_sha256(crypto::view(edge_secret), crypto::view(message));
    return "X-Tovrel-Edge: " + edge_secret + "\r\nX-Tovrel-Client-Prefix: " + prefix +
           "\r\nX-Tovrel-Client-Prefix-Mac: " + codec::hex_encode(mac) + "\r\nX-Forwarded-For: 192.0.2.1\r\n";
  }

  client::ConnectClient client() const { return client::ConnectClient(*sync::relay_http::RelayUrl::parse(origin)); }
  ConnectResult<std::pair<ConnectAccount, words::RecoveryCode>> make_account(HostedMac& mac) {
    return ConnectAccount::create(client(), *mac.store, mac.account_file(), "Ada", "Work Mac", no_sleep);
  }

  // The head of a vault store of `owner`, read with the store's own token.
  int store_head_status(ConnectAccount& owner) {
    auto made = owner.create_vault_store("0f8e2b1c-6d4a-4e3f-9a7b-5c2d1e0f3a4b", "Household");
    if (!made) return -1;
    StoreAccount store(owner);
    const auto device = std::ranges::find(made->devices, owner.state().device_id, &client::StoreDevice::device_id);
    if (device == made->devices.end()) return -2;
    sync::relay::Session session(*sync::relay_http::RelayUrl::parse(origin), made->team_id,
                                 sync::relay::SessionKey(store.signer()), device->store_device_id);
    auto token = session.bearer_until();
    if (!token) return -3;
    return answer_status(exchange_from("127.0.0.1", port, "GET", "/v1/sync/head?since=0",
                                   "Authorization: Bearer " + std::string(token->view()) + "\r\n"));
  }

  testing::TempDir dir;
  fs::path data = dir.path() / "hosted";
  std::uint16_t port = 0;
  std::string origin;
  std::unique_ptr<testing::HostedService> service;
  const std::string edge_secret = std::string(32, 'a') + std::string(32, '7');
  const auth::Epoch vault{7};
  const account::Sleep no_sleep =
      std::make_shared<const std::function<void(std::chrono::milliseconds)>>([](std::chrono::milliseconds) {});
};

constexpr std::string_view kAttacker = "127.0.0.2";

// Twenty made-up store tokens from one address answered 429 to every user for a minute.
TEST_F(HostedClients, MadeUpStoreTokensRefuseOnlyTheClientThatSentThem) {
  start();
  HostedMac mac;
  auto owner = make_account(mac);
  ASSERT_TRUE(owner) << owner.error();
  std::vector<int> statuses;
  for (int i = 0; i < 22; ++i) {
    statuses.push_back(answer_status(exchange_from(kAttacker, port, "GET", "/v1/sync/head?since=0",
                                               "Authorization: Bearer tovrel_sto_made_up_" + std::to_string(i) + "\r\n")));
  }
  EXPECT_EQ(statuses.front(), 401);
  EXPECT_EQ(statuses.back(), 429) << "the sender itself is held back";

  HostedMac other;
  auto created = make_account(other);
  EXPECT_TRUE(created) << created.error();
  auto view = owner->first.view();
  EXPECT_TRUE(view) << view.error();
  EXPECT_EQ(store_head_status(owner->first), 200);
}

// Behind the edge the client is the network the edge signed, whatever address it came from.
TEST_F(HostedClients, BehindTheEdgeMadeUpTokensRefuseOnlyTheirNetwork) {
  start_behind_edge();
  const auto head = [&](const std::string& prefix, std::string_view source) {
    return answer_status(exchange_from(source, port, "GET", "/v1/sync/head?since=0",
                                   edge_headers(prefix) + "Authorization: Bearer tovrel_sto_made_up\r\n"));
  };
  for (int i = 0; i < 21; ++i) (void)head("203.0.113.0/24", kAttacker);
  EXPECT_EQ(head("203.0.113.0/24", kAttacker), 429);
  // From the same address as the attacker (the edge's), another network is served.
  EXPECT_EQ(head("198.51.100.0/24", kAttacker), 401);
  EXPECT_EQ(answer_status(exchange_from("127.0.0.1", port, "GET", "/v1/account", edge_headers("198.51.100.0/24"))), 401);
}

// 999 creations from one address spent the day's accounts for every network.
TEST_F(HostedClients, OneNetworkMakesItsOwnShareOfTheDaysAccountsAndNoMore) {
  start();
  Signer mallory{.origin = origin};
  std::vector<std::string> answers;
  for (int i = 0; i < 25; ++i) {
    answers.push_back(exchange_from(kAttacker, port, "POST", "/v1/account", "", mallory.create_body(Signer::account_id(i))));
    mallory.key = *tovrel_relay::device::DeviceKey::generate();
  }
  EXPECT_EQ(answer_status(answers[0]), 200) << answers[0];
  EXPECT_EQ(answer_status(answers[1]), 200) << answers[1];
  EXPECT_EQ(answer_status(answers[2]), 429) << answers[2];
  EXPECT_NE(answers[2].find("This network made its new accounts for today. Try again tomorrow."), std::string::npos);
  EXPECT_NE(answers[2].find("Retry-After: 3600\r\n"), std::string::npos) << answers[2];
  EXPECT_EQ(answer_status(answers.back()), 429);

  HostedMac mac;
  auto made = make_account(mac);
  ASSERT_TRUE(made) << made.error();
  auto view = made->first.view();
  EXPECT_TRUE(view) << view.error();
}

// Behind the edge the network is the one it signed; a prefix that is not signed is none.
TEST_F(HostedClients, BehindTheEdgeEachSignedNetworkHasItsOwnShare) {
  start_behind_edge();
  Signer mallory{.origin = origin};
  const auto create = [&](const std::string& headers, int n) {
    mallory.key = *tovrel_relay::device::DeviceKey::generate();
    return answer_status(exchange_from(kAttacker, port, "POST", "/v1/account", headers, mallory.create_body(Signer::account_id(n))));
  };
  EXPECT_EQ(create(edge_headers("203.0.113.0/24"), 100), 200);
  EXPECT_EQ(create(edge_headers("203.0.113.0/24"), 101), 200);
  EXPECT_EQ(create(edge_headers("203.0.113.0/24"), 102), 429);
  EXPECT_EQ(create(edge_headers("198.51.100.0/24"), 103), 200);
  // A MAC that is not the edge's: the prefix counts for nothing, and names no fresh network.
  std::string forged = edge_headers("192.0.2.0/24");
  forged.replace(forged.find("Mac: ") + 5, 4, "0000");
  EXPECT_EQ(create(forged, 104), 200) << "without a prefix only the relay-wide allowance holds";
}

// Wrong recoveries of every network shared one count of 20 an hour.
TEST_F(HostedClients, WrongRecoveriesCountForTheNetworkThatTriedThem) {
  start();
  HostedMac mac;
  auto made = make_account(mac);
  ASSERT_TRUE(made) << made.error();
  const std::string account_id = made->first.state().account_id;
  const std::string words(made->second.words().view());
  {
    auto view = made->first.view();
    ASSERT_TRUE(view) << view.error();
    const auth::OwnerProof proof =
        auth::OwnerProof::issue(made->first.revoke_action(view->devices.front()), auth::CheckMethod::Passphrase, vault);
    ASSERT_TRUE(made->first.revoke(view->devices.front(), proof, vault));
  }

  Signer mallory{.origin = origin};
  std::vector<int> statuses;
  for (int i = 0; i < 21; ++i) {
    statuses.push_back(answer_status(
        exchange_from(kAttacker, port, "POST", "/v1/account/recover", "", mallory.recover_body(Signer::account_id(500 + i)))));
  }
  EXPECT_EQ(statuses.front(), 403);
  EXPECT_EQ(statuses.back(), 429);

  HostedMac fresh;
  const auth::OwnerProof proof =
      auth::OwnerProof::issue(auth::act::RecoverAccount{account_id}, auth::CheckMethod::Passphrase, vault);
  auto recovered =
      account::recover(client(), *fresh.store, fresh.account_file(), account_id, words, "New Mac", proof, vault, no_sleep);
  ASSERT_TRUE(recovered) << recovered.error();
}

// 1,100 unfinished heads from one address took the 1,024 places; requests beside them failed.
class HostedPlaces : public HostedClients, public ::testing::WithParamInterface<bool> {};

TEST_P(HostedPlaces, UnfinishedHeadsFromOneAddressLeaveRoomForOthers) {
  const bool edge = GetParam();
  edge ? start_behind_edge() : start();
  std::vector<std::unique_ptr<SourcedSocket>> held;
  for (int i = 0; i < 1100; ++i) {
    held.push_back(std::make_unique<SourcedSocket>(kAttacker, port));
    (void)held.back()->send("GET /v1/account HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  HostedMac mac;
  std::optional<ConnectAccount> owner;
  if (!edge) {
    auto made = make_account(mac);
    ASSERT_TRUE(made) << made.error();
    owner = std::move(made->first);
  }
  int served = 0;
  for (int i = 0; i < 14; ++i) {
    if (edge) {
      // A new connection each time, from an address of its own, carrying the secret.
      served += answer_status(exchange_from("127.0.0.3", port, "GET", "/v1/account", edge_headers("198.51.100.0/24"))) == 401;
    } else {
      served += owner->view().has_value();
    }
  }
  EXPECT_EQ(served, 14);
  // An unfinished head is cut once its time is up, with the answer that says so.
  const auto started = std::chrono::steady_clock::now();
  const std::string cut = held.back()->rest();
  EXPECT_TRUE(cut.empty() || cut.starts_with("HTTP/1.1 408 ")) << cut;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutEdge, HostedPlaces, ::testing::Bool());

// What curl, as it comes, sends and reads.
TEST_F(HostedClients, StockClientsGetTheAnswerHttpPromisesThem) {
  start();
  const auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"-s", "-o", "-", "-w", "\n%{http_code}", "--interface", "127.0.0.4"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_process("/usr/bin/curl", all);
  };
  const fs::path big = dir.path() / "big";
  std::ofstream(big) << std::string(2 * 1024 * 1024, 'a');
  const std::string too_large =
      R"({"ok":false,"error":{"code":"payload_too_large","message":"The body is larger than 64 KiB."}})";
  for (int i = 0; i < 6; ++i) {
    for (const std::string framing : {"Transfer-Encoding: chunked", "X-Plain: length"}) {
      const auto sent = curl({"-H", framing, "-H", "Content-Type: application/json", "--data-binary", "@" + big.string(),
                              origin + "/v1/account"});
      EXPECT_EQ(sent.exit_status, 0) << framing << ": " << sent.err;
      EXPECT_EQ(sent.out, too_large + "\n413") << framing;
    }
  }
  const auto expect = curl({"-H", "Expect: magic", "--data-binary", "{}", origin + "/v1/account"});
  EXPECT_EQ(expect.out,
            R"({"ok":false,"error":{"code":"invalid_request","message":"The server meets no expectation but 100-continue."}})"
            "\n417");
  const std::string bad_head =
      R"({"ok":false,"error":{"code":"invalid_request","message":"The HTTP headers or framing are not valid."}})";
  EXPECT_EQ(curl({"-H", "Host:", origin + "/healthz"}).out, bad_head + "\n400");
  // curl sends one Host of several given; a client that sends two is refused.
  SourcedSocket twice("127.0.0.4", port);
  ASSERT_TRUE(twice.send("GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"));
  const std::string refused = twice.rest();
  EXPECT_EQ(answer_status(refused), 400) << refused;
  EXPECT_TRUE(refused.ends_with(bad_head)) << refused;
  EXPECT_EQ(curl({origin + "/healthz"}).out, "ok\n\n200");

  // Three requests in one write: three answers in their order, the last one closing.
  SourcedSocket socket("127.0.0.4", port);
  ASSERT_TRUE(socket.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\nGET /v1/nothing HTTP/1.1\r\nHost: h\r\n\r\n"
                          "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const std::string answers = socket.rest();
  const auto first = answers.find("HTTP/1.1 200 OK");
  const auto second = answers.find("HTTP/1.1 404 ");
  const auto third = answers.rfind("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third) << answers;
  EXPECT_NE(answers.find("Connection: close", third), std::string::npos) << answers;
}

}  // namespace
}  // namespace tovrel::connect
