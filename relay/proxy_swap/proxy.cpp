#include "relay/proxy_swap/proxy.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "relay/runs/run_tables.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::proxy {
namespace {

namespace ascii = tovrel::ascii;
namespace http1 = tovrel::broker::proxy::http1;
using session::ProxyEvent;
using session::ProxyOutcome;
using tovrel::SecretBytes;

// A failure, with the secrets already swapped into a request that may have left.
struct Failure {
  error::RelayError error;
  std::vector<std::string> swapped;
};

Failure fail_with(std::string code, std::string message) { return Failure{{std::move(code), std::move(message)}, {}}; }

struct Context {
  std::string method;
  std::string host;
  std::uint64_t at = 0;
  session::LiveHandle session;

  ProxyEvent event(std::uint16_t status, ProxyOutcome outcome, std::optional<std::string> code,
                   std::optional<std::string> path, std::vector<std::string> swapped) const {
    ProxyEvent out;
    if (session) {
      out.team = session->team;
      out.session = session->session;
      out.run = session->run;
      out.agent = session->agent;
    }
    out.at = at;
    out.method = method;
    out.host = host;
    out.path = std::move(path);
    out.status = status;
    out.outcome = outcome;
    out.code = std::move(code);
    out.swapped = std::move(swapped);
    return out;
  }
};

bool upgrade_asked(const plainhttp::Request& request) {
  if (request.method().kind() == plainhttp::Method::Kind::Connect) return true;
  for (const auto& header : request.headers()) {
    if (header.field().equiv("Upgrade")) return true;
    if (!header.field().equiv("Connection")) continue;
    std::string_view rest = header.value();
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (ascii::iequals(ascii::trim(rest.substr(0, comma)), "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::expected<SecretBytes, Failure> read_body(plainhttp::Request& request, const std::vector<std::string>& placeholders) {
  if (request.body_length() && *request.body_length() > kMaxBody) {
    return std::unexpected(fail_with("payload_too_large", "The request body is larger than 8 MiB."));
  }
  http1::Scanner scanner(placeholders);
  auto& reader = request.as_reader();
  // A declared length (at most the cap, checked above) is taken in one buffer, not grown
  // into ever larger ones, each copied and wiped.
  SecretBytes body = SecretBytes::with_capacity(static_cast<std::size_t>(request.body_length().value_or(0)));
  SecretBytes piece = SecretBytes::zeroed(kBodyRead);
  for (;;) {
    auto n = reader.read(piece.mutable_bytes());
    if (!n) return std::unexpected(fail_with("invalid_request", "The request body could not be read."));
    if (*n == 0) return body;
    if (body.size() + *n > kMaxBody) {
      return std::unexpected(fail_with("payload_too_large", "The request body is larger than 8 MiB."));
    }
    if (scanner.feed(piece.bytes().first(*n))) {
      return std::unexpected(
          fail_with("placeholder_in_body", "A placeholder is in the request body. It works only in an auth position."));
    }
    body.append(piece.bytes().first(*n));
  }
}

// The methods a host may receive twice with the effect of once.
bool repeats_harmlessly(std::string_view method) {
  for (const auto* safe : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    if (method == safe) return true;
  }
  return false;
}

bool dropped_answer_header(std::string_view name) {
  for (const auto* dropped :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "trailer", "upgrade", "content-length"}) {
    if (ascii::iequals(name, dropped)) return true;
  }
  return false;
}

// The echoes the swap wrote first, then every value of the session with its placeholder,
// and each encoded form of the value with the same encoding of the placeholder.
http1::Replacer replacer_for(const session::LiveSession& live, const std::vector<swap::Echo>& echoes) {
  std::vector<tovrel::broker::proxy::echo::Pair> pairs;
  for (const auto& echo : echoes) pairs.push_back({echo.real.clone(), echo.placeholder});
  for (const auto& secret : live.secrets) {
    tovrel::broker::proxy::echo::add_with_encodings(pairs, secret.value.bytes(),
                                                     tovrel::codec::as_bytes(secret.placeholder));
  }
  return http1::Replacer(std::move(pairs));
}

bool same_echoes(const std::vector<swap::Echo>& a, const std::vector<swap::Echo>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const swap::Echo& x, const swap::Echo& y) {
    return x.placeholder == y.placeholder && x.real.equals(y.real.bytes());
  });
}

std::vector<swap::Echo> clone_echoes(const std::vector<swap::Echo>& echoes) {
  std::vector<swap::Echo> out;
  out.reserve(echoes.size());
  for (const auto& echo : echoes) out.push_back({echo.real.clone(), echo.placeholder});
  return out;
}

std::optional<plainhttp::Header> header_of(std::string_view name, std::string_view value) {
  return plainhttp::Header::from_bytes(name, value);
}

struct Target {
  std::string token;
  std::string host;
  std::string path;  // without the query
  std::string forwarded;
};

// "/p/" token "/" host, then the path and query; an empty path is "/".
std::optional<Target> split_target(std::string_view target) {
  if (target.size() <= 2 || !target.starts_with("/p/")) return std::nullopt;
  target.remove_prefix(3);
  Target out;
  const auto slash = target.find('/');
  out.token = std::string(target.substr(0, slash));
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
  const auto end = rest.find_first_of("/?");
  out.host = std::string(rest.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  const auto q = tail.find('?');
  std::string path(tail.substr(0, q));
  if (path.empty()) path = "/";
  out.path = path;
  out.forwarded = path;
  if (q != std::string_view::npos) out.forwarded += std::string(tail.substr(q));
  return out;
}

}  // namespace

void respond_error(plainhttp::Request request, const error::RelayError& error) {
  const std::uint16_t status = static_cast<std::uint16_t>(error::status_of(error.code));
  tovrel::json::OrderedJson body = tovrel::json::OrderedJson::object();
  body["ok"] = false;
  body["error"] = tovrel::json::OrderedJson{{"code", error.code}, {"message", error.message}};
  const std::string text = body.dump();
  plainhttp::Response response(status, {}, std::make_unique<plainhttp::MemoryReader>(text), text.size());
  if (auto h = header_of("X-Tovrel-Relay", status == 502 ? "upstream-error" : "refused")) response.add_header(std::move(*h));
  if (auto h = header_of("Content-Type", "application/json")) response.add_header(std::move(*h));
  (void)request.respond(std::move(response));
}

void Proxy::refuse_unknown_session(plainhttp::Request request, std::uint64_t now) const {
  Context context{std::string(request.method().as_str()), "", now, nullptr};
  sessions_->record(context.event(403, ProxyOutcome::refused, "session_invalid", std::nullopt, {}));
  respond_error(std::move(request), {"session_invalid", "The session is unknown, expired, or ended."});
}

void Proxy::handle(plainhttp::Request request, std::uint64_t now) const {
  Context context{std::string(request.method().as_str()), "", now, nullptr};
  std::vector<std::string> used_names;
  // Every way out of a failure records its event, then answers it: no answer leaves before
  // its audit row is queued, so a read of the audit after the answer finds the row.
  const auto refuse = [&](plainhttp::Request answered, const Failure& failure) {
    const auto status = static_cast<std::uint16_t>(error::status_of(failure.error.code));
    sessions_->record(context.event(status, status == 502 ? ProxyOutcome::upstream_failed : ProxyOutcome::refused,
                                    failure.error.code, std::nullopt, failure.swapped));
    respond_error(std::move(answered), failure.error);
  };

  const auto target = split_target(request.target());
  if (!target) return refuse(std::move(request), fail_with("not_found", "No such proxy route."));
  const auto parsed = secret::parse_token(target->token);
  if (parsed && parsed->kind == secret::TokenKind::session) context.session = sessions_->find(target->token, now);
  if (!context.session) {
    return refuse(std::move(request), fail_with("session_invalid", "The session is unknown, expired, or ended."));
  }
  const auto not_in_session = fail_with("host_not_in_session", "The host is not a host of this session.");
  auto rule = swap::HostRule::parse(target->host);
  if (!rule) {
    return refuse(std::move(request), not_in_session);
  }
  context.host = rule->to_string();
  const auto& secrets = context.session->secrets;
  const bool covered = std::any_of(secrets.begin(), secrets.end(), [&](const session::SessionSecret& s) {
    return std::any_of(s.hosts.begin(), s.hosts.end(),
                       [&](const swap::HostRule& h) { return h.covers(rule->host, rule->port); });
  });
  if (!covered) return refuse(std::move(request), not_in_session);
  if (upgrade_asked(request)) {
    return refuse(std::move(request), fail_with("not_supported", "The relay does not carry CONNECT, Upgrade, or WebSocket."));
  }
  std::vector<swap::SwapSecret> swap_list;
  std::vector<std::string> placeholders;
  for (const auto& secret : secrets) {
    if (secret.value.empty() || secret.value.size() != secret.placeholder.size()) {
      return refuse(std::move(request), fail_with("relay_error", "A value and its placeholder differ in length."));
    }
    swap_list.push_back(swap::SwapSecret{secret.placeholder, &secret.value, secret.hosts});
    placeholders.push_back(secret.placeholder);
  }
  if (std::any_of(target->forwarded.begin(), target->forwarded.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e; })) {
    return refuse(std::move(request), fail_with("invalid_request", "The request target is not valid."));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : request.headers()) {
    if (header.value().find('\0') != std::string::npos) {
      return refuse(std::move(request), fail_with("invalid_request", "A header value is not valid."));
    }
    headers.emplace_back(header.name(), header.value());
  }
  auto swapped = swap::swap_request(target->forwarded, headers, rule->host, rule->port, swap_list);
  for (auto& [name, value] : headers) std::fill(value.begin(), value.end(), '\0');
  if (!swapped) {
    const auto& refusal = swapped.error();
    const std::string& name = secrets[refusal.secret].name;
    switch (refusal.kind) {
      case swap::SwapRefusal::Kind::Misplaced:
        return refuse(std::move(request),
                      fail_with("misplaced_placeholder",
                                fmt::format("The placeholder of {} is in {}. It works only in an auth position.", name,
                                            refusal.place)));
      case swap::SwapRefusal::Kind::WrongHost:
        return refuse(std::move(request),
                      fail_with("wrong_host", fmt::format("The placeholder of {} is not for this host.", name)));
      case swap::SwapRefusal::Kind::Unhideable:
        return refuse(std::move(request),
                      fail_with("not_supported",
                                fmt::format("The relay cannot hide the encoded value of {} in the response.", name)));
    }
  }
  for (const auto k : swapped->used) used_names.push_back(secrets[k].name);
  auto body = read_body(request, placeholders);
  if (!body) return refuse(std::move(request), body.error());

