#include "node/tailnet/serve_tcp.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"

namespace tovrel::node::tailnet {
namespace {

using json = nlohmann::json;

// Ports Tailscale Funnel can use: a forward there would make the node's front public.
constexpr std::uint16_t kReservedPorts[] = {443, 8443, 10000};

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The first `count` characters, with control characters dropped when asked.
std::string first_characters(std::string_view text, std::size_t count, bool drop_controls) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < count;) {
    auto d = text::decode_utf8(text, i);
    const std::size_t len = d.length == 0 ? 1 : d.length;
    if (!(drop_controls && d.valid && is_control(d.code_point))) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

std::string not_changed_text(const funnel::CliOutput& out) {
  return first_characters(ascii::trim(out.stderr_text), 400, true);
}

std::string local_target(std::uint16_t local_port) { return fmt::format("127.0.0.1:{}", local_port); }

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool funnel_allowed(const json& config, std::uint16_t port) {
  const json* allow = member(config, "AllowFunnel");
  if (allow == nullptr || !allow->is_object()) return false;
  const std::string suffix = fmt::format(":{}", port);
  for (const auto& [key, value] : allow->items()) {
    if (key.ends_with(suffix) && value.is_boolean() && value.get<bool>()) return true;
  }
  return false;
}

}  // namespace

std::string ServeTcpError::message() const {
  switch (kind) {
    case Kind::NotInstalled: return "Install Tailscale and sign in.";
    case Kind::ReservedPort: return fmt::format("Tovrel never changes port {} of Tailscale Serve.", port);
    case Kind::NoLoopbackPort: return "The front has no loopback port.";
    case Kind::PortTaken:
      return fmt::format("This port of Tailscale Serve already serves {}. Tovrel does not change it.", text);
    case Kind::Unreadable: return fmt::format("Tovrel cannot read the Tailscale Serve state: {}", text);
    case Kind::NotChanged: return fmt::format("Tailscale did not change the forward: {}", text);
  }
  return {};
}

const json* port_entry(const json* value, std::uint16_t port) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const std::string decimal = std::to_string(port);
  const std::string suffix = ":" + decimal;
  for (const auto& [key, entry] : value->items()) {
    if (key == decimal || key.ends_with(suffix)) return &entry;
  }
  return nullptr;
}

std::expected<ServeTcpState, std::string> parse_serve_tcp(std::string_view text, std::uint16_t tailnet_port,
                                                          std::string_view target) {
  text = ascii::trim(text);
  if (text.empty()) return ServeAbsent{};
  json root = tovrel::json::parse_or_discarded(text);
  if (root.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!root.is_object()) return std::unexpected(std::string("not an object"));
  std::vector<const json*> configs = {&root};
  if (const json* fg = member(root, "Foreground"); fg != nullptr && fg->is_object()) {
    for (const auto& [key, config] : fg->items()) configs.push_back(&config);
  }
  ServeTcpState state = ServeAbsent{};
  for (const json* config : configs) {
    const bool funnel = funnel_allowed(*config, tailnet_port);
    const json* web = port_entry(member(*config, "Web"), tailnet_port);
    const json* tcp = port_entry(member(*config, "TCP"), tailnet_port);
    if (tcp != nullptr) {
      const json* forward = member(*tcp, "TCPForward");
      const json* terminate = member(*tcp, "TerminateTLS");
      const bool plain = member(*tcp, "HTTPS") == nullptr && member(*tcp, "HTTP") == nullptr &&
                         (terminate == nullptr || !terminate->is_string() || terminate->get<std::string>().empty());
      if (forward == nullptr || !forward->is_string()) return ServeOther{"a web handler"};
      const auto& forward_text = forward->get_ref<const std::string&>();
      if (forward_text != target || web != nullptr || funnel || !plain) {
        return ServeOther{first_characters(forward_text, 80, true)};
      }
      state = ServeOurs{};
      continue;
    }
    if (web != nullptr || funnel) return ServeOther{"a web handler"};
  }
  return state;
}

std::vector<net::IpAddr> system_addresses(const funnel::TailscaleCli& cli) {
  auto out = cli.run({"status", "--json"});
  if (!out || !out->success) return {};
  auto self = net::tailnet::parse_status(out->stdout_text);
  return net::tailnet::addresses(self.addresses, net::tailnet::assigned(self.addresses));
}

