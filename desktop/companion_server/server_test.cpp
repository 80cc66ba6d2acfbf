/*
 * Drives a running companion server over real TLS on loopback and checks the JSON it answers,
 * along with what the requests leave in the vault and the approval queue. The fixture starts a
 * server before each test; tests that need other limits or peer rules stop that one and start
 * another, which also replaces the phone. Tests of signed requests pair first, so that the vault
 * knows the device and its keys. A run to be approved or denied has to be waiting in the queue on
 * a thread of its own before the phone can answer it.
 */
#include "desktop/companion_server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "desktop/companion_server/testing/companion_fixture.hpp"

namespace tovrel::companion::testing {
namespace {

using broker::approvals::Outcome;
using broker::approvals::Settled;

TEST_F(CompanionServerTest, APairedPhoneReadsStatusAndInboxAndApprovesAWaitingRun) {
  pair();
  auto status = phone->send(phone->signed_request("GET", "/v1/status", "", now()));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body["mac_name"], "Ada's Mac");
  EXPECT_EQ(status.body["app_version"], "0.5.20");
  EXPECT_EQ(status.body["approval_timeout_seconds"], 120);
  EXPECT_EQ(status.body["device"]["name"], "Ada's iPhone");
  // Read from the vault itself rather than from the answer: the signed request must have left its
  // mark on the stored device.
  EXPECT_TRUE((*slot->vault->companion_device(phone->device_id))->last_seen_at);

  const auto run = wait_for(sample_run());
  auto inbox = phone->send(phone->signed_request("GET", "/v1/inbox", "", now()));
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  ASSERT_EQ(inbox.body["runs"].size(), 1u);
  // The id travels as a decimal string in the JSON, so it is compared as text, not as a number.
  EXPECT_EQ(inbox.body["runs"][0]["id"], std::to_string(run.id));
  EXPECT_EQ(inbox.body["runs"][0]["digest"], digest::run_digest_hex(run));
  EXPECT_EQ(inbox.body["runs"][0]["remember"]["pattern"], "fly deploy");

  const auto target = "/v1/runs/" + std::to_string(run.id) + "/approve";
  // Two signatures are at work: the approval key signs the decision inside the body, then the
  // request key signs the request that carries that body.
  const auto body = phone->approve_body(run, false, now());
  auto approved = phone->send(phone->signed_request("POST", target, body, now()));
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.body["outcome"], "approved");
  // `get` blocks until the queue's wait returns and leaves the future without a state. It must
  // leave `waits` before an ASSERT can return, because TearDown calls `wait` on what remains there
  // and that is undefined for a spent future.
  auto ended = waits.back().get();
  waits.pop_back();
  ASSERT_TRUE(std::holds_alternative<Settled>(ended));
  EXPECT_EQ(std::get<Settled>(ended).outcome, Outcome::Approved);
  EXPECT_EQ(std::get<Settled>(ended).channel, 3);  // answered on the iPhone
}

TEST_F(CompanionServerTest, ReplaysSkewedClocksAndBadSignaturesAreRefused) {
  pair();
  // Kept as bytes so that the second send repeats the same nonce, time and signature; signing
  // again would draw a fresh nonce and be no replay.
  const auto request = phone->signed_request("GET", "/v1/status", "", now());
  EXPECT_EQ(phone->send(request).status, 200);
  auto replay = phone->send(request);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body["error"]["code"], "unauthorized");

  // Exactly 60 ahead is still accepted. A turning second only shrinks this skew to 59, so the case
  // cannot tip over the limit while the request is on its way.
  EXPECT_EQ(phone->send(phone->signed_request("GET", "/v1/status", "", now() + 60)).status, 200);
  // Just past the limit either way; the server's second may have turned since the stamp, which
  // makes 62 ahead 61 and 61 behind 62.
  for (const std::int64_t skew : {62, -61}) {
    // The negative skew is converted to unsigned for the sum and wraps, which still gives the time
    // 61 seconds earlier. The status is 401 as for a replay, so the error code is what tells the
    // two apart.
    auto skewed = phone->send(phone->signed_request("GET", "/v1/status", "", now() + skew));
    EXPECT_EQ(skewed.status, 401);
    EXPECT_EQ(skewed.body["error"]["code"], "clock_skew");
    const auto message = skewed.body["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.find(" by 61 seconds.") != std::string::npos || message.find(" by 62 seconds.") != std::string::npos)
        << message;
  }
  auto forged = phone->send(
      phone->http("GET", "/v1/status", "", phone->signed_headers("GET", "/v1/status", "", now(), true)));
  EXPECT_EQ(forged.body["error"]["code"], "unauthorized");
  // Signed for another path.
  auto moved = phone->send(phone->http("GET", "/v1/inbox", "", phone->signed_headers("GET", "/v1/status", "", now())));
  EXPECT_EQ(moved.body["error"]["code"], "unauthorized");
}

