/*
 * Checks how Tailscale's JSON and error texts become routes, statuses and errors, then how
 * `Funnel` drives the command line program. The parsing tests pass literal texts straight to the
 * free functions. The control tests put a shell script in place of `tailscale`: it logs each call
 * and answers by its arguments, so a test can check both the result and the exact order of
 * commands. Scripts that must remember whether the route is on keep a flag file beside themselves.
 * The last test runs real child processes through `run_within` to check output, decoding and the
 * time limit.
 */
#include "node/funnel/funnel.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::node::funnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "http://127.0.0.1:4100";

// Flattens the variant to one string, so a table row can state both the alternative and its text.
// The last line may use `std::get` because the two other alternatives have already returned.
std::string route_text(const Route& r) {
  if (std::holds_alternative<Absent>(r)) return "absent";
  if (std::holds_alternative<Ours>(r)) return "ours";
  return "other: " + std::get<Other>(r).text;
}

TEST(FunnelServeStatus, FindsOurRouteAndDescribesOthers) {
  struct Case {
    const char* name;
    std::string json;
    std::uint16_t port;
    std::string route;
  };
  // The rule behind the table: a port is absent only when nothing is configured on it, and
  // anything not recognised counts as someone else's. So `"Handlers":3` gives "another handler"
  // and not an error, and our own target inside a `Foreground` configuration is still other. The
  // key order case expects `/a` although `/b` comes first in the text. The TCP case ends its
  // address in a control character, which must not reach the description.
  const std::vector<Case> cases = {
      {"empty text", "  \n", 8443, "absent"},
      {"our proxy with a trailing slash", R"({"Web":{"mac.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:4100/"}}}}})",
       8443, "ours"},
      {"our handler in a foreground configuration",
       R"({"Foreground":{"x":{"Web":{"mac.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:4100"}}}}}}})", 8443,
       "other: http://127.0.0.1:4100"},
      {"a text handler", R"({"Web":{"m:8443":{"Handlers":{"/":{"Text":"hi"}}}}})", 8443, "other: a text answer"},
      {"two handlers, first in key order",
       R"({"Web":{"m:8443":{"Handlers":{"/b":{"Proxy":"http://b"},"/a":{"Path":"/srv/a"}}}}})", 8443, "other: /srv/a"},
      {"a TCP forward", R"({"TCP":{"10000":{"TCPForward":"127.0.0.1:22\u0007"}}})", 10000,
       "other: a TCP forward to 127.0.0.1:22"},
      {"a TCP entry without a forward", R"({"TCP":{"8443":{"HTTPS":true}}})", 8443, "other: another handler"},
      {"another port only", R"({"Web":{"m:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:4100"}}}}})", 8443, "absent"},
      {"handlers not an object", R"({"Web":{"m:8443":{"Handlers":3}}})", 8443, "other: another handler"},
  };
  for (const auto& c : cases) {
    auto state = parse_serve_status_on(c.json, kTarget, c.port);
    // Odd shapes inside the object must still parse; only a text that is no JSON or no object is
    // an error, as the end of this test checks.
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(route_text(state->route), c.route) << c.name;
  }
  // The two flags come from `AllowFunnel` alone: there is no `Web` entry here, yet both ports are
  // reported as allowed.
  auto allowed = parse_serve_status_on(R"({"AllowFunnel":{"m:443":true,"m:8443":true}})", kTarget, 8443);
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->funnel);
  EXPECT_TRUE(allowed->public_https);
  EXPECT_EQ(parse_serve_status_on("[1]", kTarget, 8443).error().text, "the answer is not an object");
  EXPECT_EQ(parse_serve_status_on("{", kTarget, 8443).error().text, "the answer is not JSON");
}

