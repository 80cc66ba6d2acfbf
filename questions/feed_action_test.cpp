/*
 * Takes a feed action through its stages, from sealed record to acceptance or refusal, and also
 * checks the settle reply and the jittered wait. One valid JSON body is the common base, and
 * tables of edits to it probe each rule and its limits. The stages build on each other: parse
 * checks the JSON's shape, removal checks the field values, string lays out the text the phone
 * signs, and open_action decrypts a record and applies the form, address, device and time checks.
 * A change to the base body therefore reaches the tests of all four stages.
 */
#include "questions/feed_action.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "questions/envelope.hpp"
#include "questions/feed.hpp"

namespace tovrel::questions::feed {
namespace {

using json::OrderedJson;

// Right in length and alphabet for a names digest, so a case that changes or drops one digit is
// refused for that digit alone.
const std::string kNames(64, 'c');
constexpr std::string_view kPhone = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kMac = "aa11bb22-cc33-4d44-8e55-f66a77b88c99";
// Item uuids are 32 hex digits without hyphens, unlike the hyphenated device uuids above;
// removal() refuses an item written the other way.
constexpr std::string_view kItem = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kActionId = "AAECAwQFBgcICQoLDA0ODw";

// Returns a new object on each call, so an edit made for one case can't leak into the next. Its
// "time" equals kNow below, which puts the unedited action in the middle of the accepted time
// window.
OrderedJson valid_body() {
  return {{"v", 2},
          {"action_id", kActionId},
          {"by", kPhone},
          {"to", kMac},
          {"kind", "remove_exception"},
          {"agent", "12"},
          {"item", kItem},
          {"exception", {{"kind", "never"}, {"created_at", 1700000000}}},
          {"feed_seq", 3},
          {"time", 1700000100},
          {"names", kNames},
          {"signature", "MEUCIQ"}};
}

std::optional<ActionBody> parse_text(const std::string& text) { return ActionBody::parse(codec::as_bytes(text)); }
// Goes through real JSON text instead of handing over the object, so the strict reader sees the
// same kind of bytes that an opened action would give it.
std::optional<ActionBody> parse(const OrderedJson& body) { return parse_text(json::dump_line(body)); }

// Covers shape only: which keys are there, their JSON types, the version and the fixed kind.
// Whether an id or number makes sense is left to removal().
TEST(ActionBodyParse, VersionNamesAndShape) {
  struct Case {
    std::string name;
    std::function<void(OrderedJson&)> edit;
    bool read;
  };
  const std::vector<Case> cases = {
      {"version 2 with names", [](OrderedJson&) {}, true},
      {"version 1 without names",
       [](OrderedJson& b) {
         // Version and names have to change together. The two cases after this one change only one
         // of them, and both are refused.
         b["v"] = 1;
         b.erase("names");
       },
       true},
      {"version 1 with names", [](OrderedJson& b) { b["v"] = 1; }, false},
      {"version 2 without names", [](OrderedJson& b) { b.erase("names"); }, false},
      {"names with an upper-case digit", [](OrderedJson& b) { b["names"] = "C" + std::string(63, 'c'); }, false},
      {"names of 63 digits", [](OrderedJson& b) { b["names"] = std::string(63, 'c'); }, false},
      {"version 3", [](OrderedJson& b) { b["v"] = 3; }, false},
      {"missing time", [](OrderedJson& b) { b.erase("time"); }, false},
      {"missing signature", [](OrderedJson& b) { b.erase("signature"); }, false},
      {"extra key", [](OrderedJson& b) { b["note"] = "x"; }, false},
      {"extra key in the exception", [](OrderedJson& b) { b["exception"]["by"] = "x"; }, false},
      {"exception without its time", [](OrderedJson& b) { b["exception"].erase("created_at"); }, false},
      {"kind with a trailing space", [](OrderedJson& b) { b["kind"] = "remove_exception "; }, false},
      {"agent as a number", [](OrderedJson& b) { b["agent"] = 12; }, false},
      {"negative feed sequence", [](OrderedJson& b) { b["feed_seq"] = -3; }, false},
  };
  for (const auto& tc : cases) {
    OrderedJson body = valid_body();
    tc.edit(body);
    EXPECT_EQ(parse(body).has_value(), tc.read) << tc.name;
  }
  // Written by hand so that it doesn't depend on valid_body. Ids such as "a" and "b" are read
  // without complaint because parse doesn't check their form; removal() does that later.
  const auto v1 = parse_text(R"({"v":1,"action_id":"a","by":"b","to":"t","kind":"remove_exception","agent":"1",)"
                             R"("item":"i","exception":{"kind":"only","created_at":1},"feed_seq":1,"time":1,)"
                             R"("signature":"s"})");
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->names);
}

TEST(ActionBodyParse, SizeBound) {
  OrderedJson body = valid_body();
  // This size already counts the six characters of "MEUCIQ", so adding kMaxActionBody - base more
  // characters to the signature lands exactly on the limit. With a base of 400 bytes, for example,
  // 3,696 are added to reach 4,096.
  const std::size_t base = json::dump_line(body).size();
  body["signature"] = "MEUCIQ" + std::string(kMaxActionBody - base, 'A');
  const std::string exact = json::dump_line(body);
  ASSERT_EQ(exact.size(), kMaxActionBody);
  EXPECT_TRUE(parse_text(exact));
  EXPECT_FALSE(parse_text(exact + " "));
}

// Values that are well-formed JSON but break a field rule. The agent travels as text, which lets
// it use the full 64-bit range: 2^64 is refused as an overflow, and "007" and "+7" because only
// canonical decimal counts. The feed sequence is a JSON number and so runs from 1 to 2^53 - 1, the
// largest value below which doubles hold every integer.
TEST(ActionBodyRemoval, FieldRules) {
  struct Case {
    std::string name;
    std::function<void(OrderedJson&)> edit;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid", [](OrderedJson&) {}, true},
      {"agent 0", [](OrderedJson& b) { b["agent"] = "0"; }, true},
      {"agent 007", [](OrderedJson& b) { b["agent"] = "007"; }, false},
      {"agent +7", [](OrderedJson& b) { b["agent"] = "+7"; }, false},
      {"empty agent", [](OrderedJson& b) { b["agent"] = ""; }, false},
      {"agent 2^64", [](OrderedJson& b) { b["agent"] = "18446744073709551616"; }, false},
      {"feed sequence 0", [](OrderedJson& b) { b["feed_seq"] = 0; }, false},
      {"largest feed sequence", [](OrderedJson& b) { b["feed_seq"] = 9007199254740991ull; }, true},
      {"feed sequence 2^53", [](OrderedJson& b) { b["feed_seq"] = 9007199254740992ull; }, false},
      {"phone uuid in upper case", [](OrderedJson& b) { b["by"] = "0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D"; }, false},
      {"phone uuid with a moved hyphen", [](OrderedJson& b) { b["by"] = "0b1c2d3e4-f50-4a6b-8c7d-9e0f1a2b3c4d"; },
       false},
      {"item uuid with hyphens", [](OrderedJson& b) { b["item"] = "01234567-89ab-cdef-0123-456789abcdef"; }, false},
      {"action id of 21 characters", [](OrderedJson& b) { b["action_id"] = "AAECAwQFBgcICQoLDA0OD"; }, false},
      {"unknown exception kind", [](OrderedJson& b) { b["exception"]["kind"] = "always"; }, false},
  };
  for (const auto& tc : cases) {
    OrderedJson body = valid_body();
    tc.edit(body);
    const auto read = parse(body);
    // Parsing has to succeed first; otherwise a refusal by parse could pass for the refusal by
    // removal() that the case is about.
    ASSERT_TRUE(read) << tc.name;
    EXPECT_EQ(read->removal("t_abcdefghij").has_value(), tc.valid) << tc.name;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // The piece after the last line feed is added even when it is empty, so "a\n" gives two lines.
  // The exact line counts below thus also prove that the signed text has no line feed at its end.
  lines.push_back(text.substr(start));
  return lines;
}

// The phone signs these exact bytes, so any change in order, separator or number format makes
// existing signatures fail to verify.
TEST(RemovalActionString, LayoutOfBothVersions) {
  const auto removal = parse(valid_body())->removal("t_abcdefghij");
  ASSERT_TRUE(removal);
  const auto v2 = removal->string();
  ASSERT_TRUE(v2);
  const auto lines = lines_of(*v2);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "tovrel-feed-action-v2");
  EXPECT_EQ(lines[1], kPhone);
  EXPECT_EQ(lines[2], kMac);
  EXPECT_EQ(lines[3], "t_abcdefghij");
  EXPECT_EQ(lines[4], kActionId);
  // The one line that packs several values, joined by ":". This is why string() refuses a colon
  // inside an id: an item "ab:cd" would read as two parts.
  EXPECT_EQ(lines[5], "remove_exception:12:" + std::string(kItem) + ":never:1700000000");
  EXPECT_EQ(lines[6], "3");
  EXPECT_EQ(lines[7], "1700000100");
  EXPECT_EQ(lines[8], "names:" + kNames);

  // string() picks the version by whether names are present. Clearing them changes the first line
  // to v1 and drops the last one, leaving eight lines of the nine.
  RemovalAction v1 = *removal;
  v1.names.reset();
  const auto v1_lines = lines_of(*v1.string());
  ASSERT_EQ(v1_lines.size(), 8u);
  EXPECT_EQ(v1_lines[0], "tovrel-feed-action-v1");
  EXPECT_EQ(v1_lines[7], "1700000100");
}

TEST(RemovalActionString, RefusesFieldsThatCouldForgeALine) {
  // The edits go straight into the validated struct, past parse and removal(), so string() must do
  // its own checking. A line feed in an id would push the later fields down a line, and U+0080 is
  // a control character outside ASCII, which a test for bytes below 0x20 would miss.
  const RemovalAction base = *parse(valid_body())->removal("t_abcdefghij");
  const std::vector<std::pair<std::string, std::function<void(RemovalAction&)>>> cases = {
      {"empty team", [](RemovalAction& a) { a.team.clear(); }},
      {"colon in the item", [](RemovalAction& a) { a.item = "ab:cd"; }},
      {"line feed in the phone id", [](RemovalAction& a) { a.by = "x\ny"; }},
      {"control character in the action id", [](RemovalAction& a) { a.action_id = "a\u0080b"; }},
      {"names not a digest", [](RemovalAction& a) { a.names = std::string(64, 'g'); }},
  };
  for (const auto& [name, edit] : cases) {
    RemovalAction a = base;
    edit(a);
    EXPECT_FALSE(a.string()) << name;
  }
}


// ---- opening a sealed action ----

constexpr std::uint64_t kNow = 1700000100;
// The relay's device numbers are bound into the seal's label; they are separate from the uuids
// carried in the body.
constexpr std::uint64_t kPhoneDevice = 21;
constexpr std::uint64_t kMacDevice = 4;
constexpr std::string_view kTeam = "t_abcdefghij";

vault::questions::QuestionKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return vault::questions::QuestionKey(bytes);
}

