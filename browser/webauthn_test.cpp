#include "browser/webauthn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codec.hpp"

namespace tovrel::browser::webauthn {
namespace {

constexpr std::string_view kRid = "0123abcd-4567-89ef-0123-456789abcdef";

std::string canonical(std::string_view type, std::string_view challenge, std::string_view origin) {
  return "{\"type\":\"" + std::string(type) + "\",\"challenge\":\"" + std::string(challenge) + "\",\"origin\":\"" +
         std::string(origin) + "\",\"crossOrigin\":false}";
}

std::string base64(std::string_view text) { return codec::base64_encode(codec::as_bytes(text)); }

// 32 bytes of challenge in base64url.
const std::string kChallenge = codec::base64url_encode(std::vector<std::uint8_t>(32, 0xAB));

TEST(WebauthnOrigin, OnlyCanonicalHttpsOriginsAndLocalhost) {
  for (const char* ok : {"https://example.com", "https://example.com:8443", "http://localhost:3000", "https://localhost"})
    EXPECT_TRUE(parse_origin(ok)) << ok;
  for (const char* refused : {"http://example.com", "https://example.com:443", "https://example.com/", "https://Example.com",
                              "https://127.0.0.1", "https://example.com:08443", "https://example.com:65536",
                              "https://user@example.com", "HTTPS://example.com", "https://example.com:", "http://localhost:80"}) {
    auto parsed = parse_origin(refused);
    ASSERT_FALSE(parsed) << refused;
    EXPECT_EQ(parsed.error().message, "A passkey request needs an https origin, or http://localhost.");
  }
  auto parts = parse_origin("https://login.example.com:8443");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "login.example.com");
  EXPECT_EQ(parts->port, 8443);
  EXPECT_TRUE(parts->https);
}

TEST(WebauthnRelyingParty, MustShareTheRegistrableDomainOfThePage) {
  struct Case {
    std::string rp;
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"example.com", "login.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.org", false},
      {"login.example.com", "example.com", false},
      {"co.uk", "example.co.uk", false},
      {"example.co.uk", "www.example.co.uk", true},
      {"github.io", "example.github.io", false},
      {"example.github.io", "a.example.github.io", true},
      {"intranet.corp", "intranet.corp", false},
      {"localhost", "localhost", true},
      {"example.com", "localhost", false},
      {"localhost", "example.com", false},
  };
  for (const auto& c : cases) {
    auto checked = check_rp_for_host(c.rp, c.host);
    EXPECT_EQ(checked.has_value(), c.ok) << c.rp << " on " << c.host;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "unsupported");
    }
  }
}

TEST(WebauthnDnsName, LowerCaseLabelsAndALastLabelWithALetter) {
  for (const char* ok : {"example.com", "a-b.example", "x1.y2", "123.example"}) EXPECT_TRUE(is_dns_name(ok)) << ok;
  for (const char* refused : {"", "localhost", "Example.com", "a_b.com", "-a.com", "a-.com", "a..com", "1.2.3.4",
                              "example.com."})
    EXPECT_FALSE(is_dns_name(refused)) << refused;
  EXPECT_FALSE(is_dns_name(std::string(64, 'a') + ".com"));
}

TEST(WebauthnClientData, OnlyTheCanonicalTextPasses) {
  const std::string origin = "https://login.example.com";
  const std::string good = canonical("webauthn.get", kChallenge, origin);
  EXPECT_TRUE(check_json(codec::as_bytes(good), origin, "webauthn.get"));
  const std::vector<std::string> refused = {
      "{\"type\": \"webauthn.get\",\"challenge\":\"" + kChallenge + "\",\"origin\":\"" + origin + "\",\"crossOrigin\":false}",
      "{\"challenge\":\"" + kChallenge + "\",\"type\":\"webauthn.get\",\"origin\":\"" + origin + "\",\"crossOrigin\":false}",
      "{\"type\":\"webauthn.get\",\"challenge\":\"" + kChallenge + "\",\"origin\":\"" + origin + "\",\"crossOrigin\":true}",
      "{\"type\":\"webauthn.get\",\"challenge\":\"" + kChallenge + "\",\"origin\":\"" + origin +
          "\",\"crossOrigin\":false,\"topOrigin\":\"x\"}",
      canonical("webauthn.get", codec::base64url_encode(std::vector<std::uint8_t>(15, 1)), origin),
      canonical("webauthn.get", codec::base64url_encode(std::vector<std::uint8_t>(1025, 1)), origin),
      canonical("webauthn.get", "+" + kChallenge.substr(1), origin),
      canonical("webauthn.get", kChallenge + "=", origin),
      canonical("webauthn.create", kChallenge, origin),
      canonical("webauthn.get", kChallenge, "https://other.example.com"),
      good + " ",
  };
  for (const auto& text : refused) {
    auto checked = check_json(codec::as_bytes(text), origin, "webauthn.get");
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error().message, "The client data of the passkey request does not match the request.");
  }
}

