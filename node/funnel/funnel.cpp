/*
 * Reads the JSON and error text of the `tailscale` command line into typed states, and from these
 * decides whether a Funnel route to a local port may be added or removed. The parsers work on text
 * alone; only the methods of Funnel run the program. Funnel::enable checks the connection, reads
 * the serve state, runs the command and reads the state again, since only the second reading
 * proves the route. A port that serves something else is left alone, except for a route to the
 * caller's own earlier local port.
 */
#include "node/funnel/funnel.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"

namespace tovrel::node::funnel {
namespace {

using json = nlohmann::json;

// Tailscale's admin console and web site: the only addresses a policy refusal may point to.
constexpr std::string_view kAdminSite = "https://login.tailscale.com/";
// The closing slash belongs to the match: a longer host name that merely begins the same way does
// not pass.
constexpr std::string_view kWebSite = "https://tailscale.com/";
// A longer word is not taken as the address; the refusal is still reported, without one.
constexpr std::size_t kMaxAddress = 300;

// The same text is given to the command and compared with the proxy found in the state, so both
// uses must keep one spelling.
std::string target_of(std::uint16_t local_port) { return fmt::format("http://127.0.0.1:{}", local_port); }

// Error output comes first, so that it survives when the callers cut the text to a length.
std::string joined(const CliOutput& out, std::string_view between) {
  return out.stderr_text + std::string(between) + out.stdout_text;
}

// Null for a missing key and also for a value that is no object, so lookups can be chained on
// input of any shape. The pointer is into the parsed document and lives no longer than it.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing, so callers need no type check of their own.
const std::string* string_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The colon keeps ports apart: "8443" ends with "443", but ":8443" does not end with ":443".
std::string port_suffix(std::uint16_t port) { return fmt::format(":{}", port); }

// Takes off every repetition at the end, so "x//" becomes "x".
std::string without_trailing(std::string text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

// One configuration's findings about the port; none when it says nothing of it.
void look_at(const json& config, bool foreground, std::string_view target, std::uint16_t port,
             FunnelServeState& state, std::vector<Route>& findings) {
  // The flags are only ever raised, because one state collects the results of several
  // configurations.
  state.funnel = state.funnel || funnel_on(config, port);
  // Port 443 is looked at whatever port was asked for, since enable refuses to work while it is
  // public.
  state.public_https = state.public_https || funnel_on(config, 443);
  const std::string decimal = std::to_string(port);
  const std::string suffix = port_suffix(port);
  const json* tcp_entry = nullptr;
  if (const json* tcp = member(config, "TCP"); tcp != nullptr && tcp->is_object()) tcp_entry = member(*tcp, decimal);
  if (tcp_entry != nullptr) {
    // A plain forward takes the whole port, so nothing under "Web" can change the answer.
    if (const std::string* forward = string_member(*tcp_entry, "TCPForward")) {
      findings.emplace_back(Other{"a TCP forward to " + clean(*forward, 120)});
      return;
    }
  }
  const json* web = member(config, "Web");
  bool any_web = false;
  if (web != nullptr && web->is_object()) {
    for (const auto& [key, entry] : web->items()) {
      // Keys have the form host:port, and any host name on this port counts.
      if (!key.ends_with(suffix)) continue;
      any_web = true;
      const json* handlers = member(entry, "Handlers");
      if (handlers == nullptr || !handlers->is_object()) {
        findings.emplace_back(Other{"another handler"});
        continue;
      }
      // A route is ours only if it is the single handler, sits at "/" and proxies to exactly our
      // target. A second path beside it makes it foreign, and so does a foreground configuration,
      // even with the same target.
      if (!foreground && handlers->size() == 1 && handlers->begin().key() == "/") {
        const std::string* proxy = string_member(handlers->begin().value(), "Proxy");
        if (proxy != nullptr && without_trailing(*proxy, '/') == target) {
          findings.emplace_back(Ours{});
          continue;
        }
      }
      // Must come before the first handler is read below: an empty object has no first element.
      if (handlers->empty()) {
        findings.emplace_back(Other{"another handler"});
        continue;
      }
      // One handler is enough to tell the owner what occupies the port, so the others are not
      // listed.
      const json& first = handlers->begin().value();
      if (const std::string* proxy = string_member(first, "Proxy")) {
        findings.emplace_back(Other{clean(*proxy, 120)});
      } else if (const std::string* path = string_member(first, "Path")) {
        findings.emplace_back(Other{clean(*path, 120)});
      } else if (member(first, "Text") != nullptr) {
        findings.emplace_back(Other{"a text answer"});
      } else {
        findings.emplace_back(Other{"another handler"});
      }
    }
  }
  // A web handler already describes the port; the TCP entry beside it would only add a second,
  // vaguer finding.
  if (any_web) return;
  // A TCP entry with neither a forward nor a web handler still occupies the port, so it must not
  // look free.
  if (tcp_entry != nullptr) {
    findings.emplace_back(Other{"another handler"});
    return;
  }
  if (web != nullptr && web->is_object()) {
    for (const auto& [key, entry] : web->items()) {
      // No key ended with the suffix in the loop above, so what this adds is a key that is the
      // bare port number.
      if (key == decimal || key.ends_with(suffix)) {
        findings.emplace_back(Other{"another handler"});
        return;
      }
    }
  }
}

// Codes 33 to 126 leave out spaces, control characters and everything beyond ASCII.
bool printable_word(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 33 && c <= 126; });
}

}  // namespace

