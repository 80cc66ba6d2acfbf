/*
 * Works out which hosts a command names, from its words and settings alone and without running it.
 * The database reader and the HTTP reader each pick option tables by program name and walk the
 * words once; the tables tell them which words are values of options and which are operands.
 * command_hosts parses a whole command, scans every segment for full URLs and adds what the two
 * readers find, each host once. The HTTP reader leaves operands with a scheme to that scan, so its
 * result alone is not the full list.
 */
#include "broker/shell_risk/client_hosts.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_parser.hpp"
#include "broker/shell_risk/hosts.hpp"
#include "broker/shell_risk/shell_words.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using WordNames = std::span<const std::string_view>;

bool in(std::string_view word, WordNames names) { return std::find(names.begin(), names.end(), word) != names.end(); }
bool in(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

template <class... T>
constexpr auto list(T... items) {
  return std::array<std::string_view, sizeof...(T)>{items...};
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
  for (auto& host : from) to.push_back(std::move(host));
}
// An empty optional adds nothing. Repeats are kept here; command_hosts drops them.
void append(std::vector<std::string>& to, std::optional<std::string> host) {
  if (host) to.push_back(std::move(*host));
}

// ---- HTTP clients ----

enum class HttpFamily { none, curl, httpie, wget };

struct HttpClient {
  // Letters of the short options that take a value, used to take bundles such as -sSo apart. Each
  // letter must also stand with its dash in value_options or kHostOptions, or its value would be
  // read as an operand.
  std::string_view value_letters;
  WordNames value_options;
};

// A value option left out of this table would have its value read as a URL: for -o out.txt,
// out.txt would go to bare_url_host.
constexpr auto kCurlValueOptions = list(
    "-A", "--user-agent", "-b", "--cookie", "-c", "--cookie-jar", "-C", "--continue-at", "-d", "--data",
    "--data-ascii", "--data-binary", "--data-raw", "--data-urlencode", "-D", "--dump-header", "-E", "--cert",
    "--cert-type", "--cacert", "--capath", "--ciphers", "-K", "--config", "--connect-timeout", "-e", "--referer",
    "-F", "--form", "--form-string", "-H", "--header", "--proxy-header", "-m", "--max-time", "--max-filesize",
    "--max-redirs", "-o", "--output", "--output-dir", "-P", "--ftp-port", "-Q", "--quote", "-r", "--range",
    "--retry", "--retry-delay", "--retry-max-time", "-T", "--upload-file", "-t", "--telnet-option", "-u", "--user",
    "-U", "--proxy-user", "--oauth2-bearer", "-w", "--write-out", "-X", "--request", "-Y", "--speed-limit", "-y",
    "--speed-time", "-z", "--time-cond", "--limit-rate", "--interface", "--local-port", "--doh-url",
    "--unix-socket", "--abstract-unix-socket", "--key", "--key-type", "--pass", "--pinnedpubkey", "--json",
    "--url-query", "--variable", "--aws-sigv4", "--stderr", "--trace", "--trace-ascii", "--keepalive-time",
    "--expect100-timeout", "--netrc-file", "--noproxy", "--proto", "--proto-default", "--proto-redir",
    "--proxy-cacert", "--proxy-cert", "--proxy-key", "--proxy-pass", "--request-target", "--tls-max",
    "--create-file-mode", "--mail-from", "--mail-rcpt", "--mail-auth", "--rate", "--parallel-max");
constexpr auto kHttpieValueOptions = list(
    "-a", "--auth", "-A", "--auth-type", "-o", "--output", "-p", "--print", "--pretty", "-s", "--style", "--verify",
    "--cert", "--cert-key", "--timeout", "--session", "--session-read-only", "--format-options",
    "--default-scheme", "--max-redirects", "--max-headers", "--raw", "--boundary", "--response-charset",
    "--response-mime", "--ssl", "--ciphers");
constexpr auto kWgetValueOptions = list(
    "-O", "--output-document", "-o", "--output-file", "-a", "--append-output", "-e", "--execute", "-U",
    "--user-agent", "--header", "--user", "--password", "--http-user", "--http-password", "--post-data",
    "--post-file", "--body-data", "--body-file", "--method", "-P", "--directory-prefix", "-t", "--tries", "-T",
    "--timeout", "-w", "--wait", "-Q", "--quota", "-i", "--input-file", "-B", "--base", "--load-cookies",
    "--save-cookies", "--ca-certificate", "--certificate", "--private-key", "--bind-address", "-l", "--level");
// These take a value as well, but the value itself names a host. They are tried before the value
// tables and for all three families.
constexpr auto kHostOptions = list("-x",           "--proxy",       "--preproxy", "--socks4",      "--socks4a",
                                "--socks5",     "--socks5-hostname", "--connect-to", "--resolve", "--dns-servers");
constexpr auto kProxySettings = list("http_proxy", "https_proxy", "all_proxy", "ftp_proxy");

HttpFamily http_family(std::string_view name) {
  if (in(name, {"curl", "curlie"})) return HttpFamily::curl;
  if (in(name, {"http", "https", "httpie", "xh", "xhs"})) return HttpFamily::httpie;
  if (in(name, {"wget", "wget2"})) return HttpFamily::wget;
  return HttpFamily::none;
}

// The default branch stands for wget. It would also serve HttpFamily::none, so the caller must
// return on none first.
HttpClient http_client(HttpFamily family) {
  switch (family) {
    case HttpFamily::curl:
      return {"AbcCdDeEFHKmoPQrtTuUwxXyYz", kCurlValueOptions};
    case HttpFamily::httpie:
      return {"aAops", kHttpieValueOptions};
    default:
      return {"OoaeUPtTwQiBl", kWgetValueOptions};
  }
}

void host_option_hosts(std::string_view name, std::string_view value, std::vector<std::string>& hosts) {
  if (name == "--resolve") {
    const auto fields = split_host_fields(value);
    if (fields.size() >= 2) {
      std::string joined;
      for (std::size_t i = 2; i < fields.size(); ++i) {
        if (i > 2) joined.push_back(':');
        joined.append(fields[i]);
      }
      append(hosts, host_list(joined));
    }
  } else if (name == "--dns-servers") {
    append(hosts, host_list(value));
  } else if (name == "--connect-to") {
    // The third field is the host really connected to: a.example:443:b.example:8443 gives
    // b.example.
    const auto fields = split_host_fields(value);
    if (fields.size() >= 3) append(hosts, clean_host(fields[2]));
  } else if (value.find("://") == std::string_view::npos) {
    // Reads a bare proxy such as proxy.example:3128. One with a scheme is left to the URL scan in
    // command_hosts.
    append(hosts, clean_host(value));
  }
}

// ---- database clients ----

enum class DbKind { postgres, mysql, mongo_shell, mongo_tools, redis, cassandra, sqlserver, clickhouse };

// How one database client names its server. A word is tried as a host option first, then as a URI
// option, then as an option whose value is only to be passed over.
struct DbClient {
  DbKind kind;
  WordNames host_options;
  WordNames uri_options;
  WordNames env_names;
  WordNames value_options;
  // When set, an operand or URI value without a URL is read as a connection string of key=value
  // pairs.
  bool conninfo = false;
  bool first_operand_server = false;
};

constexpr auto kPgValues = list("-c", "--command", "-f", "--file", "-U", "--username", "-p", "--port", "-v", "--set",
                             "--variable", "-P", "--pset", "-F", "--field-separator", "-R", "--record-separator",
                             "-o", "--output", "-L", "--log-file", "-T", "--table-attr", "-t", "--table", "-n",
                             "--schema", "-N", "--exclude-schema", "-j", "--jobs", "-Z", "--compress", "-E",
                             "--encoding", "--role");
// -p is left out because mysql takes that password only in the same word, so the word after a lone
// -p is an operand.
constexpr auto kMysqlValues = list("-e", "--execute", "-u", "--user", "-P", "--port", "-D", "--database", "--protocol",
                                "-S", "--socket", "--default-character-set", "--ssl-ca", "--ssl-cert", "--ssl-key",
                                "--ssl-mode", "--defaults-file", "--defaults-extra-file", "--result-file", "-r",
                                "--where", "-w", "--tables");
constexpr auto kMongoValues = list("--eval", "-u", "--username", "-p", "--password", "--port", "-f", "--file", "-d",
                                "--db", "-c", "--collection", "-o", "--out", "-q", "--query",
                                "--authenticationDatabase", "--authenticationMechanism", "--archive", "--gzip-file",
                                "--type", "--fields");
constexpr auto kRedisValues = list("-p", "-a", "--pass", "--user", "-n", "-r", "-i", "-s", "-d", "--rdb", "--pattern",
                                "--count", "--eval", "--tls-cert", "--key", "--cacert");
constexpr auto kCassandraValues = list("-u", "--username", "-p", "--password", "-k", "--keyspace", "-f", "--file",
                                    "-e", "--execute", "--cqlshrc", "--cqlversion", "--protocol-version",
                                    "--connect-timeout", "--request-timeout");
// -h is an ordinary value option here, because this client names its server with -S.
constexpr auto kSqlcmdValues = list("-Q", "-q", "-U", "-P", "-d", "-i", "-o", "-v", "-s", "-W", "-h", "-l", "-t");
constexpr auto kClickhouseValues = list("-q", "--query", "-u", "--user", "--password", "--port", "-d", "--database",
                                     "-f", "--format", "--queries-file");

constexpr auto kHostShortLong = list("-h", "--host");
// For the mongo shells, where -h asks for help and does not name a host.
constexpr auto kHostLong = list("--host");
constexpr auto kHostShort = list("-h");
constexpr auto kPgUri = list("-d", "--dbname", "--maintenance-db");
constexpr auto kPgEnv = list("pghost", "pghostaddr");
constexpr auto kMysqlUri = list("--uri", "--url");
constexpr auto kMysqlEnv = list("mysql_host");
constexpr auto kUri = list("--uri");
constexpr auto kRedisUri = list("-u");
constexpr auto kCassandraEnv = list("cqlsh_host");
constexpr auto kSqlcmdHost = list("-S", "--server");
constexpr auto kSqlcmdEnv = list("sqlcmdserver");
constexpr auto kClickhouseEnv = list("clickhouse_host");

// Gives nothing for a program that is in none of the lists. The spans in the result point into the
// constant tables above, so they stay valid after the return.
std::optional<DbClient> db_client(std::string_view name) {
  if (in(name, {"psql", "pgcli", "pg_dump", "pg_dumpall", "pg_restore", "pg_isready", "pg_basebackup",
                "pg_receivewal", "pg_amcheck", "createdb", "dropdb", "createuser", "dropuser", "vacuumdb",
                "clusterdb", "reindexdb"})) {
    return DbClient{DbKind::postgres, kHostShortLong, kPgUri, kPgEnv, kPgValues, true, false};
  }
  if (in(name, {"mysql", "mariadb", "mysqldump", "mariadb-dump", "mysqladmin", "mariadb-admin", "mysqlimport",
                "mysqlshow", "mysqlcheck", "mysqlpump", "mycli", "mysqlsh"})) {
    return DbClient{DbKind::mysql, kHostShortLong, kMysqlUri, kMysqlEnv, kMysqlValues, false,
                    name == "mysqlsh"};
  }
  if (in(name, {"mongo", "mongosh"})) return DbClient{DbKind::mongo_shell, kHostLong, kUri, {}, kMongoValues};
  if (in(name, {"mongodump", "mongorestore", "mongoexport", "mongoimport", "mongostat", "mongotop", "mongofiles"})) {
    return DbClient{DbKind::mongo_tools, kHostShortLong, kUri, {}, kMongoValues};
  }
  if (in(name, {"redis-cli", "valkey-cli", "keydb-cli"})) return DbClient{DbKind::redis, kHostShort, kRedisUri, {}, kRedisValues};
  // There is no host option here: the server comes from the first operand or from the settings.
  if (name == "cqlsh") return DbClient{DbKind::cassandra, {}, {}, kCassandraEnv, kCassandraValues, false, true};
  if (name == "sqlcmd") return DbClient{DbKind::sqlserver, kSqlcmdHost, {}, kSqlcmdEnv, kSqlcmdValues};
  if (name == "clickhouse-client") {
    return DbClient{DbKind::clickhouse, kHostShortLong, {}, kClickhouseEnv, kClickhouseValues};
  }
  return std::nullopt;
}

std::vector<std::string> uri_hosts(const DbClient& client, std::string_view value) {
  auto hosts = scheme_url_hosts(value);
  if (hosts.empty() && client.conninfo) hosts = conninfo_hosts(value);
  return hosts;
}

}  // namespace