TEST(FunnelStatusText, ParsesTheNameAndCleansTexts) {
  struct Case {
    const char* json;
    std::string expected;
  };
  // The first row shows the normal form: `Mac.Tail1.TS.net.` loses its final dot and its capitals.
  // A running backend without a usable name is down, not up with an empty name. The `\n` in the
  // NeedsLogin row is a JSON escape, so the parser sees a real line break, and the break with its
  // two spaces shrinks to one space.
  const std::vector<Case> cases = {
      {R"({"BackendState":"Running","Self":{"DNSName":"Mac.Tail1.TS.net."}})", "up mac.tail1.ts.net"},
      {R"({"BackendState":"Running","Self":{"DNSName":"mac_1.ts.net"}})", "down no MagicDNS name"},
      {R"({"BackendState":"Running","Self":{"DNSName":"localhost"}})", "down no MagicDNS name"},
      {R"({"BackendState":"NeedsLogin\n  now"})", "down NeedsLogin now"},
      {R"({"Self":{}})", "down unknown"},
      {"not json", "down unreadable status"},
  };
  for (const auto& c : cases) {
    auto s = parse_status(c.json);
    std::string got = std::holds_alternative<Up>(s) ? "up " + std::get<Up>(s).name : "down " + std::get<Down>(s).text;
    EXPECT_EQ(got, c.expected) << c.json;
  }
  // A cut never splits a character: "é" would straddle byte 400.
  std::string long_text = std::string(399, 'a') + "\xc3\xa9";
  // The text is 399 + 2 = 401 bytes, one over the limit. Cutting at 400 would leave the first byte
  // of "é" alone, so the whole character goes and 399 bytes remain.
  EXPECT_EQ(clean(long_text, 400), std::string(399, 'a'));
  // Tab, DEL and U+0085 (bytes c2 85) each act as white space, runs become one space and the ends
  // are trimmed. The literal is split before `d` because `\x85d` would be read as one longer hex
  // escape.
  EXPECT_EQ(clean(" a\tb\x7f c\xc2\x85" "d ", 100), "a b c d");
}

TEST(FunnelRefusal, RecognisesPolicyAndItsAddress) {
  auto r = parse_refusal(
      "Funnel is not enabled on your tailnet.\n\nTo enable, visit:\n  https://login.tailscale.com/f/funnel?node=abc.\n");
  ASSERT_TRUE(r);
  // The address is taken out of the text and given once, after "Allow it at", without the full
  // stop that ended the sentence. Line breaks in the answer become single spaces.
  EXPECT_EQ(funnel_error(*r),
            NodeError::make("funnel_policy",
                            "The tailnet policy does not allow Funnel: Funnel is not enabled on your tailnet. To enable, "
                            "visit: Allow it at https://login.tailscale.com/f/funnel?node=abc"));
  // Still a policy refusal, but an address on another host is dropped, so the owner is not sent
  // there.
  auto elsewhere = parse_refusal("funnel not allowed, see https://evil.example/x");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->address);
  EXPECT_FALSE(parse_refusal("serve failed: port busy"));
}

// A stand-in `tailscale` that logs its arguments and answers by them from a script.
class StandIn {
 public:
  // `cases`: shell case patterns on "$*" and the commands to run for them.
  explicit StandIn(const std::vector<std::pair<std::string, std::string>>& cases) {
    std::ofstream script(dir_ / "tailscale");
    script << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "args.log").string() << "'\ncase \"$*\" in\n";
    // Patterns are pasted unquoted into the `case`, so the caller decides how they match: `'status
    // --json'` in quotes matches literally, while `'funnel --bg'*` with the star outside them
    // matches any ending.
    for (const auto& [pattern, body] : cases) script << "  " << pattern << ") " << body << " ;;\n";
    // A command no case expects fails with exit code 3, so it cannot pass for a success.
    script << "  *) echo unexpected >&2; exit 3 ;;\nesac\n";
    // Closing flushes the script and releases the write handle; Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    ::chmod((dir_ / "tailscale").c_str(), 0755);
  }
  std::shared_ptr<const TailscaleCli> cli() const {
    // The first candidate does not exist, so each test also needs the search to go on to the
    // second path.
    return std::make_shared<SystemTailscale>(std::vector<std::filesystem::path>{dir_ / "missing", dir_ / "tailscale"});
  }
  // One line per run of the program, oldest first.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "args.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  tovrel::testing::TempDir dir_;
};