TEST_F(CompanionServerTest, ApprovalsAreCheckedAgainstTheRunAsItWaits) {
  pair();
  // Without a remember offer, so that approving with `remember` set has nothing to store.
  const auto run = wait_for(sample_run(false));
  const auto target = "/v1/runs/" + std::to_string(run.id) + "/approve";
  auto changed_run = run;
  // "/work/p" becomes "/work/p/" while the id stays the same, so the approval names the right run
  // but carries another digest.
  changed_run.cwd += "/";
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    std::string code;
  };
  // The outer request is signed correctly at the current time in each case, so the refusal comes
  // from the target or the body. The "no such run" body is signed for the real id, yet
  // "not_waiting" is expected: the missing run is reported ahead of the mismatch. None of the
  // cases may settle the run, since the deny at the end still needs it waiting.
  const std::vector<Case> cases = {
      {"digest of another version", target, phone->approve_body(changed_run, false, now()), "changed"},
      {"remember without a pattern", target, phone->approve_body(run, true, now()), "nothing_to_remember"},
      {"confirmed too long ago", target, phone->approve_body(run, false, now() - 61), "stale"},
      {"no such run", "/v1/runs/999999/approve", phone->approve_body(run, false, now()), "not_waiting"},
      {"leading zero", "/v1/runs/0" + std::to_string(run.id) + "/approve", phone->approve_body(run, false, now()),
       "bad_request"},
      {"run id 0", "/v1/runs/0/deny", "{}", "bad_request"},
      {"deny with a body", "/v1/runs/" + std::to_string(run.id) + "/deny", R"({"a":1})", "bad_request"},
  };
  for (const auto& c : cases) {
    auto answer = phone->send(phone->signed_request("POST", c.target, c.body, now()));
    EXPECT_EQ(answer.body["error"]["code"], c.code) << c.name << ": " << answer.body;
  }
  // Signed with the request key instead of the approval key.
  auto body = nlohmann::json::parse(phone->approve_body(run, false, now()));
  // Built from the time already in the body, so the signed text is the same as before and the key
  // is the one thing that differs.
  const auto text = *crypto::approve_string(phone->device_id, false, run.id, digest::run_digest_hex(run), body["time"]);
  body["approval_signature"] = codec::base64url_encode(*phone->request_key.sign_der(codec::as_bytes(text)));
  EXPECT_EQ(phone->send(phone->signed_request("POST", target, body.dump(), now())).body["error"]["code"],
            "owner_check_failed");

  // Spaces around an empty object are accepted, whereas the object with a member was refused
  // above. That this deny succeeds also shows the run survived the refused attempts.
  auto denied = phone->send(phone->signed_request("POST", "/v1/runs/" + std::to_string(run.id) + "/deny", " {} ", now()));
  EXPECT_EQ(denied.body["outcome"], "denied");
  EXPECT_EQ(std::get<Settled>(waits.back().get()).outcome, Outcome::Denied);
  waits.pop_back();
}

TEST_F(CompanionServerTest, PairingFollowsTheWindowAndTheOwnersCheck) {
  auto invitation = handle->controller()->open();
  ASSERT_TRUE(invitation);
  EXPECT_EQ(handle->controller()->open().error(), pairing::OpenPairingError::AlreadyOpen);
  const auto secret = link_secret(invitation->link);
  const auto poll = [&](const std::string& proof) {
    return phone->send(phone->http("GET", "/v1/pair/" + phone->device_id, "", {{"x-tovrel-pair-proof", proof}}));
  };
  // The proof is right but no pairing request has been posted yet, so there is no candidate to
  // report on.
  EXPECT_EQ(poll(phone->proof_of(secret)).body["error"]["code"], "not_found");
  ASSERT_EQ(phone->send(phone->http("POST", "/v1/pair", phone->pair_body(secret), {})).status, 200);
  EXPECT_EQ(poll(phone->proof_of(secret)).body, nlohmann::json({{"state", "waiting"}}));
  // Thirty-two bytes is the length of an HMAC-SHA256, so this proof is well formed and merely
  // wrong. It gets the same "not_found" as an unknown device, while a missing header is
  // "bad_request".
  EXPECT_EQ(poll(codec::base64url_encode(std::vector<std::uint8_t>(32, 0))).body["error"]["code"], "not_found");
  EXPECT_EQ(phone->send(phone->http("GET", "/v1/pair/" + phone->device_id, "", {})).body["error"]["code"],
            "bad_request");
  EXPECT_EQ(phone->send(phone->http("GET", "/v1/pair/" + phone->device_id + "/x", "",
                                    {{"x-tovrel-pair-proof", phone->proof_of(secret)}}))
                .body["error"]["code"],
            "not_found");

  // A proof for another action leaves the candidate waiting.
  auto other = broker::approvals::owner_auth::OwnerProof::issue(
      broker::approvals::owner_auth::act::TurnOnRemoteAccess{}, broker::approvals::owner_auth::CheckMethod::Passphrase,
      slot->vault->epoch());
  EXPECT_EQ(handle->controller()->confirm(other).error().message(),
            "The owner check was for another action. Nothing was paired.");
  // Rebuilt from the phone's own fields: the owner's proof is bound to an action, and that action
  // has to match the candidate the server holds.
  const pairing::PairCandidate candidate{phone->device_id, phone->name, phone->request_key.public_key(),
                                         phone->approval_key.public_key(), {}};
  auto proof = broker::approvals::owner_auth::OwnerProof::issue(
      control::pair_action(candidate), broker::approvals::owner_auth::CheckMethod::Passphrase, slot->vault->epoch());
  ASSERT_TRUE(handle->controller()->confirm(proof));
  EXPECT_EQ(poll(phone->proof_of(secret)).body, nlohmann::json({{"state", "paired"}, {"mac_name", "Ada's Mac"}}));

  // The same iPhone again, in a new window, is already paired.
  auto again = handle->controller()->open();
  // Opening succeeds here because the confirmed pairing ended the first window; otherwise the
  // answer would be AlreadyOpen, as it was above.
  ASSERT_TRUE(again);
  EXPECT_EQ(phone->send(phone->http("POST", "/v1/pair", phone->pair_body(link_secret(again->link)), {}))
                .body["error"]["code"],
            "already_paired");
}

