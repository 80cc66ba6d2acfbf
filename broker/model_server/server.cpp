/*
 * Runs a local model server or watches one elsewhere, and lets callers wait until it can answer. A
 * monitor thread repeats pass(): under mutex_ it picks one action, then performs it unlocked,
 * because probes, warm-ups and process stops are slow. Other threads only change inner_ and signal
 * wake_. Each slow action carries the generation it began with and drops its result when that is
 * no longer current. The installer has a separate mutex, state and generation, and hands over
 * through after_install(). shutdown() ends the monitor loop and both children.
 */
#include "broker/model_server/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "broker/model_server/process.hpp"
#include "common/codec.hpp"
#include "common/paths.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace tovrel::broker::model_server {

namespace {

constexpr std::size_t kStartKeyBytes = 32;
constexpr auto kScanEvery = std::chrono::seconds(59);
// ensure_running adds one second to this, so a failure that pauses starts holds them back for 60
// seconds.
constexpr auto kFailurePause = std::chrono::seconds(59);
constexpr std::size_t kServerTailLines = 6;
constexpr std::size_t kInstallTailLines = 8;

template <class T>
bool holds(const ServerState& s) {
  return std::holds_alternative<T>(s);
}

// This failure is treated apart from the others: the monitor keeps probing it, an idle child in it
// can still be stopped, and ensure_running reports it instead of launching again.
bool readiness_failure(const ServerState& s) {
  const auto* f = std::get_if<state::Failed>(&s);
  return f != nullptr && f->problem.is<Problem::Readiness>();
}

// `up` has three values: empty before the first check, then true or false. Only true counts here.
bool external_up(const ServerState& s) {
  const auto* e = std::get_if<state::External>(&s);
  return e != nullptr && e->up == true;
}

std::uint64_t whole_seconds(milliseconds d) { return static_cast<std::uint64_t>(d.count() / 1000); }

// A key that only this start of the app knows: the local server it spawns gets it.
std::optional<SecretText> start_key() {
  SecretBytes raw = SecretBytes::zeroed(kStartKeyBytes);
  if (!fill_random(raw.mutable_bytes())) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  SecretText key;
  // Each byte becomes two hex digits, so 32 bytes give 64 characters; 0x3f becomes "3f". Hex also
  // keeps the key fit for an environment variable.
  for (auto b : raw.bytes()) {
    const char two[2] = {kHex[b >> 4], kHex[b & 0xf]};
    key.append(std::string_view(two, 2));
  }
  return key;
}

}  // namespace

ModelServer::KeyedClient ModelServer::make_client(const BouncerSettings& settings) {
  auto client = bouncer::BouncerClient::from_env_or(settings.url.value_or(std::string(kDefaultUrl)));
  // A bad URL is not fatal here. The error stays in client_ and comes out later through
  // launch_action and ensure_running.
  if (!client) return {std::move(client), std::nullopt};
  if (auto env = env_text("TOVREL_BOUNCER_KEY")) return {std::move(client), SecretText(*env)};
  auto key = start_key();
  if (!key) return {std::move(client), std::nullopt};
  // One generated key serves both sides: the client gets a clone, and the original becomes key_,
  // which launch_action hands to the spawned server.
  auto keyed = client->with_api_key(key->clone());
  return {std::move(keyed), std::move(key)};
}

std::shared_ptr<ModelServer> ModelServer::start_default() {
  return start(paths::data_dir() / "bouncer.json", Layout::discover());
}

std::shared_ptr<ModelServer> ModelServer::start(std::optional<fs::path> settings_path, Layout layout) {
  // Without a path the defaults apply, and set_settings later changes memory only.
  BouncerSettings settings = settings_path ? BouncerSettings::load(*settings_path) : BouncerSettings{};
  return start_with_host(std::move(settings_path), settings, std::move(layout), Host::discover());
}

std::shared_ptr<ModelServer> ModelServer::start_with_host(std::optional<fs::path> settings_path, BouncerSettings settings,
                                                          Layout layout, Host host, Timing timing,
                                                          std::shared_ptr<const platform::PortOwners> owners) {
  if (!owners) owners = std::make_shared<const platform::ProcPortOwners>();
  std::shared_ptr<ModelServer> server(
      new ModelServer(std::move(settings_path), settings, std::move(layout), std::move(host), timing, std::move(owners),
                      make_client(settings)));
  try {
    // The thread holds a shared_ptr to the server, so the object outlives its callers' references
    // until monitor() returns.
    std::thread([self = server] {
      set_thread_name("tovrel-model-server");
      self->monitor();
    }).detach();
  } catch (const std::system_error& e) {
    Lock lock(server->mutex_);
    // Without a monitor nobody would take up the launch request, so it is withdrawn and the
    // failure shown instead of an endless Starting.
    server->inner_.launch = false;
    server->inner_.state = state::Failed{Problem{Problem::Spawn{e.what()}}, {}};
  }
  return server;
}

