/*
 * Checks the audit log at two levels: masking on a bare Audit in memory, and rows that go through
 * a store into SQLite and come back through `list`. The masking tests register values first and
 * then compare tables of input and expected text, since a result depends on what is registered at
 * the time of the call. The row tests share one store and one Audit per test. Where time matters
 * they pass it in as a number, so no test sleeps; the queue test orders its threads with promises
 * instead.
 */
#include "relay/audit/audit.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::audit {
namespace {

const std::string kHex(64, 'c');
// Has the shape of a token without being registered anywhere. `mask_text` masks it by shape alone,
// while `mask_held` leaves it alone unless its callback confirms it.
const std::string kSession = "tovrel_ses_t_abcdefgh23_" + kHex;

TEST(AuditMasking, ReplacesRegisteredSecretsAsWholeValues) {
  Audit audit;
  audit.add_placeholder("API_KEY", "tvph_0123456789abcdef0123");
  audit.add_placeholder("API_KEY_2", "tvph_0123456789abcdef0123");  // same placeholder: first name stays
  audit.add_session_value(ids::RunId(7), "API_KEY", "sk-live-51HpQ2eZvKYlo2C");
  // This value is the API_KEY value plus "-db", and "-" belongs to a token. Longer secrets are
  // tried first, so the text ending in "-db" becomes [tovrel:DB] although the shorter value was
  // registered earlier.
  audit.add_session_value(ids::RunId(7), "DB", "sk-live-51HpQ2eZvKYlo2C-db");  // holds the shorter one
  // Exactly kWordBytes long, so it takes the whole token it touches: both 47110 and a4711 become
  // [tovrel:PIN]. The two bytes of TAG below fall under that limit.
  audit.add_session_value(ids::RunId(7), "PIN", "4711");
  audit.add_session_value(ids::RunId(8), "TAG", "ab");
  audit.add_session_value(ids::RunId(8), "NOTHING", "");

  const std::pair<std::string, std::string> cases[] = {
      {"key tvph_0123456789abcdef0123 sent", "key [tovrel:API_KEY] sent"},
      {"x=sk-live-51HpQ2eZvKYlo2C-db;", "x=[tovrel:DB];"},
      {"Bearer sk-live-51HpQ2eZvKYlo2C", "Bearer [tovrel:API_KEY]"},
      {"glued:xsk-live-51HpQ2eZvKYlo2C", "glued:[tovrel:API_KEY]"},  // the whole token goes
      {"pin 4711, again 4711", "pin [tovrel:PIN], again [tovrel:PIN]"},
      {"order 47110 and id a4711", "order [tovrel:PIN] and id [tovrel:PIN]"},
      {"ab cab abc", "[tovrel:TAG] cab abc"},  // below four bytes: only a token of its own
      {"see " + kSession + ".", "see [tovrel:token]."},
      {"GET /p/" + kSession + "/api.example.com/v1", "GET /p/[tovrel:token]/api.example.com/v1"},
      // Only a session key the relay issued is a secret; other text after "/p/" is not.
      {"GET /p/not-a-token-shape/api.example.com?q=1", "GET /p/not-a-token-shape/api.example.com?q=1"},
      {"tovrel_is_a_word", "tovrel_is_a_word"},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(audit.mask_text(text), masked) << text;

  // Masking reaches nested values and the keys of an object too, since a secret can be sent as a
  // name. The number 3 and the string "1" hold no secret and stay.
  const Json detail{{"tag", "ab"}, {"pins", {"4711", "1"}}, {"n", 3}, {"sk-live-51HpQ2eZvKYlo2C", "key as name"}};
  EXPECT_EQ(audit.mask_json(detail),
            (Json{{"tag", "[tovrel:TAG]"}, {"pins", {"[tovrel:PIN]", "1"}}, {"n", 3}, {"[tovrel:API_KEY]", "key as name"}}));

  // From here 4711 is ordinary text again. The placeholder carries no run, so forgetting run 7
  // cannot drop it.
  audit.forget_run(ids::RunId(7));
  EXPECT_EQ(audit.mask_text("pin 4711 and tvph_0123456789abcdef0123"), "pin 4711 and [tovrel:API_KEY]");
  EXPECT_EQ(audit.mask_json(Json("ab")), Json("[tovrel:TAG]"));  // run 8 stays
}

TEST(AuditMasking, AnAgentsTextKeepsEveryByteButTheSecretValuesAndIssuedTokensItHolds) {
  Audit audit;
  audit.add_placeholder("API_KEY", "tvph_0123456789abcdef0123");
  audit.add_session_value(ids::RunId(7), "KEY", "sk-live-51HpQ2eZvKYlo2C");
  // The rule for short values holds for an agent's text as well: "ab" goes where it stands alone,
  // but "cab" and "abc" stay, although a longer value is cut out of the middle of a token.
  audit.add_session_value(ids::RunId(7), "TAG", "ab");
  const std::string issued = "tovrel_ses_t_abcdefgh23_" + std::string(64, 'd');
  // Compares the whole text, so the masker has to hand over exactly the token, without the "/p/"
  // before it or the path after it; one byte more and the token would stay in the text.
  const IssuedToken known = [&](std::string_view token) { return token == issued; };
  const std::pair<std::string, std::string> cases[] = {
      {"true /p/;echo${IFS}HIDDEN>FILE", "true /p/;echo${IFS}HIDDEN>FILE"},
      {"curl http://127.0.0.1/p/x;rm -rf ~", "curl http://127.0.0.1/p/x;rm -rf ~"},
      {"/p/" + kSession + "/evil", "/p/" + kSession + "/evil"},  // a token's shape, but not one the relay issued
      {"/p/" + issued + "/api.example.com", "/p/[tovrel:token]/api.example.com"},
      {"x=xsk-live-51HpQ2eZvKYlo2C-tail", "x=x[tovrel:KEY]-tail"},  // the value's own bytes, no more
      {"Bearer tvph_0123456789abcdef0123", "Bearer [tovrel:API_KEY]"},
      {"ab cab abc", "[tovrel:TAG] cab abc"},
      {"plain", "plain"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(audit.mask_held(text, known), masked) << text;
}

TEST(AuditMasking, ShortSecretsGoWithTheTokensTheyTouchAndTheShortestOnlyAsTokensOfTheirOwn) {
  Audit audit;
  audit.add_session_value(ids::RunId(3), "KEY", "Zx9-q2Lm7Tp4R");  // 13 bytes
  audit.add_session_value(ids::RunId(3), "PIN", "4711");
  audit.add_session_value(ids::RunId(3), "TAG", "ab");
  audit.add_session_value(ids::RunId(3), "ONE", "7");
  // Token borders decide how much goes. In "%2FZx9-q2Lm7Tp4R%2F" the "%" is no token byte, so the
  // token is "2FZx9-q2Lm7Tp4R": its leading "2F" disappears with the value, while the second "%2F"
  // stays. In the same way "acct_" and "xyz" go, but "id=" and "&n=2" stay.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /p/" + kSession + "/api.example.com/v1/keysZx9-q2Lm7Tp4R?x=1",
       "GET /p/[tovrel:token]/api.example.com/v1/[tovrel:KEY]?x=1"},
      {"id=acct_Zx9-q2Lm7Tp4Rxyz&n=2", "id=[tovrel:KEY]&n=2"},
      {"%2FZx9-q2Lm7Tp4R%2F", "%[tovrel:KEY]%2F"},
      {"pin:4711.", "pin:[tovrel:PIN]."},
      {"v47110 x", "[tovrel:PIN] x"},
      {"4711ab", "[tovrel:PIN]"},  // one token, masked once by the longer secret
      {"x/ab/y tab abc", "x/[tovrel:TAG]/y tab abc"},
      {"7 of 17, page 7.", "[tovrel:ONE] of 17, page [tovrel:ONE]."},
      {"plain text", "plain text"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(audit.mask_text(text), masked) << text;
  EXPECT_EQ(audit.mask_json(Json{{"path", "/v1/keysZx9-q2Lm7Tp4R"}, {"n", "7"}}),
            (Json{{"path", "/v1/[tovrel:KEY]"}, {"n", "[tovrel:ONE]"}}));
}

TEST(AuditMasking, KeepsBothDetailsWhenTwoKeysMaskAlike) {
  Audit audit;
  // Two values under one name share the mask [tovrel:K], which makes two different keys collide
  // once masked.
  audit.add_session_value(ids::RunId(1), "K", "first-secret-value-1");
  audit.add_session_value(ids::RunId(1), "K", "other-secret-value-2");
  // A key that already reads as the mask joins the list with its own detail, as the second case
  // shows. The third has no collision: "[tovrel:K] (2)" is a different key, and a single masked
  // key keeps its plain value, 1 and not a list of one.
  const std::pair<Json, Json> cases[] = {
      {Json{{"first-secret-value-1", 1}, {"other-secret-value-2", Json{{"a", 2}}}},
       Json{{"[tovrel:K]", Json::array({1, Json{{"a", 2}}})}}},
      {Json{{"[tovrel:K]", "as sent"}, {"first-secret-value-1", 1}, {"other-secret-value-2", 2}, {"x", 3}},
       Json{{"[tovrel:K]", Json::array({"as sent", 1, 2})}, {"x", 3}}},
      {Json{{"[tovrel:K] (2)", 0}, {"first-secret-value-1", 1}}, Json{{"[tovrel:K] (2)", 0}, {"[tovrel:K]", 1}}},
  };
  for (const auto& [detail, masked] : cases) EXPECT_EQ(audit.mask_json(detail), masked) << detail.dump();
}

// Gives each test a fresh store over an in-memory database. Such a database lives only as long as
// its connection, so the connection is moved into the store and the tests read and write through
// it.
class AuditRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = tovrel::sql::Connection::open_memory();
    ASSERT_TRUE(conn);
    // SQLite numbers the rows through the integer primary key, and `list` orders by that id.
    // `run_id` may be null, for rows that belong to no run.
    ASSERT_TRUE(conn->exec("CREATE TABLE audit (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, actor TEXT NOT NULL, "
                           "action TEXT NOT NULL, run_id INTEGER, detail TEXT NOT NULL)"));
    store = std::make_shared<store::Store>(std::move(*conn));
  }
  // A failed read gives an empty list, so the size checks of the tests fail instead of an error
  // being dereferenced.
  std::vector<api::AuditEntry> rows() {
    auto listed = store->with([](tovrel::sql::Connection& conn) { return list(conn, 0, 100); });
    return listed ? *listed : std::vector<api::AuditEntry>{};
  }
  store::StoreHandle store;
  Audit audit;
};

TEST_F(AuditRows, RefusalsOfOneKeyAreWrittenOnceInTenSeconds) {
  // The row at 100 is written and the one at 109, nine seconds later, is dropped. A dropped
  // refusal must not restart the clock: the one at 110 is written because it is measured from 100,
  // not from 109.
  for (std::uint64_t now : {100, 109}) audit.refusal(*store, now, "token", "token_refused", Json{{"n", now}});
  audit.refusal(*store, 105, "edge", "edge_refused", Json::object());
  audit.refusal(*store, 110, "token", "token_refused", Json{{"n", 110}});
  const auto written = rows();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].detail, (Json{{"n", 100}}));
  EXPECT_EQ(written[1].action, "edge_refused");
  EXPECT_EQ(written[2].at, 110u);
  EXPECT_EQ(written[2].actor, "edge");
}