TEST_F(CompanionServerTest, AfterUnpairingOrLockingSignedRequestsAreRefused) {
  pair();
  auto unpaired = phone->send(phone->signed_request("DELETE", "/v1/device", "", now()));
  EXPECT_EQ(unpaired.body["outcome"], "unpaired");
  EXPECT_EQ(phone->send(phone->signed_request("GET", "/v1/status", "", now())).body["error"]["code"], "unpaired");

  // The same device id and keys pair a second time, so unpairing must not leave the id marked as
  // taken.
  pair();
  // The vault is locked under a server that keeps running. Neither run 5 nor access request 5
  // exists, yet "vault_locked" is expected, so the lock has to be noticed before the id is looked
  // up.
  ASSERT_TRUE(slot->vault->lock());
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/v1/status", ""}, {"POST", "/v1/runs/5/deny", "{}"}, {"POST", "/v1/access-requests/5/deny", "{}"}}) {
    EXPECT_EQ(phone->send(phone->signed_request(method, target, body, now())).body["error"]["code"], "vault_locked")
        << target;
  }
}

TEST_F(CompanionServerTest, UnknownRoutesAndBrokenRequestsCountAgainstTheAddress) {
  // Routes match exactly: a trailing slash or a query string makes an otherwise known path
  // unknown, and so does a method in lower case.
  for (const auto& target : {"/v1/status/", "/v1/status?x=1"}) {
    EXPECT_EQ(phone->send(phone->http("GET", target, "", {})).body["error"]["code"], "not_found") << target;
  }
  EXPECT_EQ(phone->send(phone->http("get", "/v1/status", "", {})).body["error"]["code"], "not_found");
  EXPECT_EQ(phone->send("GET /v1/status HTTP/1.0\r\n\r\n").body["error"]["code"], "bad_request");
  // 30 refusals a minute from one address; the 31st and later are too many.
  std::string last;
  // Four refusals precede the loop, so its first request is the 5th and the 31st falls at i = 26.
  // Thirty alone would stay within the limit, so the final answer depends on the earlier refusals
  // being counted too.
  for (int i = 0; i < 30; ++i) last = phone->send(phone->http("GET", "/nowhere", "", {})).body["error"]["code"];
  EXPECT_EQ(last, "too_many_requests");
}

TEST_F(CompanionServerTest, PeersOnThisMachineAreClosedWithoutAWord) {
  handle->stop();
  start_server(false);
  // Calls `exchange` directly to compare the raw bytes: not even an HTTP error may come back.
  EXPECT_EQ(exchange(handle->port(), handle->fingerprint(), phone->http("GET", "/v1/status", "", {})), "");
}

// A TCP connection to the server from `source` (another loopback address), or an invalid socket.
io::Socket connect_from(std::array<std::uint8_t, 4> source, std::uint16_t port) {
  io::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed port lets the kernel choose one, so several sockets can bind the same source
  // address.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // The four bytes are already in network order and are copied as they are; the port and
  // INADDR_LOOPBACK are host-order numbers and need converting.
  std::memcpy(&from.sin_addr, source.data(), source.size());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket.valid() || ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return io::Socket();
  }
  return socket;
}

