/*
 * Checks the feed's JSON form, the limits a reader puts on it, the way fit cuts a feed to a
 * budget, the joined labels and the envelope digest. agent and sample_feed build a valid feed by
 * hand. The reader tests write it as text, change one spot and parse it again, while the fit tests
 * change the structs and let fit cut them in place. No vault is needed, and the tests share no
 * state.
 */
#include "questions/feed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace tovrel::questions::feed {
namespace {

using json::Json;

// An agent within the reader's limits, used at 1000 unless told otherwise; nullopt makes one never
// used. It carries one exception, which matters to fit: a standing exception keeps even an agent
// that was never used, so a test that wants a stale agent dropped has to clear it.
FeedAgent agent(std::uint64_t id, std::optional<std::uint64_t> last_use = 1000) {
  FeedAgent a;
  a.id = std::to_string(id);
  a.name = "Agent " + a.id;
  a.host = "claude";
  a.where = "mac";
  a.token_expires_at = 9000;
  a.last_use_at = last_use;
  a.uses_this_week = 3;
  a.days.assign(kDays, FeedAgentDay{5, 2, 1});
  a.projects = {"shop"};
  a.actions = {FeedActionUse{"read", 2, 1, {"shop"}}};
  a.exceptions = {FeedException{std::nullopt, "", "never", 10}};
  a.recent = {FeedUse{900, std::string(32, 'a'), "Stripe", "read", "shop", "npm test", "allowed", "owner", "Studio"}};
  return a;
}

// v is left at its default, which is written as 2, so remote_access has to be set; a version-2
// feed without it is not read.
Feed sample_feed() {
  Feed f;
  f.mac = FeedMac{"0123abcd-0123-4567-89ab-0123456789ab", "Studio"};
  f.seq = 4;
  f.generated_at = 1000;
  f.remote_access = "off";
  f.week = FeedWeek{7, 5, std::vector<FeedDay>(kDays, FeedDay{3, 1}), 42};
  f.agents = {agent(1), agent(2)};
  return f;
}

std::string text_of(const Feed& feed) { return std::string(feed.to_plaintext().view()); }
std::optional<Feed> parse_text(std::string_view text) { return Feed::parse(codec::as_bytes(text)); }

// Applies one change to the valid sample and writes it out again. As the unchanged sample is read
// back, a refusal comes from the change alone.
std::string changed(const std::function<void(Json&)>& change) {
  Json doc = Json::parse(text_of(sample_feed()));
  change(doc);
  return doc.dump();
}

TEST(Feed, RoundTripsInItsKeyOrder) {
  const Feed feed = sample_feed();
  const std::string text = text_of(feed);
  EXPECT_EQ(json::OrderedJson::parse(text).dump(), text);
  // rfind from position 0 can only match at the very start, so this tests the prefix.
  EXPECT_EQ(text.rfind(R"({"v":2,"mac":{"device":"0123abcd-0123-4567-89ab-0123456789ab","name":"Studio"},"seq":4,)", 0),
            0u);
  EXPECT_NE(text.find(R"("days":[[3,1],)"), std::string::npos);
  EXPECT_NE(text.find(R"("item":null,"item_title":"")"), std::string::npos);
  const auto read = parse_text(text + "\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, feed);

  // Optional keys are left out when absent; a version-1 feed reads without them.
  Feed v1 = feed;
  // Setting v alone would give a feed that parse refuses, since version 1 must not carry
  // remote_access.
  v1.v = 1;
  v1.remote_access.reset();
  v1.week.days.clear();
  v1.week.answer_p50_secs.reset();
  for (auto& a : v1.agents) a.days.clear();
  const std::string v1_text = text_of(v1);
  EXPECT_EQ(v1_text.find("remote_access"), std::string::npos);
  EXPECT_EQ(v1_text.find("days"), std::string::npos);
  EXPECT_EQ(parse_text(v1_text), v1);
}

TEST(Feed, SizeBoundIsCheckedBeforeReading) {
  std::string text = text_of(sample_feed());
  // White space does not change the JSON, so only the size decides: padding up to kMaxFeed - 1 and
  // a newline reach the bound exactly, and one more space passes it.
  text.append(kMaxFeed - 1 - text.size(), ' ');
  text.push_back('\n');
  ASSERT_EQ(text.size(), kMaxFeed);
  EXPECT_TRUE(parse_text(text));
  text.insert(text.begin(), ' ');
  EXPECT_FALSE(parse_text(text));
}

TEST(Feed, ReadsOnlyFeedsWithinTheirLimits) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool read;
  };
  const Json seven_days = Json::array({{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}});
  // Several limits come as a pair, the last value read and the first one refused. seq is a JSON
  // number and ends at 2^53 - 1, up to which a double holds every integer exactly, while agent ids
  // are decimal text and reach 2^64 - 1. Text limits count bytes: 63 letters and one two-byte
  // letter are 64 characters but 65 bytes.
  const Case cases[] = {
      {"as written", [](Json&) {}, true},
      {"v2 without remote access", [](Json& d) { d.erase("remote_access"); }, false},
      {"v1 with remote access", [](Json& d) { d["v"] = 1; }, false},
      {"v3", [](Json& d) { d["v"] = 3; }, false},
      {"seq 0", [](Json& d) { d["seq"] = 0; }, false},
      {"seq past 2^53 - 1", [](Json& d) { d["seq"] = 9007199254740992ull; }, false},
      {"seq 2^53 - 1", [](Json& d) { d["seq"] = 9007199254740991ull; }, true},
      {"agent id 0", [](Json& d) { d["agents"][0]["id"] = "0"; }, true},
      {"agent id 2^64 - 1", [](Json& d) { d["agents"][0]["id"] = "18446744073709551615"; }, true},
      {"agent id 007", [](Json& d) { d["agents"][0]["id"] = "007"; }, false},
      {"agent id +5", [](Json& d) { d["agents"][0]["id"] = "+5"; }, false},
      {"agent id empty", [](Json& d) { d["agents"][0]["id"] = ""; }, false},
      {"agent id 2^64", [](Json& d) { d["agents"][0]["id"] = "18446744073709551616"; }, false},
      {"device in upper case", [](Json& d) { d["mac"]["device"] = "0123ABCD-0123-4567-89ab-0123456789ab"; }, false},
      {"device hyphen moved", [](Json& d) { d["mac"]["device"] = "0123abc-d0123-4567-89ab-0123456789ab"; }, false},
      {"name of 64 bytes", [](Json& d) { d["mac"]["name"] = std::string(64, 'n'); }, true},
      {"name of 65 bytes in fewer characters",
       [](Json& d) { d["agents"][0]["name"] = std::string(63, 'n') + "\u00e9"; }, false},
      {"name with a tab", [](Json& d) { d["agents"][0]["name"] = "a\tb"; }, false},
      {"name with U+0085", [](Json& d) { d["agents"][0]["name"] = "a\u0085b"; }, false},
      {"note of 500 bytes", [](Json& d) { d["agents"][0]["note"] = std::string(500, 'n'); }, true},
      {"note of 501 bytes", [](Json& d) { d["agents"][0]["note"] = std::string(501, 'n'); }, false},
      {"two read actions",
       [](Json& d) { d["agents"][0]["actions"].push_back(d["agents"][0]["actions"][0]); }, false},
      {"use with null item", [](Json& d) { d["agents"][0]["recent"][0]["item"] = nullptr; }, true},
      {"use without the item key", [](Json& d) { d["agents"][0]["recent"][0].erase("item"); }, false},
      {"agent without last_use_at", [](Json& d) { d["agents"][0].erase("last_use_at"); }, false},
      {"agent with last_use_at null", [](Json& d) { d["agents"][0]["last_use_at"] = nullptr; }, true},
      {"mac agent with connected_at", [](Json& d) { d["agents"][0]["connected_at"] = 5; }, false},
      {"remote agent with connected_at",
       [](Json& d) {
         // The same key is refused in an agent on the Mac, so where has to change with it.
         d["agents"][0]["where"] = "remote";
         d["agents"][0]["connected_at"] = 5;
       },
       true},
      {"week day asked above runs", [](Json& d) { d["week"]["days"][0] = {3, 4}; }, false},
      {"agent days [5,5,5]", [&](Json& d) { d["agents"][0]["days"] = seven_days; }, true},
      {"agent day denied above runs", [](Json& d) { d["agents"][0]["days"][0] = {5, 6, 0}; }, false},
      {"six agent days", [](Json& d) { d["agents"][0]["days"].erase(0); }, false},
      {"a day of three counts in the week", [](Json& d) { d["week"]["days"][0] = {3, 1, 0}; }, false},
      {"extra key in one use", [](Json& d) { d["agents"][0]["recent"][0]["x"] = 1; }, false},
      {"extra key at the top", [](Json& d) { d["x"] = 1; }, false},
      {"negative count", [](Json& d) { d["week"]["by_you"] = -1; }, false},
      {"count with a fraction", [](Json& d) { d["week"]["by_you"] = 1.5; }, false},
      {"by_you past 32 bits", [](Json& d) { d["week"]["by_you"] = 4294967296ull; }, false},
      {"unknown outcome", [](Json& d) { d["agents"][0]["recent"][0]["outcome"] = "maybe"; }, false},
      {"exception item not a uuid", [](Json& d) { d["agents"][0]["exceptions"][0]["item"] = "x"; }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_text(changed(c.change)).has_value(), c.read) << c.name;

  Feed many = sample_feed();
  many.agents[0].actions.clear();
  // The repeated read stands apart from the first, so comparing neighbours would not find it. The
  // struct is checked directly, without writing and parsing it.
  for (std::string_view kind : {"read", "change", "deploy", "delete", "read"}) {
    many.agents[0].actions.push_back(FeedActionUse{std::string(kind), 1, 0, {}});
  }
  EXPECT_FALSE(many.within_limits());
}

TEST(Fit, LeavesAFittingFeedAlone) {
  Feed feed = sample_feed();
  const std::string before = text_of(feed);
  const auto fitted = fit(feed, kFeedBudget, 2000);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->view(), before);
  EXPECT_FALSE(feed.truncated);
}

