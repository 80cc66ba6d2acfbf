// A relay of a test's own on 127.0.0.1: an empty data directory, its public origin reached
// through the relay client's local route while it runs, and team codes as its operator
// hands them out. For the sync engine's and the desktop's relay tests and benchmarks.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "relay/directory/directory.hpp"
#include "relay/start/relay.hpp"
#include "sync/relay_http/cancel.hpp"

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

class LoopbackRelay {
 public:
  // `before_start` may write into the new data directory (teams made in its stores) before
  // the relay opens it; `adjust` changes the settings it runs with. `error()` says why the
  // relay does not run.
  LoopbackRelay(const std::filesystem::path& data_dir, std::string_view origin,
                const std::function<void(const tovrel_relay::config::RelayConfig&)>& before_start = {},
                const RelayConfigAdjust& adjust = {})
      : config_(loopback_relay_config(data_dir, origin, adjust)), origin_(origin) {
    namespace server = tovrel_relay::server;
    if (auto ok = server::Relay::init_empty(config_); !ok) {
      error_ = ok.error().message;
      return;
    }
    if (before_start) before_start(config_);
    auto running = server::Relay::start(loopback_relay_config(data_dir, origin, adjust), {});
    if (!running) {
      error_ = running.error().message;
      return;
    }
    relay_.emplace(std::move(*running));
    if (!sync::relay_http::set_local_route(origin_, relay_->main_addr())) error_ = "no local route";
  }
  ~LoopbackRelay() {
    sync::relay_http::clear_local_route(origin_);
    if (relay_) relay_->stop();
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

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
  tovrel_relay::config::RelayConfig config_;
  std::string origin_;
  std::optional<tovrel_relay::server::RunningRelay> relay_;
  std::optional<std::string> error_;
};

}  // namespace tovrel::testing