  const auto upstream_failed = [&](std::string message) {
    return Failure{{"upstream_failed", std::move(message)}, used_names};
  };
  const auto send = [&](upstream::Conn& conn) {
    return upstream::send_request(conn, context.method, swapped->target.view(), context.host, swapped->headers,
                                  body->bytes());
  };
  // The session's connection from its last request to the host first. A request it could
  // not carry (closed under it before any answer came) goes once more on a fresh connection
  // when it was not written or repeats harmlessly; otherwise it may have arrived.
  const upstream::KeepPlace place{context.session->keep, upstream::keep_key(rule->host, rule->port)};
  std::optional<upstream::Conn> conn;
  std::optional<upstream::Masking> kept_masking;
  if (auto kept = upstream::take_kept(place)) {
    conn.emplace(std::move(kept->conn));
    kept_masking = std::move(kept->masking);
  }
  std::expected<upstream::ResponseHead, std::string> head = std::unexpected(std::string());
  if (conn) {
    const bool written = send(*conn).has_value();
    bool silent = false;
    if (written) head = upstream::read_response_head(*conn, context.method, &silent);
    if (!head) {
      if (written && !(silent && repeats_harmlessly(context.method))) {
        return refuse(std::move(request), upstream_failed(head.error()));
      }
      conn.reset();
    }
  }
  if (!conn) {
    auto fresh = upstream_->connect(rule->host, rule->port);
    if (!fresh) return refuse(std::move(request), fail_with("upstream_failed", fresh.error()));
    conn.emplace(std::move(*fresh));
    if (!send(*conn)) return refuse(std::move(request), upstream_failed("The request could not be sent upstream."));
    head = upstream::read_response_head(*conn, context.method);
    if (!head) return refuse(std::move(request), upstream_failed(head.error()));
    upstream_->keep_session(rule->host, rule->port, conn->stream().resumable_session());
  }
  if (head->status == 101) {
    return refuse(std::move(request),
                  Failure{{"not_supported", "The upstream host tried to switch protocols."}, used_names});
  }
  if (head->compressed) {
    return refuse(std::move(request),
                  Failure{{"encoded_response", "The upstream response is compressed, so the relay cannot search it."},
                          used_names});
  }

