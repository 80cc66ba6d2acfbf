#include "broker/proxy_per_run/swap.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"

namespace tovrel::broker::proxy::swap {
namespace {

bool same_shape(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool sep_a = a[i] == '-' || a[i] == '.' || a[i] == '_' || a[i] == '=';
    if (sep_a != (a[i] == b[i] && sep_a)) return false;
  }
  return true;
}

TEST(Mint, KeepsLengthPrefixSeparatorsAndClass) {
  std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  auto p = mint_placeholder(hex40);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size(), 40u);
  EXPECT_EQ(p->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*p, hex40);

  std::string github = "ghp_" + std::string(36, 'A');
  auto g = mint_placeholder(github);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->starts_with("ghp_"));
  EXPECT_EQ(g->size(), github.size());

  std::string dashed = "abcd-EFGH-ijkl-MNOP-qrst";
  auto d = mint_placeholder(dashed);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(same_shape(dashed, *d));
  EXPECT_EQ(known_prefix("sk-ant-api03-xyz"), "sk-ant-api03-");
  EXPECT_EQ(known_prefix("sk-"), "");  // a prefix must be shorter than the value

  std::string accented = "p\xc3\xa4ssw\xc3\xb6rd-long-enough";
  auto a = mint_placeholder(accented);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), accented.size());
}

TEST(Mint, RefusesValuesWithTooLittleRoom) {
  EXPECT_FALSE(mint_placeholder(std::string(15, 'a')));       // 15 hex characters
  EXPECT_TRUE(mint_placeholder(std::string(16, 'a')));        // 16 are enough
  EXPECT_FALSE(mint_placeholder(std::string(19, '7')));       // 19 digits
  EXPECT_TRUE(mint_placeholder(std::string(20, '7')));
  EXPECT_FALSE(mint_placeholder("abcdefghij"));               // 10 letters of the general class
  EXPECT_FALSE(mint_placeholder("sk-x"));                     // OpenAI prefix and one character
}

struct SwapFixture : ::testing::Test {
  SecretBytes real_key{std::string_view("real/key-value+0001")};
  std::string ph_key = "PLACEHOLDERVALUEXXX";
  SecretBytes real_pw{std::string_view("hunter2-is-long")};
  std::string ph_pw = "PLACEHOLDER0002";
  std::vector<HostRule> api{*HostRule::parse("api.example.com")};
  std::vector<HostRule> other{*HostRule::parse("other.example.org")};
  std::vector<SwapSecret> secrets{{ph_key, &real_key, api}, {ph_pw, &real_pw, api}};

  Expected<SwapResult, SwapFailure> swap(std::string head_text, std::string host = "api.example.com") {
    auto head = http1::parse_request_head(codec::as_bytes(head_text));
    EXPECT_TRUE(head.has_value()) << head.error();
    return swap_request(*head, host, 443, secrets);
  }
};

TEST_F(SwapFixture, PutsRealValuesWhereCredentialsBelong) {
  auto r = swap("GET /v1/x?API%5FKEY=" + ph_key + "&q=1 HTTP/1.1\r\nX-Api-Key: " + ph_key +
                "\r\nAuthorization: Bearer    " + ph_pw + "\r\nAccept-Encoding: gzip\r\nTE: trailers\r\n"
                "Expect: 100-continue\r\nProxy-Authorization: Basic x\r\nHost: api.example.com\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->head.view(),
            "GET /v1/x?API%5FKEY=real%2Fkey-value%2B0001&q=1 HTTP/1.1\r\nX-Api-Key: real/key-value+0001\r\n"
            "Authorization: Bearer hunter2-is-long\r\nHost: api.example.com\r\n\r\n");
  EXPECT_EQ(r->used, (std::vector<std::size_t>{0, 1}));
  ASSERT_EQ(r->echoes.size(), 2u);  // the upper- and lower-case query forms
  EXPECT_EQ(r->echoes[0].from.view(), "real%2Fkey-value%2B0001");

  auto bearer_in_key_header = swap("GET / HTTP/1.1\r\nX-Api-Key: Bearer " + ph_pw + "\r\n\r\n");
  ASSERT_TRUE(bearer_in_key_header.has_value());
  EXPECT_NE(bearer_in_key_header->head.view().find("X-Api-Key: Bearer hunter2-is-long\r\n"), std::string::npos);
}

TEST_F(SwapFixture, BasicCredentialsSwapWholePartsOnly) {
  auto basic = [](std::string_view creds) { return codec::base64_encode(codec::as_bytes(creds)); };
  auto r = swap("GET / HTTP/1.1\r\nAuthorization: basic " + basic("alice:" + ph_pw) + "\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->head.view().find("Authorization: basic " + basic("alice:hunter2-is-long") + "\r\n"), std::string::npos);
  ASSERT_EQ(r->echoes.size(), 1u);

  auto inside = swap("GET / HTTP/1.1\r\nAuthorization: Basic " + basic("x" + ph_pw + ":pw") + "\r\n\r\n");
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().place, "a part of the Basic credentials");
}

TEST_F(SwapFixture, PlaceholdersElsewhereStopTheRequest) {
  struct Case {
    std::string head;
    std::optional<std::string> place;
    std::string host = "api.example.com";
  };
  std::vector<Case> cases = {
      {"GET /a/" + ph_key + " HTTP/1.1\r\n\r\n", "the URL path"},
      {"GET /a/%50LACEHOLDERVALUEXXX HTTP/1.1\r\n\r\n", "the URL path"},
      {"GET /?q=" + ph_key + " HTTP/1.1\r\n\r\n", "the query parameter q"},
      {"GET / HTTP/1.1\r\nUser-Agent: tool " + ph_key + "\r\n\r\n", "the User-Agent header"},
      {"GET / HTTP/1.1\r\nX-Api-Key: pre" + ph_key + "\r\n\r\n", "the X-Api-Key header"},
      {"GET / HTTP/1.1\r\nAuthorization: Bearer " + ph_key + "\r\n\r\n", std::nullopt, "evil.example.net"},
      {"GET / HTTP/1.1\r\nAuthorization: Bearer " + ph_key + "\r\n\r\n", std::nullopt, "example.com"},
  };
  for (const auto& c : cases) {
    auto r = swap(c.head, c.host);
    ASSERT_FALSE(r.has_value()) << c.head;
    EXPECT_EQ(r.error().index, 0u);
    EXPECT_EQ(r.error().place, c.place) << c.head;
  }
  // A subdomain of the rule's host is covered.
  EXPECT_TRUE(swap("GET / HTTP/1.1\r\nAuthorization: Bearer " + ph_key + "\r\n\r\n", "eu.api.example.com"));
}

TEST(SwapText, PercentDecodeAndMessages) {
  EXPECT_EQ(percent_decode("a%2Fb+c%zz%4"), "a/b c%zz%4");
  EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");
  std::vector<HostRule> hosts{*HostRule::parse("api.example.com"), *HostRule::parse("up.example.com:8443")};
  EXPECT_EQ(host_message("API_KEY", hosts, "evil.example.net"),
            "API_KEY is only for api.example.com, up.example.com:8443. The request went to evil.example.net.");
  EXPECT_EQ(host_message("API_KEY", {}, "x"), "API_KEY has no host for its real value.");
}

}  // namespace
}  // namespace tovrel::broker::proxy::swap
