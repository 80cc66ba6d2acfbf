// Test support: Tailscale's command line as it answers on a machine that is logged in,
// for tests of the node's Funnel route on a machine where no Tailscale runs.
#pragma once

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
    std::lock_guard lock(mutex_);
    calls_.push_back(args);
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
  bool serving() const {
    std::lock_guard lock(mutex_);
    return !target_.empty();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> calls_;
  mutable std::string target_;
};

}  // namespace tovrel::node::testing