TEST(WebauthnClientData, AllChecksInOrderAndTheHash) {
  const std::string origin = "https://login.example.com";
  const std::string json = canonical("webauthn.create", kChallenge, origin);
  auto data = client_data(kRid, origin, "example.com", base64(json), "webauthn.create");
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(std::string(data->json.begin(), data->json.end()), json);
  EXPECT_EQ(codec::hex_encode(data->hash).size(), 64u);
  EXPECT_EQ(data->rp_id, "example.com");

  struct Case {
    std::string rid, type, rp, message;
  };
  const std::vector<Case> cases = {
      {"0123ABCD-4567-89EF-0123-456789ABCDEF", "webauthn.create", "example.com", "A passkey request needs a request ID."},
      {"0123abcd456789ef0123456789abcdef", "webauthn.create", "example.com", "A passkey request needs a request ID."},
      {std::string(kRid), "webauthn.sign", "example.com", "A passkey request has an unknown type."},
      {std::string(kRid), "webauthn.create", "Example.com", "A passkey request needs a valid relying party ID."},
      {std::string(kRid), "webauthn.create", "other.com", "Tovrel does not sign for this relying party on this page."},
  };
  for (const auto& c : cases) {
    auto refused = client_data(c.rid, origin, c.rp, base64(json), c.type);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(client_data(kRid, origin, "example.com", "", "webauthn.create").error().message,
            "A byte field is not canonical standard base64 of the allowed length.");
}

TEST(WebauthnBytes, CanonicalStandardBase64Only) {
  EXPECT_EQ(decode_bytes("AAAA", 1, 10), (Bytes{0, 0, 0}));
  EXPECT_EQ(decode_bytes("AA==", 1, 10), (Bytes{0}));
  EXPECT_EQ(decode_bytes("AAA=", 1, 10), (Bytes{0, 0}));
  EXPECT_EQ(decode_bytes("", 0, 10), Bytes{});
  for (const char* refused : {"AB==", "AA=", "AAA", "A===", "", "AAAAA===", "AA-_", "AA==AAAA", "A=A="}) {
    auto decoded = decode_bytes(refused, 1, 10);
    ASSERT_FALSE(decoded) << refused;
    EXPECT_EQ(decoded.error().message, "A byte field is not canonical standard base64 of the allowed length.");
  }
  EXPECT_FALSE(decode_bytes("AAAAAAAA", 1, 5));  // six bytes, one too many
  EXPECT_FALSE(decode_bytes("AAAAAAAAAAAA", 1, 5));  // too long before decoding
  EXPECT_EQ(encode_bytes(codec::as_bytes("abc")), "YWJj");
  EXPECT_EQ(encode_bytes(codec::as_bytes("ab")), "YWI=");
  EXPECT_EQ(decode("YWI", Alphabet::url), (Bytes{'a', 'b'}));
  EXPECT_FALSE(decode("YWJ", Alphabet::url));  // trailing bits set
  EXPECT_FALSE(decode("Y", Alphabet::url));
  EXPECT_FALSE(decode("YW+/", Alphabet::url));
  EXPECT_TRUE(decode("YW+/", Alphabet::standard));
}

TEST(WebauthnBytes, CredentialIdLists) {
  std::vector<std::string> ids(256, "AQID");
  EXPECT_EQ(decode_ids(ids)->size(), 256u);
  ids.push_back("AQID");
  EXPECT_EQ(decode_ids(ids).error().message, "A passkey request has too many credential IDs.");
  const std::vector<std::string> url_form = {"AQID", "-_8="};
  EXPECT_EQ(decode_ids(url_form).error().message,
            "A byte field is not canonical standard base64 of the allowed length.");
  EXPECT_EQ(decode_url_id("AQID"), (Bytes{1, 2, 3}));
  EXPECT_EQ(decode_url_id("-_8"), (Bytes{0xFB, 0xFF}));
  for (const std::string& refused : {std::string(""), std::string("AQ=="), std::string(1365, 'A'), std::string("+/8")})
    EXPECT_EQ(decode_url_id(refused).error().message, "A credential ID is not canonical base64url of the allowed length.")
        << refused;
  EXPECT_TRUE(decode_url_id(codec::base64url_encode(std::vector<std::uint8_t>(1023, 7))));
}

}  // namespace
}  // namespace tovrel::browser::webauthn
