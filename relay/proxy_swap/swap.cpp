#include "relay/proxy_swap/swap.hpp"

#include <algorithm>
#include <array>

#include "broker/proxy_per_run/swap.hpp"
#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/text.hpp"

namespace tovrel_relay::proxy::swap {
namespace {

namespace ascii = tovrel::ascii;
namespace codec = tovrel::codec;
using tovrel::SecretBytes;
using Refused = std::unexpected<SwapRefusal>;

constexpr std::array<std::string_view, 7> kKeyParameters = {"key",     "auth",    "token",       "apikey",
                                                            "api_key", "api-key", "access_token"};
constexpr std::array<std::string_view, 10> kAuthHeaders = {
    "authorization", "apikey",        "api-key",       "x-api-key",      "x-api-token",
    "x-auth-token",  "private-token", "x-figma-token", "x-access-token", "x-goog-api-key"};
constexpr std::array<std::string_view, 18> kDroppedHeaders = {
    "te",          "host",          "expect",          "trailer",          "upgrade",
    "cdn-loop",    "x-real-ip",     "connection",      "keep-alive",       "x-tovrel-edge",
    "content-length", "accept-encoding", "x-forwarded-for", "proxy-connection", "x-forwarded-host",
    "transfer-encoding", "x-forwarded-proto", "proxy-authorization"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view lowered) {
  return std::find(list.begin(), list.end(), lowered) != list.end();
}

// A decoded text that may hold a value, wiped when dropped.
struct Wiped {
  std::string text;
  ~Wiped() { std::fill(text.begin(), text.end(), '\0'); }
};

struct Context {
  std::span<const SwapSecret> secrets;
  std::string_view host;
  std::uint16_t port;
  std::vector<std::size_t> used;
  std::vector<Echo> echoes;

