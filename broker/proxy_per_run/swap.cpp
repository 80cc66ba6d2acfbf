#include "broker/proxy_per_run/swap.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace tovrel::broker::proxy::swap {
namespace {

// Published prefixes of common token formats; the longest that fits is kept.
constexpr std::array<std::string_view, 40> kKnownPrefixes = {
    // Stripe: secret, restricted and publishable keys (live, test), webhook signing secrets.
    "sk_live_", "sk_test_", "rk_live_", "rk_test_", "pk_live_", "pk_test_", "whsec_",
    // GitHub: personal access, OAuth, user-to-server, server-to-server, refresh, fine-grained.
    "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_",
    // GitLab personal access tokens.
    "glpat-",
    // Slack: bot, user, workspace and app-level tokens.
    "xoxb-", "xoxp-", "xoxa-", "xapp-",
    // Anthropic: API keys, admin keys, the general prefix.
    "sk-ant-api03-", "sk-ant-admin01-", "sk-ant-",
    // OpenAI: project keys, service-account keys, the general prefix.
    "sk-proj-", "sk-svcacct-", "sk-",
    "npm_",      // npm access tokens
    "hf_",       // Hugging Face
    "dop_v1_",   // DigitalOcean personal access tokens
    "pypi-",     // PyPI API tokens
    "shpat_", "shpss_",  // Shopify access tokens and shared secrets
    "lin_api_",          // Linear API keys
    "secret_", "ntn_",   // Notion integration secrets (older) and tokens
    "EAAA", "sq0csp-",   // Square access tokens and client secrets
    "SG.",               // SendGrid API keys
    "AKIA", "ASIA",      // AWS long-term and temporary access key ids
    "re_",               // Resend API keys
    "vcp_",              // Vercel tokens
};

struct CharClass {
  std::string_view alphabet;
  unsigned entropy;  // hundredths of a bit per character
};

constexpr CharClass kDecimal{"0123456789", 332};
constexpr CharClass kLowerHex{"0123456789abcdef", 400};
constexpr CharClass kUpperHex{"0123456789ABCDEF", 400};
constexpr CharClass kGeneral{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 595};
constexpr std::size_t kRandomBatch = 64;

bool separator(char c) { return c == '-' || c == '.' || c == '_' || c == '='; }

const CharClass& class_of(std::string_view body) {
  auto only = [&](auto pred) { return std::all_of(body.begin(), body.end(), [&](char c) { return separator(c) || pred(c); }); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (only(digit)) return kDecimal;
  if (only([&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); })) return kLowerHex;
  if (only([&](char c) { return digit(c) || (c >= 'A' && c <= 'F'); })) return kUpperHex;
  return kGeneral;
}

// Uniform draws from an alphabet, from random bytes taken 64 at a time.
class Draws {
 public:
  std::optional<char> next(std::string_view alphabet) {
    auto size = static_cast<unsigned>(alphabet.size());
    unsigned limit = 255 - (255 % size);
    for (;;) {
      if (at_ == pool_.size()) {
        if (!fill_random(pool_)) return std::nullopt;
        at_ = 0;
      }
      unsigned b = pool_[at_++];
      if (b >= limit) continue;  // thrown away, so that no character is favoured
      return alphabet[b % size];
    }
  }
  ~Draws() { wipe(pool_.data(), pool_.size()); }

 private:
  std::array<std::uint8_t, kRandomBatch> pool_{};
  std::size_t at_ = kRandomBatch;
};

std::string_view as_view(const SecretBytes& b) { return b.view(); }

struct Context {
  std::span<const SwapSecret> secrets;
  std::string_view host;
  std::uint16_t port;
  std::vector<std::size_t> used;
  std::vector<echo::Pair> echoes;

  Expected<void, SwapFailure> use(std::size_t i) {
    const auto& rules = secrets[i].hosts;
    bool ok = std::any_of(rules.begin(), rules.end(), [&](const HostRule& r) { return r.covers(host, port); });
    if (!ok) return std::unexpected(SwapFailure{i, std::nullopt});
    if (std::find(used.begin(), used.end(), i) == used.end()) used.push_back(i);
    return {};
  }

  std::optional<std::size_t> equal_to(std::string_view value) const {
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      if (!secrets[i].placeholder.empty() && value == secrets[i].placeholder) return i;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> contained_in(std::string_view value) const {
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      if (!secrets[i].placeholder.empty() && value.find(secrets[i].placeholder) != std::string_view::npos) return i;
    }
    return std::nullopt;
  }