TEST(Fit, CutsAgentsInItsOrder) {
  // An agent with more exceptions than a reader takes goes even when all would fit.
  Feed feed = sample_feed();
  // 300 is past the reader's limit for one agent; the agent goes whole rather than losing some of
  // its exceptions.
  feed.agents[1].exceptions.assign(300, FeedException{std::nullopt, "", "only", 1});
  ASSERT_TRUE(fit(feed, kFeedBudget, 2000));
  ASSERT_EQ(feed.agents.size(), 1u);
  EXPECT_TRUE(feed.truncated);

  // Seventy agents in use, two revoked: the revoked go first, then the last ones.
  feed = sample_feed();
  feed.agents.clear();
  for (std::uint64_t id = 1; id <= 70; ++id) feed.agents.push_back(agent(id));
  // Indexes 9 and 19 are the ids 10 and 20. Without them 68 agents remain, and dropping 67 to 70
  // from the end leaves 64, with 66 last.
  feed.agents[9].revoked = true;
  feed.agents[19].revoked = true;
  ASSERT_TRUE(fit(feed, kFeedBudget, 2000));
  ASSERT_EQ(feed.agents.size(), kMaxAgents);
  EXPECT_TRUE(feed.truncated);
  EXPECT_EQ(feed.agents.back().id, "66");
  EXPECT_TRUE(std::none_of(feed.agents.begin(), feed.agents.end(), [](const auto& a) { return a.revoked; }));
}

