#include "relay/runs/sessions.hpp"

#include <gtest/gtest.h>

#include "relay/admin/revocations.hpp"
#include "relay/runs/approvals.hpp"
#include "relay/runs/run_tables.hpp"
#include "relay/runs/runs_test_support.hpp"

namespace tovrel_relay::server::sessions {
namespace {

using approvals::testing::RunTeam;
using tovrel::sql::Connection;

constexpr std::string_view kStripe = "sk_live_51HxAbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
constexpr std::string_view kGitHub = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";

std::vector<SessionItem> items_of(std::initializer_list<std::string_view> values, std::uint64_t id = 1) {
  std::vector<SessionItem> out;
  for (const auto value : values) {
    out.push_back(SessionItem{"SECRET_" + std::to_string(id), tovrel::SecretBytes(value),
                              {*session::HostRule::parse("api.example.com")}, ids::ItemId(id)});
    ++id;
  }
  return out;
}

std::string token_in(const api::SessionView& view) {
  const std::string& url = view.base_urls.at("api.example.com");
  const auto start = url.find("/p/") + 3;
  return url.substr(start, url.find('/', start) - start);
}

class Sessions : public RunTeam {
 protected:
  SessionTable& table() { return approvals::tables(*core).sessions; }
  Created create(ids::RunId run, std::uint64_t expires_at, std::initializer_list<std::string_view> values,
                 std::uint64_t first_item = 1) {
    auto created = table().create("http://127.0.0.1:8444/", run, ids::AgentId(1), ids::MemberId(1), expires_at,
                                  items_of(values, first_item));
    EXPECT_TRUE(created) << created.error().message;
    return created ? std::move(*created) : Created{};
  }
};

TEST_F(Sessions, CountsIdsAndFindsByTokenUntilExpiry) {
  const auto first = create(ids::RunId(1), 3000, {kStripe});
  const auto second = create(ids::RunId(2), 3000, {kGitHub});
  EXPECT_EQ(first.view.session_id.value, 1u);
  EXPECT_EQ(second.view.session_id.value, 2u);

  const std::string token = token_in(first.view);
  ASSERT_TRUE(token.starts_with("tovrel_ses_" + made.id.str() + "_")) << token;
  EXPECT_EQ(first.view.env.at("TOVREL_RELAY_SESSION_EXPIRES"), "3000");
  const std::string& placeholder = first.view.env.at("SECRET_1");
  EXPECT_EQ(placeholder.size(), kStripe.size());
  EXPECT_NE(placeholder, kStripe);

  auto live = table().find(token, 2999);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->run, ids::RunId(1));
  EXPECT_TRUE(live->secrets.front().value.equals(kStripe));
  EXPECT_FALSE(table().find(token, 3000));
  EXPECT_EQ(table().origin_of(token), "http://127.0.0.1:8444");

  // The same token under another team's id is not this team's.
  std::string foreign = token;
  foreign.replace(11, made.id.str().size(), "t_aaaaaaaaaa");
  EXPECT_FALSE(table().find(foreign, 2000));

  // Both forms of the secret are masked in audit texts from now on.
  const std::string masked = core->audit().mask_text(std::string("key ") + std::string(kStripe) + " " + placeholder);
  EXPECT_EQ(masked.find(kStripe), std::string::npos) << masked;
  EXPECT_EQ(masked.find(placeholder), std::string::npos) << masked;

  table().clear();
  EXPECT_FALSE(table().find(token, 2000));
  EXPECT_FALSE(table().origin_of(token));
  EXPECT_NE(core->audit().mask_text(std::string(kStripe)), "");
  EXPECT_EQ(core->audit().mask_text(std::string(kStripe)), kStripe);
}

TEST_F(Sessions, AnItemWithoutPlaceholderLeavesNoSession) {
  auto made_session = table().create("http://127.0.0.1:8444", ids::RunId(1), ids::AgentId(1), ids::MemberId(1), 3000,
                                     items_of({kStripe, "aaaa", kGitHub}));
  ASSERT_FALSE(made_session);
  EXPECT_EQ(made_session.error().message, "A placeholder cannot be made for an item of this run.");
  EXPECT_FALSE(table().view_for_run(ids::RunId(1), 2000));
}

TEST_F(Sessions, EndingMatchingSessionsEndsTheirRuns) {
  const auto one = add_run(1, {ids::ItemId(1)}, 0, api::RunStatus::ready);
  const auto two = add_run(1, {ids::ItemId(1)}, 0, api::RunStatus::ready);
  const auto other = add_run(2, {ids::ItemId(2)}, 0, api::RunStatus::ready);
  const auto a = create(one, 9000, {kStripe});
  const auto b = create(two, 9000, {kStripe});
  (void)create(other, 9000, {kGitHub}, 2);
  auto ended = core->store()->tx([&](Connection& conn) {
    return table().end_matching(conn, 2000, "item_changed", [](const LiveSession& live) {
      return live.secrets.front().item == ids::ItemId(1);
    });
  });
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*ended, 2u);
  EXPECT_EQ(status_of(one), "ended -");
  EXPECT_EQ(status_of(two), "ended -");
  EXPECT_EQ(status_of(other), "ready -");
  EXPECT_EQ(audit_of(one), (std::vector<std::string>{"session_ended {\"reason\":\"item_changed\",\"session_id\":" +
                                                     a.view.session_id.str() + "}"}));
  EXPECT_EQ(audit_of(two), (std::vector<std::string>{"session_ended {\"reason\":\"item_changed\",\"session_id\":" +
                                                     b.view.session_id.str() + "}"}));
  EXPECT_TRUE(table().view_for_run(other, 2000));
}

