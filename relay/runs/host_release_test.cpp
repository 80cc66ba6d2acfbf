/*
 * Takes runs from request to release against a test team, and checks what the owner's host, the
 * agent and the audit trail each see. The fixture seals one value under an item key and stores it
 * on item 2. Each test then asks for a run on that item as agent 1 and mostly answers as the host
 * of member 1, with the item key sealed to the run's public key. The refusal tests expect an error
 * code, a settled status or no session. A release has to be sealed while the run still has its
 * offer, so the tests build it before anything ends the run.
 */
#include "relay/runs/host_release.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/runs/approvals.hpp"
#include "relay/runs/hostkeys.hpp"
#include "relay/runs/requests.hpp"
#include "relay/runs/run_tables.hpp"
#include "relay/runs/runs_test_support.hpp"

namespace tovrel_relay::server::host {
namespace {

using approvals::testing::RunTeam;
using tovrel::codec::base64url_encode;

// This has to be 32 lowercase hexadecimal characters, or `seal_item` returns nothing and `SetUp`
// stops.
constexpr std::string_view kUid = "00112233445566778899aabbccddeeff";
constexpr std::string_view kValue = "sk_test_51HxAbCdEfGhIjKlMnOpQrStUvWxYz0123456789";

class HostRelease : public RunTeam {
 public:
  // The base fixture goes first because the SQL below needs its team store. The uid is written in
  // the same update as the sealed value because it is part of the authenticated data: under
  // another uid the value would not open.
  void SetUp() override {
    RunTeam::SetUp();
    item_key = *hostkeys::new_key();
    const auto sealed = hostkeys::seal_item(item_key.bytes(), kUid, tovrel::crypto::view(kValue));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql("INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (2, 1, 1, 1);"
                    "UPDATE item SET uid = '" + std::string(kUid) + "', sealed = x'" +
                    tovrel::codec::hex_encode(*sealed) + "' WHERE id = 2"));
  }

  HostCaller caller() const { return HostCaller{ids::MemberId(1), nullptr, nullptr}; }

  // A run must exist before anything can be sealed. The check is EXPECT because ASSERT returns
  // without a value and cannot stand in a function that returns one; on failure the caller gets a
  // default id.
  ids::RunId request() {
    api::RunRequest request;
    request.items = {ids::ItemId(2)};
    request.command = {"ls"};
    request.purpose = "look";
    request.user_request = "look around";
    auto view = decide::request_run(*core, decide::Caller{ids::AgentId(1), ids::MemberId(1), nullptr}, request, now_unix());
    EXPECT_TRUE(view) << view.error().message;
    return view ? view->run_id : ids::RunId();
  }

  // The release the owner's host would post for the run, with `keys` in its plaintext.
  api::ReleaseRequest sealed_for(ids::RunId run, ids::RunId named, std::vector<hostkeys::ReleaseKey> keys) {
    // The offer is read before the release, which takes the run's key record out of the table.
    auto offer = core->run_keys().offer(run);
    EXPECT_TRUE(offer);
    // `named` goes into the plaintext while `run` goes into the authenticated data. When they
    // differ, the seal still opens and only the id inside is wrong.
    const auto plain = hostkeys::write_release(named, keys);
    auto sealed = hostkeys::seal_release(offer->public_key, run, plain.bytes());
    EXPECT_TRUE(sealed);
    return api::ReleaseRequest{base64url_encode(sealed->host_key), base64url_encode(sealed->nonce),
                               base64url_encode(sealed->sealed), std::nullopt};
  }
  std::vector<hostkeys::ReleaseKey> right_keys() const {
    std::vector<hostkeys::ReleaseKey> keys;
    // The key is cloned because the release takes ownership of its copy, and the fixture needs its
    // own again for later cases.
    keys.push_back(hostkeys::ReleaseKey{std::string(kUid), item_key.clone()});
    return keys;
  }