// The meaning of `text` depends on the kind: the connection state, the handler found, or the
// program's own words. The port is used only for Taken.
std::string FunnelError::message() const {
  switch (kind) {
    case Kind::NotInstalled: return "Install Tailscale and sign in.";
    case Kind::NotConnected: return fmt::format("Tailscale is not connected ({}).", text);
    case Kind::Taken:
      if (alternative) {
        return fmt::format(
            "Port {} of Tailscale Serve already serves {}. Tovrel does not change it. Remove that handler, or use "
            "port {}.",
            port, text, *alternative);
      }
      return fmt::format("Port {} of Tailscale Serve already serves {}. Tovrel does not change it. Remove that handler.",
                         port, text);
    case Kind::Public443:
      return "Port 443 of this computer is public through Tailscale Funnel. Tovrel adds no route while it is: check "
             "`tailscale serve status`.";
    case Kind::Policy:
      // The address stands at the end of the sentence; parse_refusal leaves lines that start with
      // one out of the text.
      if (address) return fmt::format("The tailnet policy does not allow Funnel: {} Allow it at {}", text, *address);
      return fmt::format("The tailnet policy does not allow Funnel: {}", text);
    case Kind::Unreadable: return fmt::format("Tovrel cannot read the Tailscale Serve state: {}", text);
    case Kind::NotOn: return fmt::format("Tailscale did not turn the route on: {}", text);
  }
  // Every kind returns above; this satisfies the language for a value outside the enumeration.
  return {};
}

NodeError funnel_error(const FunnelError& error) {
  using K = FunnelError::Kind;
  std::string code;
  switch (error.kind) {
    case K::NotInstalled: code = "no_tailscale"; break;
    case K::NotConnected: code = "tailscale_not_connected"; break;
    case K::Taken: code = "funnel_port_taken"; break;
    case K::Public443: code = "funnel_https_public"; break;
    case K::Policy: code = "funnel_policy"; break;
    // Both kinds share one code, so only the message tells them apart.
    case K::Unreadable:
    case K::NotOn: code = "funnel_failed"; break;
  }
  return NodeError::make(std::move(code), error.message());
}