// No value means that the program is no known database client; an empty list means that it is one
// but names no host. One pass sorts the words into options with a value, flags and operands, then
// the settings are read. Hosts from the settings are added even if an option already named one.
std::optional<std::vector<std::string>> db_client_hosts(std::span<const std::string> argv,
                                                        std::span<const std::string> settings) {
  if (argv.empty()) return std::nullopt;
  const auto client = db_client(program_name(argv[0]));
  if (!client) return std::nullopt;
  std::vector<std::string> hosts;
  bool first_operand = true;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    std::string_view name = word;
    std::optional<std::string_view> attached;
    // Only long options are split at the equals sign: --host=db.example gives the name --host and
    // the value db.example.
    if (word.starts_with("--")) {
      if (const auto eq = word.find('='); eq != std::string_view::npos && eq >= 2) {
        name = word.substr(0, eq);
        attached = word.substr(eq + 1);
      }
    }
    const bool host_option = in(name, client->host_options);
    const bool uri_option = !host_option && in(name, client->uri_options);
    if (host_option || uri_option || in(name, client->value_options)) {
      std::string_view value;
      if (attached) {
        value = *attached;
      } else {
        // An option at the very end has no value; the loop ends, but the settings are still read.
        if (i + 1 >= argv.size()) break;
        value = argv[++i];
      }
      if (host_option) {
        if (value.size() >= 4 && value.starts_with("tcp:")) value.remove_prefix(4);
        append(hosts, scheme_url_hosts(value));
        // For sqlcmd the port follows a comma, so db.example,1433 gives db.example. For the other
        // clients the whole value goes to host_list.
        if (client->kind == DbKind::sqlserver) append(hosts, clean_host(value.substr(0, value.find(','))));
        else append(hosts, host_list(value));
      } else if (uri_option) {
        append(hosts, uri_hosts(*client, value));
        if (client->first_operand_server) {
          if (const auto at = value.find('@'); at != std::string_view::npos) {
            append(hosts, clean_host(value.substr(at + 1)));
          }
        }
      }
      continue;
    }
    if (!client->host_options.empty()) {
      if (word.size() == 2 && word.front() == '-') continue;
      if (word.size() > 2) {
        bool matched = false;
        // A short host option may carry its value in the same word: -hdb.example gives db.example.
        // Long options in the list are passed over, because they were split at the equals sign
        // above.
        for (std::string_view option : client->host_options) {
          if (option.size() == 2 && word.starts_with(option)) {
            append(hosts, host_list(word.substr(2)));
            matched = true;
            break;
          }
        }
        if (matched) continue;
      }
    }
    // Other options add no host and do not count as the first operand. A lone - is one character
    // long and is treated as an operand.
    if (word.size() >= 2 && word.front() == '-') continue;
    append(hosts, uri_hosts(*client, word));
    if (client->first_operand_server && first_operand) {
      const auto at = word.find('@');
      const std::string_view server = at == std::string_view::npos ? word : word.substr(at + 1);
      if (word.find("://") == std::string_view::npos) append(hosts, clean_host(server));
    }
    first_operand = false;
  }
  for (const std::string& setting : settings) {
    const auto eq = setting.find('=');
    if (eq == std::string::npos) continue;
    if (in(std::string_view(setting).substr(0, eq), client->env_names)) {
      append(hosts, host_list(std::string_view(setting).substr(eq + 1)));
    }
  }
  return hosts;
}