TEST_F(AuditRows, ListsInIdOrderAndReadsABrokenDetailAsNull) {
  ASSERT_TRUE(audit.write(*store, 5, "relay", "first", ids::RunId(3), Json{{"token", kSession}}));
  ASSERT_TRUE(audit.write(*store, 6, "relay", "second", std::nullopt, Json::object()));
  // Inserted with plain SQL because `write` takes a Json value and stores its dump, which cannot
  // produce a broken detail.
  ASSERT_TRUE(store->with([](tovrel::sql::Connection& conn) {
    return conn.exec("INSERT INTO audit (at, actor, action, detail) VALUES (7, 'x', 'third', '{broken')");
  }));
  auto first_two = store->with([](tovrel::sql::Connection& conn) { return list(conn, 0, 2); });
  ASSERT_TRUE(first_two);
  ASSERT_EQ(first_two->size(), 2u);
  EXPECT_EQ((*first_two)[0].run_id, ids::RunId(3));
  EXPECT_EQ((*first_two)[0].detail, (Json{{"token", "[tovrel:token]"}}));
  EXPECT_FALSE((*first_two)[1].run_id);
  const auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[2].detail.is_null());
}

TEST_F(AuditRows, QueuedWritesFromManyThreadsEachLandInTheirOrderMaskedAsWhenQueued) {
  constexpr int kThreads = 12;
  constexpr int kRows = 25;
  {
    // The threads join at the end of this scope, so every row has been queued before the first
    // read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i) {
          audit.write_queued(*store, 9, "agent:x", "proxy_request", std::nullopt,
                             Json{{"writer", t}, {"n", i}, {"token", kSession}}, "lost");
        }
      });
    }
  }
  // Read at once: the store's reads wait for what was queued before them.
  const auto all_rows = [&] {
    // The limit must exceed the 12 * 25 = 300 rows plus the one added later; the 100 of `rows()`
    // would cut the list short.
    auto listed = store->with([](tovrel::sql::Connection& conn) { return list(conn, 0, 1000); });
    return listed ? *listed : std::vector<api::AuditEntry>{};
  };
  // The next `n` expected from each writer. Rows of different writers may interleave freely, so
  // order is checked per writer only.
  std::vector<int> next(kThreads, 0);
  const auto written = all_rows();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kRows));
  for (const auto& row : written) {
    // A row without "writer" gives -1 and stops at the check below, before it could index `next`.
    const int t = row.detail.value("writer", -1);
    ASSERT_TRUE(t >= 0 && t < kThreads) << row.detail.dump();
    // Each writer's rows in its own order, masked as a single write masks them.
    EXPECT_EQ(row.detail, (Json{{"writer", t}, {"n", next[t]++}, {"token", "[tovrel:token]"}}));
  }

  // A row queued while its run's value was known stays masked after the run is forgotten, even
  // when it is written only later; a row that cannot be written says so on standard error.
  audit.add_session_value(ids::RunId(4), "API_KEY", "sk-live-51HpQ2eZvKYlo2C");
  // Refuses only the action "refused", so the test also shows that a failing row does not take
  // down the good one queued beside it.
  ASSERT_TRUE(store->with([](tovrel::sql::Connection& conn) {
    return conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.action = 'refused' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  ::testing::internal::CaptureStderr();
  {
    // Declared before the thread that uses them, so they are destroyed only after it has joined.
    std::promise<void> holding, release;
    std::jthread holder([&] {
      (void)store->with([&](tovrel::sql::Connection&) -> error::RelayStatus {
        holding.set_value();
        release.get_future().wait();
        return {};
      });
    });
    // Without this wait the rows could be written before `forget_run`, and the test would no
    // longer show that masking happens at queueing.
    holding.get_future().wait();
    audit.write_queued(*store, 10, "agent:x", "proxy_request", ids::RunId(4),
                       Json{{"sent", "Bearer sk-live-51HpQ2eZvKYlo2C"}}, "lost");
    audit.write_queued(*store, 10, "relay", "refused", std::nullopt, Json::object(), "a refused row was lost");
    audit.forget_run(ids::RunId(4));
    release.set_value();
  }
  // This read comes before the capture ends, because it waits for the queued rows and so for the
  // report of the refused one.
  const auto later = all_rows();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(later.size(), static_cast<std::size_t>(kThreads * kRows + 1));
  EXPECT_EQ(later.back().detail, (Json{{"sent", "Bearer [tovrel:API_KEY]"}}));
  EXPECT_EQ(said, "tovrel-relay: a refused row was lost\n");
}

}  // namespace
}  // namespace tovrel_relay::server::audit
