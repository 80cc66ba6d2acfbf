/*
 * Checks the connect card's field limits, its JSON form, its digest and the answer text, mostly by
 * changing one field of a valid sample at a time. The digest is also compared with bytes put
 * together by hand, so a change of layout shows even when the digests still differ from each
 * other. The functions under test keep no state, so the tests need no fixture and can run in any
 * order.
 */
#include "questions/connect_card.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace tovrel::questions::envelope {
namespace {

// Valid in every field, so a refusal in a test comes from the one field it changed. The expiry is
// 600 seconds after the creation time used for the first card below.
CardConnect sample_request() {
  return CardConnect{"req_01-AB", "Cursor agent", "Studio", "K7Q-2M", 1700000600, std::string("127.0.0.1")};
}

TEST(CardConnect, ValidRequests) {
  struct Case {
    const char* name;
    std::function<void(CardConnect&)> change;
    bool valid;
  };
  // The limits are tried from both sides where it matters, such as 64 and 65 letters for the id or
  // 16 and 17 bytes for the code. The accent and emoji row takes 10 bytes (3 + 2 + 1 + 4) and
  // shows that visible text is not limited to ASCII.
  const Case cases[] = {
      {"as sampled", [](CardConnect&) {}, true},
      {"id of 64 letters", [](CardConnect& r) { r.id = std::string(64, 'a'); }, true},
      {"id of 65 letters", [](CardConnect& r) { r.id = std::string(65, 'a'); }, false},
      {"id with a dot", [](CardConnect& r) { r.id = "a.b"; }, false},
      {"id with a slash", [](CardConnect& r) { r.id = "a/b"; }, false},
      {"empty id", [](CardConnect& r) { r.id.clear(); }, false},
      {"name with a zero width space", [](CardConnect& r) { r.client_name = "Cur\u200Bsor"; }, false},
      {"name with a right-to-left override", [](CardConnect& r) { r.client_name = "Cur\u202Esor"; }, false},
      {"name with a soft hyphen", [](CardConnect& r) { r.client_name = "Cur\u00ADsor"; }, false},
      {"name with a line feed", [](CardConnect& r) { r.client_name = "Cur\nsor"; }, false},
      {"name with an accent and an emoji", [](CardConnect& r) { r.client_name = "Caf\u00e9 \U0001F680"; }, true},
      {"name of 65 bytes", [](CardConnect& r) { r.mac_name = std::string(65, 'm'); }, false},
      {"name not UTF-8", [](CardConnect& r) { r.mac_name = "\xff"; }, false},
      {"code of 16 bytes", [](CardConnect& r) { r.code = std::string(16, 'c'); }, true},
      {"code of 17 bytes", [](CardConnect& r) { r.code = std::string(17, 'c'); }, false},
      {"redirect host with a space", [](CardConnect& r) { r.redirect_host = "a b"; }, false},
      {"redirect host of 256 bytes", [](CardConnect& r) { r.redirect_host = std::string(256, 'h'); }, false},
      {"redirect host of 255 bytes", [](CardConnect& r) { r.redirect_host = std::string(255, 'h'); }, true},
      {"empty redirect host", [](CardConnect& r) { r.redirect_host = ""; }, false},
      {"no redirect host", [](CardConnect& r) { r.redirect_host.reset(); }, true},
  };
  for (const auto& c : cases) {
    // A fresh sample for each row keeps one row's change out of the next.
    CardConnect request = sample_request();
    c.change(request);
    EXPECT_EQ(request.valid(), c.valid) << c.name;
  }
}

TEST(ConnectCard, WritesItsRecordAndBindsTheDigest) {
  const ConnectCard card = ConnectCard::make("AAAAAAAAAAAAAAAAAAAAAA", "mac-1", "Studio", 1700000000, sample_request());
  const auto plain = card.to_plaintext();
  ASSERT_TRUE(plain);
  // The ordered type keeps the keys as they were written; a sorting one would hide a change of
  // order.
  const auto doc = json::OrderedJson::parse(plain->view());
  // Equal text after parsing and dumping shows that the card is compact, with no spaces between
  // its parts.
  EXPECT_EQ(doc.dump(), plain->view());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "qid", "asker", "created_at", "connect", "digest"}));
  EXPECT_EQ(doc["connect"]["redirect_host"], "127.0.0.1");
  // The writer and the recogniser must agree, or a card made here would not be known as one when
  // opened.
  EXPECT_TRUE(is_connect_card(plain->bytes()));

  CardConnect without = sample_request();
  without.redirect_host.reset();
  const auto bare = ConnectCard::make("AAAAAAAAAAAAAAAAAAAAAA", "mac-1", "Studio", 5, without).to_plaintext();
  ASSERT_TRUE(bare);
  // A missing host leaves its key out; it is not written as null.
  EXPECT_EQ(std::string(bare->view()).find("redirect_host"), std::string::npos);

  // Refused: an invalid request or an asker name outside 1 to 64 bytes.
  CardConnect bad = sample_request();
  // make() still returns a card for this request, digest included. The refusal comes only from
  // to_plaintext().
  bad.code = std::string(17, 'c');
  EXPECT_FALSE(ConnectCard::make("q", "mac-1", "Studio", 5, bad).to_plaintext());
  EXPECT_FALSE(ConnectCard::make("q", "mac-1", "", 5, sample_request()).to_plaintext());
  // 65 bytes is one over the limit, and the empty name above is one under the least length.
  EXPECT_FALSE(ConnectCard::make("q", "mac-1", std::string(65, 'n'), 5, sample_request()).to_plaintext());
}