std::expected<ServeTcpState, ServeTcpError> ServeTcp::state(std::uint16_t tailnet_port,
                                                            std::uint16_t local_port) const {
  for (auto reserved : kReservedPorts) {
    if (tailnet_port == reserved) return std::unexpected(ServeTcpError{ServeTcpError::Kind::ReservedPort, reserved, {}});
  }
  if (local_port == 0) return std::unexpected(ServeTcpError{ServeTcpError::Kind::NoLoopbackPort, 0, {}});
  auto out = cli_->run({"serve", "status", "--json"});
  if (!out) return std::unexpected(ServeTcpError{ServeTcpError::Kind::NotInstalled, 0, {}});
  if (!out->success) {
    return std::unexpected(
        ServeTcpError{ServeTcpError::Kind::Unreadable, 0, first_characters(ascii::trim(out->stderr_text), 200, false)});
  }
  auto parsed = parse_serve_tcp(out->stdout_text, tailnet_port, local_target(local_port));
  if (!parsed) return std::unexpected(ServeTcpError{ServeTcpError::Kind::Unreadable, 0, parsed.error()});
  return *parsed;
}

std::expected<void, ServeTcpError> ServeTcp::enable(std::uint16_t tailnet_port, std::uint16_t local_port) const {
  auto now = state(tailnet_port, local_port);
  if (!now) return std::unexpected(now.error());
  if (std::holds_alternative<ServeOurs>(*now)) return {};
  if (const auto* other = std::get_if<ServeOther>(&*now)) {
    return std::unexpected(ServeTcpError{ServeTcpError::Kind::PortTaken, 0, other->text});
  }
  const std::string port_arg = fmt::format("--tcp={}", tailnet_port);
  const std::string to = "tcp://" + local_target(local_port);
  auto out = cli_->run({"serve", "--bg", port_arg, "--proxy-protocol=1", to});
  if (!out) return std::unexpected(ServeTcpError{ServeTcpError::Kind::NotInstalled, 0, {}});
  // An older Tailscale without PROXY headers still gets the forward; the front then cannot
  // tell its peers apart, which the route reports.
  if (!out->success && out->stderr_text.find("proxy-protocol") != std::string::npos) {
    out = cli_->run({"serve", "--bg", port_arg, to});
    if (!out) return std::unexpected(ServeTcpError{ServeTcpError::Kind::NotInstalled, 0, {}});
  }
  if (!out->success) return std::unexpected(ServeTcpError{ServeTcpError::Kind::NotChanged, 0, not_changed_text(*out)});
  auto after = state(tailnet_port, local_port);
  if (!after) return std::unexpected(after.error());
  if (std::holds_alternative<ServeOurs>(*after)) return {};
  return std::unexpected(ServeTcpError{ServeTcpError::Kind::NotChanged, 0, "the forward is not there"});
}

std::expected<bool, ServeTcpError> ServeTcp::disable(std::uint16_t tailnet_port, std::uint16_t local_port) const {
  auto now = state(tailnet_port, local_port);
  if (!now) return std::unexpected(now.error());
  if (!std::holds_alternative<ServeOurs>(*now)) return false;
  auto out = cli_->run({"serve", fmt::format("--tcp={}", tailnet_port), "off"});
  if (!out) return std::unexpected(ServeTcpError{ServeTcpError::Kind::NotInstalled, 0, {}});
  if (!out->success) return std::unexpected(ServeTcpError{ServeTcpError::Kind::NotChanged, 0, not_changed_text(*out)});
  return true;
}

std::expected<bool, ServeTcpError> ServeTcp::clear_stale(std::uint16_t tailnet_port,
                                                         std::optional<std::uint16_t> stale_local_port) const {
  if (!stale_local_port || *stale_local_port == 0) return false;
  return disable(tailnet_port, *stale_local_port);
}

bool ServeTcp::without_peer_addresses(std::uint16_t tailnet_port) const {
  auto out = cli_->run({"serve", "status", "--json"});
  if (!out || !out->success) return true;
  json root = tovrel::json::parse_or_discarded(out->stdout_text);
  if (root.is_discarded()) return true;
  const json* tcp = member(root, "TCP");
  const json* entry = tcp != nullptr ? member(*tcp, std::to_string(tailnet_port)) : nullptr;
  const json* proxy = entry != nullptr ? member(*entry, "ProxyProtocol") : nullptr;
  return !(proxy != nullptr && proxy->is_number_integer() && proxy->get<std::int64_t>() == 1);
}

}  // namespace tovrel::node::tailnet
