/*
 * Runs the per-run proxy whole: a real RunProxy on loopback, a client on one side and a TLS
 * service on the other. Most tests follow one path: CONNECT with the run's credentials, TLS under
 * the run's own CA, then a request with the placeholder. They compare what the service got, what
 * the client got back and which events the proxy recorded. Other tests cover the Unix socket
 * hand-off, confined networks, WebSocket, retries, TLS resumption and the connection limit.
 * ProxyFixture holds the shared service and placeholder; finish() stops the proxy before its
 * events are read.
 */
#include "broker/proxy_per_run/listener.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "broker/proxy_per_run/swap.hpp"
#include "broker/proxy_per_run/ws.hpp"
#include "common/codec.hpp"
#include "common/socket_files.hpp"
#include "common/websocket.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/process.hpp"

namespace tovrel::broker::proxy::listener {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::LoopbackServer;
using testing::TestPki;

// Tests look for this text on both sides: the service must receive it, and the program's side must
// not.
const std::string kReal = "real-token/0123456789abcdef";

// The cast matters because toupper is undefined for a negative char.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Member order counts here: `service` is built with `pki.server`, so `pki` has to be declared
// before it.
struct ProxyFixture : ::testing::Test {
  TestPki pki = TestPki::make("localhost");
  std::vector<std::string> seen;
  LoopbackServer service{[](Exchange& ex) {
                           // Echoes the request back, as some services do in their errors;
                           // asked to, it echoes the bearer token in encoded forms instead.
                           auto body = ex.request;
                           // This header is a switch from the test to the service and makes it
                           // answer with five encoded forms of the token: base64, base64url, hex
                           // in lower and upper case, and base64 inside JSON.
                           if (body.find("\r\nX-Echo-Encoded: 1\r\n") != std::string::npos) {
                             // The 7 is the length of `Bearer `, so the token runs from there to
                             // the end of its header line. A request that sets the switch must
                             // carry that header.
                             const auto at = body.find("Bearer ") + 7;
                             const std::string text = body.substr(at, body.find("\r\n", at) - at);
                             const auto token = codec::as_bytes(text);
                             std::string hex = codec::hex_encode(token);
                             body = codec::base64_encode(token) + "\n" + codec::base64url_encode(token) + "\n" + hex +
                                    "\n" + upper(hex) + "\n{\"t\":\"" + codec::base64_encode(token) + "\"}";
                           }
                           // The request line is echoed in a header as well, so the head of the
                           // answer repeats part of the request and not just the body. The length
                           // is that of the body as the service sends it, before the proxy
                           // replaces anything.
                           ex.answer = "HTTP/1.1 200 OK\r\nX-Echo: " + ex.request.substr(0, ex.request.find("\r\n")) +
                                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                         },
                         pki.server};
  std::string placeholder = *swap::mint_placeholder(kReal);

  // Starts a proxy with one secret whose rule names the service's host and port. Its client trusts
  // the test CA, without which the TLS connection to the service would fail. The last option is
  // off, so the run's network is not confined.
  RunProxy start(bool secret_hosts_only = false) {
    std::vector<ProxySecret> secrets;
    secrets.push_back({"API_KEY", placeholder, SecretBytes(kReal),
                       {*HostRule::parse("localhost:" + std::to_string(service.port()))}});
    std::vector<http::Bytes> roots{pki.ca.der};
    RunProxyOptions options{http::TlsClient::build(roots).value(), secret_hosts_only, false};
    auto proxy = RunProxy::start_with_access(std::move(secrets), std::move(options), std::nullopt, false);
    EXPECT_TRUE(proxy.has_value());
    return std::move(*proxy);
  }

  static std::string proxy_url(const RunProxy& proxy) { return std::string(proxy.network().env.front().second.view()); }
  // Cuts out what lies between `tovrel:` (7 characters) and the `@`. The password is 16 random
  // bytes written as 32 hex digits, so it holds no `@` of its own.
  static std::string password(const RunProxy& proxy) {
    auto url = proxy_url(proxy);
    auto start = url.find("tovrel:") + 7;
    return url.substr(start, url.find('@') - start);
  }
  static std::string basic(const RunProxy& proxy) {
    return "Basic " + codec::base64_encode(codec::as_bytes("tovrel:" + password(proxy)));
  }