ModelServer::ModelServer(std::optional<fs::path> settings_path, BouncerSettings settings, Layout layout, Host host,
                         Timing timing, std::shared_ptr<const platform::PortOwners> owners, KeyedClient client)
    : layout_(std::move(layout)),
      settings_path_(std::move(settings_path)),
      client_(std::move(client.client)),
      key_(std::move(client.key)),
      url_from_env_(env_text("TOVREL_BOUNCER_URL") && !text::trim_white_space(*env_text("TOVREL_BOUNCER_URL")).empty()),
      host_(std::move(host)),
      timing_(timing),
      owners_(std::move(owners)) {
  inner_.settings = settings;
  inner_.preflight = preflight(layout_);
  inner_.last_use = Clock::now();
  // Only WithTovrel launches without being asked; the monitor's first pass takes up the flag.
  // WhenNeeded rests in Stopped until ensure_running or start_now requests a launch.
  inner_.launch = settings.start == StartMode::WithTovrel;
  switch (settings.start) {
    case StartMode::WithTovrel: inner_.state = state::Starting{Clock::now()}; break;
    case StartMode::WhenNeeded: inner_.state = state::Stopped{}; break;
    case StartMode::External: inner_.state = state::External{}; break;
    case StartMode::Off: inner_.state = state::Off{}; break;
  }
}

ModelServer::~ModelServer() = default;

// ---- state helpers (called with the lock held) ----

void ModelServer::fail(Inner& inner, Problem problem) const {
  // The time starts the pause that ensure_running keeps for some problems. The log lines are
  // copied into the state, so later output does not change what is shown for this failure.
  inner.last_failure = Clock::now();
  std::vector<std::string> tail;
  if (problem.reads_log()) tail = log_tail(layout_.log, kServerTailLines);
  inner.state = state::Failed{std::move(problem), std::move(tail)};
}

void ModelServer::request_launch(Inner& inner) const {
  // Only records the request; the monitor does the work, so callers on other threads must signal
  // wake_. The state becomes Starting at once because ensure_running waits on that state. Clearing
  // first_start_waited lets before_model grant the long wait again for this new start.
  inner.launch = true;
  inner.first_start_waited = false;
  inner.state = state::Starting{Clock::now()};
}

// The state of a mode when no server is held. External starts with `up` empty, which means not yet
// checked.
ServerState ModelServer::resting(StartMode mode) const {
  switch (mode) {
    case StartMode::WithTovrel:
    case StartMode::WhenNeeded: return state::Stopped{};
    case StartMode::External: return state::External{};
    case StartMode::Off: return state::Off{};
  }
  return state::Stopped{};
}

milliseconds ModelServer::idle_time(const Inner& inner) const {
  // A value in timing_ overrides the user's setting.
  if (timing_.idle) return *timing_.idle;
  return std::chrono::minutes(inner.settings.idle_minutes);
}

