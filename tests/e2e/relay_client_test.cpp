// The relay HTTP client end to end, through its own calls, against the relay in-process on
// loopback: a device signs in over plain HTTP (to the relay's origin, and to an origin
// routed to it locally) and reads its own record; behind the node's TLS front the right
// pin is accepted, a changed certificate is told apart from an untrusted one and from a
// wrong host name, and a dead primary address gives way to an alternative; the relay's
// busy answer is asked again after its Retry-After unless the deadline comes first; its
// failure limiter keeps the client away for the time it names; and closing a cancel ends a
// long poll of the sync head at once, directly and behind the node's front, so that the
// device's next poll waits for news again.
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/pin.hpp"
#include "net/certificate.hpp"
#include "net/tls_front.hpp"
#include "relay/front/failures.hpp"
#include "relay/sync_routes/snapshots.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/head_view.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_client/session.hpp"
#include "sync/relay_client/signin.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/cancel.hpp"
#include "tests/e2e/relay_team_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/owner_line.hpp"

namespace tovrel::sync::relay {
namespace {

using namespace std::chrono_literals;
namespace server = tovrel_relay::server;
namespace tls_front = tovrel::net::tls_front;
using relay_http::RelayUrl;
using relay_http::Request;
using tovrel::net::pin::Pin;
using tovrel::testing::TestPki;

// An origin that no name service knows; requests for it reach the relay by a local route.
constexpr std::string_view kRoutedOrigin = "https://relay.example";

// A test CA and a certificate it issued for "localhost".
const TestPki& test_pki() {
  static const TestPki pki = TestPki::make("localhost");
  return pki;
}

// The process's verified TLS client reads the system's roots once, when it is first used:
// the test CA takes their place before any test runs.
class TestRoots final : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto file = dir_.path() / "roots.pem";
    std::ofstream(file) << test_pki().ca.pem();
    roots_.emplace("SSL_CERT_FILE", file.string());
  }
  void TearDown() override { roots_.reset(); }

 private:
  tovrel::testing::TempDir dir_;
  std::optional<tovrel::testing::ScopedEnv> roots_;
};
[[maybe_unused]] ::testing::Environment* const kTestRoots = ::testing::AddGlobalTestEnvironment(new TestRoots);

// What a call came to.
enum class Outcome { Answered, PinMismatch, Unreachable, Untrusted, Other };

template <class T>
Outcome outcome_of(const ApiResult<T>& result) {
  if (result) return Outcome::Answered;
  if (result.error().is_unreachable()) return Outcome::Unreachable;
  const auto* sync = result.error().sync();
  if (sync != nullptr && *sync == SyncError(SyncErrorKind::PinMismatch)) return Outcome::PinMismatch;
  if (sync != nullptr && *sync == SyncError(SyncErrorKind::RelayUntrusted)) return Outcome::Untrusted;
  return Outcome::Other;
}

// The team's owner device "laptop" on a relay whose data directory is made in SetUp; each
// test starts the relay with the serving options it needs.
class RelayClient : public tovrel_relay::cli::testing::LoopbackRelayTest {
 protected:
  void SetUp() override {
    const auto key = key_.public_key();
    auto team = server::testing::new_relay_with_team(settings(), std::vector<std::uint8_t>(key.begin(), key.end()));
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id.str();
  }

  void TearDown() override {
    relay_http::clear_local_route(kRoutedOrigin);
    fronts_.clear();
    if (relay_) relay_->stop();
  }

  // Devices sign in under the relay's origin, the first front's origins and the routed one.
  void start(server::ServeOptions options = {}) {
    auto config = settings();
    config.sign_in_origins_list = {origin_, front_origin("127.0.0.1"), front_origin("localhost"),
                                   std::string(kRoutedOrigin)};
    auto running = server::Relay::start(std::move(config), std::move(options));
    ASSERT_TRUE(running) << running.error().message;
    relay_.emplace(std::move(*running));
  }