  // Sends a CONNECT and then, inside the run's TLS, one request; the whole answer comes back.
  std::string through(const RunProxy& proxy, const std::string& request, const std::string& connect_host = "localhost") {
    // `connect_host` changes just the CONNECT line. The socket always goes to the proxy, and the
    // TLS name checked further down stays `localhost`.
    auto s = io::connect_tcp(proxy.addr(), 2000ms).value();
    (void)s.set_read_timeout(10s);
    std::string connect = "CONNECT " + connect_host + ":" + std::to_string(service.port()) +
                          " HTTP/1.1\r\nProxy-Authorization: " + basic(proxy) + "\r\n\r\n";
    EXPECT_TRUE(s.write_all(codec::as_bytes(connect)));
    std::string reply;
    std::vector<std::uint8_t> buf(4096);
    while (reply.find("\r\n\r\n") == std::string::npos) {
      // One byte at a time, so that nothing after the blank line is taken from the socket: what
      // follows belongs to the TLS stream that takes the socket over.
      auto n = s.read_some(std::span(buf).first(1));
      if (!n || *n == 0) return reply;
      reply.push_back(static_cast<char>(buf[0]));
    }
    // A refused CONNECT has no TLS after it, so the rest of the refusal is read in the clear and
    // returned as the answer.
    if (!reply.starts_with("HTTP/1.1 200")) {
      for (auto n = s.read_some(buf); n && *n > 0; n = s.read_some(buf)) reply.append(reinterpret_cast<char*>(buf.data()), *n);
      return reply;
    }
    // The client trusts the run's CA alone, not the test service's. The handshake therefore
    // succeeds only if the proxy itself ends the TLS with a leaf of that CA.
    std::vector<x509::Bytes> roots{proxy.core()->run_ca().der()};
    auto config = tls::ClientConfig::verified(roots, false).value();
    auto stream = tls::Stream::connect(std::move(s), config, "localhost");
    // Returned as text, so that the caller's own checks fail and print the cause.
    if (!stream) return "handshake failed: " + stream.error().detail;
    EXPECT_TRUE(stream->write_all(codec::as_bytes(request)));
    std::string answer;
    // Reads until the proxy ends the stream or a read fails. A request that leaves the connection
    // open would hold this loop until the 10 s timeout, which is why callers ask for a close or
    // expect a refusal.
    for (auto n = stream->read_some(buf); n && *n > 0; n = stream->read_some(buf)) {
      answer.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    return answer;
  }

  std::string host_header() const { return "localhost:" + std::to_string(service.port()); }
};

TEST_F(ProxyFixture, SwapsThePlaceholderInAndTheEchoOut) {
  auto proxy = start();
  auto answer = through(proxy, "GET /v1/items?limit=1 HTTP/1.1\r\nHost: " + host_header() +
                                   "\r\nAuthorization: Bearer " + placeholder + "\r\nConnection: close\r\n\r\n");
  // An ASSERT and not an EXPECT, because the next line indexes the list.
  ASSERT_EQ(service.requests().size(), 1u) << answer;
  EXPECT_NE(service.requests()[0].find("Authorization: Bearer " + kReal + "\r\n"), std::string::npos);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(answer.find(kReal), std::string::npos) << answer;
  EXPECT_NE(answer.find("Authorization: Bearer " + placeholder), std::string::npos);
  // finish() stops the proxy and waits for its connection threads before it copies the events, so
  // the record of this request is complete. It takes an rvalue, and the proxy is of no use
  // afterwards.
  auto events = std::move(proxy).finish();
  ASSERT_EQ(events.size(), 1u);
  // The path is recorded without its query: `?limit=1` was sent and is not in the event. The
  // reason is present because the service echoed the real value.
  EXPECT_EQ(events[0].to_json().dump(),
            R"({"host":"localhost","port":)" + std::to_string(service.port()) +
                R"(,"method":"GET","path":"/v1/items","status":200,"outcome":"swapped","secrets":["API_KEY"],)"
                R"("reason":"The answer had a real value. The program got the placeholder."})");
}

// A service that echoes the value encoded (base64, base64url, hex in both cases) sends the
// program the placeholder in the same encoding, as the run's output masking does.
TEST_F(ProxyFixture, EncodedEchoesOfTheValueReachTheProgramAsThePlaceholdersEncodings) {
  auto proxy = start();
  auto answer = through(proxy, "GET /v1/whoami HTTP/1.1\r\nHost: " + host_header() + "\r\nAuthorization: Bearer " +
                                   placeholder + "\r\nX-Echo-Encoded: 1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(service.requests().size(), 1u) << answer;
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  const auto real = codec::as_bytes(kReal);
  const auto shown = codec::as_bytes(placeholder);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  const std::string hex = codec::hex_encode(shown);
  // The whole body is compared, so each line must be the placeholder's encoding in the same
  // alphabet and letter case. A result that merely hid the value, or replaced it by the plain
  // placeholder, would fail.
  EXPECT_EQ(body, codec::base64_encode(shown) + "\n" + codec::base64url_encode(shown) + "\n" + hex + "\n" +
                      upper(hex) + "\n{\"t\":\"" + codec::base64_encode(shown) + "\"}");
  for (const auto& form : {codec::base64_encode(real), codec::base64url_encode(real), codec::hex_encode(real)}) {
    EXPECT_EQ(answer.find(form), std::string::npos) << form;
  }
}

TEST_F(ProxyFixture, RefusesPlaceholdersOutOfPlaceAndWrongHosts) {
  auto proxy = start();
  struct Case {
    std::string request;
    std::string status;
    std::string reason;
  };
  // Each case breaks one rule: a placeholder in the body or in the query gets 403, and a missing
  // or foreign Host or a target that is no path gets 400. In the first, the 4 added to the length
  // is `key=`.
  std::vector<Case> cases = {
      {"POST /v1 HTTP/1.1\r\nHost: " + host_header() + "\r\nContent-Length: " + std::to_string(placeholder.size() + 4) +
           "\r\n\r\nkey=" + placeholder,
       "403", "The request body has the placeholder of API_KEY."},
      {"GET /v1?q=" + placeholder + " HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n", "403",
       "The request has the placeholder of API_KEY in the query parameter q."},
      {"GET /v1 HTTP/1.1\r\nHost: other.example:1\r\n\r\n", "400", "The Host header does not match the CONNECT host."},
      {"GET /v1 HTTP/1.1\r\n\r\n", "400", "The request needs exactly one Host header."},
      {"GET http://x/ HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n", "400", "The request target is not a path."},
  };
  for (const auto& c : cases) {
    auto answer = through(proxy, c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    // This header marks an answer made by the proxy, so a 403 or 400 from the service could not
    // pass for one.
    EXPECT_NE(answer.find("X-Tovrel-Proxy: refused"), std::string::npos);
    EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
  }
  // Part of a request may reach the service before its body is found at fault, so the check is not
  // that nothing arrived but that the real value did not.
  for (const auto& r : service.requests()) EXPECT_EQ(r.find(kReal), std::string::npos);
  auto events = std::move(proxy).finish();
  // Each call of `through` opens its own connection and leaves exactly one event, refused requests
  // included.
  ASSERT_EQ(events.size(), cases.size());
  for (const auto& e : events) EXPECT_EQ(e.outcome, ProxyOutcome::Refused);
}

TEST_F(ProxyFixture, CredentialsAreDemandedThreeTimesAtMost) {
  auto proxy = start();
  auto s = io::connect_tcp(proxy.addr(), 2000ms).value();
  (void)s.set_read_timeout(5s);
  std::string all;
  std::string bad = "CONNECT localhost:1 HTTP/1.1\r\nProxy-Authorization: Basic dG92cmVsOndyb25n\r\n\r\n";
  // Four attempts go out without waiting for answers. The results are dropped because the proxy
  // may have closed the connection before the last one is written.
  for (int i = 0; i < 4; ++i) (void)s.write_all(codec::as_bytes(bad));
  std::vector<std::uint8_t> buf(4096);
  for (auto n = s.read_some(buf); n && *n > 0; n = s.read_some(buf)) all.append(reinterpret_cast<char*>(buf.data()), *n);
  std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"tovrel\"\r\n"
                        "Content-Length: 0\r\n\r\n";
  EXPECT_EQ(refusal.size(), 107u);
  EXPECT_EQ(all, refusal + refusal + refusal);
}

TEST_F(ProxyFixture, OtherHostsAreTunnelledOrRefused) {
  LoopbackServer other([](Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother"; });
  {
    auto proxy = start(true);
    auto s = io::connect_tcp(proxy.addr(), 2000ms).value();
    std::string connect = "CONNECT 127.0.0.1:" + std::to_string(other.port()) + " HTTP/1.1\r\nProxy-Authorization: " +
                          basic(proxy) + "\r\n\r\n";
    (void)s.write_all(codec::as_bytes(connect));
    std::string all;
    std::vector<std::uint8_t> buf(4096);
    (void)s.set_read_timeout(5s);
    for (auto n = s.read_some(buf); n && *n > 0; n = s.read_some(buf)) all.append(reinterpret_cast<char*>(buf.data()), *n);
    EXPECT_TRUE(all.starts_with("HTTP/1.1 403 Forbidden")) << all;
    EXPECT_NE(all.find("This run reaches only the hosts of its secrets."), std::string::npos);
    // The refusal comes before any connection to the target: the other server has not even seen an
    // accept.
    EXPECT_EQ(other.connections(), 0);
  }
  auto proxy = start(false);
  auto s = io::connect_tcp(proxy.addr(), 2000ms).value();
  // The absolute form is how a client asks a proxy for a plain HTTP address, without CONNECT. The
  // credentials therefore travel in the request's own head.
  std::string get = "GET http://127.0.0.1:" + std::to_string(other.port()) +
                    "/x HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: " + basic(proxy) +
                    "\r\nConnection: keep-alive\r\n\r\n";
  (void)s.write_all(codec::as_bytes(get));
  std::string all;
  std::vector<std::uint8_t> buf(4096);
  (void)s.set_read_timeout(5s);
  for (auto n = s.read_some(buf); n && *n > 0; n = s.read_some(buf)) all.append(reinterpret_cast<char*>(buf.data()), *n);
  EXPECT_TRUE(all.ends_with("other")) << all;
  // What the target sees: the absolute address is cut to `/x`, the proxy credentials are gone, and
  // keep-alive has become close. The program's run password must not leave the proxy, so this text
  // is compared whole.
  EXPECT_EQ(other.requests().at(0), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto events = std::move(proxy).finish();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, ProxyOutcome::Tunneled);
}

TEST_F(ProxyFixture, AfterStopNewConnectionsAreRefused) {
  auto proxy = start();
  auto addr = proxy.addr();
  // The second call must do nothing: the first one joined the accept thread and reset it, and
  // stop() returns at once when there is none.
  proxy.stop();
  proxy.stop();
  auto s = io::connect_tcp(addr, 1000ms);
  // A refused connect is the usual result, since the listening socket closes with the accept
  // thread. Should a connect still succeed, it must end without a byte of answer.
  if (s) {
    std::vector<std::uint8_t> buf(16);
    (void)s->set_read_timeout(2s);
    auto n = s->read_some(buf);
    EXPECT_TRUE(!n || *n == 0);
  }
}

// What the namespace's forwarder does: one byte on the proxy's Unix socket carrying the
// descriptors; the socket is then closed.
io::Socket hand_over(const std::filesystem::path& socket_path, std::vector<int> fds, std::string_view bytes = "F") {
  // The socket is returned open, so that the caller can see when the proxy closes its end. The
  // descriptors in `fds` stay the caller's: sending makes duplicates, and the caller closes its
  // own.
  io::Socket local(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = socket_files::socket_address(socket_path).value();
  EXPECT_EQ(::connect(local.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // sendmsg does not write through this pointer, which makes the const_cast sound. At least one
  // byte has to be sent, as on a stream socket descriptors travel with ordinary data.
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  // Sized for at least one descriptor, so the buffer is never empty. CMSG_SPACE includes the
  // padding after the data, while cmsg_len below uses CMSG_LEN, which does not.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Without descriptors the control fields stay empty and the message is a plain write, which the
  // proxy must serve as an ordinary stream.
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
  // test program.
  EXPECT_EQ(::sendmsg(local.fd(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return local;
}

// What comes until the end of a head or of the stream.
std::string read_head(const io::Socket& s) {
  (void)s.set_read_timeout(10s);
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  while (out.find("\r\n\r\n") == std::string::npos) {
    auto n = s.read_some(buf);
    // An end or a failed read gives back what has come so far, so an empty result means that no
    // byte of an answer arrived.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  return out;
}

// The Unix socket of a confined run takes the program's TCP connection from the forwarder
// and serves it as any other, credentials first; a plain byte stream on it is served too;
// any other descriptor, or more than one, ends the hand-off with nothing served.
TEST_F(ProxyFixture, TheUnixSocketServesAHandedConnectionAndRefusesOtherDescriptors) {
  std::vector<ProxySecret> secrets;
  secrets.push_back({"API_KEY", placeholder, SecretBytes(kReal), {*HostRule::parse(host_header())}});
  std::vector<http::Bytes> roots{pki.ca.der};
  // The last option confines the network, and on Linux that is what makes the proxy listen on a
  // Unix socket too.
  RunProxyOptions options{http::TlsClient::build(roots).value(), false, true};
  auto proxy = RunProxy::start_with_access(std::move(secrets), std::move(options), std::nullopt, false).value();
  ASSERT_TRUE(proxy.network().linux);
  const auto& path = proxy.network().proxy_socket;
  // No credentials are given on purpose: a 407 proves that a connection is served, and its absence
  // that it is not.
  const std::string connect = "CONNECT " + host_header() + " HTTP/1.1\r\n\r\n";

  {
    SCOPED_TRACE("a handed TCP connection");
    auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
    auto program = io::connect_tcp(listener.local_addr().value(), 2000ms).value();
    auto accepted = io::accept_from(listener, 2000ms).value();
    auto local = hand_over(path, {accepted.fd()});
    // The proxy holds its own duplicate by now or will receive it from the message in flight, so
    // closing this one does not cut the program's connection.
    accepted.close();
    // Once it has the TCP socket the proxy drops the Unix one, so this read ends with nothing. The
    // byte `F` was merely the carrier and does not become part of the request.
    EXPECT_EQ(read_head(local), "");  // the Unix connection carried nothing but the socket
    ASSERT_TRUE(program.write_all(codec::as_bytes(connect)));
    EXPECT_TRUE(read_head(program).starts_with("HTTP/1.1 407 ")) << "the credentials are still demanded";
  }
  {
    SCOPED_TRACE("a plain stream on the Unix socket");
    // Here the request text is the payload. The proxy's first receive takes one byte, `C`, and
    // passes it on as read-ahead. If that byte were lost, the head would start with `ONNECT` and
    // not parse as this request.
    auto local = hand_over(path, {}, connect);
    EXPECT_TRUE(read_head(local).starts_with("HTTP/1.1 407 "));
  }
  // Each would get the 407 if it were served.
  for (const bool pair_of_unix : {true, false}) {
    SCOPED_TRACE(pair_of_unix ? "one end of a Unix socket pair" : "two TCP sockets at once");
    io::Socket program, handed;
    // The pair fails on its address family, since it is a stream socket but neither IPv4 nor IPv6.
    // The other case fails on the count: two descriptors arrive, below the four the proxy has room
    // for, and just one is allowed.
    if (pair_of_unix) {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      program = io::Socket(ends[0]);
      handed = io::Socket(ends[1]);
    } else {
      auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
      program = io::connect_tcp(listener.local_addr().value(), 2000ms).value();
      handed = io::accept_from(listener, 2000ms).value();
    }
    auto local = hand_over(path, pair_of_unix ? std::vector{handed.fd()} : std::vector{handed.fd(), handed.fd()});
    // The test's copy has to go first. While it was open, `program` would see no end of stream
    // even if the proxy had closed all of its own.
    handed.close();
    EXPECT_EQ(read_head(local), "");
    (void)program.write_all(codec::as_bytes(connect));  // fails at once on a closed Unix pair
    EXPECT_EQ(read_head(program), "") << "nothing serves it, and every descriptor that came was closed";
  }
  // Neither the 407 answers nor the dropped hand-offs count as requests.
  EXPECT_EQ(proxy.counts().total(), 0u);
}

// A real curl, pointed at the proxy only through its environment.
TEST_F(ProxyFixture, CurlThroughTheProxyGetsTheRealValueOnlyWhereItBelongs) {
  auto proxy = start(true);
  // `env -i` starts from an empty environment, so curl can learn of the proxy and its CA from the
  // proxy's variables and from nothing else on the machine.
  std::vector<std::string> args{"-i"};
  for (const auto& [name, value] : proxy.network().env) args.push_back(name + "=" + std::string(value.view()));
  auto curl = [&](std::vector<std::string> extra) {
    auto all = args;
    all.insert(all.end(), {"curl", "-sS", "--max-time", "10"});
    all.insert(all.end(), extra.begin(), extra.end());
    return testing::run_process("/usr/bin/env", all);
  };
  std::string url = "https://localhost:" + std::to_string(service.port()) + "/v1/me";
  auto ok = curl({"-H", "Authorization: Bearer " + placeholder, url});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  ASSERT_EQ(service.requests().size(), 1u) << ok.err;
  EXPECT_NE(service.requests()[0].find("Authorization: Bearer " + kReal + "\r\n"), std::string::npos);
  EXPECT_EQ(ok.out.find(kReal), std::string::npos);

  // The header is in its place and would be swapped, but the same placeholder in the body is not
  // allowed, so the request as a whole is refused.
  auto in_body = curl({"-H", "Authorization: Bearer " + placeholder, "--data", "token=" + placeholder, url});
  EXPECT_NE(in_body.out.find("The request body has the placeholder of API_KEY."), std::string::npos) << in_body.out;
  // The head went out before the body's placeholder was found; the body piece with it did not.
  // The service records the cut request when it sees the connection end, which may come later.
  for (int i = 0; i < 200 && service.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.requests()[1].find("token=" + placeholder), std::string::npos);
  auto elsewhere = curl({"-H", "Authorization: Bearer " + placeholder, "https://127.0.0.1:1/v1"});
  EXPECT_NE(elsewhere.exit_status, 0);
  EXPECT_EQ(service.requests().size(), 2u);
  auto events = std::move(proxy).finish();
  // One event for each curl call, in the order of the calls.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].outcome, ProxyOutcome::Swapped);
  EXPECT_EQ(events[1].outcome, ProxyOutcome::Refused);
  EXPECT_EQ(events[2].outcome, ProxyOutcome::Refused);
  EXPECT_EQ(events[2].reason, "This run reaches only the hosts of its secrets.");
}

}  // namespace
}  // namespace tovrel::broker::proxy::listener

namespace tovrel::broker::proxy::listener {
namespace {

// The same through a confined network: curl runs under bubblewrap in a namespace whose only
// way out is the proxy's Unix socket.
TEST_F(ProxyFixture, ConfinedCurlReachesTheServiceOnlyThroughTheProxy) {
  std::vector<ProxySecret> secrets;
  secrets.push_back({"API_KEY", placeholder, SecretBytes(kReal),
                     {*HostRule::parse("localhost:" + std::to_string(service.port()))}});
  std::vector<http::Bytes> roots{pki.ca.der};
  RunProxyOptions options{http::TlsClient::build(roots).value(), false, true};
  auto proxy = RunProxy::start_with_access(std::move(secrets), std::move(options), std::nullopt, false).value();
  ASSERT_TRUE(proxy.network().linux);
  EXPECT_EQ(proxy.network().report().dump(), R"({"rule":"netns"})");

  // The second argument is the path of the forwarder program that runs inside the namespace and
  // hands connections to the proxy's Unix socket.
  platform::BwrapSandbox sandbox({}, TOVREL_TEST_FORWARDER);
  std::string url = "https://localhost:" + std::to_string(service.port()) + "/v1/me";
  // Two attempts in one shell. The first uses the proxy variables; the second ignores them through
  // `--noproxy '*'` and has to fail, since the namespace has no other way out.
  std::string script = "curl -sS --max-time 10 -H 'Authorization: Bearer " + placeholder + "' " + url +
                       " >/dev/null && echo swapped; curl -s --noproxy '*' --max-time 5 " + url + " || echo direct-blocked";
  auto cmd = network::LinuxNet::command(proxy.network(), sandbox, "sh", {"-c", script}, "/");
  // A machine where the sandbox command cannot be made skips the test and does not fail it.
  if (!cmd) GTEST_SKIP() << cmd.error().detail;
  std::vector<std::string> args;
  // `env` takes the leading NAME=value arguments as variables and runs what follows. There is no
  // `-i` here, so the rest of the environment is kept.
  for (const auto& [name, value] : proxy.network().env) args.push_back(name + "=" + std::string(value.view()));
  args.push_back(cmd->program);
  args.insert(args.end(), cmd->args.begin(), cmd->args.end());
  auto result = testing::run_process("/usr/bin/env", args);
  EXPECT_EQ(result.out, "swapped\ndirect-blocked\n") << result.err;
  // Exactly one request arrived, which shows from the service's side that the direct attempt did
  // not get through.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_NE(service.requests()[0].find("Authorization: Bearer " + kReal + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::broker::proxy::listener

namespace tovrel::broker::proxy::listener {
namespace {

// A service that switches to WebSocket, sends one text frame echoing the real value, then
// relays whatever the program sends until it closes.
class WsService {
 public:
  // The listener is bound and the port read before the thread starts, so port() is valid as soon
  // as the object exists and an early client waits in the backlog.
  explicit WsService(const TestPki& pki) : listener_(io::listen_loopback(io::SocketAddr::loopback_v4(0)).value()) {
    port_ = listener_.local_addr()->port();
    thread_ = std::thread([this, config = pki.server] {
      // The limit of 10 s lets the thread end when no client comes; otherwise the join in the
      // destructor would hang.
      auto s = io::accept_from(listener_, std::chrono::milliseconds(10'000));
      if (!s) return;
      auto stream = tls::Stream::accept(std::move(*s), config);
      if (!stream) return;
      (void)stream->socket().set_read_timeout(std::chrono::seconds(10));
      std::vector<std::uint8_t> buf(4096);
      while (upgrade.find("\r\n\r\n") == std::string::npos) {
        auto n = stream->read_some(buf);
        if (!n || *n == 0) return;
        upgrade.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      (void)stream->write_all(codec::as_bytes(switched));
      // A final text frame (opcode 1) without a mask, as a server sends them. Its text carries the
      // real value, which the proxy has to replace inside the frame.
      auto frame = websocket::encode(true, 1, codec::as_bytes("hello " + kReal), std::nullopt);
      (void)stream->write_all(frame.bytes());
      // Collects raw frame bytes until the connection ends, and that end is what lets join()
      // return.
      for (auto n = stream->read_some(buf); n && *n > 0; n = stream->read_some(buf)) {
        from_program.append(reinterpret_cast<char*>(buf.data()), *n);
      }
    });
  }
  // The thread uses the members of this object, so it must have ended before they are destroyed.
  ~WsService() { join(); }
  // Waits until the service has seen its connection close; its texts are read only then.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Written by the service's thread without a lock. Reading them is sound only after join(), which
  // orders those writes before the read.
  std::string upgrade, from_program;

 private:
  io::Socket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ProxyFixture, WebSocketUpgradeCarriesTheRealValueAndFramesAreChecked) {
  WsService wss(pki);
  std::vector<ProxySecret> secrets;
  secrets.push_back({"API_KEY", placeholder, SecretBytes(kReal), {*HostRule::parse("localhost:" + std::to_string(wss.port()))}});
  std::vector<http::Bytes> roots{pki.ca.der};
  RunProxyOptions options{http::TlsClient::build(roots).value(), false, false};
  auto proxy = RunProxy::start_with_access(std::move(secrets), std::move(options), std::nullopt, false).value();

  auto s = io::connect_tcp(proxy.addr(), 2000ms).value();
  (void)s.set_read_timeout(10s);
  std::string connect = "CONNECT localhost:" + std::to_string(wss.port()) + " HTTP/1.1\r\nProxy-Authorization: " +
                        basic(proxy) + "\r\n\r\n";
  (void)s.write_all(codec::as_bytes(connect));
  std::vector<std::uint8_t> one(1);
  std::string reply;
  // Single bytes again, for the TLS stream takes over this socket right after the blank line.
  while (!reply.ends_with("\r\n\r\n")) {
    ASSERT_TRUE(s.read_some(one).value_or(0) == 1);
    reply.push_back(char(one[0]));
  }
  std::vector<x509::Bytes> run_roots{proxy.core()->run_ca().der()};
  auto stream = tls::Stream::connect(std::move(s), tls::ClientConfig::verified(run_roots, false).value(), "localhost").value();
  // The extension offer must not reach the service, which is checked below. If it did, the service
  // could agree to compress its frames, and a search of their bytes would no longer find a value.
  std::string upgrade = "GET /socket HTTP/1.1\r\nHost: localhost:" + std::to_string(wss.port()) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Extensions: permessage-deflate\r\nAuthorization: Bearer " + placeholder + "\r\n\r\n";
  ASSERT_TRUE(stream.write_all(codec::as_bytes(upgrade)));
  std::string got;
  std::vector<std::uint8_t> buf(4096);
  // `hello ` alone is not enough, as the placeholder may come in a later read. The 6 is the length
  // of `hello `, so the loop goes on until the whole placeholder has room after it.
  while (got.find("hello ") == std::string::npos || got.size() < got.find("hello ") + 6 + placeholder.size()) {
    auto n = stream.read_some(buf);
    ASSERT_TRUE(n && *n > 0) << got;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_NE(got.find("hello " + placeholder), std::string::npos);
  EXPECT_EQ(got.find(kReal), std::string::npos);
  // A frame of the program with the placeholder is not passed on.
  auto frame = websocket::encode(true, 1, codec::as_bytes("my key is " + placeholder), std::array<std::uint8_t, 4>{9, 8, 7, 6});
  // A client's frames are masked, so the placeholder does not show in the bytes on the wire. The
  // proxy has to unmask the frame to find it.
  ASSERT_TRUE(stream.write_all(frame.bytes()));
  std::string rest;
  for (auto n = stream.read_some(buf); n && *n > 0; n = stream.read_some(buf)) rest.append(reinterpret_cast<char*>(buf.data()), *n);
  // The refusal reaches the program inside the WebSocket stream, naming the secret, before the
  // stream ends.
  EXPECT_NE(rest.find("Tovrel: a frame has the placeholder of API_KEY."), std::string::npos);
  auto events = std::move(proxy).finish();
  // The order matters: finish() cuts the proxy's connections, which ends the service's read loop.
  // The join then returns, and the service's texts can be read.
  wss.join();
  ASSERT_GE(events.size(), 2u);
  // The upgrade leaves the first event, with status 101. The refused frame adds its own later,
  // which the loop below looks for without fixing its place.
  EXPECT_EQ(events[0].outcome, ProxyOutcome::Swapped);
  EXPECT_EQ(events[0].status, 101);
  EXPECT_NE(wss.upgrade.find("Authorization: Bearer " + kReal + "\r\n"), std::string::npos);
  EXPECT_EQ(wss.upgrade.find("Sec-WebSocket-Extensions"), std::string::npos);
  EXPECT_EQ(wss.from_program.find(placeholder), std::string::npos);
  bool refused = false;
  for (const auto& e : events) refused = refused || e.outcome == ProxyOutcome::Refused;
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tovrel::broker::proxy::listener

namespace tovrel::broker::proxy::listener {
namespace {

TEST_F(ProxyFixture, KeptAliveServiceConnectionsAreRetriedOnlyWithoutABody) {
  auto proxy = start();
  std::string h = "Host: " + host_header() + "\r\n";
  // All three requests are written in one go on one client connection, so the proxy also has to
  // keep the bytes of the later ones while it answers the first.
  std::string requests = "GET /1 HTTP/1.1\r\n" + h + "\r\n" + "GET /2 HTTP/1.1\r\n" + h + "\r\n" +
                         "POST /3 HTTP/1.1\r\n" + h + "Content-Length: 3\r\n\r\nabc";
  auto answer = through(proxy, requests);
  // The service closes each connection after one answer without saying so: the second
  // request is sent again on a fresh connection, the third (with a body) is not.
  auto first = answer.find("HTTP/1.1 200 OK");
  auto second = answer.find("HTTP/1.1 200 OK", first + 1);
  EXPECT_NE(first, std::string::npos) << answer;
  EXPECT_NE(second, std::string::npos) << answer;
  // A lost GET may be repeated without harm. A POST may already have been acted on when the
  // connection broke, so the program gets a 502 and decides for itself.
  EXPECT_NE(answer.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << answer;
  EXPECT_NE(answer.find("The service closed the connection."), std::string::npos);
  // One connection for /1 and a fresh one for /2 at the least.
  EXPECT_GE(service.connections(), 2);
}

// The answers of one client connection share their replacer: what one answer held back or
// found must not reach the next one's bytes or event.
TEST_F(ProxyFixture, EachAnswerOnAKeptAliveConnectionIsCheckedOnItsOwn) {
  auto proxy = start();
  std::string h = "Host: " + host_header() + "\r\n";
  std::string with_placeholder = "GET /1 HTTP/1.1\r\n" + h + "Authorization: Bearer " + placeholder + "\r\n\r\n";
  std::string without = "GET /2 HTTP/1.1\r\n" + h + "\r\n";
  // The requests alternate with and without the placeholder, so anything left over from an answer
  // with an echo would show in the one after it. The last one asks for the close that ends the
  // read in `through`.
  auto answer = through(proxy, with_placeholder + without + with_placeholder + without + "GET /5 HTTP/1.1\r\n" + h +
                                   "Connection: close\r\n\r\n");
  EXPECT_EQ(answer.find(kReal), std::string::npos) << answer;
  // Every answer arrives whole: its body is the request the service got, with the
  // placeholder back in place of the real value, and nothing carried over from before.
  auto got = service.requests();
  ASSERT_EQ(got.size(), 5u) << answer;
  std::size_t at = 0;
  for (auto request : got) {
    // Turns the request as the service saw it into what the program should see. `request` is a
    // copy, so the recorded one stays as it was.
    for (auto real = request.find(kReal); real != std::string::npos; real = request.find(kReal)) {
      request.replace(real, kReal.size(), placeholder);
    }
    auto body = "Content-Length: " + std::to_string(request.size()) + "\r\n\r\n" + request;
    // Each search starts where the last match ended. The answers must therefore come in order and
    // whole, with their own lengths, and one match cannot serve for two.
    at = answer.find(body, at);
    ASSERT_NE(at, std::string::npos) << answer;
    at += body.size();
  }
  auto events = std::move(proxy).finish();
  ASSERT_EQ(events.size(), 5u);
  const std::optional<std::string> echoed = "The answer had a real value. The program got the placeholder.";
  const std::array<std::optional<std::string>, 5> reasons{echoed, std::nullopt, echoed, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].reason, reasons[i]) << i;
    // Requests 0 and 2 carried the placeholder, so they are Swapped. 1, 3 and 4 are Passed; the `i
    // < 4` keeps the even number 4 out of the first group.
    EXPECT_EQ(events[i].outcome, i % 2 == 0 && i < 4 ? ProxyOutcome::Swapped : ProxyOutcome::Passed) << i;
  }
}

// A service that sends an answer's head and only then, once the program has it, the body
// (as a stream of events does): the proxy must not hold the head back for the body.
TEST_F(ProxyFixture, AHeadWhoseBodyIsLateReachesTheProgramAtOnce) {
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  const auto port = listener.local_addr()->port();
  // Shared between the test and the service's thread, hence atomic. It is the signal that the body
  // may now be sent.
  std::atomic<bool> head_seen{false};
  std::thread late([&] {
    auto s = io::accept_from(listener, 10s);
    if (!s) return;
    auto stream = tls::Stream::accept(std::move(*s), pki.server);
    if (!stream) return;
    std::string request;
    std::vector<std::uint8_t> buf(4096);
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = stream->read_some(buf);
      if (!n || *n == 0) return;
      request.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    (void)stream->write_all(codec::as_bytes(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")));
    // Waits at most 1000 * 10 ms = 10 s and then sends the body in any case. A proxy that held the
    // head back would so deliver both together and fail the check, not hang the test, whose own
    // reads wait 20 s.
    for (int i = 0; i < 1000 && !head_seen; ++i) std::this_thread::sleep_for(10ms);
    (void)stream->write_all(codec::as_bytes(std::string_view("later")));
  });
  std::vector<ProxySecret> secrets;
  secrets.push_back({"API_KEY", placeholder, SecretBytes(kReal), {*HostRule::parse("localhost:" + std::to_string(port))}});
  std::vector<http::Bytes> roots{pki.ca.der};
  auto proxy = RunProxy::start_with_access(std::move(secrets), {http::TlsClient::build(roots).value(), false, false},
                                           std::nullopt, false)
                   .value();
  auto s = io::connect_tcp(proxy.addr(), 2000ms).value();
  (void)s.set_read_timeout(20s);
  const auto target = "localhost:" + std::to_string(port);
  ASSERT_TRUE(s.write_all(codec::as_bytes("CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: " + basic(proxy) +
                                          "\r\n\r\n")));
  std::string reply;
  std::uint8_t c = 0;
  while (!reply.ends_with("\r\n\r\n") && s.read_some(std::span(&c, 1)).value_or(0) == 1) reply.push_back(char(c));
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  std::vector<x509::Bytes> run_root{proxy.core()->run_ca().der()};
  auto stream = tls::Stream::connect(std::move(s), tls::ClientConfig::verified(run_root, false).value(), "localhost").value();
  // The placeholder puts the real value on this service connection, so the answer has to be
  // searched for it. That search is what could tempt a proxy to wait for the body.
  ASSERT_TRUE(stream.write_all(codec::as_bytes("GET /events HTTP/1.1\r\nHost: " + target + "\r\nAuthorization: Bearer " +
                                               placeholder + "\r\n\r\n")));
  std::string answer;
  std::vector<std::uint8_t> buf(4096);
  while (answer.find("\r\n\r\n") == std::string::npos) {
    auto n = stream.read_some(buf);
    if (!n || *n == 0) break;
    answer.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  // True only if the head is complete and no part of the search for `later` succeeds yet, so a
  // head that arrived together with its body does not count.
  head_seen = answer.find("\r\n\r\n") != std::string::npos && answer.find("later") == std::string::npos;
  while (!answer.ends_with("later")) {
    auto n = stream.read_some(buf);
    if (!n || *n == 0) break;
    answer.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  late.join();
  // Read after the join, when the service's thread can no longer be waiting on it.
  EXPECT_TRUE(head_seen) << answer;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nlater")) << answer;
}

TEST_F(ProxyFixture, CodedAnswersAreRefusedOnlyOnConnectionsThatCarriedARealValue) {
  LoopbackServer gzip([](Exchange& ex) {
    // The body is not real gzip. The header alone has to decide, as the proxy does not get to see
    // the text inside.
    ex.answer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\nConnection: close\r\n\r\nzzzz";
  }, pki.server);
  std::vector<ProxySecret> secrets;
  secrets.push_back({"API_KEY", placeholder, SecretBytes(kReal), {*HostRule::parse("localhost:" + std::to_string(gzip.port()))}});
  std::vector<http::Bytes> roots{pki.ca.der};
  auto proxy = RunProxy::start_with_access(std::move(secrets), {http::TlsClient::build(roots).value(), false, false},
                                           std::nullopt, false)
                   .value();
  // `auth` is a whole header line with its line end, or empty. Each call makes a new client
  // connection, so the second does not inherit that the first one carried a real value.
  auto send = [&](std::string auth) {
    auto s = io::connect_tcp(proxy.addr(), 2000ms).value();
    (void)s.set_read_timeout(10s);
    auto c = "CONNECT localhost:" + std::to_string(gzip.port()) + " HTTP/1.1\r\nProxy-Authorization: " + basic(proxy) + "\r\n\r\n";
    (void)s.write_all(codec::as_bytes(c));
    std::vector<std::uint8_t> one(1);
    std::string reply;
    while (!reply.ends_with("\r\n\r\n") && s.read_some(one).value_or(0) == 1) reply.push_back(char(one[0]));
    std::vector<x509::Bytes> run_roots{proxy.core()->run_ca().der()};
    auto stream = tls::Stream::connect(std::move(s), tls::ClientConfig::verified(run_roots, false).value(), "localhost").value();
    auto req = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(gzip.port()) + "\r\n" + auth + "\r\n";
    (void)stream.write_all(codec::as_bytes(req));
    std::string all;
    std::vector<std::uint8_t> buf(4096);
    for (auto n = stream.read_some(buf); n && *n > 0; n = stream.read_some(buf)) all.append(reinterpret_cast<char*>(buf.data()), *n);
    return all;
  };
  auto carried = send("Authorization: Bearer " + placeholder + "\r\n");
  EXPECT_TRUE(carried.starts_with("HTTP/1.1 502")) << carried;
  // No real value was sent here, so there is none the service could echo and the coded answer may
  // pass. The event still notes that it could not be checked.
  auto plain = send("");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK")) << plain;
  auto events = std::move(proxy).finish();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].outcome, ProxyOutcome::Failed);
  EXPECT_EQ(events[1].reason, "The answer was compressed, so Tovrel could not check it for a real value.");
}

TEST(RunCa, OneConstraintPerHostAndLeavesForSubdomains) {
  std::vector<ProxySecret> secrets;
  secrets.push_back({"A", "x", SecretBytes(std::string_view("v")), {*HostRule::parse("api.example.com")}});
  // The same host as above with a port. Name constraints in a certificate know names and no ports,
  // so the two rules must give one entry in hosts().
  secrets.push_back({"B", "y", SecretBytes(std::string_view("w")), {*HostRule::parse("api.example.com:8443")}});
  auto core = engine::ProxyCore::with_access(std::move(secrets), {std::nullopt, http::TlsClient::build().value(), nullptr, false},
                                             std::nullopt, false)
                  .value();
  EXPECT_EQ(core->hosts(), std::vector<std::string>{"api.example.com"});
  auto pem = core->run_ca().pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
  // A leaf for a subdomain verifies under the CA's name constraints.
  auto leaf = core->server_config("eu.api.example.com");
  ASSERT_TRUE(leaf.has_value());
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  auto port = listener.local_addr()->port();
  // The server side needs its own thread because both ends of a handshake wait for each other. Its
  // result is dropped: the client's verification is what the test is about.
  std::thread server([&] {
    auto s = io::accept_from(listener, 5000ms);
    if (s) (void)tls::Stream::accept(std::move(*s), *leaf);
  });
  // The run's CA is the client's only root, so success means that the leaf chains to it, fits its
  // constraints and names the subdomain.
  std::vector<x509::Bytes> roots{core->run_ca().der()};
  auto client = tls::ClientConfig::verified(roots, false).value();
  auto ok = tls::Stream::connect(io::connect_tcp(io::SocketAddr::loopback_v4(port), 2000ms).value(), client,
                                 "eu.api.example.com");
  server.join();
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().detail);
}

}  // namespace
}  // namespace tovrel::broker::proxy::listener

namespace tovrel::broker::proxy::listener {
namespace {

TEST_F(ProxyFixture, AtMost256ConnectionsAreServedAtOnce) {
  auto proxy = start();
  std::vector<io::Socket> held;
  // The proxy refuses when the count before a new connection is already 256. The last of these
  // finds 255 and is let in; the next one finds 256 and is closed.
  for (int i = 0; i < kMaxConnections; ++i) held.push_back(io::connect_tcp(proxy.addr(), 2000ms).value());
  // Each held connection is served (it waits for its first request) before the next accept.
  auto extra = io::connect_tcp(proxy.addr(), 2000ms).value();
  (void)extra.set_read_timeout(5s);
  std::vector<std::uint8_t> buf(16);
  auto n = extra.read_some(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);  // closed at once, without a byte
  // The refused connection raises the count for a moment, but lowers it before its socket closes.
  // Once the end has been read above, the count is back at 256.
  EXPECT_EQ(proxy.active(), kMaxConnections);
  // Closing the client's end finishes that connection's thread, which lowers the count as its last
  // step. The loop below allows up to 2 s for it, since a connect made too early would be refused
  // as well.
  held.front().close();
  // Once one ends a new connection is served again: it gets the credential refusal.
  for (int tries = 0; tries < 100 && proxy.active() == kMaxConnections; ++tries) std::this_thread::sleep_for(20ms);
  auto again = io::connect_tcp(proxy.addr(), 2000ms).value();
  (void)again.set_read_timeout(5s);
  (void)again.write_all(codec::as_bytes("CONNECT x:1 HTTP/1.1\r\n\r\n"));
  auto answer = again.read_some(buf);
  ASSERT_TRUE(answer.has_value());
  // `buf` holds 16 bytes, so this is just the beginning of the 407. That a byte comes at all
  // separates it from the refusal above.
  EXPECT_GT(*answer, 0u);
}

}  // namespace
}  // namespace tovrel::broker::proxy::listener

namespace tovrel::broker::proxy::listener {
namespace {

// A service that answers one request per connection and notes whether each handshake
// resumed an earlier session.
class ResumeService {
 public:
  explicit ResumeService(const tls::ServerConfig& config)
      : listener_(io::listen_loopback(io::SocketAddr::loopback_v4(0)).value()) {
    port_ = listener_.local_addr()->port();
    thread_ = std::thread([this, config] {
      while (!stop_) {
        // The short wait makes the loop look at `stop_` about ten times a second, so the
        // destructor is not left waiting for a client.
        auto s = io::accept_from(listener_, std::chrono::milliseconds(100));
        if (!s || stop_) continue;
        auto stream = tls::Stream::accept(std::move(*s), config);
        if (!stream) continue;
        (void)stream->socket().set_read_timeout(std::chrono::seconds(10));
        std::string head;
        std::vector<std::uint8_t> buf(4096);
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = stream->read_some(buf);
          if (!n || *n == 0) break;
          head.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        {
          std::lock_guard lock(mutex_);
          // Noted before the answer is written: a client that has its answer will find the entry
          // in resumed(). The lock is needed because the test's thread reads the list while this
          // one runs.
          resumed_.push_back(stream->resumed());
        }
        (void)stream->write_all(codec::as_bytes(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
        stream->close_notify();
      }
    });
  }
  ~ResumeService() {
    // The flag has to be set before the join, as it is what ends the loop.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<bool> resumed() const {
    // The list is copied under the lock, so the caller can compare it while the service goes on.
    std::lock_guard lock(mutex_);
    return resumed_;
  }

 private:
  io::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<bool> resumed_;
  std::thread thread_;
};

struct ResumeFixture : ProxyFixture {
  // Both services share one server configuration, so either would take the other's ticket.
  ResumeService first{pki.server};
  ResumeService second{pki.server};

  // One secret with a rule for each service, so a single placeholder works for both and the
  // services differ in nothing but the port.
  RunProxy start_for_both() {
    std::vector<ProxySecret> secrets;
    secrets.push_back({"API_KEY", placeholder, SecretBytes(kReal),
                       {*HostRule::parse("localhost:" + std::to_string(first.port())),
                        *HostRule::parse("localhost:" + std::to_string(second.port()))}});
    std::vector<http::Bytes> roots{pki.ca.der};
    RunProxyOptions options{http::TlsClient::build(roots).value(), true, false};
    return RunProxy::start_with_access(std::move(secrets), std::move(options), std::nullopt, false).value();
  }

  // Makes one request on a new client connection that is closed afterwards. A resumed session at
  // the service therefore comes from what the proxy kept, not from a connection left open.
  std::string get(const RunProxy& proxy, const ResumeService& to) {
    auto host = "localhost:" + std::to_string(to.port());
    auto s = io::connect_tcp(proxy.addr(), 2000ms).value();
    (void)s.set_read_timeout(10s);
    (void)s.write_all(codec::as_bytes("CONNECT " + host + " HTTP/1.1\r\nProxy-Authorization: " + basic(proxy) + "\r\n\r\n"));
    std::string reply;
    std::uint8_t c = 0;
    while (!reply.ends_with("\r\n\r\n") && s.read_some(std::span(&c, 1)).value_or(0) == 1) reply.push_back(char(c));
    std::vector<x509::Bytes> roots{proxy.core()->run_ca().der()};
    auto stream = tls::Stream::connect(std::move(s), tls::ClientConfig::verified(roots, false).value(), "localhost");
    if (!stream) return "handshake failed";
    (void)stream->write_all(codec::as_bytes("GET / HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                                            placeholder + "\r\nConnection: close\r\n\r\n"));
    std::string answer;
    std::vector<std::uint8_t> buf(4096);
    for (auto n = stream->read_some(buf); n && *n > 0; n = stream->read_some(buf)) answer.append(reinterpret_cast<char*>(buf.data()), *n);
    return answer;
  }
};

TEST_F(ResumeFixture, LaterConnectionsResumeOnlyTheSessionOfTheirOwnService) {
  auto proxy = start_for_both();
  // Called in the order first, second, first, first, second. The second service's first handshake
  // is full although a session of the first is at hand: sessions are kept by host and port, not by
  // host alone. After that each finds its own.
  EXPECT_TRUE(get(proxy, first).ends_with("ok"));
  EXPECT_TRUE(get(proxy, second).ends_with("ok"));
  EXPECT_TRUE(get(proxy, first).ends_with("ok"));
  EXPECT_TRUE(get(proxy, first).ends_with("ok"));
  EXPECT_TRUE(get(proxy, second).ends_with("ok"));
  EXPECT_EQ(first.resumed(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(second.resumed(), (std::vector<bool>{false, true}));
  // Taken from the running proxy's core and not through finish(), since the requests are already
  // answered.
  auto events = proxy.core()->events();
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.outcome, ProxyOutcome::Swapped);
}

TEST_F(ResumeFixture, KeptSessionsGoWhenTheProxyStops) {
  auto proxy = start_for_both();
  EXPECT_TRUE(get(proxy, first).ends_with("ok"));
  // A shared pointer of the test's own keeps the core alive, so it can still be asked after the
  // proxy has stopped.
  auto core = proxy.core();
  // Taking a session removes it from the store, which is why the request after this one finds none
  // and starts afresh.
  auto held = core->take_session("localhost", first.port());
  ASSERT_TRUE(held) << "the first connection left its session";
  EXPECT_TRUE(get(proxy, first).ends_with("ok"));  // a full handshake, which keeps another
  proxy.stop();
  // The session left by the second request was dropped by the stop, so nothing is there to take.
  EXPECT_FALSE(core->take_session("localhost", first.port()));
  // A connection that ends late may still try to leave its session. Handing back the one taken
  // earlier plays that case, and the closed core must not store it.
  core->keep_session("localhost", first.port(), std::move(held));
  EXPECT_FALSE(core->take_session("localhost", first.port())) << "nothing is kept once the proxy closed";
}

}  // namespace
}  // namespace tovrel::broker::proxy::listener
