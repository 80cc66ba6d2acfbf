/*
 * Turns the node's last reported state into the values that the Remote Access and relay blocks
 * draw. `access_view` is the entry: it reads the running flag and address, picks a problem through
 * `problem_of` and adds the relay part from `connect_state`. An `AccessProblem` then gives its own
 * sentence and button, and tells whether it holds the switch. Everything is computed from the
 * arguments, so nothing is kept between calls.
 */
#include "desktop/ui/agents_page/remote_access.hpp"

#include <fmt/format.h>

#include "desktop/ui/bouncer_pages/words.hpp"

namespace tovrel::desktop::ui::agents_page {
namespace {

// Copies only the fields that belong to the kind. The others keep their defaults, so they cannot
// make two otherwise equal problems differ in `operator==`.
AccessProblem from_node(const NodeProblem& p) {
  using N = NodeProblem::Kind;
  using A = AccessProblem::Kind;
  AccessProblem out;
  switch (p.kind) {
    case N::TailscaleMissing: out.kind = A::NotInstalled; break;
    case N::NotConnected: out.kind = A::NotConnected; break;
    case N::FunnelBlocked:
      out.kind = A::FunnelBlocked;
      out.admin_link = p.admin_link;
      break;
    case N::PortTaken:
      out.kind = A::PortInUse;
      out.port = p.port;
      out.free_port = p.free_port;
      break;
    case N::PortPublic: out.kind = A::PortPublic; break;
    case N::Other:
      out.kind = A::OtherProblem;
      out.message = p.message;
      break;
  }
  return out;
}

AccessProblem problem_of_kind(AccessProblem::Kind kind) {
  AccessProblem p;
  p.kind = kind;
  return p;
}

// A reported problem wins, even while remote access is on. Without one, the Tailscale state counts
// only while it is off: NotRunning gives NotConnected when off and no problem when on.
std::optional<AccessProblem> problem_of(const RemoteAccessState& node, bool on) {
  if (node.problem) return from_node(*node.problem);
  if (on) return std::nullopt;
  switch (node.tailscale) {
    case TailscaleState::NotInstalled: return problem_of_kind(AccessProblem::Kind::NotInstalled);
    case TailscaleState::NotRunning: return problem_of_kind(AccessProblem::Kind::NotConnected);
    case TailscaleState::Running: break;
  }
  return std::nullopt;
}

bool https(std::string_view s) { return s.size() > 8 && s.starts_with("https://"); }

}  // namespace

std::string AccessProblem::line() const {
  switch (kind) {
    case Kind::NotInstalled: return "Tailscale is not installed.";
    case Kind::NotConnected: return "Tailscale is not connected.";
    case Kind::FunnelBlocked: return "Your tailnet policy blocks Funnel.";
    case Kind::PortInUse: return fmt::format("Another app uses port {}.", port);
    case Kind::PortPublic: return "Port 443 of this computer is public through Funnel.";
    case Kind::OtherProblem: break;
  }
  return bouncer::clip(message);
}

std::optional<std::pair<std::string, ProblemFix>> AccessProblem::button() const {
  using F = ProblemFix::Kind;
  switch (kind) {
    case Kind::NotInstalled: return std::pair(std::string("Get Tailscale…"), ProblemFix{F::GetTailscale, 0, {}});
    case Kind::FunnelBlocked: {
      // Only an https link of the node's is followed; anything else goes to the policy page.
      const std::string link = admin_link && https(*admin_link) ? *admin_link : std::string(kTailscaleAccessControls);
      return std::pair(std::string("Open Admin Console…"), ProblemFix{F::OpenLink, 0, link});
    }
    case Kind::PortInUse:
      // The only case without a button: with no free port known there is no port to put in the
      // label or the fix.
      if (!free_port) return std::nullopt;
      return std::pair(fmt::format("Use Port {}", *free_port), ProblemFix{F::UsePort, *free_port, {}});
    case Kind::NotConnected:
    case Kind::PortPublic:
    case Kind::OtherProblem: break;
  }
  return std::pair(std::string("Check Again"), ProblemFix{F::CheckAgain, 0, {}});
}

bool AccessProblem::blocks_switching_on() const {
  return kind == Kind::NotInstalled || kind == Kind::NotConnected || kind == Kind::FunnelBlocked ||
         kind == Kind::PortInUse;
}

ConnectState connect_state(const RemoteAccessState& node) {
  const RelayRouteState& r = node.relay;
  ConnectState c;
  c.switched_on = r.switched_on;
  using S = ConnectState::Status;
  // The first match decides, so a switched-off route is Off even if its tunnel is Up or its
  // registration was refused.
  if (!r.switched_on) {
    c.status = S::Off;
  } else if (!r.has_tunnel && r.registration_failure) {
    // Refused before its tunnel started, the route says why, as a tunnel that lost it does.
    c.status = S::Reconnecting;
    c.reason = *r.registration_failure;
  } else if (!r.has_tunnel) {
    c.status = S::Connecting;
  } else if (!r.tunnel_running || !r.status || r.status->kind == TunnelStatus::Kind::Idle) {
    // This branch also catches a missing status, which lets the branches below read
    // `r.status->kind` without a check.
    c.status = S::Off;
  } else if (r.status->kind == TunnelStatus::Kind::Starting) {
    c.status = S::Connecting;
  } else if (r.status->kind == TunnelStatus::Kind::Up) {
    c.status = S::On;
  } else {
    // Only Lost is left here.
    c.status = S::Reconnecting;
    c.reason = r.status->reason;
  }
  // The address needs the switch and the running node, but no tunnel: it already shows while the
  // route is Connecting.
  const bool live = r.switched_on && node.running;
  if (live && r.host) c.address = fmt::format("https://{}/mcp", *r.host);
  // The route reports a status only while its tunnel runs.
  if (live && r.tunnel_running && r.status && r.certificate_problem) c.certificate_problem = r.certificate_problem;
  return c;
}

std::optional<AccessView> access_view(const RemoteAccessState* node, bool route_on) {
  if (!node) return std::nullopt;
  AccessView v;
  // Returns before any other node field is read; otherwise the default Tailscale state,
  // NotInstalled, would show as a problem.
  if (!node->reported) {
    v.checking = true;
    v.on = route_on;
    return v;
  }
  v.on = node->running;
  if (v.on) v.address = node->funnel_address;
  v.problem = problem_of(*node, v.on);
  v.no_remote_yet = v.on && node->cloud_agents == 0;
  v.connect = connect_state(*node);
  return v;
}

}  // namespace tovrel::desktop::ui::agents_page
