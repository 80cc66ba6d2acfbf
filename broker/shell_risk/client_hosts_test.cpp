/*
 * Checks the hosts read out of whole commands and out of database clients alone. Each expectation
 * compares the complete list, so a wrong order or a repeated host fails just as a missing one
 * does. The larger tests run tables of argument vectors through one fixture, which passes its own
 * rule set so that the active one plays no part; the last test calls the database reader directly,
 * with settings given by hand.
 */
#include "broker/shell_risk/client_hosts.hpp"

#include <gtest/gtest.h>

#include "broker/shell_risk/test_rules.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using testing::Strings;
using Hosts = std::vector<std::string>;

class CommandHosts : public ::testing::Test {
 protected:
  Hosts hosts(Strings argv) { return command_hosts(rules_, argv); }
  testing::TestRules rules_;
};

TEST_F(CommandHosts, ReadsHttpClientUrlsOperandsOptionsAndProxies) {
  struct Case {
    Strings argv;
    Hosts hosts;
  };
  // Order matters here: in the -x case the proxy stands before the URL, yet its host is expected
  // second, because hosts of URLs with a scheme come first. Values of -H and -o must not be taken
  // for operands, also when -o ends a bundle such as -sSLo.
  const std::vector<Case> cases = {
      {{"curl", "-s", "https://api.example.com/repos"}, {"api.example.com"}},
      {{"curl", "example.com"}, {"example.com"}},
      {{"curl", "10.0.0.12"}, {"10.0.0.12"}},
      // Written without a scheme, a dotted-quad address is still where the request goes.
      {{"curl", "10.0.0.1"}, {"10.0.0.1"}},
      {{"curl", "HTTPS://Loud.Example.com/x"}, {"loud.example.com"}},
      {{"curl", "-x", "proxy.internal:3128", "https://a.example.com"}, {"a.example.com", "proxy.internal"}},
      {{"curl", "--resolve", "example.com:443:10.1.2.3", "https://example.com"}, {"example.com", "10.1.2.3"}},
      {{"curl", "--connect-to", "a.example:443:b.example:8443", "https://a.example"}, {"a.example", "b.example"}},
      {{"curl", "-H", "Host: x.example", "-o", "out.json", "api.example.com/v1"}, {"api.example.com"}},
      {{"curl", "-sSLo", "file.tar.gz", "dl.example.org/file.tar.gz"}, {"dl.example.org"}},
      {{"curl", "--url", "u.example/x"}, {"u.example"}},
      {{"curl", "https://$HOST/x"}, {}},
      {{"http", ":8080/status"}, {"localhost"}},
      {{"http", "GET", "a.example.com", "b.example.com"}, {"a.example.com"}},
      {{"http", ":abc"}, {}},
      {{"xh", "-a", "user:pw", "POST", "api.example.io/items", "name=x"}, {"api.example.io"}},
      {{"wget", "-O", "x.html", "-e", "robots=off", "site.example.net/page"}, {"site.example.net"}},
      {{"sudo", "-u", "bob", "curl", "evil.example/x"}, {"evil.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts(c.argv), c.hosts) << c.argv.back();
}

// The first proxy has a scheme, so it can be found both as a URL and as a proxy setting, yet is
// expected once. The second has none and therefore follows the host of the URL.
TEST_F(CommandHosts, ProxySettingIsNotRepeated) {
  EXPECT_EQ(hosts({"sh", "-c", "HTTPS_PROXY=http://proxy:8080 curl https://x.example.com"}), (Hosts{"proxy", "x.example.com"}));
  EXPECT_EQ(hosts({"env", "all_proxy=socks5.example:1080", "curl", "https://x.example.com"}),
            (Hosts{"x.example.com", "socks5.example"}));
}

TEST_F(CommandHosts, ReadsDatabaseClientsAndNestedScripts) {
  struct Case {
    Strings argv;
    Hosts hosts;
  };
  const std::vector<Case> cases = {
      {{"psql", "-h", "db.internal", "-U", "app"}, {"db.internal"}},
      {{"psql", "--host=db6"}, {"db6"}},
      {{"mysql", "-hdb5", "-uroot"}, {"db5"}},
      {{"psql", "host=db1 hostaddr=10.0.0.5 dbname=x"}, {"db1", "10.0.0.5"}},
      {{"sh", "-c", "PGHOST=db2 psql"}, {"db2"}},
      {{"psql", "postgresql://app:pw@db3/app"}, {"db3"}},
      {{"mysqlsh", "root@db4:3306"}, {"db4"}},
      {{"cqlsh", "cassandra.local", "9042"}, {"cassandra.local"}},
      {{"sqlcmd", "-S", "tcp:sql.example.com,1433"}, {"sql.example.com"}},
      {{"redis-cli", "-h", "cache.example", "-p", "6380", "GET", "k"}, {"cache.example"}},
      {{"psql", "-c", "select 1", "-h"}, {}},
      {{"bash", "-c", "curl -s api.example.com/x | jq ."}, {"api.example.com"}},
      {{"sh", "-c", "export PGHOST=db7; psql -c 'select 1'"}, {"db7"}},
  };
  // The streamed last word tells which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(hosts(c.argv), c.hosts) << c.argv.back();
  EXPECT_EQ(hosts({}), Hosts{});
}

// No value means the program is not a database client, while an empty list means it is one but
// names no host. The program is recognised by its base name in either case, and the setting is
// given in lower case, as the parser stores settings.
TEST(DbClientHosts, IsNothingForOtherPrograms) {
  EXPECT_EQ(db_client_hosts(Strings{"curl", "-h", "x.example"}, {}), std::nullopt);
  EXPECT_EQ(db_client_hosts(Strings{}, {}), std::nullopt);
  EXPECT_EQ(db_client_hosts(Strings{"/usr/bin/PSQL"}, {}), Hosts{});
  EXPECT_EQ(db_client_hosts(Strings{"clickhouse-client"}, Strings{"clickhouse_host=ch.example"}), (Hosts{"ch.example"}));
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
