// Remote access as the agents list shows it: the least of the remote-access node's state
// that the pages read, the node's operations they call, and the view models of this computer's
// two blocks (the Tailscale Funnel route and the Tovrel Connect relay route), derived from
// that state every frame. The app holds no node in this build, so neither block is drawn.
//
// Thread-safety: GUI thread only; a node's implementation polls its own workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel::desktop::ui::agents_page {

// Where the fixes of a Funnel problem lead; the tunnel service's own pages.
inline constexpr std::string_view kTailscaleDownload = "https://tailscale.com/download/linux";
inline constexpr std::string_view kTailscaleAccessControls = "https://login.tailscale.com/admin/acls/file";

enum class TailscaleState : std::uint8_t { NotInstalled, NotRunning, Running };

// A problem that the node's status names.
struct NodeProblem {
  enum class Kind : std::uint8_t { TailscaleMissing, NotConnected, FunnelBlocked, PortTaken, PortPublic, Other };
  Kind kind = Kind::Other;
  std::optional<std::string> admin_link;   // FunnelBlocked
  std::uint16_t port = 0;                  // PortTaken
  std::optional<std::uint16_t> free_port;  // PortTaken
  std::string message;                     // Other
};

// The relay tunnel's own state while it runs.
struct TunnelStatus {
  enum class Kind : std::uint8_t { Idle, Starting, Up, Lost };
  Kind kind = Kind::Idle;
  std::string reason;  // Lost
};

struct RelayRouteState {
  bool switched_on = false;
  bool has_tunnel = false;  // the node holds a started relay tunnel
  bool tunnel_running = false;
  std::optional<TunnelStatus> status;  // none while no tunnel runs
  std::optional<std::string> host;     // the route's public host
  std::optional<std::string> certificate_problem;
  std::optional<std::string> registration_failure;  // why it holds no tunnel, when it could not register
};

// What the node last reported, as the app keeps it.
struct RemoteAccessState {
  bool reported = false;  // false until the node's first status
  bool running = false;   // remote access runs
  TailscaleState tailscale = TailscaleState::NotInstalled;
  std::optional<NodeProblem> problem;
  std::optional<std::string> funnel_address;  // the Funnel route's public MCP address
  std::size_t cloud_agents = 0;               // cloud agents the node lists
  RelayRouteState relay;
};

// The remote-access node as the app talks to it. Every call answers at once; what an
// operation changes shows in a later report.
class RemoteAccessNode {
 public:
  using Outcome = std::expected<void, std::string>;  // the failure's sentence
  virtual ~RemoteAccessNode() = default;
  // The latest status report, once; none while no new one has arrived.
  virtual std::optional<RemoteAccessState> take_report() = 0;
  // Asks for a fresh status report.
  virtual void request_status() = 0;
  // Saves the route setting as off, drops the pending requests and stops the public route.
  virtual Outcome remote_access_off() = 0;
  // Saves the relay route switch.
  virtual Outcome set_connect_route(bool on) = 0;
  // Moves the public route to the port.
  virtual Outcome use_funnel_port(std::uint16_t port) = 0;
};

// A fresh status is asked for this long after the last report arrived.
inline constexpr std::chrono::seconds kStatusEvery{10};

struct ProblemFix {
  enum class Kind : std::uint8_t { GetTailscale, CheckAgain, UsePort, OpenLink };
  Kind kind = Kind::CheckAgain;
  std::uint16_t port = 0;  // UsePort
  std::string link;        // OpenLink: an https address
  friend bool operator==(const ProblemFix&, const ProblemFix&) = default;
};

// Why the Funnel route does not work.
struct AccessProblem {
  enum class Kind : std::uint8_t { NotInstalled, NotConnected, FunnelBlocked, PortInUse, PortPublic, OtherProblem };
  Kind kind = Kind::OtherProblem;
  std::optional<std::string> admin_link;   // FunnelBlocked
  std::uint16_t port = 0;                  // PortInUse
  std::optional<std::uint16_t> free_port;  // PortInUse
  std::string message;                     // OtherProblem
  friend bool operator==(const AccessProblem&, const AccessProblem&) = default;

  std::string line() const;
  // The problem's button: its label and fix; none when it offers no fix.
  std::optional<std::pair<std::string, ProblemFix>> button() const;
  // Tailscale missing, not connected, Funnel blocked or the port taken: remote access cannot
  // be switched on until it is mended.
  bool blocks_switching_on() const;
};

// The relay route block.
struct ConnectState {
  enum class Status : std::uint8_t { Off, Connecting, On, Reconnecting };
  std::optional<std::string> address;  // "https://{host}/mcp"
  std::optional<std::string> certificate_problem;
  Status status = Status::Off;
  std::string reason;  // Reconnecting
  bool switched_on = false;
  friend bool operator==(const ConnectState&, const ConnectState&) = default;
};

// The Remote Access block of this computer's section.
struct AccessView {
  std::optional<std::string> address;
  std::optional<ConnectState> connect;  // absent while checking
  std::optional<AccessProblem> problem;
  bool on = false;
  bool no_remote_yet = false;
  bool checking = false;
  friend bool operator==(const AccessView&, const AccessView&) = default;
};

// None without a node; `route_on` is the vault's saved remote-access switch, shown until the
// node's first status.
std::optional<AccessView> access_view(const RemoteAccessState* node, bool route_on);
// Only meaningful once the node has reported a status.
ConnectState connect_state(const RemoteAccessState& node);

}  // namespace tovrel::desktop::ui::agents_page
