// A `Probe` that answers as a test sets it, for the status and doctor tests; the Tailscale
// command line is a stand-in program that prints the status the test gives.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "node/commands/status.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::node::status::testing {

// A test sets the public fields and passes the object as the probe; the overrides return those
// fields and mostly ignore their arguments. Since the overrides are const, the two fields that
// record what was asked are mutable.
class ScriptedProbe final : public Probe {
 public:
  // Starts without Tailscale, so `tailscale` never returns a null pointer.
  ScriptedProbe() { tailscale_status(std::nullopt); }

  // The output of `tailscale status --json`, or no Tailscale at all.
  void tailscale_status(const std::optional<std::string>& json) {
    std::vector<std::filesystem::path> programs{dir_ / "tailscale"};
    if (json) {
      std::ofstream(dir_ / "status.json") << *json;
      // The JSON stays in its own file, so its quotes need no shell escaping; the script only
      // prints that file. It must be executable before it can be run.
      std::ofstream(dir_ / "tailscale") << "#!/bin/sh\ncat '" << (dir_ / "status.json").string() << "'\n";
      ::chmod((dir_ / "tailscale").c_str(), 0755);
    } else {
      // This path is never created. A script left by an earlier call is thus not found after the
      // test takes Tailscale away.
      programs = {dir_ / "missing"};
    }
    cli_ = std::make_shared<tovrel::node::funnel::SystemTailscale>(programs);
  }

  // Looks up the first argument only, so the answer for a verb holds for any unit or option after
  // it. A verb with no answer gives nothing, as if there were no output to be had.
  std::optional<ProgramOutput> systemctl(const std::vector<std::string>& args) const override {
    const auto found = systemctl_answers.find(args.empty() ? "" : args.front());
    if (found == systemctl_answers.end()) return std::nullopt;
    return ProgramOutput{0, found->second};
  }
  std::shared_ptr<const tovrel::node::funnel::TailscaleCli> tailscale() const override { return cli_; }
  bool running(const std::filesystem::path&) const override { return is_running; }
  std::expected<nlohmann::json, std::string> operator_command(const std::filesystem::path&,
                                                              std::string_view) const override {
    return operator_answer;
  }
  std::optional<std::filesystem::path> unit_path() const override {
    if (!units) return std::nullopt;
    return *units / "tovrel-node.service";
  }
  std::optional<std::filesystem::path> unit_dir() const override { return units; }
  Linger linger() const override { return linger_answer; }
  std::optional<std::uint64_t> gateway_date(std::string_view) const override {
    asked_gateway = true;
    return gateway;
  }
  std::optional<std::string> bind(const tovrel::net::IpAddr& address, std::uint16_t) const override {
    // Recorded even when an error is returned, so a test can check the address in both cases; a
    // later call overwrites it.
    bound_on = address.text();
    return bind_error;
  }
  std::optional<std::string> port_owner(std::uint16_t) const override { return owner; }
  std::optional<std::filesystem::path> credentials_dir() const override { return credentials; }
  std::uint64_t now() const override { return clock; }

  std::map<std::string, std::string> systemctl_answers;
  bool is_running = false;
  // By default the command succeeds with an empty list.
  std::expected<nlohmann::json, std::string> operator_answer = nlohmann::json::array();
  std::optional<std::filesystem::path> units;
  Linger linger_answer = Linger::unknown;
  std::optional<std::uint64_t> gateway;
  mutable bool asked_gateway = false;
  std::optional<std::string> bind_error;
  mutable std::optional<std::string> bound_on;
  std::optional<std::string> owner;
  std::optional<std::filesystem::path> credentials;
  // The time stands still unless the test changes it.
  std::uint64_t clock = 1'000'000;

 private:
  // Declared before `cli_`, so the directory with the script is removed only after this object's
  // pointer is released.
  tovrel::testing::TempDir dir_;
  std::shared_ptr<const tovrel::node::funnel::TailscaleCli> cli_;
};

}  // namespace tovrel_relay::node::status::testing
