// Test support: Tailscale's command line as it answers on a machine that is logged in,
// for tests of the node's Funnel and tailnet routes on a machine where no Tailscale runs.
#pragma once

#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "node/funnel/cli.hpp"

namespace tovrel::node::testing {

inline constexpr std::string_view kDnsName = "mac.tail1.ts.net";
inline constexpr std::string_view kTailnetAddress = "100.101.102.103";

// Funnel serves what the last "funnel --bg" pointed it at until it is turned off.
class ScriptedTailscale final : public funnel::TailscaleCli {
 public:
  std::optional<funnel::CliOutput> run(const std::vector<std::string>& args) const override {
    std::unique_lock lock(mutex_);
    calls_.push_back(args);
    if (!args.empty() && args[0] == "status") {
      ++status_calls_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    funnel::CliOutput out;
    out.success = true;
    if (args.size() >= 2 && args[0] == "status") {
      out.stdout_text = R"({"BackendState":"Running","Self":{"DNSName":")" + std::string(kDnsName) +
                        R"(.","TailscaleIPs":[")" + address_ + R"("]}})";
    } else if (args.size() == 3 && args[0] == "serve" && args[1] == "status") {
      out.stdout_text = serve_status();
    } else if (args.size() >= 4 && args[0] == "serve" && args[1] == "--bg" && args[2].starts_with("--tcp=")) {
      // The forward, with or without PROXY headers: tcp://127.0.0.1:PORT.
      tcp_[args[2].substr(6)] = {args.back().substr(6), args.size() == 5};
    } else if (args.size() == 3 && args[0] == "serve" && args[1].starts_with("--tcp=") && args[2] == "off") {
      tcp_.erase(args[1].substr(6));
    } else if (args.size() == 4 && args[0] == "funnel" && args[1] == "--bg") {
      target_ = args[3];
    } else if (args.size() == 3 && args[0] == "funnel" && args[2] == "off") {
      target_.clear();
    }
    return out;
  }
  // The tailnet address Tailscale gives this machine; one it does not have on an interface,
  // so the node's tailnet route goes through Tailscale Serve.
  void set_address(std::string address) {
    std::lock_guard lock(mutex_);
    address_ = std::move(address);
  }
  // Where Tailscale Serve forwards the tailnet port to, if anywhere.
  std::optional<std::string> forward(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    const auto found = tcp_.find(std::to_string(port));
    if (found == tcp_.end()) return std::nullopt;
    return found->second.first;
  }
  // Status questions wait until `release`, as a slow Tailscale makes them.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait_for_status() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return status_calls_ > 0; });
  }
  bool serving() const {
    std::lock_guard lock(mutex_);
    return !target_.empty();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> calls_;
  std::string serve_status() const {
    std::string json = "{";
    if (!target_.empty()) {
      json += R"("Web":{")" + std::string(kDnsName) + R"(:8443":{"Handlers":{"/":{"Proxy":")" + target_ +
              R"("}}}},"AllowFunnel":{")" + std::string(kDnsName) + R"(:8443":true})";
    }
    if (!tcp_.empty()) {
      if (!target_.empty()) json += ",";
      json += R"("TCP":{)";
      bool first = true;
      for (const auto& [port, forward] : tcp_) {
        json += (first ? "" : ",") + std::string("\"") + port + R"(":{"TCPForward":")" + forward.first + "\"" +
                (forward.second ? R"(,"ProxyProtocol":1)" : "") + "}";
        first = false;
      }
      json += "}";
    }
    return json + "}";
  }

  mutable std::string target_;
  mutable std::map<std::string, std::pair<std::string, bool>> tcp_;
  std::string address_ = std::string(kTailnetAddress);
  mutable std::condition_variable changed_;
  mutable int status_calls_ = 0;
  bool held_ = false;
};

}  // namespace tovrel::node::testing