TEST(Fit, StaleRuleAndShrinking) {
  // now has to be larger than kStaleSeconds, or the unsigned subtractions below would wrap.
  const std::uint64_t now = 10'000'000;
  Feed feed = sample_feed();
  feed.agents = {agent(1, now - kStaleSeconds), agent(2, now - kStaleSeconds - 1), agent(3, std::nullopt)};
  // Agent 2 is one second past the stale age and loses its exception, which would otherwise speak
  // for keeping it.
  feed.agents[1].exceptions.clear();
  feed.agents[2].exceptions = {FeedException{std::nullopt, "", "only", 1}};  // kept though never used
  // These 63 bring the count to 66, above the limit of 64, so fit has to drop two.
  for (std::uint64_t id = 4; id <= 66; ++id) feed.agents.push_back(agent(id, now));
  ASSERT_TRUE(fit(feed, kFeedBudget, now));
  EXPECT_TRUE(std::none_of(feed.agents.begin(), feed.agents.end(), [](const auto& a) { return a.id == "2"; }));
  EXPECT_EQ(feed.agents[0].id, "1");
  EXPECT_EQ(feed.agents[1].id, "3");

  // A tight budget empties the recent lists before it drops agents.
  feed = sample_feed();
  for (auto& a : feed.agents) a.recent.assign(20, a.recent.front());
  Feed bare = feed;
  for (auto& a : bare.agents) a.recent.clear();
  // This budget is exactly the feed without any recent uses, so both agents can stay only if all
  // those uses go.
  const std::size_t bare_size = bare.to_plaintext().size();
  const auto fitted = fit(feed, bare_size, 2000);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(feed.agents.size(), 2u);
  EXPECT_TRUE(feed.agents[0].recent.empty());
  EXPECT_LE(fitted->size(), bare_size);

  // Smaller than the feed without agents: nothing.
  Feed empty = sample_feed();
  empty.agents.clear();
  empty.truncated = true;  // as the cut feed says
  Feed again = sample_feed();
  // One byte less than the feed without agents. fit gives no text, but it has already cut the feed
  // it was handed: the agents are gone.
  EXPECT_FALSE(fit(again, empty.to_plaintext().size() - 1, 2000));
  EXPECT_TRUE(again.agents.empty());
}

