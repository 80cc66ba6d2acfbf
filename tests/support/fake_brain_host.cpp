/*
 * Answers HTTP requests on a loopback port from one background thread, in plain text or over TLS,
 * one request to a connection. `serve` reads and parses a request, replies to readiness checks
 * itself and passes the rest to `answer`. There the request is recorded, offered to the test's
 * script, checked for its bearer token and finally applied to a bounded set of held hashes. Test
 * threads set up and read that state through methods that take the same mutex.
 */
#include "tests/support/fake_brain_host.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "common/codec.hpp"

namespace tovrel::testing {
namespace {

constexpr std::string_view kHeadsPath = "/v1/heads/";

std::string lower(std::string_view text) {
  std::string out;
  // `tolower` is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The value of a header in a request head, found without regard to case.
std::string header(const std::string& head, std::string_view name) {
  // The leading line break ties the match to the start of a header line. Lowering keeps the
  // length, so the position also fits the original head.
  const auto at = lower(head).find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  // The 3 covers the line break and the colon: for "Host" the value is looked for from `at` + 7.
  auto start = at + 3 + name.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string reply_text(const FakeBrainHost::Reply& reply) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     reply.status, reply.body.size(), reply.body);
}

}  // namespace

FakeBrainHost::FakeBrainHost(std::size_t room, std::optional<tls::ServerConfig> tls) : room_(room), tls_(std::move(tls)) {
  auto l = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  if (!l) throw std::runtime_error("listen failed");
  listener_ = std::move(*l);
  port_ = listener_.local_addr().value().port();
  // The thread starts last because `run` uses the listener at once.
  thread_ = std::thread([this] { run(); });
}

FakeBrainHost::~FakeBrainHost() {
  // The flag goes up before the wake-up connection, so `run` sees it as soon as accept returns;
  // the join then keeps the members alive until the thread is done.
  stop_ = true;
  listener_.shutdown_both();
  if (auto wake = io::connect_tcp(io::SocketAddr::loopback_v4(port_), std::chrono::milliseconds(500)); wake) wake->close();
  thread_.join();
}

void FakeBrainHost::script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeBrainHost::expect_bearer(std::string token) {
  std::lock_guard lock(mutex_);
  bearer_ = std::move(token);
}

void FakeBrainHost::hold(std::string hash) {
  std::lock_guard lock(mutex_);
  // The room limit is not applied here, so a test can start with a full host.
  held_.insert(std::move(hash));
}

std::set<std::string> FakeBrainHost::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::vector<FakeBrainHost::Request> FakeBrainHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeBrainHost::run() {
  while (!stop_) {
    // The short timeout brings the loop back to check `stop_` even when nobody connects.
    auto s = io::accept_from(listener_, std::chrono::milliseconds(200));
    if (!s || stop_) continue;
    (void)s->set_read_timeout(std::chrono::seconds(10));
    if (tls_) {
      auto stream = tls::Stream::accept(std::move(*s), *tls_);
      // A failed handshake costs that connection alone and leaves no recorded request.
      if (!stream) continue;
      serve(*stream);
      stream->close_notify();
    } else {
      serve(*s);
    }
  }
}

// `S` is a plain socket or a TLS stream. A peer that stops before its request is complete gets no
// reply.
template <class S>
void FakeBrainHost::serve(S& stream) {
  std::vector<std::uint8_t> buf(65536);
  std::string got;
  auto read_more = [&] {
    auto n = stream.read_some(buf);
    if (!n || *n == 0) return false;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    return true;
  };
  while (got.find("\r\n\r\n") == std::string::npos)
    if (!read_more()) return;
  // A read may bring part of the body along with the head, so body bytes are counted from here.
  const auto head_end = got.find("\r\n\r\n") + 4;
  const std::string head = got.substr(0, head_end);
  Request request;
  request.method = head.substr(0, head.find(' '));
  const auto path_start = head.find(' ') + 1;
  // In "PUT /v1/heads/ab HTTP/1.1" the path runs from index 4 to the space at 16, which makes the
  // hash "ab".
  const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
  if (path.starts_with(kHeadsPath)) request.hash = path.substr(kHeadsPath.size());
  const bool health = request.method == "GET" && path == "/health";
  const bool question = request.method == "POST" && path == "/v1/systemone";
  if (health || question) {
    // Readiness checks are answered without being recorded: the brain is always ready.
    const std::string ready = health ? R"({"status":"ok"})" : R"({"answers":{"ready":{"noul":0.99}}})";
    // `stoul` throws on empty text; the leading "0" turns a missing length into 0 and leaves "12"
    // as 12.
    while (got.size() - head_end < std::stoul("0" + header(head, "Content-Length")))
      if (!read_more()) return;
    (void)stream.write_all(codec::as_bytes(reply_text({200, ready})));
    return;
  }
  request.bearer = header(head, "Authorization");
  if (request.bearer.starts_with("Bearer ")) request.bearer.erase(0, 7);
  if (auto manifest = codec::base64url_decode(header(head, "Tovrel-Manifest"))) {
    request.manifest.assign(manifest->begin(), manifest->end());
  }
  const std::string length = header(head, "Content-Length");
  const std::size_t want = length.empty() ? 0 : std::stoul(length);
  // A client that sends Expect may hold its body back until this interim reply, so it must go out
  // before the body is awaited.
  if (!header(head, "Expect").empty()) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!stream.write_all(codec::as_bytes(kContinue))) return;
  }
  while (got.size() - head_end < want)
    if (!read_more()) return;
  // Only the size of the body is kept, not its bytes.
  request.body_bytes = got.size() - head_end;
  const auto reply = answer(request);
  (void)stream.write_all(codec::as_bytes(reply_text(reply)));
}

FakeBrainHost::Reply FakeBrainHost::answer(const Request& request) {
  std::lock_guard lock(mutex_);
  // Recorded before any decision, so refused and scripted requests show up too.
  requests_.push_back(request);
  if (script_) {
    // The script runs with the mutex held. An empty result falls through to the normal rules.
    if (auto scripted = script_(request)) return *scripted;
  }
  if (bearer_ && request.bearer != *bearer_) return {401, R"({"detail":{"code":"bad_token"}})"};
  const std::string named = fmt::format(R"({{"heads":"{}"}})", request.hash);
  if (request.method == "DELETE") {
    if (held_.erase(request.hash) == 0) return {404, R"({"detail":{"code":"unknown_heads"}})"};
    return {204, ""};
  }
  if (request.method != "PUT") return {405, "{}"};
  // Checked before the room: with room for one, PUT a gives 201, PUT b 409, and PUT a again 200.
  if (held_.contains(request.hash)) return {200, named};
  if (held_.size() >= room_) return {409, R"({"detail":{"code":"heads_full"}})"};
  held_.insert(request.hash);
  return {201, named};
}

}  // namespace tovrel::testing