  std::optional<std::size_t> length;
  const bool bodyless = head->framing.kind == http1::BodyKind::None;
  if (head->framing.kind == http1::BodyKind::Length) length = static_cast<std::size_t>(head->framing.length);
  if (bodyless) {
    const bool keeps_length = ascii::iequals(context.method, "HEAD") || head->status == 304;
    length = keeps_length && head->content_length ? static_cast<std::size_t>(*head->content_length) : 0;
  }
  // One replacer for the head and then the body, the one the connection's last answer of
  // this session used when its echoes were the same: building one is most of the proxy's own
  // work on a small answer. The session's values never change, so only the echoes can differ.
  if (!kept_masking || !same_echoes(kept_masking->echoes, swapped->echoes)) {
    kept_masking.emplace(
        upstream::Masking{replacer_for(*context.session, swapped->echoes), clone_echoes(swapped->echoes)});
  }
  auto& replacer = kept_masking->replacer;
  std::vector<plainhttp::Header> answer_headers;
  for (auto& header : head->headers) {
    if (dropped_answer_header(header.name)) continue;
    replacer.replace_final(header.value.mutable_bytes());
    if (auto kept = header_of(header.name, header.value.view())) answer_headers.push_back(std::move(*kept));
  }
  replacer.restart();
  plainhttp::Response response(
      head->status, {},
      std::make_unique<upstream::BodyReader>(std::move(*conn), head->framing, std::move(*kept_masking),
                                             head->closes ? std::nullopt : std::optional(place)),
      length);
  for (auto& header : answer_headers) response.add_header(std::move(header));
  if (length) response.set_chunked_threshold(std::numeric_limits<std::size_t>::max());
  sessions_->record(context.event(head->status, ProxyOutcome::forwarded, std::nullopt, target->path, used_names));
  (void)request.respond(std::move(response));
}

session::LiveHandle HubSessions::find(std::string_view token, std::uint64_t now) {
  const auto parsed = secret::parse_token(token);
  if (!parsed || parsed->kind != secret::TokenKind::session || !parsed->team) return nullptr;
  const auto team = hub_->team(*parsed->team);
  if (!team) return nullptr;
  return server::approvals::tables(*team).sessions.find(token, now);
}

void HubSessions::record(const session::ProxyEvent& event) {
  if (event.team) {
    if (const auto team = hub_->team(*event.team)) return server::approvals::tables(*team).sessions.record(event);
  }
  auto& directory = hub_->directory();
  const tovrel::json::Json detail{{"code", event.code.value_or("")}, {"status", event.status}};
  if (!directory.audit().write(*directory.store(), event.at, "proxy", "proxy_refused", std::nullopt, detail)) {
    server::audit::report("an audit row for a proxy request could not be written");
  }
}

}  // namespace tovrel_relay::proxy
