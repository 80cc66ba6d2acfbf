// A relay of a test's own on 127.0.0.1: an empty data directory, and team codes as its
// operator hands them out. For the sync engine's and the desktop's relay tests and benchmarks.
// It serves in one of two forms: under a chosen origin that the relay client's local route
// leads to (apps in this process), or on a real loopback port with the origin
// `http://127.0.0.1:PORT` (apps in other processes, and a relay that stops and starts again).
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "relay/directory/directory.hpp"
#include "relay/serving/relay.hpp"
#include "sync/relay_http/cancel.hpp"
#include "tests/support/free_port.hpp"

namespace tovrel::testing {

using RelayConfigAdjust = std::function<void(tovrel_relay::config::RelayConfig&)>;

inline tovrel_relay::config::RelayConfig loopback_relay_config(const std::filesystem::path& data_dir,
                                                               std::string_view origin,
                                                               const RelayConfigAdjust& adjust = {}) {
  tovrel_relay::config::RelayConfig c;
  c.data_dir = data_dir;
  c.backups_dir = data_dir / "backups";
  c.public_url = std::string(origin);
  c.master_key = SecretText(std::string_view("the relay's master key, long enough"));
  c.listen = io::SocketAddr::loopback_v4(0);
  if (adjust) adjust(c);
  return c;
}

// An `adjust` that turns on the account service, with room for the accounts a test makes:
// every test client comes from one network, which may make a tenth of the day's accounts.
inline void with_account_service(tovrel_relay::config::RelayConfig& c) {
  c.connect.account_routes = true;
  c.accounts_per_day = 50;
  c.accounts_max = 100;
}

// The tag of the real-port form.
struct OnRealPort {};

class LoopbackRelay {
 public:
  // `before_start` may write into the new data directory (teams made in its stores) before
  // the relay opens it; `adjust` changes the settings it runs with. `error()` says why the
  // relay does not run.
  LoopbackRelay(const std::filesystem::path& data_dir, std::string_view origin,
                const std::function<void(const tovrel_relay::config::RelayConfig&)>& before_start = {},
                const RelayConfigAdjust& adjust = {})
      : data_dir_(data_dir), origin_(origin), adjust_(adjust), config_(settings()) {
    if (!prepared(before_start) || !start()) return;
    if (!sync::relay_http::set_local_route(origin_, relay_->main_addr())) error_ = "no local route";
    routed_ = true;
  }
  // The real-port form: a port that the system picked free, named in the origin that the
  // relay signs with; another port is tried when something takes it before the relay binds
  // (what `before_start` wrote then names the first origin).
  LoopbackRelay(OnRealPort, const std::filesystem::path& data_dir,
                const std::function<void(const tovrel_relay::config::RelayConfig&)>& before_start = {},
                const RelayConfigAdjust& adjust = {})
      : data_dir_(data_dir), adjust_(adjust) {
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      port_ = free_port();
      origin_ = "http://127.0.0.1:" + std::to_string(port_);
      config_ = settings();
      if (attempt == 0 && !prepared(before_start)) return;
      if (start()) return;
      if (!error_->starts_with("Cannot listen on")) return;
    }
  }
  ~LoopbackRelay() {
    if (routed_) sync::relay_http::clear_local_route(origin_);
    stop();
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  // The origin its clients use.
  const std::string& origin() const { return origin_; }
  // Stops the relay; its data directory stays, for a test that changes it while it is down.
  void stop() {
    if (relay_) relay_->stop();
    relay_.reset();
  }
  // Starts the stopped relay again on the same data directory and address; false, with
  // `error()`, when it cannot.
  bool start() {
    auto running = tovrel_relay::server::Relay::start(settings(), {});
    if (!running) {
      error_ = running.error().message;
      return false;
    }
    error_.reset();
    relay_.emplace(std::move(*running));
    return true;
  }

  const std::optional<std::string>& error() const { return error_; }
  tovrel_relay::server::RunningRelay& running() { return *relay_; }
  const tovrel_relay::config::RelayConfig& config() const { return config_; }

  // A new team code, valid for an hour; none when the directory refuses one.
  std::optional<SecretText> team_code() const {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    auto directory = tovrel_relay::server::directory::Directory::open(config_);
    if (!directory) return std::nullopt;
    auto code = directory->insert_code(false, now + 3600, now);
    if (!code) return std::nullopt;
    return code->clone();
  }

 private:
  // Tries enough ports that a parallel test run taking one in between does not matter.
  static constexpr int kPortAttempts = 5;

  tovrel_relay::config::RelayConfig settings() const {
    auto c = loopback_relay_config(data_dir_, origin_, adjust_);
    if (port_) c.listen = io::SocketAddr::loopback_v4(port_);
    return c;
  }
  bool prepared(const std::function<void(const tovrel_relay::config::RelayConfig&)>& before_start) {
    if (auto ok = tovrel_relay::server::Relay::init_empty(config_); !ok) {
      error_ = ok.error().message;
      return false;
    }
    if (before_start) before_start(config_);
    return true;
  }

  std::filesystem::path data_dir_;
  std::string origin_;
  RelayConfigAdjust adjust_;
  std::uint16_t port_ = 0;
  bool routed_ = false;
  tovrel_relay::config::RelayConfig config_;
  std::optional<tovrel_relay::server::RunningRelay> relay_;
  std::optional<std::string> error_;
};

}  // namespace tovrel::testing