// Without a relay id the device gets no entry for the team at all. open_action accepts such an
// iPhone, but refuses one whose entry differs from the record's sender number.
vault::TrustedDevice trusted(std::string_view uuid, vault::trusted_device::TrustedDeviceKind kind,
                             std::optional<std::uint64_t> relay_id) {
  vault::TrustedDevice d;
  d.uuid = std::string(uuid);
  d.kind = kind;
  if (relay_id) d.relay_devices[std::string(kTeam)] = *relay_id;
  return d;
}

// The body sealed as the phone seals it: to this computer's device id, from its own.
client::FeedActionRecord sealed_action(const OrderedJson& body, const vault::questions::QuestionKey& key,
                                       std::string_view team = kTeam, std::uint64_t from = kPhoneDevice) {
  client::FeedActionRecord record;
  record.action_id = std::string(kActionId);
  // Stays at kPhoneDevice even when the caller passes another `from`, so the record can claim one
  // sender while the label was sealed for another.
  record.from_device_id = kPhoneDevice;
  record.key_id = key.key_id();
  const std::string text = json::dump_line(body);
  // The label is authenticated with the ciphertext but not sent. The receiver rebuilds it from the
  // record and its own identity, so a different team or sender number here makes opening fail, and
  // the refusal is kUnreadable.
  const std::string label = action_aad(team, kActionId, record.key_id, from, kMacDevice);
  const auto sealed = envelope::Sealed::make(key.bytes(), label, codec::as_bytes(text));
  record.nonce = sealed->nonce;
  record.ciphertext = sealed->ciphertext;
  return record;
}

