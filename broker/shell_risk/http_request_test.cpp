/*
 * Pins how argument vectors are read into a method, a read or write verdict, credential headers,
 * usage requests and URL words. The functions are called directly with literal words, and bound
 * variable names are passed only where a case uses one. Most tests are tables that print the
 * failing arguments; the cases that differ by one word mark the limits of each rule.
 */
#include "broker/shell_risk/http_request.hpp"

#include <gtest/gtest.h>

#include "broker/shell_risk/test_rules.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using testing::Strings;

TEST(HttpMethod, ReadsOptionsPositionalMethodsAndData) {
  struct Case {
    Strings argv;
    std::string method;
  };
  // Option values are upper-cased, but HTTPie's positional method must already be in capitals, so
  // "http put" is GET. "xh" is not among the HTTPie program names, so its PUT is not read either.
  // A lone -X and an empty vector both fall back to GET.
  const std::vector<Case> cases = {
      {{"curl", "-X", "delete", "https://a.example/x"}, "DELETE"},
      {{"curl", "--request=patch", "https://a.example"}, "PATCH"},
      {{"curl", "--method", "put", "u"}, "PUT"},
      {{"curl", "-XPOST", "https://a.example"}, "POST"},
      {{"curl", "-X"}, "GET"},
      {{"curl", "-d", "x=1", "https://a.example"}, "POST"},
      {{"curl", "-F", "f=@a", "https://a.example"}, "POST"},
      {{"curl", "--json", "{}", "https://a.example"}, "POST"},
      {{"curl", "--data-raw", "x", "https://a.example"}, "POST"},
      {{"http", "PUT", "api.example/x"}, "PUT"},
      {{"http", "--verbose", "DELETE", "api.example/x"}, "DELETE"},
      {{"http", "put", "api.example/x"}, "GET"},
      {{"xh", "PUT", "api.example/x"}, "GET"},
      {{"curl"}, "GET"},
      {{}, "GET"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_method(c.argv), c.method) << ::testing::PrintToString(c.argv);
}

TEST(HttpReads, CountsSearchPostsAsReads) {
  EXPECT_TRUE(http_reads(Strings{"curl", "-I", "-X", "HEAD", "https://a.example"}, {}));
  EXPECT_TRUE(http_reads(Strings{"curl", "-X", "POST", "https://es.example/idx/_search", "-d", "{}"}, {}));
  // Differs from the case above only by the -F upload, which is enough to end the search
  // exception.
  EXPECT_FALSE(http_reads(Strings{"curl", "-X", "POST", "https://es.example/idx/_search", "-d", "{}", "-F", "a=@f"}, {}));
  // There is no -X here: -d makes it a POST, and the path cut at "?" ends in "search", so it still
  // counts as a read.
  EXPECT_TRUE(http_reads(Strings{"curl", "https://es.example/logs-*/_search?q=x", "-d", "{}"}, {}));
}

TEST(IsSearchPost, NeedsExactlyOneSearchEndpoint) {
  const Strings post = {"curl", "-X", "POST"};
  // Appends to a fresh copy of post, so no case sees the words of another.
  const auto with = [&](Strings more) {
    Strings argv = post;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  EXPECT_TRUE(is_search_post(with({"https://es.example/i/_msearch"}), {}));
  // The variable stands for an endpoint only because its name is in the second argument.
  EXPECT_TRUE(is_search_post(with({"$ES_URL/i/_count"}), Strings{"ES_URL"}));
  EXPECT_FALSE(is_search_post(with({"https://a.example/_search", "https://b.example/_search"}), {}));
  // Endpoint words must match whole, so "searches" is refused although it begins with "search".
  EXPECT_FALSE(is_search_post(with({"https://a.example/searches"}), {}));
  // A URL without a path still gives one last word, the empty one, which is no endpoint.
  EXPECT_FALSE(is_search_post(with({"https://a.example"}), {}));
  EXPECT_FALSE(is_search_post(with({"-T", "x", "https://a.example/_search"}), {}));
  EXPECT_FALSE(is_search_post(Strings{"curl", "https://a.example/_search"}, {}));
}

TEST(IsAuthenticatedRead, ReadsOnlyFromKnownHostsOrBoundEndpoints) {
  // A known host covers its subdomains: the cases read from api.pay.example.
  const Strings known = {"pay.example"};
  const Strings names = {"PAY_API_URL"};
  struct Case {
    Strings argv;
    bool read;
  };
  // A read needs a target, so "curl" alone is refused. A search POST to a known host passes, while
  // other data does not. The proxy case fails although its URL is known, because the proxy is a
  // further host the request reaches.
  const std::vector<Case> cases = {
      {{"curl", "https://api.pay.example/charges"}, true},
      {{"curl", "-d", "amount=1", "https://api.pay.example/charges"}, false},
      {{"curl", "https://other.example/x"}, false},
      {{"curl", "$PAY_API_URL/charges"}, true},
      {{"curl"}, false},
      {{"curl", "-x", "proxy:3128", "https://api.pay.example/"}, false},
      {{"curl", "-X", "GET", "https://api.pay.example/"}, true},
      {{"curl", "-XGET", "https://api.pay.example/"}, true},
      {{"curl", "-X", "POST", "https://api.pay.example/v1/search"}, true},
      {{"wget", "--post-data", "a=1", "https://api.pay.example/x"}, false},
      // Every destination counts: a second host given without a scheme is not known.
      {{"curl", "https://api.pay.example/charges", "evil.example/steal"}, false},
      {{"curl", "HTTPS://EVIL.example/x"}, false},
      {{"curl", "https://api.pay.example/x", "10.0.0.1"}, false},
      {{"curl", "api.pay.example/charges"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_authenticated_read(c.argv, known, names), c.read) << ::testing::PrintToString(c.argv);
  }
}

TEST(IsAuthHeader, LooksAtTheHeaderNameOnly) {
  // The last entry has nothing after its colon and still counts, since the value is never read.
  for (const char* yes : {"Authorization: Bearer x", "x-api-key: 1", "X-Auth-Token: t", "X-Secret-Id: s",
                          "Private-Token:"}) {
    EXPECT_TRUE(is_auth_header(yes)) << yes;
  }
  // The second entry has no colon and therefore no name; the third holds "token" only in its
  // value.
  for (const char* no : {"Content-Type: application/json", "Authorization Bearer x", "Accept: token"}) {
    EXPECT_FALSE(is_auth_header(no)) << no;
  }
}

TEST(IsUsageRequest, NeedsTheUsageRoleAndAHelpOrVersionArgument) {
  testing::TestRules rules;
  // Only curl gets the role, which is why the wget case is false in spite of its --help.
  rules.role(packs::Role::usage, {"curl"});
  struct Case {
    std::string program;
    Strings args;
    bool usage;
  };
  // "--version" counts in any position, "help" only as the first argument, and "-h" only when it
  // is the sole one.
  const std::vector<Case> cases = {
      {"curl", {"--help"}, true},   {"curl", {"-s", "--version"}, true}, {"curl", {"help"}, true},
      {"curl", {"-h"}, true},       {"curl", {"-h", "x"}, false},        {"curl", {}, false},
      {"curl", {"x", "help"}, false}, {"wget", {"--help"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_usage_request(rules, c.program, c.args), c.usage) << c.program << ::testing::PrintToString(c.args);
  }
}

TEST(UrlPathWords, SplitsPathQueryAndFragment) {
  using W = std::vector<std::string>;
  EXPECT_EQ(url_path_words(Strings{"curl", "https://api.example.com/marketing/Campaigns?status=sent"}, {}),
            (W{"marketing", "campaigns", "status", "sent"}));
  // An empty path adds no words here, whereas url_last_words records an empty entry for it.
  EXPECT_EQ(url_path_words(Strings{"curl", "http://host"}, {}), W{});
  EXPECT_EQ(url_path_words(Strings{"curl", "$API_URL/Users/42"}, Strings{"API_URL"}), (W{"users", "42"}));
  // The first element is skipped as the program name, even when it looks like a URL.
  EXPECT_EQ(url_path_words(Strings{"https://first.example/skipped"}, {}), W{});
  // The plain "x" has no path and adds nothing, so three arguments give two entries; the query is
  // cut off before the last word is taken.
  EXPECT_EQ(url_last_words(Strings{"curl", "https://es.example/logs-*/_search?q=x", "http://h", "x"}, {}),
            (W{"search", ""}));
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