  std::expected<void, SwapRefusal> use(std::size_t k) {
    const auto& rules = secrets[k].hosts;
    if (std::none_of(rules.begin(), rules.end(), [&](const HostRule& r) { return r.covers(host, port); })) {
      return Refused(SwapRefusal{SwapRefusal::Kind::WrongHost, k, {}});
    }
    if (std::find(used.begin(), used.end(), k) == used.end()) used.push_back(k);
    return {};
  }
  std::optional<std::size_t> equal_to(std::string_view text) const {
    for (std::size_t k = 0; k < secrets.size(); ++k) {
      if (text == secrets[k].placeholder) return k;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> contained_in(std::string_view text) const {
    for (std::size_t k = 0; k < secrets.size(); ++k) {
      if (!secrets[k].placeholder.empty() && text.find(secrets[k].placeholder) != std::string_view::npos) return k;
    }
    return std::nullopt;
  }
  Refused misplaced(std::size_t k, std::string_view place) const {
    return Refused(SwapRefusal{SwapRefusal::Kind::Misplaced, k, std::string(place)});
  }
};

using AuthResult = std::expected<std::optional<SecretBytes>, SwapRefusal>;

AuthResult swap_basic(std::string_view value, std::string_view credentials, Context& ctx) {
  auto raw = codec::base64_decode(credentials);
  if (!raw) return std::nullopt;
  const SecretBytes decoded(*raw);
  std::fill(raw->begin(), raw->end(), 0);
  const auto text = decoded.view();
  const auto colon = text.find(':');
  if (!tovrel::text::is_valid_utf8(text) || colon == std::string_view::npos) return std::nullopt;
  const auto user = text.substr(0, colon);
  const auto password = text.substr(colon + 1);
  const auto user_k = ctx.equal_to(user);
  const auto pass_k = ctx.equal_to(password);
  constexpr std::string_view kPlace = "a part of the Basic credentials";
  if (pass_k && !user_k) {
    if (auto c = ctx.contained_in(user)) return ctx.misplaced(*c, kPlace);
  } else if (user_k && !pass_k) {
    if (auto c = ctx.contained_in(password)) return ctx.misplaced(*c, kPlace);
  } else if (!user_k && !pass_k) {
    if (auto c = ctx.contained_in(text)) return ctx.misplaced(*c, kPlace);
    return std::nullopt;
  }
  if (user_k) {
    if (auto ok = ctx.use(*user_k); !ok) return std::unexpected(ok.error());
  }
  if (pass_k) {
    if (auto ok = ctx.use(*pass_k); !ok) return std::unexpected(ok.error());
  }
  SecretBytes real;
  real.append(user_k ? ctx.secrets[*user_k].value->view() : user);
  real.push_back(':');
  real.append(pass_k ? ctx.secrets[*pass_k].value->view() : password);
  tovrel::SecretText encoded(codec::base64_encode(real.bytes()));
  const std::string sent = codec::base64_encode(decoded.bytes());
  if (encoded.size() != sent.size()) {
    return Refused(SwapRefusal{SwapRefusal::Kind::Unhideable, user_k ? *user_k : *pass_k, {}});
  }
  ctx.echoes.push_back(Echo{encoded.bytes().clone(), tovrel::broker::proxy::echo::Bytes(sent.begin(), sent.end())});
  SecretBytes out;
  out.append(value.substr(0, 5));
  out.push_back(' ');
  out.append(encoded.view());
  return out;
}

AuthResult swap_authorization(std::string_view value, Context& ctx) {
  if (auto k = ctx.equal_to(value)) {
    if (auto ok = ctx.use(*k); !ok) return std::unexpected(ok.error());
    return ctx.secrets[*k].value->clone();
  }
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto scheme = value.substr(0, space);
  const auto credentials = ascii::trim(value.substr(space + 1));
  if (ascii::iequals(scheme, "basic")) return swap_basic(value, credentials, ctx);
  const auto k = ctx.equal_to(credentials);
  if (!k) return std::nullopt;
  if (auto ok = ctx.use(*k); !ok) return std::unexpected(ok.error());
  SecretBytes out;
  out.append(scheme);
  out.push_back(' ');
  out.append(ctx.secrets[*k].value->view());
  return out;
}

std::expected<void, SwapRefusal> swap_query(std::string_view query, Context& ctx, SecretBytes& out) {
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const auto amp = query.find('&', start);
    const auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!first) out.push_back('&');
    const auto eq = piece.find('=');
    const auto raw_name = piece.substr(0, eq);
    const Wiped name{ascii::to_lower(tovrel::broker::proxy::swap::percent_decode(raw_name))};
    const Wiped value{eq == std::string_view::npos ? std::string()
                                                   : tovrel::broker::proxy::swap::percent_decode(piece.substr(eq + 1))};
    const auto k = ctx.equal_to(value.text);
    if (k && listed(kKeyParameters, name.text)) {
      if (auto ok = ctx.use(*k); !ok) return ok;
      const auto& secret = ctx.secrets[*k];
      auto echoes = tovrel::broker::proxy::echo::query_echoes(secret.value->bytes(), codec::as_bytes(secret.placeholder));
      if (!echoes) return Refused(SwapRefusal{SwapRefusal::Kind::Unhideable, *k, {}});
      out.append(raw_name);
      out.push_back('=');
      out.append(echoes->front().real.bytes());
      for (auto& echo : *echoes) ctx.echoes.push_back(std::move(echo));
    } else if (auto c = ctx.contained_in(piece); c || (c = ctx.contained_in(value.text))) {
      return ctx.misplaced(*c, "a query parameter that is not a key parameter");
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) return {};
    start = amp + 1;
  }
}

}  // namespace

bool dropped_header(std::string_view lowered) {
  return lowered.starts_with("cf-") || lowered.starts_with("tailscale-") || listed(kDroppedHeaders, lowered);
}

std::expected<Swapped, SwapRefusal> swap_request(std::string_view target,
                                                 std::span<const std::pair<std::string, std::string>> headers,
                                                 std::string_view host, std::uint16_t port,
                                                 std::span<const SwapSecret> secrets) {
  Context ctx{secrets, host, port, {}, {}};
  Swapped out;
  const auto q = target.find('?');
  const auto path = target.substr(0, q);
  if (auto k = ctx.contained_in(path)) return ctx.misplaced(*k, "the URL path");
  if (auto k = ctx.contained_in(Wiped{tovrel::broker::proxy::swap::percent_decode(path)}.text)) {
    return ctx.misplaced(*k, "the URL path");
  }
  out.target.append(path);
  if (q != std::string_view::npos) {
    out.target.push_back('?');
    if (auto ok = swap_query(target.substr(q + 1), ctx, out.target); !ok) return std::unexpected(ok.error());
  }
  for (const auto& [name, value] : headers) {
    const auto lowered = ascii::to_lower(name);
    if (dropped_header(lowered)) continue;
    std::optional<SecretBytes> swapped;
    if (listed(kAuthHeaders, lowered)) {
      if (lowered != "authorization") {
        if (auto k = ctx.equal_to(value)) {
          if (auto ok = ctx.use(*k); !ok) return std::unexpected(ok.error());
          swapped = ctx.secrets[*k].value->clone();
        }
      }
      if (!swapped) {
        auto changed = swap_authorization(value, ctx);
        if (!changed) return std::unexpected(changed.error());
        swapped = std::move(*changed);
      }
    }
    if (!swapped) {
      if (auto k = ctx.contained_in(value)) return ctx.misplaced(*k, "a header that is not an auth header");
      swapped = SecretBytes(std::string_view(value));
    }
    out.headers.push_back(Header{name, std::move(*swapped)});
  }
  out.used = std::move(ctx.used);
  out.echoes = std::move(ctx.echoes);
  return out;
}

}  // namespace tovrel_relay::proxy::swap