// Gives the hosts that a scan for full URLs would miss, such as bare operands and proxies. An
// operand or --url value with a scheme is left out, so a caller who wants all hosts must scan the
// words too, as command_hosts does. Any other program gives an empty list.
std::vector<std::string> http_client_hosts(std::span<const std::string> argv, std::span<const std::string> settings) {
  std::vector<std::string> hosts;
  if (argv.empty()) return hosts;
  const HttpFamily family = http_family(program_name(argv[0]));
  if (family == HttpFamily::none) return hosts;
  const HttpClient client = http_client(family);
  bool url_seen = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    if (word == "--") continue;
    if (word.size() >= 2 && word.front() == '-') {
      std::string_view name = word;
      std::optional<std::string_view> attached;
      // Owns the two characters that name views, so it must live as long as name does.
      std::string short_name;
      if (word.starts_with("--")) {
        if (const auto eq = word.find('='); eq != std::string_view::npos) {
          name = word.substr(0, eq);
          attached = word.substr(eq + 1);
        }
      } else {
        // Starts as present but empty, so that a flag without a value letter cannot take the next
        // word. wget -x is such a case: kHostOptions lists -x, but x is no value letter of wget.
        attached = std::string_view();
        for (std::size_t k = 1; k < word.size(); ++k) {
          // The first value letter ends the bundle: in -sSo out.txt it is o and the value is the
          // next word, in -XPOST it is X and the value is POST.
          if (client.value_letters.find(word[k]) != std::string_view::npos) {
            short_name = std::string("-") + word[k];
            name = short_name;
            if (k + 1 < word.size()) attached = word.substr(k + 1);
            else attached.reset();
            break;
          }
        }
      }
      const bool host_option = in(name, kHostOptions);
      const bool url_option = name == "--url";
      if (host_option || url_option || in(name, client.value_options)) {
        std::string_view value;
        if (attached) value = *attached;
        else if (i + 1 < argv.size()) value = argv[++i];
        if (host_option) host_option_hosts(name, value, hosts);
        else if (url_option && value.find("://") == std::string_view::npos) append(hosts, bare_url_host(value));
      }
      continue;
    }
    // For curl and wget each operand is a URL; those with a scheme are left to the scan in
    // command_hosts.
    if (family != HttpFamily::httpie) {
      if (word.find("://") == std::string_view::npos) append(hosts, bare_url_host(word));
      continue;
    }
    // httpie takes one URL; the operands after it are request items such as name=value.
    if (url_seen) continue;
    // A word of capitals before the URL is the method: in http POST api.example/x the URL is the
    // second operand, so url_seen must stay false until then.
    if (word.empty() || std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
    url_seen = true;
    // The short form of httpie for the local machine: a lone colon, :/path and :3000 all mean
    // localhost.
    if (word == ":" || (word.size() >= 2 && word.front() == ':' && (word[1] == '/' || (word[1] >= '0' && word[1] <= '9')))) {
      hosts.emplace_back("localhost");
    } else if (word.front() != ':' && word.find("://") == std::string_view::npos) {
      append(hosts, bare_url_host(word));
    }
  }
  for (const std::string& setting : settings) {
    const auto eq = setting.find('=');
    if (eq == std::string::npos || !in(std::string_view(setting).substr(0, eq), kProxySettings)) continue;
    const std::string_view value = std::string_view(setting).substr(eq + 1);
    // Here a full URL is read as well, because command_hosts scans assignments and words but not
    // settings.
    append(hosts, scheme_url_hosts(value));
    if (value.find("://") == std::string_view::npos) append(hosts, clean_host(value));
  }
  return hosts;
}