TEST_F(Sessions, SettleEndsARunWhoseSessionIsGone) {
  const auto run = add_run(1, {ids::ItemId(1)}, 0, api::RunStatus::ready);
  ASSERT_TRUE(sql("UPDATE run SET session_expires_at = 9000 WHERE id = " + run.str()));
  (void)create(run, 9000, {kStripe});
  auto view = core->store()->tx([&](Connection& conn) -> error::RelayResult<api::RunView> {
    auto row = approvals::load_run(conn, run);
    auto settled = approvals::settle(*core, conn, std::move(**row), 2000);
    if (!settled) return std::unexpected(settled.error());
    return approvals::run_view(*core, conn, *settled, true, 2000);
  });
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, api::RunStatus::ready);
  ASSERT_TRUE(view->session);

  core->close();
  auto after = core->store()->tx([&](Connection& conn) {
    auto row = approvals::load_run(conn, run);
    return approvals::settle(*core, conn, std::move(**row), 2000);
  });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, api::RunStatus::ended);
  EXPECT_EQ(audit_of(run), (std::vector<std::string>{"session_ended {\"reason\":\"not_live\"}"}));
}

TEST_F(Sessions, ARevocationEndsTheSessionsItPicksThroughTheInstalledEnder) {
  admin::install_session_ender(approvals::end_picked_sessions);
  const auto mine = add_run(1, {ids::ItemId(1)}, 0, api::RunStatus::ready);
  const auto other = add_run(2, {ids::ItemId(1)}, 0, api::RunStatus::ready);
  const auto waiting = add_run(1, {ids::ItemId(1)}, 5000);
  (void)create(mine, 9000, {kStripe});
  auto other_session = table().create("http://127.0.0.1:8444", other, ids::AgentId(2), ids::MemberId(1), 9000,
                                      items_of({kGitHub}));
  ASSERT_TRUE(other_session);
  admin::RunPick pick;
  pick.agent = 1;
  auto denied = core->store()->tx([&](Connection& conn) {
    return admin::revoke_runs(*core, conn, 2000, "member:1", "agent_revoked", pick);
  });
  ASSERT_TRUE(denied) << denied.error().message;
  EXPECT_EQ(status_of(mine), "ended -");
  EXPECT_EQ(status_of(waiting), "denied approval_invalidated");
  EXPECT_EQ(status_of(other), "ready -");
  EXPECT_FALSE(table().view_for_run(mine, 2000));
  EXPECT_TRUE(table().view_for_run(other, 2000));
  EXPECT_EQ(column("SELECT json_extract(detail, '$.reason') FROM audit WHERE action = 'session_ended'"),
            std::vector<std::string>{"agent_revoked"});
}

TEST(ProxyEvents, WriteEveryFieldInOrder) {
  session::ProxyEvent event;
  event.session = ids::SessionId(3);
  event.agent = ids::AgentId(1);
  event.at = 10;
  event.method = "GET";
  event.host = "api.example.com";
  event.status = 403;
  event.code = "wrong_host";
  event.swapped = {"SECRET_1"};
  EXPECT_EQ(session::to_json(event).dump(),
            "{\"session_id\":3,\"run_id\":null,\"agent_id\":1,\"at\":10,\"method\":\"GET\",\"host\":\"api.example.com\","
            "\"path\":null,\"status\":403,\"outcome\":\"refused\",\"code\":\"wrong_host\",\"swapped\":[\"SECRET_1\"]}");
}

// What a session keeps for its later requests goes back only under its own key, the
// oldest go beyond the bound, and after the session's end nothing is held.
TEST(SessionKeep, GivesBackOnlyUnderTheKeyAndHoldsNothingOnceClosed) {
  struct Counted final : session::SessionKeep::Kept {
    explicit Counted(int& count) : alive(count) { ++alive; }
    ~Counted() override { --alive; }
    int& alive;
  };
  int alive = 0;
  session::SessionKeep keep;
  keep.put("a:443", std::make_unique<Counted>(alive));
  keep.put("b:443", std::make_unique<Counted>(alive));
  EXPECT_EQ(keep.take("c:443"), nullptr);
  auto a = keep.take("a:443");
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(keep.take("a:443"), nullptr);

  for (std::size_t i = 0; i < session::SessionKeep::kMaxKept + 3; ++i) keep.put("c:443", std::make_unique<Counted>(alive));
  EXPECT_EQ(keep.size(), session::SessionKeep::kMaxKept);
  EXPECT_EQ(alive, static_cast<int>(session::SessionKeep::kMaxKept) + 1);  // and the one taken

  keep.close();
  EXPECT_EQ(keep.size(), 0u);
  keep.put("a:443", std::move(a));
  EXPECT_EQ(keep.size(), 0u);
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace tovrel_relay::server::sessions