TEST(ConnectDigest, CoversTheAskerAndEveryRequestField) {
  const std::string base = connect_digest_hex("mac-1", sample_request());
  EXPECT_EQ(base.size(), 64u);
  EXPECT_NE(connect_digest_hex("mac-2", sample_request()), base);
  // The last two changes remove the host and empty it. Both are listed because they must give
  // different digests, although an empty host is not valid in a card.
  const std::function<void(CardConnect&)> changes[] = {
      [](CardConnect& r) { r.id += "x"; },          [](CardConnect& r) { r.client_name += "x"; },
      [](CardConnect& r) { r.mac_name += "x"; },    [](CardConnect& r) { r.code += "x"; },
      [](CardConnect& r) { ++r.expires_at; },       [](CardConnect& r) { r.redirect_host = "localhost"; },
      [](CardConnect& r) { r.redirect_host.reset(); }, [](CardConnect& r) { r.redirect_host = ""; },
  };
  // Starts with the unchanged digest. An insert fails on any value already seen, so the eight
  // changes are compared with the base and with each other, nine distinct digests in all.
  std::set<std::string> seen{base};
  for (const auto& change : changes) {
    CardConnect request = sample_request();
    change(request);
    EXPECT_TRUE(seen.insert(connect_digest_hex("mac-1", request)).second);
  }
  // Neither the qid, the asker's name nor the card's time enter it.
  EXPECT_EQ(ConnectCard::make("q1", "mac-1", "A", 1, sample_request()).digest,
            ConnectCard::make("q2", "mac-1", "B", 2, sample_request()).digest);

  // The layout, written out once: length-prefixed texts, the expiry, no redirect host.
  CardConnect plain{"i", "c", "m", "k", 7, std::nullopt};
  // Written without the functions under test, so a mistake in their byte order or field order
  // cannot cancel itself out here.
  std::string bytes;
  auto prefixed = [&](std::string_view text) {
    // From the highest byte down: the 26-byte label is preceded by seven zero bytes and then 1A.
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
    bytes.append(text);
  };
  prefixed("tovrel-connect-question-v1");
  // The asker's device comes first, then the id, client name, Mac name and code, in the order the
  // digest takes them.
  for (std::string_view t : {"d", "i", "c", "m", "k"}) prefixed(t);
  // The length 8 must be given, because a string built from the literal alone would stop at its
  // first zero byte and be empty.
  bytes.append(std::string("\0\0\0\0\0\0\0\x07", 8));
  EXPECT_EQ(connect_digest_hex("d", plain), codec::hex_encode(crypto::sha256(crypto::view(bytes))));
}

TEST(ConnectAnswerString, HasSevenLinesAndRefusesEmptyFields) {
  EXPECT_EQ(connect_answer_string("phone-1", "t_abcdefghij", "Q", ConnectChoice::AllowConnect, "d", 9),
            "tovrel-question-answer-v1\nphone-1\nt_abcdefghij\nQ\nallow_connect\nd\n9");
  // A time of zero is written as "0" and not treated as missing.
  EXPECT_EQ(connect_answer_string("phone-1", "t", "Q", ConnectChoice::Deny, "d", 0),
            "tovrel-question-answer-v1\nphone-1\nt\nQ\ndeny\nd\n0");
  EXPECT_FALSE(connect_answer_string("", "t", "Q", ConnectChoice::Deny, "d", 0));
  EXPECT_FALSE(connect_answer_string("p", "", "Q", ConnectChoice::Deny, "d", 0));
  EXPECT_FALSE(connect_answer_string("p", "t", "", ConnectChoice::Deny, "d", 0));
  EXPECT_FALSE(connect_answer_string("p", "t", "Q", ConnectChoice::Deny, "", 0));
  // The line feed would add an eighth line and push the team id out of its place.
  EXPECT_FALSE(connect_answer_string("p\n", "t", "Q", ConnectChoice::Deny, "d", 0));
}

TEST(IsConnectCard, ChecksVersionAndKindOnly) {
  // The two keys are enough, with no other card field present. Spaces after the object are
  // allowed, but any other text there makes the parse fail, and an object inside an array does not
  // count.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"v":2,"kind":"connect"})", true},   {R"({"v":1,"kind":"connect"})", false},
      {R"({"v":2.0,"kind":"connect"})", false}, {R"({"v":2,"kind":"run"})", false},
      {R"([{"v":2,"kind":"connect"}])", false}, {R"({"v":2,"kind":"connect"} x)", false},
      {R"({"v":2,"kind":"connect"}  )", true},  {"not json", false},
  };
  // The text is passed as bytes, the form in which an opened envelope arrives.
  for (const auto& [text, yes] : cases) EXPECT_EQ(is_connect_card(codec::as_bytes(text)), yes) << text;
}

TEST(ConnectReturnsTo, NamesTheHostOrThisComputer) {
  EXPECT_EQ(connect_returns_to(""), "Returns to an address that was not given");
  // Capitals and a final dot still name the local host, so the host is not compared letter for
  // letter.
  EXPECT_EQ(connect_returns_to("LOCALHOST."), "Returns to a program on a computer (localhost)");
  // A private network address is not this computer, so the owner sees it as it stands.
  EXPECT_EQ(connect_returns_to("10.0.0.1"), "Returns to 10.0.0.1");
}

}  // namespace
}  // namespace tovrel::questions::envelope
