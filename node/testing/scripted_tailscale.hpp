// Test support: Tailscale's command line as it answers on a machine that is logged in,
// for tests of the node's Funnel route on a machine where no Tailscale runs.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "node/funnel/cli.hpp"

namespace tovrel::node::testing {

inline constexpr std::string_view kDnsName = "mac.tail1.ts.net";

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
      out.stdout_text = R"({"BackendState":"Running","Self":{"DNSName":")" + std::string(kDnsName) + R"(."}})";
    } else if (args.size() >= 2 && args[0] == "serve") {
      out.stdout_text = target_.empty() ? "{}"
                                        : R"({"Web":{")" + std::string(kDnsName) + R"(:8443":{"Handlers":{"/":{"Proxy":")" +
                                              target_ + R"("}}}},"AllowFunnel":{")" + std::string(kDnsName) +
                                              R"(:8443":true}})";
    } else if (args.size() == 4 && args[0] == "funnel" && args[1] == "--bg") {
      target_ = args[3];
    } else if (args.size() == 3 && args[0] == "funnel" && args[2] == "off") {
      target_.clear();
    }
    return out;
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
  mutable std::string target_;
  mutable std::condition_variable changed_;
  mutable int status_calls_ = 0;
  bool held_ = false;
};

}  // namespace tovrel::node::testing