// The order of the checks is part of the contract, since the first failure decides the reason. An
// action for another computer comes with an empty device list, and still has to give kOtherMac and
// not kNotAnIphone.
TEST(OpenAction, RefusesWithTheFirstFailingCheck) {
  using Kind = vault::trusted_device::TrustedDeviceKind;
  const auto key = test_key(7);
  FeedIdentity identity{std::string(kTeam), trusted(kMac, Kind::Mac, kMacDevice), kMacDevice};
  const std::vector<vault::TrustedDevice> devices{trusted(kPhone, Kind::Iphone, kPhoneDevice)};

  const auto accepted = open_action(sealed_action(valid_body(), key), identity, &key, devices, kNow);
  ASSERT_TRUE(std::holds_alternative<AcceptedAction>(accepted));
  const auto& ok = std::get<AcceptedAction>(accepted);
  EXPECT_EQ(ok.action.agent, 12u);
  EXPECT_EQ(ok.device.uuid, kPhone);
  EXPECT_EQ(ok.signature, *codec::base64url_decode_strict("MEUCIQ"));

  const auto other_key = test_key(8);
  // The two sides of the signature's upper limit: 72 bytes encode to 96 characters and pass, 73
  // encode to 98 and are refused. Both are valid base64url, so only the decoded length differs.
  const std::string sig72 = codec::base64url_encode(std::vector<std::uint8_t>(72, 1));
  const std::string sig73 = codec::base64url_encode(std::vector<std::uint8_t>(73, 1));
  struct Case {
    const char* name;
    std::function<client::FeedActionRecord()> record;
    std::vector<vault::TrustedDevice> devices;
    std::uint64_t now;
    std::string_view reason;  // empty when accepted
  };
  auto body_with = [&](std::function<void(OrderedJson&)> edit) {
    // `edit` is captured by copy because the parameter ends when body_with returns, while the
    // sealing happens later, when the loop calls c.record(). `key` can be held by reference, as it
    // outlives the table.
    return [&key, edit] {
      OrderedJson b = valid_body();
      edit(b);
      return sealed_action(b, key);
    };
  };
  // The body's time is fixed, so the last four cases move this computer's clock instead. The
  // window is inclusive and symmetric: a difference of 60 s either way passes and 61 s is too old,
  // even when the phone's clock is the one ahead.
  const Case cases[] = {
      {"sealed with another key", [&] { return sealed_action(valid_body(), other_key); }, devices, kNow, kUnreadable},
      {"sealed for another team", [&] { return sealed_action(valid_body(), key, "t_zzzzzzzzzz"); }, devices, kNow,
       kUnreadable},
      {"another sender number", [&] { return sealed_action(valid_body(), key, kTeam, kPhoneDevice + 1); }, devices,
       kNow, kUnreadable},
      {"another action id inside", body_with([](OrderedJson& b) { b["action_id"] = "AAECAwQFBgcICQoLDA0OEA"; }),
       devices, kNow, kBadForm},
      {"signature of 72 bytes", body_with([&](OrderedJson& b) { b["signature"] = sig72; }), devices, kNow, ""},
      {"signature of 73 bytes", body_with([&](OrderedJson& b) { b["signature"] = sig73; }), devices, kNow, kBadForm},
      {"empty signature", body_with([](OrderedJson& b) { b["signature"] = ""; }), devices, kNow, kBadForm},
      {"for another computer, before the device search",
       body_with([](OrderedJson& b) { b["to"] = "bb11bb22-cc33-4d44-8e55-f66a77b88c99"; }), {}, kNow, kOtherMac},
      {"a watch", [&] { return sealed_action(valid_body(), key); }, {trusted(kPhone, Kind::Watch, kPhoneDevice)}, kNow,
       kNotAnIphone},
      {"a Mac", [&] { return sealed_action(valid_body(), key); }, {trusted(kPhone, Kind::Mac, kPhoneDevice)}, kNow,
       kNotAnIphone},
      {"an iPhone without an id in this team", [&] { return sealed_action(valid_body(), key); },
       {trusted(kPhone, Kind::Iphone, std::nullopt)}, kNow, ""},
      {"an iPhone under another number", [&] { return sealed_action(valid_body(), key); },
       {trusted(kPhone, Kind::Iphone, kPhoneDevice + 1)}, kNow, kNotAnIphone},
      {"60 s early", [&] { return sealed_action(valid_body(), key); }, devices, kNow - 60, ""},
      {"61 s early", [&] { return sealed_action(valid_body(), key); }, devices, kNow - 61, kTooOld},
      {"60 s late", [&] { return sealed_action(valid_body(), key); }, devices, kNow + 60, ""},
      {"61 s late", [&] { return sealed_action(valid_body(), key); }, devices, kNow + 61, kTooOld},
  };
  for (const auto& c : cases) {
    const auto result = open_action(c.record(), identity, &key, c.devices, c.now);
    if (c.reason.empty()) {
      EXPECT_TRUE(std::holds_alternative<AcceptedAction>(result)) << c.name;
    } else {
      // Has to stop the test here, because std::get on the wrong alternative throws and the case's
      // name would be lost.
      ASSERT_TRUE(std::holds_alternative<ActionRefusal>(result)) << c.name;
      EXPECT_EQ(std::get<ActionRefusal>(result).reason, c.reason) << c.name;
    }
  }
  // A computer without the question key gives the same reason as a failed decryption.
  const auto keyless = open_action(sealed_action(valid_body(), key), identity, nullptr, devices, kNow);
  EXPECT_EQ(std::get<ActionRefusal>(keyless).reason, kUnreadable);
}

