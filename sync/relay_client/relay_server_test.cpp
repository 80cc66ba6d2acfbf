// The relay client against the relay's own HTTP/1.1 server on loopback: typed calls, answers
// it sends chunked, and several calls on one kept-alive connection.
#include <gtest/gtest.h>

#include <set>

#include "relay/plainhttp/server_fixture.hpp"
#include "sync/relay_client/call.hpp"

namespace tovrel::sync::relay {
namespace {

using namespace std::chrono_literals;
namespace plain = tovrel_relay::plainhttp;

struct Text {
  std::string text;
  static constexpr std::string_view kName = "Text";
  static constexpr auto fields() { return std::tuple{json::fields::field("text", &Text::text)}; }
};

// Answers every request with an envelope whose text is `size` letters long, noting the
// peer port of each request (one port: one connection).
struct EnvelopeRelay {
  explicit EnvelopeRelay(std::size_t size, plain::ServerSettings settings = {})
      : text(size, 'r'), server([this](plain::Request request) { answer(std::move(request)); }, std::move(settings)) {}

  void answer(plain::Request request) {
    {
      std::lock_guard lock(mutex);
      ports.insert(request.peer_addr() ? request.peer_addr()->port() : 0);
    }
    auto response = plain::Response::from_string(R"({"ok":true,"result":{"text":")" + text + R"("}})");
    response.add_header(*plain::Header::from_bytes("Content-Type", "application/json"));
    (void)request.respond(std::move(response));
  }
  RelayUrl url() const { return RelayUrl::parse("http://127.0.0.1:" + std::to_string(server.port())).value(); }

  std::string text;
  std::mutex mutex;
  std::set<std::uint16_t> ports;
  plain::testing::ServedServer server;
};

relay_http::Request get(std::string path) {
  relay_http::Request r;
  r.path = std::move(path);
  r.deadline = relay_http::Clock::now() + 10s;
  return r;
}

TEST(AgainstTheRelayServer, TypedCallsReadItsAnswersWhateverTheirFraming) {
  for (std::size_t size : {std::size_t{12}, plain::kChunkedThreshold * 3}) {
    EnvelopeRelay relay(size);
    auto answer = call<Text>(relay.url(), get("/v1/x"));
    ASSERT_TRUE(answer) << size;
    EXPECT_EQ(answer->text.size(), size);
  }
}

TEST(AgainstTheRelayServer, AKeptConnectionCarriesEveryCall) {
  plain::ServerSettings settings;
  settings.keep_alive = plain::KeepAlivePolicy{[](const io::SocketAddr&, const io::SocketAddr&) { return true; }};
  EnvelopeRelay relay(40, std::move(settings));
  KeepAlive keep;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(call<Text>(relay.url(), get("/v1/x/" + std::to_string(i)), &keep)) << i;
  std::lock_guard lock(relay.mutex);
  EXPECT_EQ(relay.ports.size(), 1u);

  // Without a keep-alive the client asks for a connection per call.
  EnvelopeRelay fresh(40);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call<Text>(fresh.url(), get("/v1/y")));
  std::lock_guard fresh_lock(fresh.mutex);
  EXPECT_EQ(fresh.ports.size(), 3u);
}

}  // namespace
}  // namespace tovrel::sync::relay