TEST(FeedLabels, JoinTheirParts) {
  using namespace std::string_literals;
  // An octal escape takes up to three digits, so \0000 is a NUL followed by the text "0". The s
  // suffix keeps the NULs in the string, and the largest 64-bit number must appear with all its
  // decimal digits.
  EXPECT_EQ(feed_aad("T", 0, 18446744073709551615u, "K"), "tovrel-feed-v1\0feed\0T\0000\00018446744073709551615\0K"s);
  EXPECT_EQ(action_aad("T", "A", "K", 3, 4), "tovrel-feed-v1\0action\0T\0A\0K\0003\0004"s);
}

TEST(EnvelopeDigest, CoversEveryField) {
  const envelope::Sealed sealed{"0123456789abcdef", "AAECAwQFBgcICQoL", "AAEC"};
  std::string bytes;
  // Each decoded part enters behind its length as eight bytes, highest first: a three-byte value
  // is preceded by seven zero bytes and a 3. This marks where the nonce ends and the ciphertext
  // starts.
  auto field = [&](std::span<const std::uint8_t> value) {
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((value.size() >> (8 * i)) & 0xFF));
    bytes.append(reinterpret_cast<const char*>(value.data()), value.size());
  };
  field(*codec::base64url_decode_strict(sealed.nonce));
  field(*codec::base64url_decode_strict(sealed.ciphertext));
  // The key id comes last and needs no length, since it takes up the rest.
  bytes += sealed.key_id;
  EXPECT_EQ(envelope_digest(sealed), crypto::sha256(crypto::view(bytes)));

  envelope::Sealed other = sealed;
  other.key_id[0] = '1';
  EXPECT_NE(envelope_digest(other), envelope_digest(sealed));
  other = sealed;
  other.nonce = "not base64url!";  // enters as its text
  // A nonce that cannot be decoded must still give a digest of full length.
  EXPECT_EQ(envelope_digest(other).size(), 32u);
  EXPECT_NE(envelope_digest(other), envelope_digest(sealed));
}

}  // namespace
}  // namespace tovrel::questions::feed
