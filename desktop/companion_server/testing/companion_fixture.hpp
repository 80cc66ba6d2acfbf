// A running companion server over a real vault file and approval queue, and a phone that
// talks to it over TLS on loopback the way a paired iPhone does: pairing with the window's
// secret, signed requests, approvals signed with the approval key.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/tls.hpp"
#include "companion/crypto.hpp"
#include "desktop/companion_server/server.hpp"
#include "questions/approval_records/digest.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::companion::testing {

using namespace std::chrono_literals;

// The system clock moved by a settable offset, for skew cases.
class OffsetClock final : public pairing::Clock {
 public:
  // Not moved by the offset: only wall-clock time shifts, so durations measured on this clock keep
  // running normally.
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  // A negative offset wraps in the unsigned sum and still yields the earlier second. The offset is
  // atomic because connection threads read it while a test may set it.
  std::uint64_t unix_seconds() const override { return system_.unix_seconds() + offset.load(); }
  std::string name() const override { return "OffsetClock"; }
  std::atomic<std::int64_t> offset{0};

 private:
  pairing::SystemClock system_;
};

// Status 0 with a null body stands for no answer. Looking up a key in a null, non-const body
// creates a null entry instead of throwing, so a missing answer fails a comparison rather than
// ending the test early.
struct Answer {
  int status = 0;
  nlohmann::json body;
};