  // The node's TLS front toward the running relay, on `port` (0: any free one).
  std::uint16_t start_front(const tovrel::net::certificate::NodeCertificate& certificate, std::uint16_t port) {
    tls_front::FrontOptions options;
    options.addresses = {tovrel::net::IpAddr::v4({127, 0, 0, 1})};
    options.certificate = {certificate.cert_der, certificate.key_der.clone(), certificate.pin};
    options.upstream = relay_->main_addr();
    options.port = port;
    options.loopback_listen = true;
    options.loopback_peers = true;
    auto front = tls_front::start(std::move(options));
    EXPECT_TRUE(front) << (front ? "" : tls_front::message(front.error()));
    if (!front) return 0;
    const std::uint16_t bound = front->bound().at(0).port();
    fronts_.push_back(std::move(*front));
    return bound;
  }

  std::string front_origin(std::string_view host) const { return fmt::format("https://{}:{}", host, front_port_); }

  static RelayUrl url(std::string_view text, std::optional<Pin> pin = std::nullopt,
                      const std::vector<std::string>& alternatives = {}) {
    auto parsed = RelayUrl::parse(text);
    EXPECT_TRUE(parsed) << text;
    if (pin) parsed->pin = pin->digest();
    auto with = std::move(*parsed).with_alternatives(alternatives);
    EXPECT_TRUE(with) << text;
    return std::move(*with);
  }

  std::unique_ptr<Session> session(const RelayUrl& at) const {
    auto key = relay_crypto::DeviceKey::from_pkcs8(key_.pkcs8().clone());
    EXPECT_TRUE(key);
    return std::make_unique<Session>(at, team_, std::move(*key), std::nullopt);
  }

  // The first step of a sign-in: a typed call that needs no token.
  Request challenge_request() const {
    return *json_request("POST", "/v1/auth/challenge", nullptr, ChallengeBody{*tovrel_relay::ids::TeamId::parse(team_), key_.public_key_b64()});
  }

  // The sync head asked for news after version 0, held by the relay up to `wait`.
  static Request head_poll(const SecretText& token, std::chrono::seconds wait) {
    Request request;
    request.path = fmt::format("/v1/sync/head?since=0&wait={}", wait.count());
    request.token = &token;
    request.wait = wait;
    return request;
  }

  relay_crypto::DeviceKey key_ = *relay_crypto::DeviceKey::generate();
  std::uint16_t front_port_ = tovrel::testing::free_port();
  std::string team_;
  std::optional<server::RunningRelay> relay_;
  std::vector<tls_front::FrontHandle> fronts_;
};

TEST_F(RelayClient, ADeviceSignsInOverPlainHttpAndReadsItsOwnRecord) {
  start();
  ASSERT_TRUE(relay_http::set_local_route(kRoutedOrigin, relay_->main_addr()));
  for (const std::string& origin : {origin_, std::string(kRoutedOrigin)}) {
    SCOPED_TRACE(origin);
    auto device = session(url(origin));
    auto token = device->bearer_until(Clock::now() + 10s);
    ASSERT_TRUE(token);
    EXPECT_EQ(device->device_id(), 1u);
    auto devices = device->devices(true);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().id, 1u);
    EXPECT_EQ(devices->front().name, "laptop");
    EXPECT_TRUE(devices->front().current);
  }
}