// Keeps the hosts in the order found and compares them as exact strings. The URL scan covers the
// words, assignments, redirect targets and here-document of each segment whatever its program is;
// the two readers then add hosts that only the option rules of a client reveal.
std::vector<std::string> command_hosts(const packs::RuleSet& rules, std::span<const std::string> argv) {
  std::vector<std::string> result;
  const auto add = [&](std::vector<std::string> found) {
    for (auto& host : found) {
      if (std::find(result.begin(), result.end(), host) == result.end()) result.push_back(std::move(host));
    }
  };
  const ParsedCommand parsed = parse_command(rules, argv);
  for (const Pipeline& pipeline : parsed.pipelines) {
    for (const Segment& segment : pipeline) {
      const auto args = effective_argv(segment);
      for (const auto& text : segment.assignments) add(scheme_url_hosts(text));
      for (const auto& text : segment.words) add(scheme_url_hosts(text));
      for (const auto& text : segment.redirect_targets) add(scheme_url_hosts(text));
      add(scheme_url_hosts(segment.heredoc));
      if (auto db = db_client_hosts(args, segment.settings)) add(std::move(*db));
      if (!args.empty()) add(http_client_hosts(args, segment.settings));
    }
  }
  return result;
}

std::vector<std::string> command_hosts(std::span<const std::string> argv) {
  // The local holds on to the active rule set until the call below has returned.
  const auto rules = packs::active();
  return command_hosts(*rules, argv);
}

}  // namespace tovrel::broker::shell_risk
