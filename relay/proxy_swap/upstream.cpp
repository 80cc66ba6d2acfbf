#include "relay/proxy_swap/upstream.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "broker/proxy_per_run/public_addr.hpp"
#include "common/ascii.hpp"
#include "common/text.hpp"

namespace tovrel_relay::proxy::upstream {
namespace {

namespace ascii = tovrel::ascii;
using tovrel::SecretBytes;
using tovrel::io::IoResult;
using tovrel::io::SocketAddr;

constexpr std::size_t kRead = 16384;

// A connection in a session's keep.
struct HeldConn final : session::SessionKeep::Kept {
  HeldConn(Conn c, std::optional<Masking> m) : kept{std::move(c), std::move(m)} {}
  KeptConn kept;
};
// The same reuse window as the client's other kept connections.
static_assert(session::SessionKeep::kIdle == tovrel::http::KeptConnection::kReuseWithin);


// The address as 4 or 16 bytes, an IPv4-mapped IPv6 address as its 4.
std::vector<std::uint8_t> address_bytes(const SocketAddr& addr) {
  if (addr.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
    return {b, b + 4};
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return {b + 12, b + 16};
  return {b, b + 16};
}

std::string_view text_of(const SecretBytes& bytes) { return bytes.view(); }

}  // namespace

bool in_network(const SocketAddr& address, const config::BlockedNetwork& network) {
  const auto a = address_bytes(address);
  const auto n = address_bytes(network.address);
  if (a.size() != n.size()) return false;
  const unsigned bits = std::min<unsigned>(network.prefix, static_cast<unsigned>(a.size() * 8));
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8;
    const unsigned mask = 0x80u >> (i % 8);
    if ((a[byte] & mask) != (n[byte] & mask)) return false;
  }
  return true;
}

error::RelayResult<std::shared_ptr<const Upstream>> Upstream::make(const config::UpstreamOptions& options) {
  auto tls = tovrel::http::TlsClient::build(options.root_certificates);
  if (!tls) return tovrel::fail("relay_error", "The system certificate roots cannot be loaded.");
  config::UpstreamOptions copy = options;
  return std::shared_ptr<const Upstream>(new Upstream(std::move(copy), std::move(*tls)));
}

std::vector<SocketAddr> Upstream::candidates(const std::string& host, std::uint16_t port) const {
  for (const auto& fixed : options_.fixed_addresses) {
    if (fixed.host == host && fixed.port == port) return {fixed.address};
  }
  auto found = tovrel::io::resolve(host, port);
  if (!found) return {};
  std::vector<SocketAddr> out;
  for (const auto& addr : *found) {
    if (!tovrel::broker::proxy::public_addr::is_public_ip(addr.storage)) continue;
    if (std::any_of(options_.blocked_networks.begin(), options_.blocked_networks.end(),
                    [&](const config::BlockedNetwork& net) { return in_network(addr, net); })) {
      continue;
    }
    out.push_back(addr);
  }
  return out;
}

std::expected<Conn, std::string> Upstream::connect(const std::string& host, std::uint16_t port) const {
  std::optional<tovrel::io::Socket> socket;
  for (const auto& addr : candidates(host, port)) {
    auto made = tovrel::io::connect_tcp(addr, options_.connect_timeout);
    if (made) {
      socket = std::move(*made);
      break;
    }
  }
  if (!socket) return std::unexpected(std::string("The upstream host cannot be reached."));
  if (!socket->set_read_timeout(options_.request_timeout) || !socket->set_write_timeout(options_.request_timeout)) {
    return std::unexpected(std::string("The upstream connection failed."));
  }
  (void)socket->set_no_delay();
  if (!tovrel::tls::valid_server_name(host)) return std::unexpected(std::string("The host name is not valid."));
  auto stream = tovrel::tls::Stream::connect(std::move(*socket), tls_.config(), host, take_session(host, port),
                                             tovrel::tls::Transfer::bulk);
  if (!stream) return std::unexpected(std::string("The TLS handshake with the upstream host failed."));
  return Conn(std::move(*stream));
}

tovrel::tls::ResumableSession Upstream::take_session(const std::string& host, std::uint16_t port) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find({host, port});
  if (it == sessions_.end() || it->second.empty()) return {};
  auto session = std::move(it->second.back());
  it->second.pop_back();
  return session;
}

void Upstream::keep_session(const std::string& host, std::uint16_t port, tovrel::tls::ResumableSession session) const {
  if (!session) return;
  std::lock_guard lock(sessions_mutex_);
  const std::pair<std::string, std::uint16_t> key{host, port};
  if (!sessions_.contains(key) && sessions_.size() >= kSessionHosts) sessions_.erase(sessions_.begin());
  auto& kept = sessions_[key];
  if (kept.size() >= kSessionsPerHost) kept.erase(kept.begin());
  kept.push_back(std::move(session));
}

