// The one object through which the app reaches its bouncer brain: it owns the local model
// server process (started through the start script), starts it as the start mode says or
// when a question needs it, watches it, stops it after the idle time, and reports every
// failure as a sentence; or it points the bouncer at an external server or at a remote
// brain host. It also installs the server's Python environment.
//
// Thread-safety: every method may be called from any thread. One mutex guards the state
// and a condition variable wakes its waiters; the install state has a mutex of its own;
// the two are never held together. The monitor thread ("tovrel-model-server") does all
// probing, spawning and stopping and holds a reference until `shutdown`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "broker/bouncer_model/client.hpp"
#include "broker/exec/child.hpp"
#include "broker/model_server/install.hpp"
#include "broker/model_server/settings.hpp"
#include "platform/port_owner.hpp"

namespace tovrel::broker::model_server {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Timing {
  std::optional<milliseconds> idle;  // else idle_minutes of the settings
  milliseconds first_start_wait{45'000};
  milliseconds tick{2'000};
  milliseconds probe_every{10'000};
  milliseconds remote_probe_every{60'000};
  milliseconds remote_warm_every{3'600'000};
  milliseconds ready_wait_cached{180'000};
  milliseconds ready_wait_download{1'800'000};
  milliseconds probe_timeout{1'000};
  milliseconds remote_probe_timeout{5'000};
  milliseconds warm_timeout{60'000};
  milliseconds ready_poll{250};
  milliseconds gate_wait{25'000};
  milliseconds install_poll{200};
};

namespace state {
struct Off {
  friend bool operator==(const Off&, const Off&) = default;
};
struct External {
  std::optional<bool> up;
  std::optional<std::string> model;
};
struct Stopped {};
struct Starting {
  Clock::time_point since;
};
struct Running {
  std::optional<std::string> model;
  bool outside = false;
};
struct Failed {
  Problem problem;
  std::vector<std::string> log_tail;
};
}  // namespace state
using ServerState = std::variant<state::Off, state::External, state::Stopped, state::Starting, state::Running, state::Failed>;

namespace install_state {
struct Idle {};
struct Installing {
  std::uint32_t step = 0;
  std::uint32_t of = 0;
  std::string label;
  Clock::time_point since;
};
struct Done {};
struct Failed {
  std::string reason;
  std::vector<std::string> log_tail;
};
}  // namespace install_state
using InstallState = std::variant<install_state::Idle, install_state::Installing, install_state::Done, install_state::Failed>;

// A snapshot for the settings screens.
struct Status {
  InstallState install;
  std::string url;
  fs::path log;
  fs::path install_log;
  fs::path quelm_dir;
  std::optional<fs::path> script_dir;
  std::vector<LaunchAgent> agents;
  BouncerSettings settings;
  ServerState state;
  Preflight preflight;
  std::optional<fs::path> uv;
  std::optional<std::vector<std::string>> venv_step;
  bool url_from_env = false;
  bool remote = false;
  bool child = false;
  bool venv_ready = false;
  bool weights_cached = false;
};

inline constexpr std::string_view kDownloadSentence =
    "The model server downloads the model weights (first start only). This run waits for you. Later runs use the model.";

class ModelServer final : public bouncer::ModelGate, public std::enable_shared_from_this<ModelServer> {
 public:
  // "bouncer.json" in the data directory and the discovered layout.
  static std::shared_ptr<ModelServer> start_default();
  static std::shared_ptr<ModelServer> start(std::optional<fs::path> settings_path, Layout layout);
  // `owners` tells who listens on the model port (the system's tables when null).
  static std::shared_ptr<ModelServer> start_with_host(std::optional<fs::path> settings_path, BouncerSettings settings,
                                                      Layout layout, Host host, Timing timing = {},
                                                      std::shared_ptr<const platform::PortOwners> owners = nullptr);
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;
  ~ModelServer() override;

  BouncerSettings settings() const;
  // Saves and applies new settings; nothing is applied when the save fails.
  tovrel::Status set_settings(BouncerSettings settings);
  // Sets or clears the remote brain host.
  void set_remote(std::optional<bouncer::BouncerClient> client);
  // The client of the current host, or the refusal text of the local client's URL.
  Expected<bouncer::BouncerClient, std::string> client() const;
  Status status() const;
  void start_now();
  void stop();
  // Ends the monitor and stops the server and any install, on the calling thread.
  void shutdown();

  // Nothing when the model can be asked within `wait`, else why not.
  std::optional<std::string> ensure_running(milliseconds wait) const;
  std::optional<std::string> ensure_remote(milliseconds wait) const;
  std::optional<std::string> before_model() const override;
  std::optional<bouncer::BouncerClient> bouncer_client() const override;

  // Starts installing the Python environment in the background, or says why not.
  Expected<void, std::string> install();
  void cancel_install();

 private:
  struct Remote {
    bouncer::BouncerClient client;
    std::optional<Clock::time_point> warmed_at;
    bool warm_due = true;
  };
  struct Inner {
    BouncerSettings settings;
    ServerState state = state::Stopped{};
    std::optional<exec::Child> child;
    Preflight preflight = Problem{Problem::NoScript{}};
    Clock::time_point last_use;
    std::optional<Clock::time_point> last_failure;
    std::optional<Clock::time_point> last_probe;
    bool launch = false;
    bool first_start_waited = false;
    std::uint64_t generation = 0;
    bool quit = false;
    std::vector<LaunchAgent> agents;
    std::optional<Clock::time_point> agents_scanned;
    std::optional<Remote> remote;
  };
  struct Installer {
    InstallState state = install_state::Idle{};
    std::optional<exec::Child> child;
    std::uint64_t generation = 0;
  };
  using Lock = std::unique_lock<std::mutex>;

  struct KeyedClient {
    Expected<bouncer::BouncerClient, std::string> client;
    std::optional<SecretText> key;
  };
  static KeyedClient make_client(const BouncerSettings& settings);
  ModelServer(std::optional<fs::path> settings_path, BouncerSettings settings, Layout layout, Host host, Timing timing,
              std::shared_ptr<const platform::PortOwners> owners, KeyedClient client);

  void monitor();
  bool pass();
  void launch_action(std::uint64_t generation);
  void probe_action(std::uint64_t generation);
  void remote_probe_action(std::uint64_t generation, bool warm);
  bool current(const Inner& inner, std::uint64_t generation) const { return inner.generation == generation && !inner.quit; }
  void fail(Inner& inner, Problem problem) const;
  void request_launch(Inner& inner) const;
  ServerState resting(StartMode mode) const;
  milliseconds idle_time(const Inner& inner) const;
  std::uint16_t port() const;
  bool weights_ready() const;
  // Whether the process that answers on the model port may receive the API key.
  bool trusted_listener(std::optional<int> own_group) const;
  void run_install(std::uint64_t generation, fs::path uv);
  void after_install();

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable Inner inner_;
  const Layout layout_;
  const std::optional<fs::path> settings_path_;
  const Expected<bouncer::BouncerClient, std::string> client_;
  const std::optional<SecretText> key_;  // the key the local server gets
  const bool url_from_env_;
  const Host host_;
  const Timing timing_;
  const std::shared_ptr<const platform::PortOwners> owners_;
  mutable std::mutex install_mutex_;
  Installer installer_;
};

}  // namespace tovrel::broker::model_server