// As many connections to the server as it has places: the most one address may hold, from
// each of four other loopback addresses.
std::vector<io::Socket> from_four_addresses(std::uint16_t port) {
  std::vector<io::Socket> out;
  for (std::uint8_t host = 2; host <= 5; ++host) {
    for (std::size_t i = 0; i < server::kMaxPerAddress; ++i) out.push_back(connect_from({127, 0, 0, host}, port));
  }
  return out;
}

TEST_F(CompanionServerTest, ClientsThatTrickleTheirHelloDoNotKeepThePhoneOut) {
  handle->stop();
  http::Timeouts timeouts;
  timeouts.head = 2s;
  start_server(true, timeouts);
  // Every slot taken, four per address, by clients that send a byte of a ClientHello every
  // half second: each read is well within the limit, the whole hello never is.
  const auto tricklers = from_four_addresses(handle->port());
  ASSERT_TRUE(std::all_of(tricklers.begin(), tricklers.end(), [](const io::Socket& s) { return s.valid(); }));
  ASSERT_EQ(tricklers.size(), server::kMaxConnections);
  std::atomic<bool> done{false};
  // Nothing between here and the join may return from the test: destroying a joinable std::thread
  // ends the process, so the checks that can return come earlier.
  std::thread trickle([&] {
    const std::array<std::uint8_t, 5> record_head{0x16, 0x03, 0x01, 0x02, 0x00};  // a 512-byte handshake record
    // The record is 5 + 512 = 517 bytes, so at one byte per half second the hello would take over
    // four minutes, against a limit of 2 seconds.
    for (std::size_t sent = 0; !done.load(); ++sent) {
      const std::uint8_t byte = sent < record_head.size() ? record_head[sent] : 0;
      // The server cuts these connections while the loop still writes to them; MSG_NOSIGNAL turns
      // what would be a SIGPIPE into an ignored error.
      for (const auto& socket : tricklers) (void)::send(socket.fd(), &byte, 1, MSG_NOSIGNAL);
      // Ten naps of 50 ms make the half second, so the thread notices `done` within about one nap
      // instead of a whole pause.
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(50ms);
    }
  });
  // The phone asks again until it is answered, as the app does.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Answer answer;
  // Status 0 means no answer arrived. The request is unsigned and the phone unpaired, so even an
  // error answer counts: it shows the server had a place for it.
  while (answer.status == 0 && std::chrono::steady_clock::now() < deadline) {
    answer = phone->send(phone->http("GET", "/v1/status", "", {}));
    if (answer.status == 0) std::this_thread::sleep_for(200ms);
  }
  done = true;
  trickle.join();
  EXPECT_NE(answer.status, 0) << "the trickling clients kept every slot";
}

// Clients that begin a new handshake as soon as one is cut would keep the phone out for good
// if their four addresses could fill the table: the last places stay for an address that
// holds none, so the phone is answered at its first try while they hold on.
TEST_F(CompanionServerTest, FourAddressesThatHoldPlacesLeaveRoomForThePhone) {
  handle->stop();
  http::Timeouts timeouts;
  timeouts.head = 120s;  // they hold their places for the whole test
  start_server(true, timeouts);
  const auto holders = from_four_addresses(handle->port());
  // A valid socket shows only that the kernel completed the connection. Whether the server admits
  // it is decided afterwards, on the accepting side.
  ASSERT_TRUE(std::all_of(holders.begin(), holders.end(), [](const io::Socket& s) { return s.valid(); }));
  // The server admits in the order connections arrive, so theirs were decided before the
  // phone's.
  const Answer answer = phone->send(phone->http("GET", "/v1/status", "", {}));
  EXPECT_NE(answer.status, 0) << "four addresses took every place";
}

TEST_F(CompanionServerTest, StartingNeedsTheCompanionOnAndAFreePort) {
  ASSERT_TRUE(slot->vault->set_companion_enabled(false));
  auto options = server::CompanionOptions::make(slot, queue, gate, "Mac", "0.5.20", 120s);
  // With a port of the kernel's choosing no clash is possible, so the refusal can only come from
  // the vault's setting.
  options.port = 0;
  EXPECT_EQ(server::start(options).error().text, "the iPhone companion is off in the vault");
  ASSERT_TRUE(slot->vault->set_companion_enabled(true));
  options.bind_address = {127, 0, 0, 1};
  // The fixture's server still listens on this port, so binding it a second time has to fail.
  options.port = handle->port();
  EXPECT_EQ(server::start(options).error().kind, server::StartError::Kind::AddressInUse);
  ASSERT_TRUE(slot->vault->lock());
  // The port is still taken as well, yet the lock is what gets reported, so the vault is checked
  // before the socket is bound.
  EXPECT_EQ(server::start(options).error().text, "the vault is locked, so the iPhone listener does not start");
}

}  // namespace
}  // namespace tovrel::companion::testing