  std::unexpected<SwapFailure> at(std::size_t i, std::string place) const {
    return std::unexpected(SwapFailure{i, std::move(place)});
  }
};

constexpr std::array<std::string_view, 7> kKeyParameters = {"key", "auth", "token", "apikey", "api_key", "api-key",
                                                            "access_token"};
constexpr std::array<std::string_view, 9> kKeyHeaders = {"apikey", "api-key", "x-api-key", "x-api-token",
                                                         "x-auth-token", "private-token", "x-figma-token",
                                                         "x-access-token", "x-goog-api-key"};
constexpr std::array<std::string_view, 5> kDroppedHeaders = {"te", "expect", "accept-encoding", "proxy-connection",
                                                             "proxy-authorization"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view lowered) {
  return std::find(list.begin(), list.end(), lowered) != list.end();
}

// The value with real values in place, or nothing when no swap applies.
using AuthResult = Expected<std::optional<SecretBytes>, SwapFailure>;

AuthResult swap_authorization(std::string_view value, Context& ctx) {
  if (auto i = ctx.equal_to(value)) {
    if (auto u = ctx.use(*i); !u) return std::unexpected(u.error());
    return ctx.secrets[*i].real->clone();
  }
  auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto scheme = value.substr(0, space);
  auto rest = ascii::trim(value.substr(space + 1));
  if (scheme.size() == 5 && ascii::iequals(scheme, "basic")) {
    auto decoded_raw = codec::base64_decode(rest);
    if (!decoded_raw) return std::nullopt;
    SecretBytes decoded(*decoded_raw);
    wipe(decoded_raw->data(), decoded_raw->size());
    auto text = decoded.view();
    auto colon = text.find(':');
    bool utf8 = true;
    for (std::size_t k = 0; k < text.size();) {
      auto d = text::decode_utf8(text, k);
      if (!d.valid) utf8 = false;
      k += d.length;
    }
    if (!utf8 || colon == std::string_view::npos) return std::nullopt;
    auto user = text.substr(0, colon);
    auto password = text.substr(colon + 1);
    auto user_i = ctx.equal_to(user);
    auto pass_i = ctx.equal_to(password);
    if (!user_i && !pass_i) {
      if (auto c = ctx.contained_in(text)) return ctx.at(*c, "a part of the Basic credentials");
      return std::nullopt;
    }
    if (user_i) {
      if (auto u = ctx.use(*user_i); !u) return std::unexpected(u.error());
    }
    if (pass_i) {
      if (auto u = ctx.use(*pass_i); !u) return std::unexpected(u.error());
    }
    SecretBytes real_credentials;
    real_credentials.append(user_i ? as_view(*ctx.secrets[*user_i].real) : user);
    real_credentials.push_back(':');
    real_credentials.append(pass_i ? as_view(*ctx.secrets[*pass_i].real) : password);
    SecretText encoded(codec::base64_encode(real_credentials.bytes()));
    std::string sent(rest);
    if (encoded.size() == sent.size() && !encoded.equals(sent)) {
      ctx.echoes.push_back(echo::Pair{encoded.bytes().clone(), echo::Bytes(sent.begin(), sent.end())});
    }
    SecretBytes out;
    out.append(scheme);
    out.push_back(' ');
    out.append(encoded.view());
    return out;
  }
  if (auto i = ctx.equal_to(rest)) {
    if (auto u = ctx.use(*i); !u) return std::unexpected(u.error());
    SecretBytes out;
    out.append(scheme);
    out.push_back(' ');
    out.append(ctx.secrets[*i].real->view());
    return out;
  }
  return std::nullopt;
}

Expected<void, SwapFailure> swap_query(std::string_view query, Context& ctx, SecretBytes& out) {
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!first) out.push_back('&');
    auto eq = piece.find('=');
    auto raw_key = piece.substr(0, eq);
    auto raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = ascii::to_lower(percent_decode(raw_key));
    auto value = percent_decode(raw_value);
    auto i = ctx.equal_to(value);
    if (i && listed(kKeyParameters, key)) {
      if (auto u = ctx.use(*i); !u) return std::unexpected(u.error());
      const auto& s = ctx.secrets[*i];
      auto ph = codec::as_bytes(s.placeholder);
      auto echoes = echo::query_echoes(s.real->bytes(), ph);
      if (!echoes) return ctx.at(*i, "a query key without an equal-length encoded placeholder");
      out.append(raw_key);
      out.push_back('=');
      out.append(echoes->front().real.bytes());
      for (auto& e : *echoes) ctx.echoes.push_back(echo::Pair{std::move(e.real), std::move(e.placeholder)});
    } else if (auto c = ctx.contained_in(piece); c || (c = ctx.contained_in(value))) {
      return ctx.at(*c, fmt::format("the query parameter {}", raw_key));
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) return {};
    start = amp + 1;
  }
}

}  // namespace