TEST_F(RelayClient, BehindTheNodeFrontTheRightPinIsTrustedAndAChangedCertificateIsToldApart) {
  start();
  // A certificate of the test CA for "localhost": pinned, verified by name, or neither.
  const auto& pki = test_pki();
  tovrel::net::certificate::NodeCertificate issued{pki.leaf.der, *pki.leaf_key.pkcs8_der(),
                                                   Pin::of_certificate(pki.leaf.der)};
  ASSERT_EQ(start_front(issued, front_port_), front_port_);
  // A node's own self-signed certificate, which only its pin vouches for.
  auto own = tovrel::net::certificate::NodeCertificate::generate("Studio");
  ASSERT_TRUE(own);
  const std::uint16_t own_port = start_front(*own, 0);
  ASSERT_NE(own_port, 0);

  auto device = session(url(front_origin("127.0.0.1"), issued.pin));
  ASSERT_TRUE(device->bearer_until(Clock::now() + 10s));
  auto devices = device->devices(true);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->at(0).name, "laptop");

  const std::string own_origin = fmt::format("https://localhost:{}", own_port);
  const std::string nobody = fmt::format("https://127.0.0.1:{}", tovrel::testing::free_port());
  const struct {
    std::string origin;
    std::optional<Pin> pin;
    Outcome outcome;
    std::vector<std::string> alternatives = {};
  } cases[] = {
      {front_origin("127.0.0.1"), issued.pin, Outcome::Answered},
      {front_origin("127.0.0.1"), own->pin, Outcome::PinMismatch},
      {front_origin("localhost"), std::nullopt, Outcome::Answered},
      // The certificate names "localhost", not the address: no root vouches for it there.
      {front_origin("127.0.0.1"), std::nullopt, Outcome::Untrusted},
      {own_origin, own->pin, Outcome::Answered},
      {own_origin, issued.pin, Outcome::PinMismatch},
      // No root vouches for a self-signed certificate, and no pin does: told as such.
      {own_origin, std::nullopt, Outcome::Untrusted},
      // A primary address that nobody answers gives way to the relay's other address.
      {nobody, issued.pin, Outcome::Answered, {fmt::format("127.0.0.1:{}", front_port_)}},
      {nobody, issued.pin, Outcome::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + (c.pin ? " pinned " + c.pin->text() : " unpinned"));
    auto request = challenge_request();
    request.deadline = Clock::now() + 10s;
    auto challenge = call<Challenge>(url(c.origin, c.pin, c.alternatives), request);
    EXPECT_EQ(outcome_of(challenge), c.outcome);
    if (challenge) {
      EXPECT_FALSE(challenge->nonce.empty());
    }
  }
}

TEST_F(RelayClient, ABusyRelayIsAskedAgainAfterItsRetryAfterUnlessTheDeadlineComesFirst) {
  server::ServeOptions options;
  options.slots.total = 1;  // one request at a time; the relay answers any other "busy"
  options.slots.reserved = 0;
  start(std::move(options));
  const auto relay = url(origin_);
  auto device = session(relay);
  auto token = device->bearer_until(Clock::now() + 10s);
  ASSERT_TRUE(token);

  // A long poll holds the one slot for 2 s, then answers that nothing changed.
  const auto poll_request = head_poll(*token, 2s);
  auto poll = std::async(std::launch::async, [&] { return call<HeadView>(relay, poll_request); });
  ASSERT_EQ(poll.wait_for(500ms), std::future_status::timeout);

  // The relay's Retry-After (2 s) outlasts this deadline: no wait, no second try.
  auto hurried = challenge_request();
  hurried.deadline = Clock::now() + 1s;
  const auto asked = Clock::now();
  auto refused = call<Challenge>(relay, hurried);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().relay(), nullptr);
  EXPECT_EQ(refused.error().relay()->status, 503);
  EXPECT_EQ(refused.error().relay()->code, "busy");
  EXPECT_LT(Clock::now() - asked, 1s);

  // Without a deadline the call waits out the Retry-After and the slot is free by then.
  const auto patient_asked = Clock::now();
  auto answered = call<Challenge>(relay, challenge_request());
  ASSERT_TRUE(answered);
  EXPECT_GE(Clock::now() - patient_asked, 2s);

  auto head = poll.get();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->version, 0u);
}

