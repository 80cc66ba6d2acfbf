// What the tunnel keeps of its registration with Tovrel Connect: the node zone and the public
// name that follows from a node id, the node file "connect/node.json" that holds one
// registration between runs, the check of the service's registration answer, the tunnel's
// failure kinds, and its clock. The functions share no state; the node file is replaced
// through a temporary name, so a reader sees the old or the new one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "relay/records_api/tunnel.hpp"

namespace tovrel::node::tunnel {

inline constexpr std::string_view kZoneVariable = "TOVREL_CONNECT_NODE_ZONE";
// The node zone of the hosted service, a build setting.
std::string_view default_zone();

struct Failure {
  enum class Kind : std::uint8_t { SignInRefused, NoAccount, UnknownNode, TunnelRefused, WrongRegistration, Offline };
  Kind kind = Kind::Offline;
  std::string text;          // TunnelRefused: the code; Offline: the reason
  std::uint16_t status = 0;  // TunnelRefused

  static Failure offline(std::string reason) { return {Kind::Offline, std::move(reason), 0}; }
  static Failure refused(std::string code, std::uint16_t status) { return {Kind::TunnelRefused, std::move(code), status}; }
  std::string message() const;
  bool operator==(const Failure&) const = default;
};

// The service's code in a refused request's body ({"error": {"code": ...}}), or "".
std::string refusal_code(std::string_view body);

std::string configured_zone();
std::optional<std::string> expected_public_name(std::string_view node_id, std::string_view zone);

struct NodeFile {
  std::string origin;
  std::string node_id;
  std::string public_name;
  std::string pin;
  std::optional<std::string> device_id;
};

// The node file's members when `text` is one: the four required texts, `device_id` or not,
// and nothing else.
std::optional<NodeFile> parse_node_file(std::string_view text);
// The node file when it is usable for this origin and zone; an unusable file counts as none.
std::optional<NodeFile> load_node_file(const std::filesystem::path& node_dir, std::string_view origin,
                                       std::string_view zone);
// Writes the node file (0600 in a 0700 "connect" folder); the error is a short text.
std::expected<void, std::string> write_node_file(const std::filesystem::path& node_dir, const NodeFile& file);

// Whether the service's answer is this node's registration.
std::expected<void, Failure> check_registration(const tovrel_relay::api::TunnelNodeView& answer, std::string_view pin,
                                                std::string_view zone, std::optional<std::string_view> device_id,
                                                std::optional<std::string_view> earlier_node_id);

// The tunnel's access to this computer's account at Tovrel Connect, shared by the tunnel's
// threads. The account client sits above the node, so the account side installs its own
// implementation (connect/tunnel_access/account_auth.hpp); the registration call comes through it
// with its errors already failures.
class TunnelAuth {
 public:
  using Step = std::function<std::expected<void, Failure>(const SecretText& token)>;
  virtual ~TunnelAuth() = default;

  // The origin of the account service to use.
  virtual std::string origin() const = 0;
  // Runs `step` with a bearer token of the account; a `SignInRefused` of the step may make
  // it sign in again and run the step once more.
  virtual std::expected<void, Failure> with_token(const Step& step) = 0;
  virtual bool has_account() const = 0;
  // This computer's device id in the account, when known.
  virtual std::optional<std::string> device_id() const = 0;
  // Ends what the authentication holds; called when the tunnel stops.
  virtual void sign_out() = 0;
  // POST "/v1/tunnel/nodes" {"name", "pin"} with the token; the service's 404 is
  // `TunnelRefused` "not_found" 404, every other error its failure.
  virtual std::expected<tovrel_relay::api::TunnelNodeView, Failure> register_node(const SecretText& token,
                                                                                  std::string_view name,
                                                                                  std::string_view pin) = 0;
};

// Registers the node with the service, checks the answer against this node and keeps it in
// the node file (an error writing the file is not reported: the next call registers again).
std::expected<tovrel_relay::api::TunnelNodeView, Failure> register_now(TunnelAuth& auth,
                                                                       const std::filesystem::path& node_dir,
                                                                       std::string_view node_name,
                                                                       std::string_view pin, std::string_view zone);

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since the clock's own start; never goes backwards.
  virtual std::chrono::milliseconds now() const = 0;
  // True when the whole duration passed, false as soon as the stop flag is seen set.
  virtual bool wait(std::chrono::milliseconds duration, const std::atomic<bool>& stop) const = 0;
};

class SystemClock final : public Clock {
 public:
  static constexpr auto kSlice = std::chrono::milliseconds(25);
  std::chrono::milliseconds now() const override;
  bool wait(std::chrono::milliseconds duration, const std::atomic<bool>& stop) const override;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tovrel::node::tunnel
