/*
 * Runs both host answers through a client against a loopback server and inspects the raw requests
 * that arrived. The server replies with whatever `answer_` holds at that moment, so a test sets
 * the run's state by assigning it before the call. The tests look at both the returned error and
 * what did or did not reach the server.
 */
#include "relay/cli_team/release.hpp"

#include <gtest/gtest.h>

#include "relay/device/keys.hpp"
#include "tests/support/loopback_server.hpp"

namespace tovrel_relay::cli::host {
namespace {

using tovrel::testing::Exchange;
using tovrel::testing::LoopbackServer;

std::string envelope(std::string_view result) {
  const std::string body = R"({"ok":true,"result":)" + std::string(result) + "}";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HostAnswers : public ::testing::Test {
 protected:
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(relay_.port()); }
  // Its relay URL and team match what the tests pass to `send_release`; with other values the
  // entry would be refused before sealing.
  keystore::KeyEntry entry() const {
    keystore::KeyEntry e;
    e.relay_url = origin();
    e.team_id = team_;
    e.uid = std::string(32, 'a');
    e.name = "GitHub";
    e.key = tovrel::SecretText(std::string_view(device::encode_b64(std::vector<std::uint8_t>(32, 7))));
    return e;
  }
  api::HostRequestView request(std::string run_key) const {
    api::HostRequestView r;
    r.run_id = ids::RunId(3);
    r.run_key = std::move(run_key);
    return r;
  }

  // Declared before `relay_`, so it exists before the server's handler can read it and is
  // destroyed after the server.
  std::string answer_ = envelope(R"({"run_id":3,"status":"ready","note":"","flags":[],"created_at":1})");
  LoopbackServer relay_{[this](Exchange& ex) { ex.answer = answer_; }};
  ids::TeamId team_ = *ids::TeamId::generate();
};

TEST_F(HostAnswers, ABadRunKeySendsNothing) {
  const client::Client relay(origin(), std::nullopt, std::nullopt);
  const auto entries = std::vector<keystore::KeyEntry>();
  // With padding, 31, 32 and 33 bytes all encode to 44 characters, so the length of the text
  // cannot show the fault; the decoded length has to be 32.
  const std::string keys[] = {std::string(47, 'A'), device::encode_b64(std::vector<std::uint8_t>(31, 1)),
                              device::encode_b64(std::vector<std::uint8_t>(33, 1)), "not base64!"};
  for (const auto& key : keys) {
    auto sent = send_release(team_, relay, request(key), entries, "why");
    ASSERT_FALSE(sent) << key;
    EXPECT_EQ(sent.error().message, "The relay sent a run key that is not valid.");
    EXPECT_EQ(sent.error().exit_code, kExitRelay);
  }
  // One check after the loop covers all four keys, as the server keeps its requests.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(HostAnswers, TheBodyCarriesTheKeysSealedOnlyAndARunNotStartedIsAnError) {
  const client::Client relay(origin(), std::nullopt, std::nullopt);
  const std::vector<keystore::KeyEntry> entries = [&] {
    std::vector<keystore::KeyEntry> out;
    out.push_back(entry());
    return out;
  }();
  const std::string run_key = device::encode_b64(std::vector<std::uint8_t>(32, 9));
  ASSERT_TRUE(send_release(team_, relay, request(run_key), entries, "Approved on the host."));
  const std::string sent = relay_.requests().back();
  EXPECT_TRUE(sent.starts_with("POST /v1/host/requests/3/release HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find(R"("reason":"Approved on the host.")"), std::string::npos);
  EXPECT_EQ(sent.find(std::string(entries[0].key.view())), std::string::npos) << "the item key is never in the clear";

  // The `\n` in this raw string is a JSON escape, so the decoded note holds a real newline; the
  // expected message shows it as a backslash and an n.
  answer_ = envelope(R"({"run_id":3,"status":"denied","note":"The values\ndid not check.","flags":[],"created_at":1})");
  auto refused = send_release(team_, relay, request(run_key), entries, "why");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The relay did not start the run: The values\\ndid not check.");
}

TEST_F(HostAnswers, ADenyAnsweredWithAnyRunIsSent) {
  answer_ = envelope(R"({"run_id":3,"status":"timed_out","note":"","flags":[],"created_at":1})");
  const client::Client relay(origin(), std::nullopt, std::nullopt);
  // A denial needs no run key, so an empty one must not stop it.
  ASSERT_TRUE(send_deny(relay, request(""), "No one at the host."));
  const std::string sent = relay_.requests().back();
  EXPECT_TRUE(sent.starts_with("POST /v1/host/requests/3/deny HTTP/1.1\r\n")) << sent;
  EXPECT_TRUE(sent.ends_with(R"({"reason":"No one at the host."})")) << sent;
}

}  // namespace
}  // namespace tovrel_relay::cli::host
