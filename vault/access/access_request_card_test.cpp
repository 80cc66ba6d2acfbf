/*
 * Pins the text form, strict reading and validation of access request cards, plus the small host,
 * text, base64url, digest and decimal helpers. The card tests start from a sample card that
 * validates, then break one thing at a time so that a failure points at one rule. Reading and
 * validating are tested apart: broken text must fail in the reader, broken field values in
 * validate. The helper tests use literal inputs and share no state.
 */
#include "vault/access/access_request_card.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "vault/testing/access_card_fixture.hpp"

namespace tovrel::vault::access_request {
namespace {

Card scoped_card() { return testing::sample_card(); }

TEST(AccessCard, ScopedCardIsValidAndRoundTrips) {
  const Card card = scoped_card();
  ASSERT_TRUE(card.validate());
  const std::string text = write_card(card);
  EXPECT_TRUE(text.starts_with(R"({"vault_id":"0f8fad5b)"));
  EXPECT_NE(text.find(R"("project":{"key":"/home/me/app","label":"app"},"cwd")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("valid_answers":["deny","allow_once"],"local_review_reason":null})"));
  const auto back = read_card(text);
  ASSERT_TRUE(back);
  // Card has no equality operator, so the round trip is judged by writing the card again. Equal
  // text is also what matters for the digest, which is taken over the bytes.
  EXPECT_EQ(write_card(*back), text);
}

TEST(AccessCard, ValidateRefusesEachBrokenRule) {
  struct Breaker {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing; each gets its own
    // fresh card, so one breakage cannot leak into the next row.
    void (*apply)(Card&);
  };
  // Limits are probed from the refused side: 299 and 301 sit around a lifetime of 300, and 129 and
  // 501 characters are one too many. In the last row, 22 characters carry 132 bits but 16 bytes
  // need 128, so the final four bits must be zero; a closing B sets one of them.
  const std::vector<Breaker> breakers = {
      {"expiry 299", [](Card& c) { c.expires_at = c.created_at + 299; }},
      {"expiry 301", [](Card& c) { c.expires_at = c.created_at + 301; }},
      {"to", [](Card& c) { c.to = "Member"; }},
      {"vault id case", [](Card& c) { c.vault_id[0] = 'F'; }},
      {"request id 0", [](Card& c) { c.request_id = "0"; }},
      {"request id 007", [](Card& c) { c.request_id = "007"; }},
      {"local id 0", [](Card& c) { c.item.local_id = "0"; }},
      {"uuid case", [](Card& c) { c.item.uuid[5] = 'A'; }},
      {"team empty", [](Card& c) { c.team_id.clear(); }},
      {"team 129", [](Card& c) { c.team_id = std::string(129, 't'); }},
      {"relay device 0", [](Card& c) { c.asker.relay_device_id = 0; }},
      {"host with unknown source", [](Card& c) { c.agent.host = "laptop"; }},
      {"project key empty", [](Card& c) { c.project->key.clear(); }},
      {"reason 501", [](Card& c) { c.reason = std::string(501, 'r'); }},
      {"review reason with both answers", [](Card& c) { c.local_review_reason = "why"; }},
      {"legacy scope", [](Card& c) { c.scope_source = ScopeSource::LegacyIncomplete; }},
      {"relative cwd", [](Card& c) { c.cwd = "app"; }},
      {"no hosts", [](Card& c) { c.hosts.clear(); }},
      {"no project", [](Card& c) { c.project.reset(); }},
      {"no action", [](Card& c) { c.action.reset(); }},
      {"answers reversed", [](Card& c) { c.valid_answers = {Choice::AllowOnce, Choice::Deny}; }},
      {"deny alone without reason", [](Card& c) { c.valid_answers = {Choice::Deny}; }},
      {"hosts not canonical", [](Card& c) { c.hosts = {"api.stripe.com:443"}; }},
      {"qid not canonical", [](Card& c) { c.qid = "AAAAAAAAAAAAAAAAAAAAAB"; }},
  };
  for (const auto& b : breakers) {
    Card c = scoped_card();
    b.apply(c);
    EXPECT_FALSE(c.validate()) << b.what;
  }
  // A card that offers Deny alone must say why, and may then lack the project and hosts that an
  // AllowOnce card has to carry.
  Card review = scoped_card();
  review.valid_answers = {Choice::Deny};
  review.local_review_reason = "needs the Mac";
  review.project.reset();
  review.hosts.clear();
  EXPECT_TRUE(review.validate());
  Card passes = scoped_card();
  // 500 is the accepted side of the 501 limit in the table above.
  passes.reason = std::string(500, 'r');
  passes.agent.host = std::nullopt;
  EXPECT_TRUE(passes.validate());
}

TEST(AccessCard, ReadingIsStrict) {
  const std::string text = write_card(scoped_card());
  // Replaces the first match. If the pattern is absent, find returns npos and replace throws, so a
  // change in the written format fails the test instead of leaving the text unaltered.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The leading comma goes with the key, so the JSON stays well formed and the refusal is for the
  // missing key. A null value does not make a key optional.
  EXPECT_FALSE(read_card(replaced(R"(,"local_review_reason":null)", "")));
  EXPECT_FALSE(read_card(replaced(R"("action":"read")", R"("action":"read","extra":1)")));
  EXPECT_FALSE(read_card(replaced(R"("created_at":1000)", R"("created_at":1.5)")));
  EXPECT_FALSE(read_card(replaced(R"("created_at":1000)", R"("created_at":-1)")));
  EXPECT_FALSE(read_card(replaced(R"(["deny")", R"(["Deny")")));
  EXPECT_FALSE(read_card(replaced(R"("host":null,)", "")));
  EXPECT_FALSE(read_card(replaced(R"("to":"member")", R"("to":"member","to":"member")")));
}

TEST(AccessCard, ReceiptWritesNullsAndReadsBack) {
  Receipt r;
  // These values would not pass as real identifiers; the receipt functions still write and read
  // them, so they check structure, not formats.
  r.vault_id = "v";
  r.request_id = "1";
  r.outcome = Outcome::Expired;
  r.at = 5;
  r.expires_at = 6;
  const std::string text = write_receipt(r);
  EXPECT_EQ(text,
            R"({"vault_id":"v","team_id":"","qid":"","request_id":"1","asker":"","digest":"","outcome":"expired",)"
            R"("answered_by":null,"device_name":null,"device_kind":null,"kind":null,"at":5,"expires_at":6})");
  ASSERT_TRUE(read_receipt(text));
  std::string missing = text;
  // 19 is the length of the removed key, its null and the trailing comma.
  missing.replace(missing.find(R"("device_kind":null,)"), 19, "");
  EXPECT_FALSE(read_receipt(missing));
}

TEST(AccessRequestNormalHost, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Port 443 is dropped as the default while 8443 stays. Ports with a leading zero, a sign, or a
  // value outside 1 to 65535 are refused, as are single-label names and numeric addresses. The
  // literal with the umlaut is split because the hex escape would otherwise swallow the following
  // c.
  const std::vector<Case> cases = {
      {"Example.COM", "example.com"},
      {"example.com:443", "example.com"},
      {"example.com:8443", "example.com:8443"},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"123.example", "123.example"},
      {"example.com:08443", std::nullopt},
      {"example.com:+8443", std::nullopt},
      {"example.com:0", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:", std::nullopt},
      {"localhost", std::nullopt},
      {"example.com.", std::nullopt},
      {"a..example.com", std::nullopt},
      {"-a.example.com", std::nullopt},
      {"a-.example.com", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x7f.1", std::nullopt},
      {"*.example.com", std::nullopt},
      {"a_b.example", std::nullopt},
      {"me@example.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"example.com\t", std::nullopt},
      {"a:b:443", std::nullopt},
      {"[::1]:443", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_host(c.in), c.out) << c.in;
}

TEST(AccessRequestHosts, CanonicalAscendingAndBounded) {
  // An empty list passes here, although a card offering AllowOnce is refused without hosts.
  EXPECT_TRUE(hosts_valid({}));
  EXPECT_TRUE(hosts_valid({"a.example", "b.example"}));
  EXPECT_FALSE(hosts_valid({"b.example", "a.example"}));
  EXPECT_FALSE(hosts_valid({"a.example", "a.example"}));
  EXPECT_FALSE(hosts_valid({"example.com:443"}));
  EXPECT_FALSE(hosts_valid({"Example.com"}));
  std::vector<std::string> many;
  // Adds a.example to q.example, 17 names already in order, so the count alone is at fault;
  // removing one leaves the permitted 16.
  for (char c = 'a'; c < 'a' + 17; ++c) many.push_back(std::string(1, c) + ".example");
  EXPECT_FALSE(hosts_valid(many));
  many.pop_back();
  EXPECT_TRUE(hosts_valid(many));
}

TEST(AccessRequestText, DisplayTextAndBase64) {
  EXPECT_EQ(display_text("a\\b"), "a\\\\b");
  EXPECT_EQ(display_text("x\xE2\x80\xAEy"), "x\\u{202e}y");
  // The explicit length is needed, since a string built from the bare literal would be empty.
  EXPECT_EQ(display_text(std::string("\0", 1)), "\\u{0}");
  EXPECT_EQ(display_text("caf\xC3\xA9"), "caf\xC3\xA9");
  // Two characters hold 12 bits, one byte plus four spare. B leaves a spare bit set, so the byte
  // would encode back as AA, not AB.
  EXPECT_FALSE(canonical_b64("AB"));
  EXPECT_EQ(canonical_b64("AA"), (std::vector<std::uint8_t>{0}));
  EXPECT_FALSE(canonical_b64("AAAAA"));
  EXPECT_EQ(canonical_b64(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(canonical_b64("AA=="));
}

TEST(AccessRequestDigest, CoversDomainLengthAndBody) {
  const auto a = body_digest("card", "{}");
  ASSERT_TRUE(a);
  // The trailing space changes nothing in the JSON value but must change the digest.
  EXPECT_NE(*a, *body_digest("card", "{} "));
  ASSERT_TRUE(body_digest("settle", "{}"));
  EXPECT_NE(*body_digest("settle", "{}"), *a);
  EXPECT_FALSE(body_digest("owner", "{}"));
  // Both numbers have 20 digits, so length alone cannot decide; the first is the largest 64-bit
  // value and the next one overflows.
  EXPECT_EQ(parse_decimal("18446744073709551615"), 18446744073709551615ull);
  EXPECT_FALSE(parse_decimal("18446744073709551616"));
  EXPECT_FALSE(parse_decimal("+1"));
}

}  // namespace
}  // namespace tovrel::vault::access_request
