// The real `tovrel serve` as stock HTTP clients meet it through its TLS front: curl keeps
// one connection for request after request, and the answers carry the heads that
// RFC 9110 and 9112 ask for (HEAD, Allow on 405, no length on 1xx, WWW-Authenticate on 401).
#include <fstream>
#include <map>
#include <sstream>

#include "tests/e2e/node_fixture.hpp"

namespace tovrel::testing::node_e2e {
namespace {

// The heads curl received, in order (interim answers first), split into status and fields.
struct Head {
  int status = 0;
  std::multimap<std::string, std::string> fields;  // names lower-cased
};

std::vector<Head> heads_of(const std::string& dumped) {
  std::vector<Head> out;
  std::size_t at = 0;
  while (at < dumped.size()) {
    auto end = dumped.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string line = dumped.substr(at, end - at);
    at = end + 2;
    if (line.starts_with("HTTP/")) {
      out.push_back(Head{std::atoi(line.c_str() + line.find(' ') + 1), {}});
    } else if (!line.empty() && !out.empty()) {
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.back().fields.emplace(name, line.substr(colon + 2));
    }
  }
  return out;
}

class NodeFrontHttp : public NodeServe {
 protected:
  // curl as a person runs it against the node; the certificate is trusted by `-k` here, as
  // what a stock client trusts is another matter than the heads it reads.
  ProcessResult curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-sS", "-k", "--http1.1", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return run_process("/usr/bin/curl", all, {}, 60s);
  }
  std::string url(std::string_view path) const { return fmt::format("https://{}:{}{}", kTailnetAddress, port_, path); }
};

TEST_F(NodeFrontHttp, CurlKeepsOneConnectionAndReadsTheHeadsTheRfcsAsk) {
  ASSERT_EQ(tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)}).exit_status, 0);
  ServeProcess serve(data_);
  ASSERT_TRUE(started(serve));

  // 100 requests, more than the front admits new connections from one address in a
  // minute, over the one connection curl keeps.
  std::vector<std::string> many = {"-w", "%{http_code} %{num_connects}\\n"};
  for (int i = 0; i < 100; ++i) many.insert(many.end(), {"-o", "/dev/null", url("/healthz")});
  const auto kept = curl(many);
  ASSERT_EQ(kept.exit_status, 0) << kept.err;
  int answered = 0, connects = 0;
  std::istringstream lines(kept.out);
  for (std::string code, opened; lines >> code >> opened;) {
    answered += code == "200" ? 1 : 0;
    connects += std::atoi(opened.c_str());
  }
  EXPECT_EQ(answered, 100) << kept.out;
  EXPECT_EQ(connects, 1) << kept.out;

  struct Case {
    std::string why;
    std::vector<std::string> args;
    std::vector<std::pair<int, std::map<std::string, std::optional<std::string>>>> heads;  // nothing: absent
  };
  const std::string body_file = (dir_.path() / "body.json").string();
  { std::ofstream(body_file) << R"({"code":"nope"})"; }
  const Case cases[] = {
      {"HEAD is GET's head without the body", {"-I", url("/healthz")}, {{200, {{"content-length", "3"}}}}},
      {"a 405 names what the path takes", {"-X", "DELETE", url("/v1/me")}, {{405, {{"allow", "GET, HEAD"}}}}},
      {"GET /mcp is a 405 where POST /mcp is served", {url("/mcp")}, {{405, {{"allow", "POST"}}}}},
      {"a 401 names its scheme", {url("/v1/me")}, {{401, {{"www-authenticate", "Bearer"}}}}},
      {"an interim 100 carries no length",
       {"-H", "Expect: 100-continue", "-H", "Content-Type: application/json", "--data-binary", "@" + body_file,
        url("/v1/teams")},
       {{100, {{"content-length", std::nullopt}}}, {400, {}}}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"-D", "-", "-o", "/dev/null"});
    const auto run = curl(args);
    ASSERT_EQ(run.exit_status, 0) << c.why << ": " << run.err;
    const auto heads = heads_of(run.out);
    ASSERT_EQ(heads.size(), c.heads.size()) << c.why << ": " << run.out;
    for (std::size_t i = 0; i < heads.size(); ++i) {
      EXPECT_EQ(heads[i].status, c.heads[i].first) << c.why << ": " << run.out;
      for (const auto& [name, value] : c.heads[i].second) {
        auto found = heads[i].fields.find(name);
        EXPECT_EQ(found == heads[i].fields.end() ? std::nullopt : std::optional(found->second), value)
            << c.why << ": " << name << " in " << run.out;
      }
    }
  }

  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
  EXPECT_EQ(serve.wait(), 0) << serve.errors();
}

}  // namespace
}  // namespace tovrel::testing::node_e2e