std::string_view known_prefix(std::string_view secret) {
  std::string_view best;
  for (auto p : kKnownPrefixes) {
    if (p.size() > best.size() && p.size() < secret.size() && secret.starts_with(p)) best = p;
  }
  return best;
}

std::optional<std::string> mint_placeholder(std::string_view secret) {
  auto prefix = known_prefix(secret);
  auto body = secret.substr(prefix.size());
  const auto& cls = class_of(body);
  auto count = static_cast<unsigned>(std::count_if(body.begin(), body.end(), [](char c) { return !separator(c); }));
  if (count * cls.entropy < kMinEntropyCentibits) return std::nullopt;
  Draws draws;
  for (;;) {
    std::string out(prefix);
    out.reserve(secret.size());
    for (char c : body) {
      if (separator(c)) {
        out.push_back(c);
        continue;
      }
      auto drawn = draws.next(cls.alphabet);
      if (!drawn) return std::nullopt;
      out.push_back(*drawn);
    }
    if (!constant_time_equal(out, secret)) return out;
  }
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (text[i] == '+') {
      bytes.push_back(' ');
    } else {
      bytes.push_back(text[i]);
    }
  }
  return http1::lossy_utf8(bytes);
}

Expected<SwapResult, SwapFailure> swap_request(const http1::RequestHead& head, std::string_view host,
                                                    std::uint16_t port, std::span<const SwapSecret> secrets) {
  Context ctx{secrets, host, port, {}, {}};
  SecretBytes out;
  std::string_view target = head.target;
  auto q = target.find('?');
  auto path = target.substr(0, q);
  if (auto i = ctx.contained_in(path)) return ctx.at(*i, "the URL path");
  if (auto i = ctx.contained_in(percent_decode(path))) return ctx.at(*i, "the URL path");
  out.append(head.method);
  out.push_back(' ');
  out.append(path);
  if (q != std::string_view::npos) {
    out.push_back('?');
    if (auto r = swap_query(target.substr(q + 1), ctx, out); !r) return std::unexpected(r.error());
  }
  out.append(std::string_view(" HTTP/1.1\r\n"));
  for (const auto& [name, value] : head.headers) {
    auto lowered = ascii::to_lower(name);
    if (listed(kDroppedHeaders, lowered)) continue;
    bool key_header = listed(kKeyHeaders, lowered);
    std::optional<SecretBytes> swapped;
    if (key_header) {
      if (auto i = ctx.equal_to(value)) {
        if (auto u = ctx.use(*i); !u) return std::unexpected(u.error());
        swapped = ctx.secrets[*i].real->clone();
      }
    }
    if (!swapped && (key_header || lowered == "authorization")) {
      auto a = swap_authorization(value, ctx);
      if (!a) return std::unexpected(a.error());
      swapped = std::move(*a);
    }
    if (!swapped) {
      if (auto i = ctx.contained_in(value)) return ctx.at(*i, fmt::format("the {} header", name));
    }
    out.append(name);
    out.append(std::string_view(": "));
    if (swapped) {
      out.append(swapped->bytes());
    } else {
      out.append(value);
    }
    out.append(std::string_view("\r\n"));
  }
  out.append(std::string_view("\r\n"));
  return SwapResult{std::move(out), std::move(ctx.used), std::move(ctx.echoes)};
}

std::string place_message(std::string_view secret_name, std::string_view place) {
  return fmt::format(
      "The request has the placeholder of {} in {}. Tovrel puts a real value only into the Authorization header, a "
      "known API key header, or a known key parameter.",
      secret_name, place);
}

std::string host_message(std::string_view secret_name, std::span<const HostRule> hosts, std::string_view request_host) {
  if (hosts.empty()) return fmt::format("{} has no host for its real value.", secret_name);
  std::string list;
  for (const auto& h : hosts) {
    if (!list.empty()) list += ", ";
    list += h.to_string();
  }
  return fmt::format("{} is only for {}. The request went to {}.", secret_name, list, request_host);
}

}  // namespace tovrel::broker::proxy::swap