inline std::string body_text(const std::string& raw) {
  // The blank line that ends the headers is four bytes long; without it there is no body and the
  // result is empty.
  const auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

// Sends raw bytes over one TLS connection that checks the listener's certificate by its
// fingerprint; the whole answer, or "" when the listener closed without a word.
inline std::string exchange(std::uint16_t port, const std::string& fingerprint, const std::string& bytes) {
  // Failure to connect, to finish the handshake or to write gives the empty string, the same as a
  // listener that closes without answering.
  auto socket = io::connect_tcp(io::SocketAddr::loopback_v4(port), 2000ms);
  if (!socket) return {};
  (void)socket->set_read_timeout(5s);
  // Trust rests on the leaf certificate alone: its SHA-256, in base64url, must equal the
  // fingerprint the handle reported. The lambda holds its own copy of the fingerprint.
  auto config = tls::ClientConfig::leaf_checked(
      [fingerprint](std::span<const std::uint8_t> leaf) {
        return codec::base64url_encode(tovrel::crypto::sha256(leaf)) == fingerprint;
      },
      {"http/1.1"});
  if (!config) return {};
  auto stream = tls::Stream::connect(std::move(*socket), *config, "127.0.0.1");
  if (!stream) return {};
  if (!stream->write_all(codec::as_bytes(bytes))) return {};
  std::string out;
  std::array<std::uint8_t, 4096> chunk{};
  // The server serves one request per connection, so reading runs until it closes. An error or the
  // 5-second read timeout also ends the loop, and whatever had arrived by then is returned.
  for (;;) {
    auto n = stream->read_some(chunk);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return out;
}

inline Answer parse_answer(const std::string& raw) {
  Answer a;
  // "HTTP/1.1 " takes 9 characters and the code 3, so an answer shorter than 12 has no status to
  // read.
  if (raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, and the
  // status is still usable.
  a.body = nlohmann::json::parse(body_text(raw), nullptr, false);
  return a;
}

class Phone {
 public:
  std::string device_id = std::string(32, 'c');
  std::string name = "Ada's iPhone";
  // Both key pairs are generated anew for each Phone, so a replaced phone has the same id and name
  // but cannot sign for a device paired before.
  tovrel::crypto::P256Key request_key = *tovrel::crypto::P256Key::generate();
  tovrel::crypto::P256Key approval_key = *tovrel::crypto::P256Key::generate();

  Phone(std::uint16_t port, std::string fingerprint) : port_(port), fingerprint_(std::move(fingerprint)) {}

  // Only lays out the bytes and signs nothing, so a test can combine a target with headers signed
  // for a different one. Without a body there is no content-length header.
  std::string http(std::string_view method, std::string_view target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) const {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: mac\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    if (!body.empty()) out += "content-length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
  }
  Answer send(const std::string& bytes) const { return parse_answer(exchange(port_, fingerprint_, bytes)); }

  // The headers of a signed request at `time` with a fresh nonce.
  std::vector<std::pair<std::string, std::string>> signed_headers(std::string_view method, std::string_view target,
                                                                  const std::string& body, std::uint64_t time,
                                                                  bool break_signature = false) const {
    // A fresh nonce keeps two otherwise equal requests within the same second from looking like a
    // replay.
    limits::Nonce nonce{};
    (void)fill_random(nonce);
    const auto text = *crypto::request_string(method, target, device_id, time, nonce, codec::as_bytes(body));
    auto signature = *request_key.sign_der(codec::as_bytes(text));
    // Flipping the lowest bit of the last byte changes the signature's value but not its length or
    // the encoding's framing, so the check itself has to refuse it.
    if (break_signature) signature[signature.size() - 1] ^= 1;
    return {{"x-tovrel-device", device_id},
            {"x-tovrel-time", std::to_string(time)},
            {"x-tovrel-nonce", codec::base64url_encode(nonce)},
            {"x-tovrel-signature", codec::base64url_encode(signature)}};
  }
  std::string signed_request(std::string_view method, std::string_view target, const std::string& body,
                             std::uint64_t time) const {
    return http(method, target, body, signed_headers(method, target, body, time));
  }

  std::string pair_body(const SecretBytes& secret) const {
    // One text covers the id, the name and both public keys. Each private key signs it, showing
    // that the phone holds both, and the HMAC under the window's secret shows that it saw the
    // invitation.
    const auto text =
        *crypto::pair_string(device_id, name, request_key.public_key(), approval_key.public_key());
    const auto proof = tovrel::crypto::hmac_sha256(secret.bytes(), codec::as_bytes(text));
    return nlohmann::json{{"v", 1},
                          {"device_id", device_id},
                          {"device_name", name},
                          {"request_key", codec::base64url_encode(request_key.public_key())},
                          {"approval_key", codec::base64url_encode(approval_key.public_key())},
                          {"request_key_signature", codec::base64url_encode(*request_key.sign_der(codec::as_bytes(text)))},
                          {"approval_key_signature",
                           codec::base64url_encode(*approval_key.sign_der(codec::as_bytes(text)))},
                          {"proof", codec::base64url_encode(proof)}}
        .dump();
  }
  std::string proof_of(const SecretBytes& secret) const {
    // The same text and secret as in `pair_body`, so this equals the "proof" sent there and a poll
    // can be matched to the waiting candidate.
    const auto text = *crypto::pair_string(device_id, name, request_key.public_key(), approval_key.public_key());
    return codec::base64url_encode(tovrel::crypto::hmac_sha256(secret.bytes(), codec::as_bytes(text)));
  }

  std::string approve_body(const broker::approvals::PendingRun& run, bool remember, std::uint64_t time) const {
    // Computed from the run the caller passes in, so an altered copy yields an approval for a
    // different digest. The time here is signed separately from the one in the request headers.
    const auto digest = digest::run_digest_hex(run);
    const auto text = *crypto::approve_string(device_id, remember, run.id, digest, time);
    return nlohmann::json{{"digest", digest},
                          {"remember", remember},
                          {"time", time},
                          {"approval_signature", codec::base64url_encode(*approval_key.sign_der(codec::as_bytes(text)))}}
        .dump();
  }

 private:
  std::uint16_t port_;
  std::string fingerprint_;
};

// The secret of an invitation link ("...&s=<base64url>").
inline SecretBytes link_secret(const SecretText& link) {
  const auto view = link.view();
  // The link must carry the secret as its last parameter, since everything after the three
  // characters of "&s=" is decoded. The view points into `link`, which has to outlive it.
  const auto at = view.rfind("&s=");
  auto bytes = codec::base64url_decode_strict(view.substr(at + 3));
  return SecretBytes(*bytes);
}

inline broker::approvals::PendingRun sample_run(bool with_pattern = true) {
  // No id is set here; tests use the copy `wait_for` returns, because targets and signatures need
  // the id the run has in the queue.
  broker::approvals::PendingRun run;
  run.agent = "claude";
  run.command = {"fly", "deploy"};
  run.cwd = "/work/p";
  run.env_names = {"FLY_API_TOKEN"};
  run.purpose = "deploy the app";
  run.risk = "changes production";
  if (with_pattern) run.remember = broker::approvals::RememberOffer{"fly deploy", 1, 3};
  return run;
}

// A vault with the companion on, a broker's approval queue and a running server that
// admits loopback peers (as only tests may).
class CompanionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done before the move on the next line; from then on the vault lives in the slot, and tests
    // reach it through `slot->vault`.
    ASSERT_TRUE(test_vault.vault().set_companion_enabled(true));
    slot->vault.emplace(std::move(test_vault.vault()));
    gate = std::make_shared<broker::approvals::owner_auth::OwnerGate>(slot, nullptr);
    start_server();
  }
  void TearDown() override {
    // Ends the runs still waiting first, so the futures below finish soon instead of sitting out
    // their 30 seconds. The handle is empty if starting failed, since an ASSERT only returns from
    // its own function.
    queue->invalidate_all();
    for (auto& w : waits) w.wait();
    if (handle) handle->stop();
  }

  void start_server(bool allow_local = true, http::Timeouts timeouts = {}) {
    auto options = server::CompanionOptions::make(slot, queue, gate, "Ada's Mac", "0.5.20", 120s);
    options.bind_address = {127, 0, 0, 1};
    // Overrides the vault's port and lets the kernel pick a free one; the phone then learns the
    // real one from the handle.
    options.port = 0;
    options.allow_local_peers = allow_local;
    options.timeouts = timeouts;
    // The server and the phone's timestamps share this clock, so a skew appears only where a test
    // adds one.
    options.clock = clock;
    auto started = server::start(std::move(options));
    ASSERT_TRUE(started) << started.error().text;
    handle.emplace(std::move(*started));
    // A new phone with new keys, so a pairing made before a restart does not carry over to it.
    phone.emplace(handle->port(), handle->fingerprint());
  }

  std::uint64_t now() const { return clock->unix_seconds(); }

  // Opens a window, sends the phone's pairing request and confirms it as the owner would.
  void pair() {
    auto invitation = handle->controller()->open();
    ASSERT_TRUE(invitation);
    const auto secret = link_secret(invitation->link);
    auto accepted = phone->send(phone->http("POST", "/v1/pair", phone->pair_body(secret), {}));
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    // The proof is accepted only for the action of this very candidate, so the fields must equal
    // what `pair_body` sent. It is issued for the vault's current epoch.
    const pairing::PairCandidate candidate{phone->device_id, phone->name, phone->request_key.public_key(),
                                           phone->approval_key.public_key(), {}};
    auto proof = broker::approvals::owner_auth::OwnerProof::issue(
        control::pair_action(candidate), broker::approvals::owner_auth::CheckMethod::Passphrase, slot->vault->epoch());
    auto stored = handle->controller()->confirm(proof);
    ASSERT_TRUE(stored) << stored.error().message();
  }

  // Puts a run in the queue on its own thread, as an agent's call would; returns it as queued.
  broker::approvals::PendingRun wait_for(broker::approvals::PendingRun run) {
    waits.push_back(std::async(std::launch::async, [this, run = std::move(run)]() mutable {
      return queue->wait(std::move(run), std::nullopt, std::nullopt, std::nullopt, 30s, [] { return true; });
    }));
    // Waits up to 400 x 5 ms = 2 s for the new thread to enqueue its run. The count is compared
    // with `waits`, so a test that has collected an outcome must also remove its future, or this
    // runs to the full 2 s.
    for (int i = 0; i < 400 && queue->pending().size() < waits.size(); ++i) std::this_thread::sleep_for(5ms);
    return queue->pending().back();
  }

  vault::testing::TestVault test_vault;
  vault::SharedVaultSlot slot = std::make_shared<vault::VaultSlot>();
  std::shared_ptr<broker::approvals::ApprovalQueue> queue = std::make_shared<broker::approvals::ApprovalQueue>();
  std::shared_ptr<const broker::approvals::owner_auth::OwnerGate> gate;
  std::shared_ptr<OffsetClock> clock = std::make_shared<OffsetClock>();
  std::optional<server::CompanionHandle> handle;
  std::optional<Phone> phone;
  // Declared last and so destroyed first: a future from std::async blocks in its destructor until
  // its thread ends, and that thread still uses `queue`.
  std::vector<std::future<broker::approvals::WaitOutcome>> waits;
};

}  // namespace tovrel::companion::testing