// Makes foreign text fit for one line of a message: control characters become spaces, runs of
// white space shrink to one space, the ends are trimmed and the length is capped in bytes. "
// a\n\tb " becomes "a b".
std::string clean(std::string_view text, std::size_t max_bytes) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = text::decode_utf8(text, i);
    // At least one byte is consumed each time, otherwise a failed decode would loop for ever.
    const std::size_t len = d.length == 0 ? 1 : d.length;
    const char32_t cp = d.valid ? d.code_point : U'\uFFFD';
    // The control ranges of ASCII and Latin-1, with DEL. An invalid sequence is judged as U+FFFD
    // and so passes as ordinary text.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      spaced.push_back(' ');
    } else {
      spaced.append(text.substr(i, len));
    }
    i += len;
  }
  std::string out;
  std::string_view rest = spaced;
  while (true) {
    while (!rest.empty() && ascii::is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !ascii::is_space(rest[end])) ++end;
    if (!out.empty()) out.push_back(' ');
    out.append(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (out.size() > max_bytes) {
    // Moves back to the start of a character so that none is split. With a limit of 4 and "abc€",
    // byte 4 is inside the euro sign, the cut goes to 3 and "abc" remains.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

FunnelStatus parse_status(std::string_view text) {
  json root = tovrel::json::parse_or_discarded(text);
  if (root.is_discarded()) return Down{"unreadable status"};
  const std::string* backend = string_member(root, "BackendState");
  // An answer that is valid JSON but no object also ends here, as "unknown".
  const std::string state = backend != nullptr ? *backend : "unknown";
  if (state != "Running") return Down{clean(state, 40)};
  std::string name;
  if (const json* self = member(root, "Self")) {
    if (const std::string* dns = string_member(*self, "DNSName")) name = *dns;
  }
  // The name is brought to one form, without the closing dot of a full DNS name and in lower case,
  // because it becomes part of the origin.
  name = ascii::to_lower(without_trailing(std::move(name), '.'));
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  // The character test holds for an empty name too, so emptiness is tested by itself. 253 is the
  // longest DNS name, and a name without a dot is not a full one.
  if (name.empty() || name.size() > 253 || name.find('.') == std::string::npos || !allowed) {
    return Down{"no MagicDNS name"};
  }
  return Up{std::move(name)};
}

// True if any host name has Funnel on for this port. A missing or malformed section counts as off.
bool funnel_on(const json& configuration, std::uint16_t port) {
  const json* allow = member(configuration, "AllowFunnel");
  if (allow == nullptr || !allow->is_object()) return false;
  const std::string suffix = port_suffix(port);
  for (const auto& [key, value] : allow->items()) {
    // The type is tested first because get<bool> throws on any other type.
    if (key.ends_with(suffix) && value.is_boolean() && value.get<bool>()) return true;
  }
  return false;
}

std::expected<FunnelServeState, FunnelError> parse_serve_status_on(std::string_view text, std::string_view target,
                                                                   std::uint16_t port) {
  text = ascii::trim(text);
  // An empty answer means that nothing is configured, not that the answer is broken.
  json root = text.empty() ? json::object() : tovrel::json::parse_or_discarded(text);
  if (root.is_discarded()) return std::unexpected(FunnelError::of(FunnelError::Kind::Unreadable, "the answer is not JSON"));
  if (!root.is_object()) {
    return std::unexpected(FunnelError::of(FunnelError::Kind::Unreadable, "the answer is not an object"));
  }
  // Closing slashes are dropped here and from each proxy, so the two spellings compare as equal.
  const std::string bare_target = without_trailing(std::string(target), '/');
  FunnelServeState state;
  std::vector<Route> findings;
  look_at(root, false, bare_target, port, state, findings);
  // Each foreground session carries a configuration of its own with the same layout, so the same
  // examination is repeated for each.
  if (const json* fg = member(root, "Foreground"); fg != nullptr && fg->is_object()) {
    for (const auto& [key, config] : fg->items()) {
      if (config.is_object()) look_at(config, true, bare_target, port, state, findings);
    }
  }
  // One foreign handler outweighs any number of our own, because changing the port would touch it
  // too. With no findings the route keeps its initial value.
  auto other = std::find_if(findings.begin(), findings.end(), [](const Route& r) { return std::holds_alternative<Other>(r); });
  if (other != findings.end()) {
    state.route = *other;
  } else if (!findings.empty()) {
    state.route = Ours{};
  }
  return state;
}

// Tells a policy refusal from other failures by its words: it must mention Funnel and contain one
// of the signs, in any case. Otherwise there is no result and the caller reports a plain failure.
std::optional<FunnelError> parse_refusal(std::string_view text) {
  const std::string low = ascii::to_lower(text);
  if (low.find("funnel") == std::string::npos) return std::nullopt;
  constexpr std::string_view kSigns[] = {"not enabled", "not available", "node attribute", "nodeattr", "not allowed",
                                         "policy"};
  if (std::none_of(std::begin(kSigns), std::end(kSigns), [&](std::string_view s) { return low.find(s) != std::string::npos; })) {
    return std::nullopt;
  }
  FunnelError error = FunnelError::of(FunnelError::Kind::Policy);
  std::string_view rest = text;
  // Goes through the text word by word and stops at the first acceptable address.
  while (!rest.empty() && !error.address) {
    while (!rest.empty() && ascii::is_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !ascii::is_space(rest[end])) ++end;
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    // Punctuation around an address in a sentence, such as brackets or a full stop, is not part of
    // it.
    constexpr std::string_view kStrip = ".,)(\"'";
    while (!word.empty() && kStrip.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kStrip.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    if ((word.starts_with(kAdminSite) || word.starts_with(kWebSite)) && word.size() <= kMaxAddress &&
        printable_word(word)) {
      error.address = std::string(word);
    }
  }
  std::vector<std::string_view> lines;
  std::string_view all = text;
  // At most three useful lines make the reason. Blank lines and lines that start with an address
  // do not count towards the three.
  while (!all.empty() && lines.size() < 3) {
    auto end = all.find('\n');
    auto line = ascii::trim(all.substr(0, end));
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    if (line.empty() || line.starts_with("https://")) continue;
    lines.push_back(line);
  }
  std::string reason;
  for (auto line : lines) {
    if (!reason.empty()) reason.push_back(' ');
    reason.append(line);
  }
  error.text = clean(reason, 400);
  return error;
}

FunnelStatus Funnel::status() const {
  // The exit status is not consulted: what the program printed decides, so a failed run with a
  // readable state still gives that state.
  auto out = cli_->run({"status", "--json"});
  if (!out) return Missing{};
  if (ascii::trim(out->stdout_text).empty()) return Down{"no answer"};
  return parse_status(out->stdout_text);
}

std::string Funnel::origin(std::string_view name) const { return fmt::format("https://{}:{}", name, port()); }

std::expected<FunnelServeState, FunnelError> Funnel::serve_state(std::uint16_t local_port) const {
  auto out = cli_->run({"serve", "status", "--json"});
  if (!out) return std::unexpected(FunnelError::of(FunnelError::Kind::NotInstalled));
  // Must precede the parsing: a failed run may print nothing, and empty output would read as a
  // port without any route.
  if (!out->success) return std::unexpected(FunnelError::of(FunnelError::Kind::Unreadable, clean(joined(*out, " "), 400)));
  return parse_serve_status_on(out->stdout_text, target_of(local_port), port());
}

// Returns the computer's DNS name once the route is confirmed. `stale_local_port` is the local
// port of an earlier route, which may be replaced.
std::expected<std::string, FunnelError> Funnel::enable(std::uint16_t local_port,
                                                       std::optional<std::uint16_t> stale_local_port) const {
  const std::uint16_t funnel_port = port();
  auto now = status();
  if (std::holds_alternative<Missing>(now)) return std::unexpected(FunnelError::of(FunnelError::Kind::NotInstalled));
  if (const auto* down = std::get_if<Down>(&now)) {
    return std::unexpected(FunnelError::of(FunnelError::Kind::NotConnected, down->text));
  }
  const std::string name = std::get<Up>(now).name;
  auto state = serve_state(local_port);
  if (!state) return std::unexpected(state.error());
  // Comes before the test for an existing route, so even a working route of ours is reported as an
  // error while 443 is public.
  if (state->public_https) return std::unexpected(FunnelError::of(FunnelError::Kind::Public443));
  // Nothing to do when the route already works, so repeated calls are harmless. A route of ours
  // without Funnel goes on to the command.
  if (std::holds_alternative<Ours>(state->route) && state->funnel) return name;
  if (const auto* other = std::get_if<Other>(&state->route)) {
    // If the stale port is 5000, the new one 6000 and the handler proxies to 5000, it counts as
    // our old route. Equal ports are not stale.
    const bool stale_ours = stale_local_port && *stale_local_port != local_port &&
                            other->text == target_of(*stale_local_port);
    if (!stale_ours) {
      FunnelError taken = FunnelError::of(FunnelError::Kind::Taken, other->text);
      // The other port is suggested only from the default one; on any other port the message just
      // asks for the handler's removal.
      if (funnel_port == kDefaultFunnelPort) taken.alternative = kOtherFunnelPort;
      taken.port = funnel_port;
      return std::unexpected(std::move(taken));
    }
    // The old route goes first, and if that fails the new one is not attempted.
    if (auto off = turn_off(); !off) return std::unexpected(off.error());
  }
  auto out = cli_->run({"funnel", "--bg", fmt::format("--https={}", funnel_port), target_of(local_port)});
  if (!out) return std::unexpected(FunnelError::of(FunnelError::Kind::NotInstalled));
  if (!out->success) {
    // Joined by a line break because parse_refusal picks its reason line by line.
    const std::string text = joined(*out, "\n");
    if (auto refusal = parse_refusal(text)) return std::unexpected(std::move(*refusal));
    return std::unexpected(FunnelError::of(FunnelError::Kind::NotOn, clean(text, 400)));
  }
  // A successful exit is not taken as proof: the route must be ours and have Funnel on in a fresh
  // reading.
  auto after = serve_state(local_port);
  if (!after) return std::unexpected(after.error());
  if (std::holds_alternative<Ours>(after->route) && after->funnel) return name;
  return std::unexpected(
      FunnelError::of(FunnelError::Kind::NotOn, "the route is not in `tailscale serve status` after the command"));
}

// Clears the port without looking at what it serves, so callers must first establish that the
// route is theirs.
std::expected<void, FunnelError> Funnel::turn_off() const {
  auto out = cli_->run({"funnel", fmt::format("--https={}", port()), "off"});
  if (!out) return std::unexpected(FunnelError::of(FunnelError::Kind::NotInstalled));
  if (!out->success) return std::unexpected(FunnelError::of(FunnelError::Kind::NotOn, clean(joined(*out, " "), 400)));
  return {};
}

// True only if a route was removed. Without Tailscale there can be none, so that is false rather
// than an error; an unreadable state is an error.
std::expected<bool, FunnelError> Funnel::disable(std::uint16_t local_port) const {
  auto state = serve_state(local_port);
  if (!state) {
    if (state.error().kind == FunnelError::Kind::NotInstalled) return false;
    return std::unexpected(state.error());
  }
  // A free port and a foreign handler are both left as they are.
  if (!std::holds_alternative<Ours>(state->route)) return false;
  if (auto off = turn_off(); !off) return std::unexpected(off.error());
  return true;
}

}  // namespace tovrel::node::funnel