std::uint16_t ModelServer::port() const {
  if (!client_) return kDefaultPort;
  const std::string& url = client_->address();
  const auto colon = url.rfind(':');
  unsigned value = 0;
  if (colon == std::string::npos) return kDefaultPort;
  const auto* first = url.data() + colon + 1;
  const auto* last = url.data() + url.size();
  const auto* slash = std::find(first, last, '/');
  if (std::from_chars(first, slash, value).ec != std::errc() || value == 0 || value > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(value);
}

bool ModelServer::weights_ready() const {
  // With no known cache directory the weights count as present, so callers get the ordinary waits
  // rather than the download ones.
  if (!host_.hf_cache) return true;
  return weights_cached(*host_.hf_cache, !layout_.checkpoint());
}

bool ModelServer::trusted_listener(std::optional<int> own_group) const {
  // The health check carries no key; the warm-up does. Only a listener of this user, and
  // for a server this app started only that server's process group, gets it.
  const auto listener = owners_->listener(port());
  if (!listener || listener->uid != ::getuid()) return false;
  // Without a group, a listener of this user is enough; that is the case when the app holds no
  // child, for example when a launch agent runs the server.
  if (!own_group) return true;
  // A child leads its own group, so its pid is the group id. Comparing groups also accepts a
  // server process that the start script forked.
  return std::find(listener->groups.begin(), listener->groups.end(), *own_group) != listener->groups.end();
}

// ---- the monitor ----

void ModelServer::monitor() {
  while (pass()) {
  }
}

// One round of the monitor: rescan the launch agents if due, choose an action under the lock,
// perform it unlocked, then sleep for a tick. Returns false once shutdown() has set `quit`.
bool ModelServer::pass() {
  if (host_.launch_agents) {
    bool scan = false;
    {
      Lock lock(mutex_);
      const auto now = Clock::now();
      if (!inner_.agents_scanned || now - *inner_.agents_scanned > kScanEvery) {
        // The time is stamped before the scan, and the scan itself reads the disk without the
        // lock. The first pass scans because no time is set yet.
        inner_.agents_scanned = now;
        scan = true;
      }
    }
    if (scan) {
      auto agents = scan_launch_agents(*host_.launch_agents);
      Lock lock(mutex_);
      inner_.agents = std::move(agents);
    }
  }
  enum class Act { None, Launch, Terminate, Probe, RemoteProbe };
  Act act = Act::None;
  std::uint64_t generation = 0;
  bool warm = false;
  // A child to be ended is moved out of inner_ under the lock, so exactly one thread owns it while
  // terminate blocks.
  std::optional<exec::Child> taken;
  {
    Lock lock(mutex_);
    if (inner_.quit) return false;
    inner_.preflight = preflight(layout_);
    const auto now = Clock::now();
    auto& in = inner_;
    if (!in.remote) {
      if (in.launch) {
        // The flag is consumed here, so a request made while this launch runs sets it anew and is
        // seen by the next pass.
        in.launch = false;
        act = Act::Launch;
        generation = in.generation;
      } else if (in.child && in.child->wait_for(0)) {
        // The exit text must be read before the child is dropped.
        const std::string text = exit_text(*in.child);
        in.child.reset();
        fail(in, Problem{Problem::Exited{text}});
      } else if (in.settings.start == StartMode::WhenNeeded && in.child &&
                 ((holds<state::Running>(in.state) && !std::get<state::Running>(in.state).outside) ||
                  readiness_failure(in.state)) &&
                 now - in.last_use >= idle_time(in)) {
        // The idle stop applies to WhenNeeded with a child of our own that is running or failed
        // its readiness check; a start in progress is not cut off. With ten idle minutes and a
        // last use at 12:00, the first pass from 12:10 on stops it.
        ++in.generation;
        in.launch = false;
        taken = std::move(in.child);
        in.child.reset();
        in.state = state::Stopped{};
        act = Act::Terminate;
      } else if ((holds<state::External>(in.state) ||
                  (holds<state::Running>(in.state) && std::get<state::Running>(in.state).outside) ||
                  readiness_failure(in.state)) &&
                 (!in.last_probe || now - *in.last_probe >= timing_.probe_every)) {
        // Stamped when the probe is chosen; the action stamps it again when it ends, so a slow
        // probe is not followed at once by another. A running child of our own is not probed here,
        // as its exit is noticed above.
        in.last_probe = now;
        act = Act::Probe;
        generation = in.generation;
      }
    } else {
      in.launch = false;
      // A local child may still be held from before the switch to a remote host. It is kept until
      // the idle time has passed, counted from that switch unless the settings change or something
      // else marks a use.
      if (in.child) {
        if (in.child->wait_for(0)) {
          in.child.reset();
        } else if (now - in.last_use >= idle_time(in)) {
          taken = std::move(in.child);
          in.child.reset();
          act = Act::Terminate;
        }
      }
      if (act == Act::None) {
        // A warm-up is due when requested, when none has succeeded yet, or when the last is too
        // old. It runs only together with a health probe that is due as well.
        warm = in.remote->warm_due || !in.remote->warmed_at || now - *in.remote->warmed_at >= timing_.remote_warm_every;
        if (!in.last_probe || now - *in.last_probe >= timing_.remote_probe_every) {
          in.last_probe = now;
          act = Act::RemoteProbe;
          generation = in.generation;
        }
      }
    }
  }
  // The choice itself may have changed the state, for example to Stopped or Failed, so waiters in
  // ensure_running must look again before a slow action begins.
  wake_.notify_all();
  switch (act) {
    case Act::Launch: launch_action(generation); break;
    case Act::Terminate: terminate(std::move(*taken)); break;
    case Act::Probe: probe_action(generation); break;
    case Act::RemoteProbe: remote_probe_action(generation, warm); break;
    case Act::None: break;
  }
  wake_.notify_all();
  Lock lock(mutex_);
  if (inner_.quit) return false;
  // A request made during the action signalled while nobody was waiting here, so a pending launch
  // skips the sleep instead of losing up to a tick.
  if (!inner_.launch) wake_.wait_for(lock, timing_.tick);
  return !inner_.quit;
}

// Starts the server, or adopts one that already answers on the port. The order is: probe, check
// the listener, preflight, spawn, poll for health, check the listener again, warm up. It blocks
// the monitor throughout, and takes the lock only for short updates so that stop() and settings
// changes can get in between.
void ModelServer::launch_action(std::uint64_t generation) {
  if (!client_) {
    Lock lock(mutex_);
    if (current(inner_, generation)) {
      inner_.last_failure = Clock::now();
      inner_.state = state::Failed{Problem{Problem::BadUrl{client_.error()}}, {}};
    }
    return;
  }
  const auto& client = *client_;
  const std::uint16_t port_number = port();
  const auto health = client.probe_health(timing_.probe_timeout);
  // Something answers on the port but is not ready. Starting a second server there would collide
  // with it, so nothing is spawned.
  if (health == bouncer::Health::NotReady) {
    Lock lock(mutex_);
    if (current(inner_, generation)) fail(inner_, Problem{Problem::PortTaken{port_number}});
    return;
  }
  if (health == bouncer::Health::Ready) {
    // A launch agent, a server left over, or another program: it must be ours to trust.
    std::optional<int> group;
    {
      Lock lock(mutex_);
      // A child can still be held here, for example when the user starts again after a failed
      // warm-up. Then only a listener in its group is accepted.
      if (inner_.child) group = inner_.child->pid();
    }
    if (!trusted_listener(group)) {
      Lock lock(mutex_);
      if (current(inner_, generation)) fail(inner_, Problem{Problem::PortTaken{port_number}});
      return;
    }
    auto warmed = client.warm_up(timing_.warm_timeout);
    Lock lock(mutex_);
    if (!current(inner_, generation)) return;
    inner_.last_probe = Clock::now();
    if (!warmed) {
      fail(inner_, Problem{Problem::Readiness{warmed.error()}});
    } else {
      // The second value is `outside`: true when no child is held. An outside server is probed
      // regularly and is not subject to the idle stop.
      inner_.state = state::Running{warmed->model, !inner_.child.has_value()};
    }
    return;
  }
  // The files are checked afresh, because the result stored by the last pass may be out of date by
  // now.
  auto ready_or = preflight(layout_);
  if (auto* problem = std::get_if<Problem>(&ready_or)) {
    Lock lock(mutex_);
    if (current(inner_, generation)) fail(inner_, std::move(*problem));
    return;
  }
  const auto& ready = std::get<Ready>(ready_or);
  // Chosen before the spawn, so files that the new server downloads cannot change the limit
  // halfway.
  const milliseconds wait = weights_ready() ? timing_.ready_wait_cached : timing_.ready_wait_download;
  auto spawned = spawn_server(ready, port_number, key_ ? &*key_ : nullptr, layout_.log);
  if (!spawned) {
    Lock lock(mutex_);
    if (current(inner_, generation)) fail(inner_, Problem{Problem::Spawn{spawned.error()}});
    return;
  }
  const auto started = Clock::now();
  // Kept as a plain number because the child moves into inner_, where another thread may take it
  // away.
  const int group = spawned->pid();
  {
    Lock lock(mutex_);
    // A stop, a settings change or a shutdown came in during the spawn. The child is not in inner_
    // yet, so nobody else could end it. The lock is released first because terminate can block for
    // the whole grace.
    if (!current(inner_, generation)) {
      lock.unlock();
      terminate(std::move(*spawned));
      return;
    }
    inner_.child = std::move(*spawned);
    inner_.state = state::Starting{started};
  }
  wake_.notify_all();
  for (;;) {
    std::this_thread::sleep_for(timing_.ready_poll);
    std::optional<exec::Child> timed_out;
    {
      Lock lock(mutex_);
      // Whoever raised the generation or took the child also takes care of ending it, so there is
      // nothing left to do here.
      if (!current(inner_, generation) || !inner_.child) return;
      if (inner_.child->wait_for(0)) {
        const std::string text = exit_text(*inner_.child);
        inner_.child.reset();
        fail(inner_, Problem{Problem::Exited{text}});
        lock.unlock();
        wake_.notify_all();
        return;
      }
      // Checked after the exit test, so a server that has already ended is reported with its exit
      // status rather than as silent. The child is moved out under the lock and ended below
      // without it.
      if (Clock::now() - started >= wait) {
        ++inner_.generation;
        inner_.launch = false;
        timed_out = std::move(inner_.child);
        inner_.child.reset();
        fail(inner_, Problem{Problem::NoAnswer{whole_seconds(wait)}});
      }
    }
    if (timed_out) {
      wake_.notify_all();
      terminate(std::move(*timed_out));
      return;
    }
    // Only Ready ends the loop. NotReady is normal while the server loads, unlike before the
    // spawn, where it meant a foreign process.
    if (client.probe_health(timing_.probe_timeout) == bouncer::Health::Ready) break;
  }
  if (!trusted_listener(group)) {
    // Something else took the port while our server started: it gets no key.
    std::optional<exec::Child> ours;
    {
      Lock lock(mutex_);
      if (!current(inner_, generation)) return;
      ours = std::move(inner_.child);
      inner_.child.reset();
      fail(inner_, Problem{Problem::PortTaken{port_number}});
    }
    wake_.notify_all();
    if (ours) terminate(std::move(*ours));
    return;
  }
  auto warmed = client.warm_up(timing_.warm_timeout);
  Lock lock(mutex_);
  if (!current(inner_, generation) || !inner_.child) return;
  inner_.last_probe = Clock::now();
  if (!warmed) {
    // The child is kept after a failed warm-up. The monitor goes on probing this state, and a
    // later success in probe_action turns it into Running.
    fail(inner_, Problem{Problem::Readiness{warmed.error()}});
  } else {
    inner_.state = state::Running{warmed->model, false};
  }
}

void ModelServer::probe_action(std::uint64_t generation) {
  if (!client_) return;
  const auto& client = *client_;
  StartMode mode;
  std::optional<int> group;
  {
    Lock lock(mutex_);
    mode = inner_.settings.start;
    if (inner_.child) group = inner_.child->pid();
  }
  const auto health = client.probe_health(timing_.probe_timeout);
  // Starts as an error and is replaced only when the server is healthy and its listener accepted,
  // so the failure path below has a text in each case.
  Expected<bouncer::BouncerVerdict, std::string> result =
      std::unexpected(fmt::format("no healthy model server at {}", client.address()));
  // The owner chose an external server; the manager's own port must hold a trusted listener.
  const bool trusted = mode == StartMode::External || trusted_listener(group);
  if (health == bouncer::Health::Ready && trusted) result = client.warm_up(timing_.warm_timeout);
  Lock lock(mutex_);
  if (!current(inner_, generation)) return;
  inner_.last_probe = Clock::now();
  if (result) {
    // A success ends the pause after failures. The mode is read again under the lock rather than
    // taken from the copy made before the probe.
    inner_.last_failure.reset();
    if (inner_.settings.start == StartMode::External) {
      inner_.state = state::External{true, result->model};
    } else {
      inner_.state = state::Running{result->model, !inner_.child.has_value()};
    }
    return;
  }
  const auto m = inner_.settings.start;
  // An outside server has gone away and no child is held: WithTovrel replaces it with one of its
  // own, while WhenNeeded rests until the next request. If a child is held or something still
  // answers, it becomes a readiness failure, which is probed again.
  if (health == bouncer::Health::Unreachable && !inner_.child && (m == StartMode::WithTovrel || m == StartMode::WhenNeeded)) {
    if (m == StartMode::WithTovrel) {
      request_launch(inner_);
    } else {
      inner_.state = state::Stopped{};
    }
    return;
  }
  fail(inner_, Problem{Problem::Readiness{result.error()}});
}

void ModelServer::remote_probe_action(std::uint64_t generation, bool warm) {
  std::optional<bouncer::BouncerClient> client;
  {
    Lock lock(mutex_);
    if (!inner_.remote || !current(inner_, generation)) return;
    // A copy of the client lets the network calls run unlocked while set_remote may replace the
    // original.
    client = inner_.remote->client;
  }
  bool up = client->probe_health(timing_.remote_probe_timeout) == bouncer::Health::Ready;
  std::optional<std::string> model;
  bool warmed = false;
  if (up && warm) {
    auto w = client->warm_up(timing_.warm_timeout);
    up = w.has_value();
    if (w) {
      model = w->model;
      warmed = true;
    }
  }
  Lock lock(mutex_);
  if (!current(inner_, generation) || !inner_.remote) return;
  inner_.last_probe = Clock::now();
  std::optional<std::string> previous;
  // A plain health check brings no model name, so the name from the last warm-up is carried over.
  if (const auto* e = std::get_if<state::External>(&inner_.state)) previous = e->model;
  if (!up) {
    // After an outage the next probe that succeeds must include a warm-up before the host counts
    // as up, since the remote model may have to load again.
    inner_.remote->warm_due = true;
    inner_.state = state::External{false, std::nullopt};
  } else if (!warmed) {
    inner_.state = state::External{true, previous};
  } else {
    inner_.remote->warmed_at = Clock::now();
    inner_.remote->warm_due = false;
    inner_.state = state::External{true, model};
  }
}

// ---- operations ----

BouncerSettings ModelServer::settings() const {
  Lock lock(mutex_);
  return inner_.settings;
}

tovrel::Status ModelServer::set_settings(BouncerSettings settings) {
  if (settings_path_) {
    // Saving comes first: if it fails, the settings in memory and the running server stay as they
    // were.
    if (auto saved = BouncerSettings::save(settings, *settings_path_); !saved) return saved;
  }
  std::optional<exec::Child> taken;
  {
    Lock lock(mutex_);
    auto& in = inner_;
    const auto old = in.settings.start;
    in.settings = settings;
    const auto mode = settings.start;
    const bool off_or_external = mode == StartMode::External || mode == StartMode::Off;
    const bool was_off_or_external = old == StartMode::External || old == StartMode::Off;
    if (!in.remote) {
      if (off_or_external) {
        // Neither mode keeps a server of ours, so the child is taken, and the new generation makes
        // a launch or probe in flight drop its result.
        ++in.generation;
        in.launch = false;
        taken = std::move(in.child);
        in.child.reset();
        in.state = resting(mode);
        in.last_probe.reset();
      } else {
        if (was_off_or_external) {
          ++in.generation;
          in.last_probe.reset();
        }
        // A server that is starting or running survives a switch between WithTovrel and
        // WhenNeeded. Otherwise WithTovrel requests a launch: from Off, for example, the state
        // goes straight to Starting.
        if (holds<state::Starting>(in.state) || holds<state::Running>(in.state)) {
          if (was_off_or_external && mode == StartMode::WhenNeeded) in.state = state::Stopped{};
        } else if (mode == StartMode::WithTovrel) {
          request_launch(in);
        } else if (was_off_or_external) {
          in.state = state::Stopped{};
        }
      }
      // Counts as a use; otherwise a server long running under WithTovrel could be stopped as idle
      // right after a switch to WhenNeeded.
      in.last_use = Clock::now();
    } else {
      // The state describes the remote host here and is left alone. Only a local child that the
      // new mode has no use for is ended.
      in.launch = false;
      if (off_or_external) {
        taken = std::move(in.child);
        in.child.reset();
      }
    }
  }
  wake_.notify_all();
  if (taken) stop_in_background(std::move(*taken));
  return {};
}

void ModelServer::set_remote(std::optional<bouncer::BouncerClient> client) {
  std::optional<exec::Child> taken;
  {
    Lock lock(mutex_);
    auto& in = inner_;
    if (!client) {
      // Clearing a remote host that is not set must not disturb the local server.
      if (!in.remote) return;
      ++in.generation;
      in.launch = false;
      in.last_probe.reset();
      in.last_failure.reset();
      in.remote.reset();
      // Returning to the local server does not launch it, even under WithTovrel; the state is
      // Stopped until something asks for a start.
      in.state = resting(in.settings.start);
      taken = std::move(in.child);
      in.child.reset();
    } else {
      ++in.generation;
      in.launch = false;
      in.last_probe.reset();
      in.last_failure.reset();
      in.last_use = Clock::now();
      // The warm-up is marked as due and `up` is empty, so ensure_remote waits for the first check
      // of the new host. A local child is not taken here; pass() ends it after the idle time.
      in.remote = Remote{std::move(*client), std::nullopt, true};
      in.state = state::External{};
    }
  }
  wake_.notify_all();
  if (taken) stop_in_background(std::move(*taken));
}

Expected<bouncer::BouncerClient, std::string> ModelServer::client() const {
  {
    Lock lock(mutex_);
    if (inner_.remote) return inner_.remote->client;
  }
  return client_;
}

std::optional<bouncer::BouncerClient> ModelServer::bouncer_client() const {
  auto c = client();
  if (!c) return std::nullopt;
  return std::move(*c);
}

Status ModelServer::status() const {
  Status s;
  {
    std::lock_guard lock(install_mutex_);
    s.install = installer_.state;
  }
  s.venv_ready = layout_.venv_ready();
  const bool install_failed = std::holds_alternative<install_state::Failed>(s.install);
  // Looking for uv is needed only when there is something to install or an install to repeat.
  if (!s.venv_ready || install_failed) s.uv = find_uv(host_.uv_dirs);
  s.venv_step = venv_args(layout_.quelm_dir);
  s.weights_cached = weights_ready();
  s.log = layout_.log;
  s.install_log = layout_.install_log();
  s.quelm_dir = layout_.quelm_dir;
  if (layout_.script) s.script_dir = layout_.script->parent_path();
  s.url_from_env = url_from_env_;
  // The two mutexes are held one after the other, not together, and the file checks run under
  // neither. The install part and the server part may therefore come from slightly different
  // moments.
  Lock lock(mutex_);
  if (inner_.remote) {
    s.url = inner_.remote->client.address();
  } else if (client_) {
    s.url = client_->address();
  } else {
    s.url = inner_.settings.url.value_or(std::string(kDefaultUrl));
  }
  s.agents = inner_.agents;
  s.settings = inner_.settings;
  s.state = inner_.state;
  s.preflight = inner_.preflight;
  s.remote = inner_.remote.has_value();
  s.child = inner_.child.has_value();
  return s;
}

void ModelServer::start_now() {
  {
    Lock lock(mutex_);
    const auto mode = inner_.settings.start;
    // Does nothing where the app has no server of its own to start, or where one is already
    // starting or running.
    if (inner_.remote || mode == StartMode::External || mode == StartMode::Off) return;
    if (holds<state::Starting>(inner_.state) || holds<state::Running>(inner_.state)) return;
    inner_.last_use = Clock::now();
    inner_.last_failure.reset();
    request_launch(inner_);
  }
  wake_.notify_all();
}

void ModelServer::stop() {
  std::optional<exec::Child> taken;
  {
    Lock lock(mutex_);
    inner_.launch = false;
    // With a remote host the state and generation belong to that host, so only the local child is
    // stopped.
    if (!inner_.remote) {
      ++inner_.generation;
      inner_.state = resting(inner_.settings.start);
    }
    taken = std::move(inner_.child);
    inner_.child.reset();
  }
  wake_.notify_all();
  if (taken) stop_in_background(std::move(*taken));
}

void ModelServer::shutdown() {
  std::optional<exec::Child> server;
  std::optional<exec::Child> step;
  {
    // Both children are taken before either is ended, so neither the monitor nor the install
    // thread can still act on them. They are ended on this thread, not in the background, because
    // a detached thread would be cut short when the process exits. The call can thus block for one
    // grace after the other.
    Lock lock(mutex_);
    inner_.quit = true;
    ++inner_.generation;
    inner_.launch = false;
    server = std::move(inner_.child);
    inner_.child.reset();
  }
  wake_.notify_all();
  {
    std::lock_guard lock(install_mutex_);
    ++installer_.generation;
    step = std::move(installer_.child);
    installer_.child.reset();
  }
  if (server) terminate(std::move(*server));
  if (step) terminate(std::move(*step));
}

// ---- the gate ----

std::optional<std::string> ModelServer::ensure_running(milliseconds wait) const {
  const auto deadline = Clock::now() + wait;
  Lock lock(mutex_);
  if (inner_.remote) {
    // ensure_remote takes the same mutex, so it must be released first.
    lock.unlock();
    return ensure_remote(wait);
  }
  auto& in = inner_;
  // Marks a use, which pushes back the idle stop even if this call ends in an error.
  in.last_use = Clock::now();
  if (in.quit) return "the model server stopped";
  if (!client_) return client_.error();
  const auto mode = in.settings.start;
  bool wait_for_it = false;
  if (holds<state::Starting>(in.state)) {
    wait_for_it = true;
  } else if (holds<state::Running>(in.state)) {
    return std::nullopt;
  } else if (holds<state::Off>(in.state)) {
    return "The bouncer is off in Settings.";
  } else if (holds<state::External>(in.state)) {
    if (external_up(in.state)) return std::nullopt;
    // Forgetting the last probe makes the monitor check on its next pass instead of waiting out
    // the probe interval.
    in.last_probe.reset();
    wake_.notify_all();
    wait_for_it = true;
  } else if (readiness_failure(in.state)) {
    return std::get<state::Failed>(in.state).problem.text();
  } else if (mode == StartMode::External || mode == StartMode::Off) {
    return "the external model server is not ready";
  } else if (const auto* f = std::get_if<state::Failed>(&in.state);
             f != nullptr && f->problem.pauses_starts() && in.last_failure &&
             Clock::now() - *in.last_failure < kFailurePause + std::chrono::seconds(1)) {
    // The same failure is repeated instead of starting again: after a failure at second 0, a call
    // at second 45 gets this text, and one at second 61 requests a launch.
    return f->problem.text();
  } else {
    request_launch(in);
    wake_.notify_all();
    wait_for_it = true;
  }
  (void)wait_for_it;
  // The loop rechecks after each wake, since wake_ also signals unrelated changes. An external
  // server that is down keeps the caller waiting until a probe finds it up or the deadline passes.
  while (holds<state::Starting>(in.state) || (holds<state::External>(in.state) && !external_up(in.state))) {
    if (Clock::now() >= deadline) {
      return fmt::format("the model server did not answer within {} seconds", whole_seconds(wait));
    }
    wake_.wait_until(lock, deadline);
    if (in.quit) return "the model server stopped";
  }
  if (holds<state::Running>(in.state) || external_up(in.state)) return std::nullopt;
  if (const auto* f = std::get_if<state::Failed>(&in.state)) return f->problem.text();
  return "the model server stopped";
}

std::optional<std::string> ModelServer::ensure_remote(milliseconds wait) const {
  const auto deadline = Clock::now() + wait;
  Lock lock(mutex_);
  for (;;) {
    if (inner_.quit) return "the model server stopped";
    if (!inner_.remote) return "the host of the bouncer brain changed";
    // Unlike in ensure_running, a finished check that found the host down is returned at once;
    // only an empty `up` is waited for.
    if (const auto* e = std::get_if<state::External>(&inner_.state); e != nullptr && e->up) {
      if (*e->up) return std::nullopt;
      return fmt::format("the bouncer brain at {} did not answer its last check", inner_.remote->client.address());
    }
    if (Clock::now() >= deadline) {
      return fmt::format("the bouncer brain at {} did not answer within {} seconds", inner_.remote->client.address(),
                         whole_seconds(wait));
    }
    wake_.wait_until(lock, deadline);
  }
}

std::optional<std::string> ModelServer::before_model() const {
  StartMode mode;
  bool remote = false;
  {
    Lock lock(mutex_);
    remote = inner_.remote.has_value();
    // With a remote host this is no use of the local server, so a leftover child can still reach
    // its idle time.
    if (!remote) inner_.last_use = Clock::now();
    mode = inner_.settings.start;
  }
  if (mode == StartMode::Off) return "The bouncer is off in Settings.";
  if (remote) return ensure_remote(timing_.gate_wait);
  if (mode == StartMode::External || weights_ready()) return ensure_running(timing_.gate_wait);
  {
    Lock lock(mutex_);
    // One caller has already spent the long wait on this start, so later ones get the download
    // message at once instead of blocking again.
    if (inner_.first_start_waited && holds<state::Starting>(inner_.state)) return std::string(kDownloadSentence);
  }
  auto result = ensure_running(timing_.first_start_wait);
  if (!result) return result;
  Lock lock(mutex_);
  // The wait ran out but the server is still starting, so the caller is told about the download
  // rather than given a timeout error. Other failures are returned unchanged.
  if (holds<state::Starting>(inner_.state)) {
    inner_.first_start_waited = true;
    return std::string(kDownloadSentence);
  }
  return result;
}

// ---- the install ----

Expected<void, std::string> ModelServer::install() {
  auto uv = find_uv(host_.uv_dirs);
  if (!uv) return std::unexpected(std::string("Install uv first: brew install uv"));
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(install_mutex_);
    // Check and claim happen under one lock, so of two simultaneous calls only one starts an
    // install.
    if (std::holds_alternative<install_state::Installing>(installer_.state)) {
      return std::unexpected(std::string("The install already runs."));
    }
    generation = ++installer_.generation;
    installer_.state = install_state::Installing{0, 0, "Prepare", Clock::now()};
  }
  try {
    std::thread([self = shared_from_this(), generation, uv = *uv] {
      set_thread_name("tovrel-model-install");
      self->run_install(generation, uv);
    }).detach();
  } catch (const std::system_error& e) {
    const std::string reason = fmt::format("Tovrel cannot start the install ({}).", e.what());
    std::lock_guard lock(install_mutex_);
    installer_.state = install_state::Failed{reason, {}};
    return std::unexpected(reason);
  }
  return {};
}