std::string keep_key(std::string_view host, std::uint16_t port) {
  std::string key(host);
  key += ':';
  key += std::to_string(port);
  return key;
}

std::optional<KeptConn> take_kept(const KeepPlace& place) {
  auto kept = place.keep->take(place.key);
  auto* held = dynamic_cast<HeldConn*>(kept.get());
  if (held == nullptr) return std::nullopt;
  // Anything to read on an idle connection is a close or a host that spoke out of turn.
  pollfd p{held->kept.conn.stream().socket().fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return std::nullopt;
  return std::move(held->kept);
}

IoResult<void> send_request(Conn& conn, std::string_view method, std::string_view target, std::string_view host,
                            const std::vector<swap::Header>& headers, std::span<const std::uint8_t> body) {
  SecretBytes head = SecretBytes::with_capacity(512);
  head.append(method);
  head.push_back(' ');
  head.append(target);
  head.append(std::string_view(" HTTP/1.1\r\nHost: "));
  head.append(host);
  head.append(std::string_view("\r\n"));
  for (const auto& header : headers) {
    head.append(header.name);
    head.append(std::string_view(": "));
    head.append(header.value.view());
    head.append(std::string_view("\r\n"));
  }
  const bool with_body = ascii::iequals(method, "POST") || ascii::iequals(method, "PUT") || ascii::iequals(method, "PATCH");
  if (with_body || !body.empty()) head.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  head.append(std::string_view("\r\n"));
  if (auto ok = conn.stream().write_all(head.bytes()); !ok) return ok;
  if (!body.empty()) return conn.stream().write_all(body);
  return {};
}

std::expected<ResponseHead, std::string> read_response_head(Conn& conn, std::string_view method, bool* silent) {
  if (silent != nullptr) *silent = false;
  for (bool first = true;; first = false) {
    auto raw = conn.read_head();
    if (!raw || !*raw) {
      if (silent != nullptr) *silent = first && conn.buffered() == 0;
      return std::unexpected(std::string("The upstream response head could not be read."));
    }
    const SecretBytes& bytes = **raw;
    const std::string_view text = text_of(bytes);
    if (!text.starts_with("HTTP/1.1 ")) return std::unexpected(std::string("The upstream response is not HTTP/1.1."));
    auto parsed = http1::parse_response_head(bytes.bytes(), method);
    if (!parsed) {
      if (parsed.error().find("status") != std::string::npos) {
        return std::unexpected(std::string("The upstream status is not valid."));
      }
      if (parsed.error().find("length") != std::string::npos) {
        return std::unexpected(std::string("The upstream Content-Length is not valid."));
      }
      return std::unexpected(std::string("The upstream response head is not valid."));
    }
    if (parsed->status >= 100 && parsed->status < 200 && parsed->status != 101) continue;
    ResponseHead out;
    out.status = parsed->status;
    out.framing = parsed->framing;
    out.closes = parsed->close;
    std::size_t at = text.find("\r\n") + 2;
    std::size_t count = 0;
    while (at < text.size()) {
      const auto end = text.find("\r\n", at);
      if (end == std::string_view::npos || end == at) break;
      const auto line = text.substr(at, end - at);
      at = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || ++count > 100) {
        return std::unexpected(std::string("The upstream response head is not valid."));
      }
      const std::string name(line.substr(0, colon));
      const auto value = ascii::trim(line.substr(colon + 1));
      if (ascii::iequals(name, "content-length")) {
        auto length = ascii::parse_decimal(value, UINT64_MAX);
        if (length) out.content_length = *length;
      }
      if (ascii::iequals(name, "content-encoding") &&
          (!tovrel::text::is_valid_utf8(value) || !ascii::iequals(value, "identity"))) {
        out.compressed = true;
      }
      out.headers.push_back(swap::Header{name, SecretBytes(value)});
    }
    return out;
  }
}

BodyReader::BodyReader(Conn conn, http1::Framing framing, Masking masking, std::optional<KeepPlace> back)
    : conn_(std::move(conn)), back_(std::move(back)), masking_(std::move(masking)) {
  switch (framing.kind) {
    case http1::BodyKind::None: state_ = State::Done; break;
    case http1::BodyKind::Length:
      state_ = State::Length;
      left_ = framing.length;
      break;
    case http1::BodyKind::Chunked: state_ = State::ChunkSize; break;
    case http1::BodyKind::UntilClose:
      state_ = State::UntilClose;
      back_.reset();
      break;
  }
  if (state_ == State::Done) give_back();
  if (state_ == State::Length && left_ >= http1::kPipeAtLeast) start_reading();
}

BodyReader::~BodyReader() { stop_reading(); }