  tovrel::SecretBytes item_key;
};

TEST_F(HostRelease, ListsAndReleasesARunIntoAProxySession) {
  const auto run = request();
  auto listed = list(*core, caller(), 0, now_unix());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().items.front().uid, kUid);
  EXPECT_EQ(listed->front().suggestion, api::Suggestion::allow);
  // The listing carries the key as base64url text and the offer as raw bytes, so the text is
  // decoded before they are compared.
  EXPECT_EQ(hostkeys::decode_array(listed->front().run_key), core->run_keys().offer(run)->public_key);

  auto request_body = sealed_for(run, run, right_keys());
  request_body.reason = "fine by me";
  auto view = release(*core, caller(), run, request_body, now_unix());
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->status, api::RunStatus::ready);
  EXPECT_EQ(view->note, "fine by me");
  EXPECT_FALSE(view->session);  // the host never sees the token

  // The session reaches the agent through its own poll. It holds a placeholder as long as the real
  // value but different from it.
  auto polled = approvals::get_run(*core, ids::AgentId(1), run, 0, now_unix());
  ASSERT_TRUE(polled && polled->session);
  const std::string& placeholder = polled->session->env.at("GH_TOKEN");
  EXPECT_EQ(placeholder.size(), kValue.size());
  EXPECT_NE(placeholder, kValue);
  EXPECT_TRUE(polled->session->base_urls.contains("api.github.com"));
  EXPECT_EQ(column("SELECT action FROM audit WHERE run_id = " + run.str() + " ORDER BY id"),
            (std::vector<std::string>{"run_requested", "run_pending", "run_released", "session_started"}));

  // Posting the identical body again must fail, since the first release already moved the run out
  // of pending.
  auto again = release(*core, caller(), run, request_body, now_unix());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "run_not_pending");
  auto empty = list(*core, caller(), 0, now_unix());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Every case gets a fresh run, because a failed release denies the run for good and the second
// post then finds nothing pending.
TEST_F(HostRelease, AReleaseThatDoesNotCheckDeniesTheRun) {
  const auto other_key = *hostkeys::new_key();
  struct Case {
    std::string why;
    std::function<api::ReleaseRequest(HostRelease&, ids::RunId)> make;
  };
  const std::vector<Case> cases = {
      {"another run's id", [](HostRelease& t, ids::RunId run) {
         // Sealed for run 7, say, but naming run 8 inside: decryption succeeds, and the mismatch
         // has to be caught in the plaintext.
         return t.sealed_for(run, ids::RunId(run.value + 1), t.right_keys());
       }},
      {"no key", [](HostRelease& t, ids::RunId run) { return t.sealed_for(run, run, {}); }},
      {"a wrong key", [&other_key](HostRelease& t, ids::RunId run) {
         // The uid matches the item, but the key is unrelated, so the release itself opens and the
         // stored value does not.
         std::vector<hostkeys::ReleaseKey> keys;
         keys.push_back(hostkeys::ReleaseKey{std::string(kUid), other_key.clone()});
         return t.sealed_for(run, run, std::move(keys));
       }},
      {"a key too many", [&other_key](HostRelease& t, ids::RunId run) {
         // The right key is present too, so this shows that a uid outside the run's items spoils
         // the whole release.
         auto keys = t.right_keys();
         keys.push_back(hostkeys::ReleaseKey{"ffeeddccbbaa99887766554433221100", other_key.clone()});
         return t.sealed_for(run, run, std::move(keys));
       }},
      {"a broken seal", [](HostRelease& t, ids::RunId run) {
         auto body = t.sealed_for(run, run, t.right_keys());
         // Swapping to A or B keeps the text valid base64url and always changes it. Character 5
         // carries bits of bytes 3 and 4, so the decoded bytes differ and authentication fails.
         body.sealed_keys[5] = body.sealed_keys[5] == 'A' ? 'B' : 'A';
         return body;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto run = request();
    const auto body = c.make(*this, run);
    auto view = release(*core, caller(), run, body, now_unix());
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code, "release_invalid");
    EXPECT_EQ(status_of(run), "denied release_invalid");
    auto again = release(*core, caller(), run, body, now_unix());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "run_not_pending");
  }
}