void ModelServer::cancel_install() {
  std::optional<exec::Child> step;
  {
    std::lock_guard lock(install_mutex_);
    if (!std::holds_alternative<install_state::Installing>(installer_.state)) return;
    // The new generation tells run_install to give up. The state is Idle at once, so a new install
    // may begin while the old step is still being ended in the background.
    ++installer_.generation;
    installer_.state = install_state::Idle{};
    step = std::move(installer_.child);
    installer_.child.reset();
  }
  if (step) stop_in_background(std::move(*step));
}

void ModelServer::run_install(std::uint64_t generation, fs::path uv) {
  // DownloadFailed is set apart from Failed because the Python environment may be usable without
  // the weights. Stopped means that the install was cancelled or shut down.
  enum class Outcome { Finished, Stopped, Failed, DownloadFailed };
  Outcome outcome = Outcome::Finished;
  std::string reason;
  const fs::path log = layout_.install_log();
  const auto still_mine = [&] {
    std::lock_guard lock(install_mutex_);
    return installer_.generation == generation;
  };
  const auto failed = [&](Outcome o, std::string text) {
    outcome = o;
    reason = std::move(text);
  };

  std::error_code ec;
  // A directory created here is restricted to its owner; one that already exists keeps its mode.
  if (!fs::is_directory(layout_.quelm_dir, ec)) {
    fs::create_directories(layout_.quelm_dir, ec);
    if (ec) {
      failed(Outcome::Failed, fmt::format("Tovrel cannot create {} ({}).", layout_.quelm_dir.string(), ec.message()));
    } else {
      ::chmod(layout_.quelm_dir.c_str(), 0700);
    }
  }
  if (outcome == Outcome::Finished) {
    const auto steps = install_steps(uv, layout_.quelm_dir, layout_.requirements(), layout_.fetch_script(), layout_.python());
    const auto n = static_cast<std::uint32_t>(steps.size());
    for (std::uint32_t i = 1; i <= n && outcome == Outcome::Finished; ++i) {
      const auto& step = steps[i - 1];
      const Outcome step_failure = step.label == kDownloadLabel ? Outcome::DownloadFailed : Outcome::Failed;
      {
        std::lock_guard lock(install_mutex_);
        // Catches a cancellation between two steps, before the next one shows its label or starts.
        if (installer_.generation != generation) {
          outcome = Outcome::Stopped;
          break;
        }
        installer_.state = install_state::Installing{i, n, std::string(step.label), Clock::now()};
      }
      auto fd = open_log(log);
      const std::string head = fmt::format("tovrel: step {} of {}: {}\n", i, n, step.line());
      // The heading is written before the child gets the same descriptor, so it precedes the
      // step's output. A partial write counts as a failure.
      if (!fd || ::write(fd->get(), head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
        failed(Outcome::Failed, fmt::format("Tovrel cannot write {} ({}).", log.string(),
                                            fd ? std::strerror(errno) : fd.error().message));
        break;
      }
      auto command = install_command(step, layout_.quelm_dir);
      command.output_to(fd->get());
      auto child = command.spawn();
      if (!child) {
        failed(step_failure, fmt::format("{} did not start ({}).", step.program.string(), child.error().text));
        break;
      }
      {
        std::unique_lock lock(install_mutex_);
        // Cancelled during the spawn: the child is not in installer_ yet, so cancel_install could
        // not take it and it is ended here.
        if (installer_.generation != generation) {
          lock.unlock();
          terminate(std::move(*child));
          outcome = Outcome::Stopped;
          break;
        }
        installer_.child = std::move(*child);
      }
      for (;;) {
        // The sleep is outside the lock, which is held just for the check, so cancel_install can
        // take the child between two polls.
        std::this_thread::sleep_for(timing_.install_poll);
        std::lock_guard lock(install_mutex_);
        if (installer_.generation != generation || !installer_.child) {
          outcome = Outcome::Stopped;
          break;
        }
        if (!installer_.child->wait_for(0)) continue;
        const auto code = installer_.child->exit_code();
        const std::string text = exit_text(*installer_.child);
        installer_.child.reset();
        // `code` is empty when a signal ended the step. An empty optional differs from 0, so this
        // counts as a failure too.
        if (code != 0) failed(step_failure, fmt::format("{} failed ({}).", step.label, text));
        break;
      }
    }
  }
  if (outcome == Outcome::Finished) {
    // Exit status 0 from every step is not taken as proof: the interpreter and the server program
    // must both exist.
    if (!std::filesystem::is_regular_file(layout_.python(), ec)) {
      failed(Outcome::Failed, fmt::format("uv finished, but {} does not exist.", layout_.python().string()));
    } else if (!std::filesystem::is_regular_file(layout_.quelm_serve(), ec)) {
      failed(Outcome::Failed, fmt::format("uv finished, but {} does not exist.", layout_.quelm_serve().string()));
    }
  }
  if (outcome == Outcome::DownloadFailed) {
    // With a working environment the outcome stays DownloadFailed: the state still shows a
    // failure, but after_install runs. Without one it is an ordinary failure.
    if (layout_.venv_ready()) {
      reason += " The Quelm environment is installed. The first start of the model server downloads the weights.";
    } else {
      outcome = Outcome::Failed;
    }
  }
  if (auto fd = open_log(log)) {
    const std::string last = outcome == Outcome::Finished  ? "tovrel: the install finished.\n"
                             : outcome == Outcome::Stopped ? "tovrel: the install stopped.\n"
                                                           : "tovrel: " + reason + "\n";
    (void)!::write(fd->get(), last.data(), last.size());  // the state below says it either way
  }
  {
    std::lock_guard lock(install_mutex_);
    // After a cancellation the state belongs to whoever raised the generation, perhaps a newer
    // install, and must not be overwritten.
    if (installer_.generation != generation) return;
    installer_.child.reset();
    if (outcome == Outcome::Finished) {
      installer_.state = install_state::Done{};
    } else if (outcome == Outcome::Stopped) {
      installer_.state = install_state::Idle{};
    } else {
      installer_.state = install_state::Failed{reason, log_tail(log, kInstallTailLines)};
    }
  }
  if (outcome == Outcome::Finished || outcome == Outcome::DownloadFailed) after_install();
  (void)still_mine;
}

void ModelServer::after_install() {
  {
    Lock lock(mutex_);
    inner_.preflight = preflight(layout_);
    // Failures that the install may have cured are cleared; others, such as a taken port, stay
    // visible.
    if (const auto* f = std::get_if<state::Failed>(&inner_.state);
        f != nullptr && (f->problem.is<Problem::NoScript>() || f->problem.is<Problem::NoVenv>() ||
                         f->problem.is<Problem::BadUrl>())) {
      inner_.state = resting(inner_.settings.start);
    }
    // Under WithTovrel a NoVenv failure thus becomes Stopped and then Starting in one step. With a
    // remote host the state is not Stopped, so nothing is launched.
    if (inner_.settings.start == StartMode::WithTovrel && holds<state::Stopped>(inner_.state) &&
        std::holds_alternative<Ready>(inner_.preflight)) {
      request_launch(inner_);
    }
  }
  wake_.notify_all();
}

}  // namespace tovrel::broker::model_server