constexpr const char* kRunning = R"(echo '{"BackendState":"Running","Self":{"DNSName":"mac.tail.ts.net."}}')";
// Holds both things that make the route complete: the handler to port 4100 and Funnel allowed on
// 8443.
constexpr const char* kOurs =
    R"(echo '{"AllowFunnel":{"mac.tail.ts.net:8443":true},"Web":{"mac.tail.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:4100"}}}}}')";

Funnel funnel_on_port(const StandIn& t, std::uint16_t port) {
  return Funnel(t.cli(), std::make_shared<std::atomic<std::uint16_t>>(port));
}

TEST(FunnelControl, EnableRunsTheBackgroundCommandAndChecksAfter) {
  // The serve status is empty until the funnel command has run.
  StandIn t({{"'status --json'", kRunning},
             {"'serve status --json'", std::string("if [ -e \"$0.on\" ]; then ") + kOurs + "; else echo '{}'; fi"},
             {"'funnel --bg --https=8443 http://127.0.0.1:4100'", "touch \"$0.on\""},
             {"'funnel --https=8443 off'", "rm \"$0.on\""}});
  auto f = funnel_on_port(t, 8443);
  auto name = f.enable(4100, std::nullopt);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "mac.tail.ts.net");
  EXPECT_EQ(f.origin(*name), "https://mac.tail.ts.net:8443");
  // One status read, one look at the port before the change, the change, and one look after it.
  // The last call is what proves the route is on; the exit code of the command is not enough.
  EXPECT_EQ(t.calls(), (std::vector<std::string>{"status --json", "serve status --json",
                                                 "funnel --bg --https=8443 http://127.0.0.1:4100",
                                                 "serve status --json"}));
  // Already on: nothing is changed.
  auto again = f.enable(4100, std::nullopt);
  ASSERT_TRUE(again);
  // The second `enable` adds only two calls to the first four, both of them reads.
  EXPECT_EQ(t.calls().size(), 6u);
  // disable turns our route off.
  auto off = f.disable(4100);
  ASSERT_TRUE(off);
  EXPECT_TRUE(*off);
  EXPECT_EQ(t.calls().back(), "funnel --https=8443 off");
  // Once off, nothing of ours is left to turn off.
  EXPECT_FALSE(*f.disable(4100));
}

TEST(FunnelControl, EnableRefusesWhatIsNotOurs) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string status;
    std::string serve;
    std::string funnel;  // the answer to the funnel command, if it is run
    FunnelError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"backend stopped", 8443, R"(echo '{"BackendState":"Stopped"}')", "", "", FunnelError::Kind::NotConnected,
       "Tailscale is not connected (Stopped)."},
      {"443 public", 8443, kRunning, R"(echo '{"AllowFunnel":{"mac.tail.ts.net:443":true}}')", "",
       FunnelError::Kind::Public443,
       "Port 443 of this computer is public through Tailscale Funnel. Tovrel adds no route while it is: check `tailscale "
       "serve status`."},
      {"8443 taken", 8443, kRunning, R"(echo '{"Web":{"m:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:9"}}}}}')",
       "", FunnelError::Kind::Taken,
       "Port 8443 of Tailscale Serve already serves http://127.0.0.1:9. Tovrel does not change it. Remove that "
       "handler, or use port 10000."},
      {"10000 taken", 10000, kRunning, R"(echo '{"Web":{"m:10000":{"Handlers":{"/":{"Proxy":"http://x"}}}}}')", "",
       FunnelError::Kind::Taken,
       "Port 10000 of Tailscale Serve already serves http://x. Tovrel does not change it. Remove that handler."},
      {"policy refusal", 8443, kRunning, "echo '{}'",
       "echo 'Funnel not available; \"funnel\" node attribute not set' >&2; exit 1", FunnelError::Kind::Policy,
       "The tailnet policy does not allow Funnel: Funnel not available; \"funnel\" node attribute not set"},
      {"command fails", 8443, kRunning, "echo '{}'", "echo 'boom' >&2; exit 1", FunnelError::Kind::NotOn,
       "Tailscale did not turn the route on: boom"},
      {"command succeeds, route absent", 8443, kRunning, "echo '{}'", "true", FunnelError::Kind::NotOn,
       "Tailscale did not turn the route on: the route is not in `tailscale serve status` after the command"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> script = {{"'status --json'", c.status},
                                                               {"'serve status --json'", c.serve}};
    // Rows with an empty `funnel` leave the command out of the script, and the loop at the end
    // checks the log to be sure that it was never tried. Refusing after a change would be too
    // late.
    if (!c.funnel.empty()) script.emplace_back("'funnel --bg'*", c.funnel);
    StandIn t(script);
    auto r = funnel_on_port(t, c.port).enable(4100, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // The full message is compared because it also shows the alternative: a taken 8443 suggests
    // 10000, while a taken 10000 suggests no other port.
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    if (c.funnel.empty()) {
      for (const auto& call : t.calls()) EXPECT_FALSE(call.starts_with("funnel")) << c.name << ": " << call;
    }
  }
}