TEST(FeedSettleBody, IsWrittenUpToItsBound) {
  SettleBody body{1, std::string(kActionId), "refused", "", std::nullopt, 9};
  const auto bare = body.to_plaintext();
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->view(),
            R"({"v":1,"action_id":"AAECAwQFBgcICQoLDA0ODw","outcome":"refused","reason":"","feed_seq":null,"at":9})");
  // The bare reply has an empty reason, and "r" needs no JSON escape, so each one adds exactly one
  // byte. This fills the reply to 1,024 bytes; the next "r" must give nothing, not a shortened
  // reply.
  body.reason.assign(kMaxFeedSettle - bare->size(), 'r');
  const auto full = body.to_plaintext();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxFeedSettle);
  body.reason.push_back('r');
  EXPECT_FALSE(body.to_plaintext());
  body.reason = "applied";
  body.feed_seq = 5;
  EXPECT_NE(std::string(body.to_plaintext()->view()).find(R"("feed_seq":5)"), std::string::npos);
}

TEST(Jitter, StretchesByAQuarterAtMost) {
  using namespace std::chrono_literals;
  EXPECT_EQ(jitter(0ns), 0ns);
  // The stretch is random, so the bounds are tried repeatedly. For 4 s, a random byte of 0 gives 4
  // s, 51 gives 4.2 s and 255 gives 5 s, which makes both ends reachable.
  for (int i = 0; i < 50; ++i) {
    const auto stretched = jitter(4s);
    EXPECT_GE(stretched, 4s);
    EXPECT_LE(stretched, 5s);
  }
}

}  // namespace
}  // namespace tovrel::questions::feed