// The owner's answer was sealed while the run waited, but it arrives after the run stopped
// waiting: it opens no session, changes nothing, and the refusal says why.
TEST_F(HostRelease, AnAnswerAfterTheRunStoppedWaitingOpensNothingAndSaysWhy) {
  struct Case {
    std::string why;
    std::function<std::uint64_t(ids::RunId)> stop;  // the clock of the late answer
    std::string status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"its agent gave up",
       [this](ids::RunId run) {
         auto ended = approvals::end_run(*core, ids::AgentId(1), run, now_unix());
         EXPECT_TRUE(ended && ended->status == api::RunStatus::ended);
         return now_unix();
       },
       "ended run_withdrawn", "was withdrawn by its agent before this answer; nothing was released or opened."},
      {"it timed out", [this](ids::RunId) { return now_unix() + core->config().run_seconds + 1; },
       "timed_out approval_timeout", "timed out before this answer; nothing was released or opened."},
      {"it was denied",
       [this](ids::RunId run) {
         EXPECT_TRUE(approvals::deny(*core, approvals::Denier{}, run, std::nullopt, now_unix()));
         return now_unix();
       },
       "denied approval_denied", "was already denied; nothing was released or opened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto run = request();
    // Sealed before `stop`, so the body itself is good and the refusal can come only from the
    // run's state.
    const auto body = sealed_for(run, run, right_keys());
    const std::uint64_t late = c.stop(run);
    auto view = release(*core, caller(), run, body, late);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code, "run_not_pending");
    EXPECT_EQ(view.error().message, "Run " + run.str() + " " + c.said);
    EXPECT_EQ(status_of(run), c.status);
    auto polled = approvals::get_run(*core, ids::AgentId(1), run, 0, late);
    ASSERT_TRUE(polled);
    EXPECT_FALSE(polled->session);
    EXPECT_EQ(column("SELECT count(*) FROM audit WHERE action = 'session_started' AND run_id = " + run.str()),
              std::vector<std::string>{"0"});
    // A denial that comes too late must give the same reason as the late release, so the owner
    // reads one explanation either way.
    auto denied = approvals::deny(*core, approvals::Denier{}, run, std::nullopt, late);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, view.error().message) << "a late deny says the same";
  }
}

// Revoking the grant after the request makes the run invalid. Unlike a release that does not
// check, the call succeeds and returns a view whose status is denied, with its own code and audit
// entry.
TEST_F(HostRelease, AnAgentThatChangedWhileTheRunWaitedGetsItDenied) {
  const auto run = request();
  ASSERT_TRUE(sql("UPDATE access_grant SET revoked_at = 5 WHERE collection_id = 2"));
  auto view = release(*core, caller(), run, sealed_for(run, run, right_keys()), now_unix());
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->status, api::RunStatus::denied);
  EXPECT_EQ(view->code, "approval_invalidated");
  EXPECT_EQ(column("SELECT count(*) FROM audit WHERE action = 'run_invalidated'"), std::vector<std::string>{"1"});
}

TEST_F(HostRelease, AnItemOfTheNodeNeverOpens) {
  const auto run = request();
  // One byte is shorter than a nonce and a tag, so no key can open it, not even the right one.
  ASSERT_TRUE(sql("UPDATE item SET sealed = x'00' WHERE id = 2"));
  auto view = release(*core, caller(), run, sealed_for(run, run, right_keys()), now_unix());
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, "release_invalid");
}

TEST_F(HostRelease, AWaitingListWakesForANewRequest) {
  // The thread holds its request back until a poll is registered as waiting. A request made
  // earlier would be found at once, and the wake-up would go untested.
  std::thread agent([&] {
    while (approvals::tables(*core).host_polls.waiting_keys() == 0) std::this_thread::yield();
    (void)request();
  });
  auto listed = list(*core, caller(), 25, now_unix());
  // Joined before the ASSERT, which may return early: destroying a thread that is still joinable
  // ends the program.
  agent.join();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace tovrel_relay::server::host