void BodyReader::start_reading() {
  pieces_ = std::make_unique<http1::Pieces>();
  try {
    reading_ = std::thread([this, left = left_] {
      for (std::uint64_t rest = left; rest > 0;) {
        auto spare = pieces_->room();
        if (!spare) return pieces_->end(std::nullopt);
        auto piece = conn_->read_some(static_cast<std::size_t>(std::min<std::uint64_t>(rest, http1::kPipedPiece)),
                                      std::move(*spare));
        if (!piece) return pieces_->end(piece.error());
        if (piece->empty()) return pieces_->end(http1::unexpected_end());
        rest -= piece->size();
        pieces_->push(std::move(*piece));
      }
      pieces_->end(std::nullopt);
    });
  } catch (const std::system_error&) {
    pieces_.reset();  // read in turn on the caller's thread
  }
}

void BodyReader::stop_reading() {
  if (!reading_.joinable()) return;
  pieces_->stop();
  // A reader waiting on the host for bytes nobody wants any more is woken by the close.
  if (conn_) ::shutdown(conn_->stream().socket().fd(), SHUT_RDWR);
  reading_.join();
}

IoResult<void> BodyReader::next_piped() {
  pieces_->give_back(spare());
  auto piece = pieces_->pop();
  if (!piece) {
    const auto error = pieces_->error();
    reading_.join();
    if (error) return std::unexpected(*error);
    return std::unexpected(http1::unexpected_end());
  }
  left_ -= std::min<std::uint64_t>(left_, piece->size());
  if (left_ == 0) {
    reading_.join();
    state_ = State::Done;
  }
  take(std::move(*piece), state_ == State::Done);
  if (state_ == State::Done) give_back();
  return {};
}

void BodyReader::give_back() {
  // Bytes after the end of the answer: the host spoke out of turn, so the connection goes.
  // The replacer has finished this answer (or had none to mask) and goes back with it.
  if (back_ && conn_ && conn_->buffered() == 0) {
    masking_.replacer.restart();
    back_->keep->put(std::move(back_->key), std::make_unique<HeldConn>(std::move(*conn_), std::move(masking_)));
  }
  conn_.reset();
  back_.reset();
}

void BodyReader::take(SecretBytes bytes, bool last) {
  SecretBytes out = masking_.replacer.feed(std::move(bytes));
  if (last) out.append(masking_.replacer.finish().bytes());
  waiting_ = std::move(out);
  at_ = 0;
}

SecretBytes BodyReader::spare() {
  at_ = 0;
  return std::move(waiting_);
}

IoResult<void> BodyReader::next() {
  switch (state_) {
    case State::Done: return {};
    case State::Length: {
      if (reading_.joinable()) return next_piped();
      auto piece = conn_->read_some(static_cast<std::size_t>(std::min<std::uint64_t>(kRead, left_)), spare());
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) return std::unexpected(http1::unexpected_end());
      left_ -= piece->size();
      if (left_ == 0) state_ = State::Done;
      take(std::move(*piece), state_ == State::Done);
      if (state_ == State::Done) give_back();
      return {};
    }
    case State::ChunkSize: {
      auto line = conn_->read_line();
      if (!line) return std::unexpected(line.error());
      auto size = http1::chunk_size(line->view());
      if (!size) return std::unexpected(http1::invalid_data("chunk size is not valid"));
      if (*size > 0) {
        state_ = State::ChunkData;
        left_ = *size;
        return {};
      }
      for (;;) {
        auto trailer = conn_->read_line();
        if (!trailer) return std::unexpected(trailer.error());
        if (trailer->view() == "\r\n") break;
      }
      state_ = State::Done;
      take({}, true);
      give_back();
      return {};
    }
    case State::ChunkData: {
      auto piece = conn_->read_some(static_cast<std::size_t>(std::min<std::uint64_t>(kRead, left_)), spare());
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) return std::unexpected(http1::unexpected_end());
      left_ -= piece->size();
      if (left_ == 0) {
        auto end = conn_->read_line();
        if (!end) return std::unexpected(end.error());
        if (end->view() != "\r\n") return std::unexpected(http1::invalid_data("chunk end is not valid"));
        state_ = State::ChunkSize;
      }
      take(std::move(*piece), false);
      return {};
    }
    case State::UntilClose: {
      auto piece = conn_->read_some(kRead, spare());
      // A peer that closes without a closing alert ends such a body as well.
      if (!piece && piece.error().kind != tovrel::io::IoKind::unexpected_eof) return std::unexpected(piece.error());
      if (!piece || piece->empty()) {
        state_ = State::Done;
        take({}, true);
        return {};
      }
      take(std::move(*piece), false);
      return {};
    }
  }
  return {};
}

IoResult<std::size_t> BodyReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  while (at_ >= waiting_.size()) {
    if (state_ == State::Done) return 0;
    if (auto ok = next(); !ok) return std::unexpected(ok.error());
  }
  const std::size_t n = std::min(out.size(), waiting_.size() - at_);
  std::memcpy(out.data(), waiting_.data() + at_, n);
  at_ += n;
  return n;
}

}  // namespace tovrel_relay::proxy::upstream