TEST(FunnelControl, StaleRouteOfOursIsTurnedOffFirst) {
  StandIn t({{"'status --json'", kRunning},
             {"'serve status --json'",
              std::string("if [ -e \"$0.on\" ]; then ") + kOurs +
                  R"(; else echo '{"Web":{"m:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3999"}}}}}'; fi)"},
             {"'funnel --https=8443 off'", "true"},
             {"'funnel --bg --https=8443 http://127.0.0.1:4100'", "touch \"$0.on\""}});
  // The port serves 3999, which would count as taken if it were not passed as the stale local
  // port. The expected five calls are status, serve status, off, on and serve status, so index 2
  // is the turn-off.
  auto name = funnel_on_port(t, 8443).enable(4100, 3999);
  ASSERT_TRUE(name) << name.error().message();
  auto calls = t.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2], "funnel --https=8443 off");
}

TEST(FunnelControl, MissingProgramAndFailedTurnOff) {
  tovrel::testing::TempDir empty;
  Funnel none(std::make_shared<SystemTailscale>(std::vector<std::filesystem::path>{empty / "tailscale"}),
              std::make_shared<std::atomic<std::uint16_t>>(8443));
  EXPECT_TRUE(std::holds_alternative<Missing>(none.status()));
  EXPECT_EQ(funnel_error(none.enable(4100, std::nullopt).error()),
            NodeError::make("no_tailscale", "Install Tailscale and sign in."));
  // Without the program there is no route to remove, so `disable` succeeds with false where
  // `enable` fails.
  auto nothing = none.disable(4100);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  StandIn t({{"'serve status --json'", kOurs}, {"'funnel --https=8443 off'", "echo 'not now' >&2; exit 2"}});
  auto off = funnel_on_port(t, 8443).disable(4100);
  // A failed turn-off must be an error and not false, which would tell the caller that no route of
  // ours was there.
  ASSERT_FALSE(off);
  EXPECT_EQ(funnel_error(off.error()), NodeError::make("funnel_failed", "Tailscale did not turn the route on: not now"));
}

TEST(TailscaleRun, CollectsOutputAndKillsAProgramThatHangs) {
  tovrel::testing::TempDir dir;
  const auto program = dir / "prog";
  {
    std::ofstream s(program);
    // `\377` is the byte 0xff, which is not valid UTF-8; the results below expect U+FFFD (ef bf
    // bd) in its place. Both streams are written before the sleep, so the hanging run has output
    // to keep.
    s << "#!/bin/sh\nprintf 'out\\377'\necho err >&2\nif [ \"$1\" = hang ]; then sleep 30; fi\nexit 0\n";
  }
  ::chmod(program.c_str(), 0755);
  auto quick = run_within(program, {"quick"}, 5s);
  EXPECT_TRUE(quick.success);
  EXPECT_EQ(quick.stdout_text, "out\xef\xbf\xbd");
  EXPECT_EQ(quick.stderr_text, "err\n");
  // The sleeping grandchild holds the pipes too: the whole group is ended.
  auto hung = run_within(program, {"hang"}, 300ms);
  EXPECT_FALSE(hung.success);
  EXPECT_EQ(hung.stdout_text, "out\xef\xbf\xbd");
  auto silent = run_within("/bin/true", {}, 5s);
  EXPECT_TRUE(silent.success);
  EXPECT_EQ(silent.stdout_text, "");
}

}  // namespace
}  // namespace tovrel::node::funnel
