// The node command "status": whether the node runs on the data directory and since when,
// its systemd user service, tailnet route, pin, teams, push gateway and key source, in
// text or one JSON object. Everything it learns from the system goes through `Probe`,
// which the doctor shares; `SystemProbe` asks the real system. It changes nothing.
// One thread; the probe's questions run one after another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/address.hpp"
#include "node/commands/cli.hpp"
#include "node/commands/control.hpp"
#include "node/funnel/cli.hpp"

namespace tovrel_relay::node::status {

struct ProgramOutput {
  std::int32_t code = 0;  // -1 when a signal ended the program
  std::string stdout_text;
};

enum class Linger { yes, no, unknown };

class Probe {
 public:
  virtual ~Probe() = default;
  // "systemctl --user" with the arguments; nothing when it cannot be started.
  virtual std::optional<ProgramOutput> systemctl(const std::vector<std::string>& args) const = 0;
  virtual std::shared_ptr<const tovrel::node::funnel::TailscaleCli> tailscale() const = 0;
  virtual bool running(const std::filesystem::path& data_dir) const = 0;
  // The result of one command on the relay's operator socket, or the failure's message.
  virtual std::expected<nlohmann::json, std::string> operator_command(const std::filesystem::path& data_dir,
                                                                      std::string_view command) const = 0;
  virtual std::optional<std::filesystem::path> unit_path() const = 0;
  virtual std::optional<std::filesystem::path> unit_dir() const = 0;
  virtual Linger linger() const = 0;
  virtual std::optional<std::uint64_t> gateway_date(std::string_view gateway) const = 0;
  // Nothing when the port could be taken, else the system error's kind.
  virtual std::optional<std::string> bind(const tovrel::net::IpAddr& address, std::uint16_t port) const = 0;
  virtual std::optional<std::string> port_owner(std::uint16_t port) const = 0;
  virtual std::optional<std::filesystem::path> credentials_dir() const = 0;
  virtual std::uint64_t now() const = 0;
};

class SystemProbe final : public Probe {
 public:
  std::optional<ProgramOutput> systemctl(const std::vector<std::string>& args) const override;
  std::shared_ptr<const tovrel::node::funnel::TailscaleCli> tailscale() const override;
  bool running(const std::filesystem::path& data_dir) const override;
  std::expected<nlohmann::json, std::string> operator_command(const std::filesystem::path& data_dir,
                                                              std::string_view command) const override;
  std::optional<std::filesystem::path> unit_path() const override;
  std::optional<std::filesystem::path> unit_dir() const override;
  Linger linger() const override;
  std::optional<std::uint64_t> gateway_date(std::string_view gateway) const override;
  std::optional<std::string> bind(const tovrel::net::IpAddr& address, std::uint16_t port) const override;
  std::optional<std::string> port_owner(std::uint16_t port) const override;
  std::optional<std::filesystem::path> credentials_dir() const override;
  std::uint64_t now() const override;
};

struct ServiceStatus {
  std::string unit = "tovrel-node.service";
  bool installed = false;
  std::optional<std::string> enabled;
  std::optional<std::string> active;
};

struct TailnetRoute {
  std::optional<std::string> origin;
  std::uint16_t port = 0;
  std::string route;
  bool serve_without_peer_addresses = false;
  std::vector<std::string> bound;
  std::vector<std::string> alternatives;
};

struct TeamStatus {
  std::string id;
  std::string name;
  std::string state;
  std::optional<std::uint64_t> members;
  std::optional<std::uint64_t> open_questions;
  std::optional<std::uint64_t> last_activity;
};

struct KeyStatus {
  std::string source;
  std::string path;
};

struct Status {
  std::string version;
  std::string data_dir;
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> started_at;
  ServiceStatus service;
  TailnetRoute tailnet;
  std::optional<std::string> pin;
  std::vector<TeamStatus> teams;
  std::optional<std::string> teams_error;
  std::optional<std::string> push_gateway;
  std::optional<std::string> push_worker;  // the worker's URL when the node pushes through one
  KeyStatus key;

  nlohmann::ordered_json to_json() const;
};

CommandResult command(std::span<const std::string> args);
CliResult<Status> collect(const std::filesystem::path& data_dir, const Probe& probe);
void print_text(const Status& status);
ServiceStatus service_status(const Probe& probe);
KeyStatus key_status(const std::filesystem::path& data_dir, const Probe& probe,
                     const std::optional<serve::ServeState>& state);
std::optional<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args);
std::optional<std::string> parse_ss_owner(std::string_view text);
std::optional<std::uint64_t> parse_http_date(std::string_view text);
std::optional<TeamStatus> team_of(const nlohmann::json& value);

}  // namespace tovrel_relay::node::status
