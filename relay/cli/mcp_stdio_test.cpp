/*
 * Runs the forwarder against loopback servers and compares everything it writes, byte for byte.
 * The helper puts the input in a file, calls `run_on` with plain descriptors and reads the output
 * file back, so no child process is needed. The test covers a refusal that arrives as an HTTP
 * answer and a failure before there is an answer at all.
 */
#include "relay/cli/mcp_stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/pin.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::mcp_stdio {
namespace {

using tovrel::testing::Exchange;
using tovrel::testing::LoopbackServer;
using tovrel::testing::TestPki;

// What the forwarder writes for `input` against the relay at `origin`.
std::string forwarded(const std::string& origin, std::optional<tovrel::net::pin::Pin> pin, const std::string& input) {
  tovrel::testing::TempDir dir;
  { std::ofstream(dir.path() / "in") << input; }
  settings::Settings settings;
  settings.relay_url = origin;
  settings.agent_token = tovrel::SecretText(std::string_view("tovrel_tagt_t_agent"));
  settings.pin = pin;
  // A regular file reaches its end after the last line, which is what makes `run_on` return.
  const int in = ::open((dir.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto done = run_on(settings, in, out);
  ::close(in);
  ::close(out);
  // The text after << is evaluated only when the check fails, so `error()` is not called on a
  // successful result.
  EXPECT_TRUE(done) << done.error().message;
  std::ifstream written(dir.path() / "out");
  return std::string(std::istreambuf_iterator<char>(written), {});
}

// A front that refuses for now, and one whose certificate is not the pinned one: the agent
// reads the cause that the relay client names, not another.
TEST(McpForwarder, TheAgentReadsWhyTheRelayCouldNotBeAsked) {
  const std::string body =
      R"({"ok":false,"error":{"code":"busy","message":"The relay refused this connection for now. Try again in 2 s."}})";
  // The body has "ok":false and no "jsonrpc", so `handle` takes code and message from it rather
  // than reporting "http_503".
  LoopbackServer busy([&](Exchange& ex) {
    ex.answer = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  EXPECT_EQ(forwarded("http://127.0.0.1:" + std::to_string(busy.port()), std::nullopt,
                      R"({"jsonrpc":"2.0","id":1e0,"method":"ping"})" "\n"),
            R"({"error":{"code":-32000,"message":"relay: busy: The relay refused this connection for now. Try again in 2 s."},"id":1e0,"jsonrpc":"2.0"})" "\n");

  const auto pki = TestPki::make("localhost");
  // Had the connection been accepted, this empty 200 would make the forwarder write nothing; an
  // error line therefore shows that the exchange failed earlier.
  LoopbackServer node([](Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; }, pki.server);
  const std::string origin = "https://localhost:" + std::to_string(node.port());
  // The pin comes from a second certificate made for the same host name, so the name matches and
  // the pin is what differs.
  const auto other = tovrel::net::pin::Pin::of_certificate(TestPki::make("localhost").leaf.der);
  // The same call is first made directly, to learn the client's own message. The forwarder must
  // repeat it after "relay: unreachable: ", and the test need not fix its wording.
  const client::Client direct(origin, std::nullopt, std::nullopt, other);
  auto failed = direct.raw(client::Method::Post, "/mcp", "{}", std::nullopt, client::kCallLimit);
  // Stops the test here if the call succeeds, since `failed.error()` is read below.
  ASSERT_FALSE(failed);
  EXPECT_EQ(forwarded(origin, other, R"({"jsonrpc":"2.0","id":"x","method":"ping"})" "\n"),
            R"({"error":{"code":-32000,"message":"relay: unreachable: )" + failed.error().message +
                R"("},"id":"x","jsonrpc":"2.0"})" "\n");
}

}  // namespace
}  // namespace tovrel_relay::cli::mcp_stdio