TEST_F(RelayClient, TheRelaysFailureLimiterKeepsTheClientAwayForTheTimeItNames) {
  start();
  const auto relay = url(origin_);
  const SecretText forged(std::string_view("tovrel_dev_not_a_token"));
  Request request;
  request.path = "/v1/devices";
  request.token = &forged;

  std::uint32_t refused_tokens = 0;
  std::optional<ApiError> limit;
  while (!limit && refused_tokens <= server::http::kPeerThreshold) {
    auto answer = call<NoValue>(relay, request);
    ASSERT_FALSE(answer);
    ASSERT_NE(answer.error().relay(), nullptr);
    if (answer.error().relay()->status == 401) {
      ++refused_tokens;
    } else {
      limit = answer.error();
    }
  }
  EXPECT_EQ(refused_tokens, server::http::kPeerThreshold);
  ASSERT_TRUE(limit);
  EXPECT_EQ(*limit, (ApiError{ApiError::Relay{429, std::string(kRateLimited), 60}}));

  // With the relay gone, a call that went out would find nobody: this one is refused here.
  relay_->stop();
  auto later = call<Challenge>(relay, challenge_request());
  ASSERT_FALSE(later);
  ASSERT_NE(later.error().relay(), nullptr);
  EXPECT_EQ(later.error().relay()->status, 429);
  EXPECT_EQ(later.error().relay()->code, kRateLimited);
  ASSERT_TRUE(later.error().relay()->retry_after);
  EXPECT_GE(*later.error().relay()->retry_after, 1u);
  EXPECT_LE(*later.error().relay()->retry_after, 60u);
}

TEST_F(RelayClient, ClosingTheCancelEndsALongPollOfTheSyncHeadAndTheNextPollWaits) {
  start();
  const auto node = *tovrel::net::certificate::NodeCertificate::generate("Ada's Mac");
  ASSERT_EQ(start_front(node, front_port_), front_port_);
  const auto team = relay_->hub()->team(*tovrel_relay::ids::TeamId::parse(team_));
  ASSERT_TRUE(team);
  // The ticket of the poll in the head seat of the team's one device, the owner's laptop;
  // each poll that takes the seat gets a higher one.
  const auto seated = [&] { return team->poll_seats().holder(server::sync::kHeadSeat, 1).value_or(0); };
  for (const RelayUrl& relay : {url(origin_), url(front_origin("127.0.0.1"), node.pin)}) {
    SCOPED_TRACE(relay.origin);
    auto device = session(relay);
    auto token = device->bearer_until(Clock::now() + 10s);
    ASSERT_TRUE(token);

    const auto before = seated();
    auto request = head_poll(*token, 25s);
    request.cancel = relay_http::Cancel::make();
    auto poll = std::async(std::launch::async, [&] { return call<HeadView>(relay, request); });
    ASSERT_TRUE(tovrel::testing::eventually([&] { return seated() > before; }, 20s)) << "the poll never waited";
    const auto first = seated();

    request.cancel->close();
    ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
    auto ended = poll.get();
    ASSERT_FALSE(ended);
    // The cut connection is not asked again: its handle is closed.
    EXPECT_TRUE(ended.error().is_unreachable());

    // The device's next poll takes the cut poll's seat over, whether or not the relay has
    // seen the cut yet, and waits in it for news that does not come.
    auto again = head_poll(*token, 25s);
    again.cancel = relay_http::Cancel::make();
    auto next = std::async(std::launch::async, [&] { return call<HeadView>(relay, again); });
    ASSERT_TRUE(tovrel::testing::eventually([&] { return seated() > first; }, 20s))
        << "the next poll was answered without waiting";
    EXPECT_NE(next.wait_for(0s), std::future_status::ready) << "the next poll was answered without news";
    again.cancel->close();
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);

    // The session's own connection is untouched by another request's handle.
    EXPECT_TRUE(device->devices(true));
  }
}

}  // namespace
}  // namespace tovrel::sync::relay
