/*
 * Loads and saves the bouncer settings, collects the places where the start script, the Python
 * environment, the checkpoints and the caches may lie, and judges from them whether the model
 * server can start. The two discover functions come first: they read environment variables into
 * plain Layout and Host values, and preflight and checkpoint later look at the disk through those
 * values. The script path is the exception, since Layout::discover looks it up once. Unreadable
 * input ends in defaults, an empty optional or a shorter list, while save and open_log return an
 * Error that carries the path.
 */
#include "broker/model_server/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "broker/bouncer_model/client.hpp"
#include "broker/exec/exec.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace tovrel::broker::model_server {

namespace {

Error io_failure(const fs::path& path, std::string_view what) {
  return Error{"io", fmt::format("{}: {}", path.string(), what)};
}

std::optional<fs::path> program_path() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

}  // namespace

// These words are stored in the settings file, so changing one makes load refuse files written
// before and return the defaults.
std::string_view mode_name(StartMode mode) {
  switch (mode) {
    case StartMode::WithTovrel: return "with_tovrel";
    case StartMode::WhenNeeded: return "when_needed";
    case StartMode::External: return "external";
    case StartMode::Off: return "off";
  }
  return "when_needed";
}

// Compares through mode_name, so each spelling exists once. A mode left out of this list could be
// saved but not read back.
std::optional<StartMode> mode_of(std::string_view name) {
  for (auto m : {StartMode::WithTovrel, StartMode::WhenNeeded, StartMode::External, StartMode::Off}) {
    if (mode_name(m) == name) return m;
  }
  return std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The client is built only to check the text and to yield its normal form, in which a trailing
// slash after the port is gone.
Expected<std::string, std::string> validate_url(std::string_view text) {
  auto client = bouncer::BouncerClient::make(text);
  if (!client) return std::unexpected(client.error());
  return client->address();
}

// Refusal has two degrees. A wrong type or an unknown mode rejects the whole file, while an
// integer outside the offered idle times or a refused URL loses only its own value. Absent keys
// keep their defaults and unknown keys are ignored.
BouncerSettings BouncerSettings::load(const fs::path& path) {
  BouncerSettings defaults;
  std::ifstream in(path, std::ios::binary);
  if (!in) return defaults;
  // One byte more than the limit is requested, so a file of 65537 bytes or more shows itself as
  // too large without a separate size query.
  std::string bytes(kMaxSettingsBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  // A file shorter than the buffer sets the end-of-file and fail bits, which is the normal case,
  // so only the bad bit counts as an error.
  if (got > kMaxSettingsBytes || in.bad()) return defaults;
  bytes.resize(got);
  auto doc = json::parse_strict(bytes);
  if (!doc || !doc->is_object()) return defaults;
  // Values go into a second object, so returning the defaults halfway never carries over a field
  // that was already read.
  BouncerSettings s;
  if (auto it = doc->find("start"); it != doc->end()) {
    if (!it->is_string()) return defaults;
    auto mode = mode_of(it->get<std::string>());
    if (!mode) return defaults;
    s.start = *mode;
  }
  if (auto it = doc->find("idle_minutes"); it != doc->end()) {
    if (!it->is_number_unsigned() && !it->is_number_integer()) return defaults;
    const auto minutes = it->get<std::int64_t>();
    s.idle_minutes = minutes == 10 || minutes == 30 || minutes == 60 ? static_cast<std::uint32_t>(minutes) : 30;
  }
  if (auto it = doc->find("url"); it != doc->end()) {
    if (!it->is_string()) return defaults;
    const auto text = text::trim_white_space(it->get_ref<const std::string&>());
    if (!text.empty()) {
      if (auto url = validate_url(text)) s.url = std::move(*url);  // a refused URL is dropped
    }
  }
  return s;
}

// Keys keep the order in which they are set here. A missing URL leaves its key out, because load
// would take a null for a wrong type and refuse the whole file.
std::string BouncerSettings::to_text() const {
  json::OrderedJson j;
  j["start"] = std::string(mode_name(start));
  j["idle_minutes"] = idle_minutes;
  if (url) j["url"] = *url;
  return j.dump(2) + "\n";
}

tovrel::Status BouncerSettings::save(const BouncerSettings& settings, const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  // Only a folder made here gets mode 0700; an existing one keeps its permissions.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(io_failure(path, ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  if (auto written = files::write_file_atomic(path, settings.to_text()); !written) {
    return std::unexpected(io_failure(path, written.error().message));
  }
  return {};
}

// Stricter than preflight, which asks for quelm-serve only when there is no local checkpoint.
bool Layout::venv_ready() const { return files::is_regular(python()) && files::is_regular(quelm_serve()); }

std::optional<fs::path> Layout::fetch_script() const {
  if (!script) return std::nullopt;
  auto p = script->parent_path() / "fetch_weights.py";
  return files::is_regular(p) ? std::optional(p) : std::nullopt;
}

std::optional<fs::path> Layout::requirements() const {
  if (!script) return std::nullopt;
  auto p = script->parent_path() / "requirements.txt";
  return files::is_regular(p) ? std::optional(p) : std::nullopt;
}

// The order of the list is the precedence. The disk is asked on each call, so the answer can
// change for the same Layout.
std::optional<fs::path> Layout::checkpoint() const {
  for (const auto& c : checkpoints) {
    if (files::is_regular(c)) return c;
  }
  return std::nullopt;
}

Layout Layout::discover() {
  Layout l;
  auto quelm = env_text("TOVREL_QUELM_DIR");
  l.quelm_dir = quelm ? fs::path(*quelm) : paths::data_dir() / "quelm";
  // The override goes in first and so wins, but when its file does not exist, checkpoint moves on
  // to the next entry without reporting it.
  if (auto base = env_text("TOVREL_BASE_MODEL")) l.checkpoints.emplace_back(*base);
  l.checkpoints.push_back(l.quelm_dir / "models" / kCheckpointName);
  const auto self = program_path();
  if (self && self->parent_path().filename() == "MacOS") {
    l.checkpoints.push_back(self->parent_path().parent_path() / "Resources" / "models" / kCheckpointName);
  }
  const fs::path bundled = fs::path("/Applications/Tovrel.app/Contents/Resources/models") / kCheckpointName;
  if (std::find(l.checkpoints.begin(), l.checkpoints.end(), bundled) == l.checkpoints.end()) {
    l.checkpoints.push_back(bundled);
  }
  if (self) l.script = find_script(*self);
  l.log = paths::log_dir() / "bouncer.log";
  return l;
}

// In an app bundle the script lies in Resources beside the MacOS folder, in a build tree next to
// the target folder. For /src/target/debug/tovrel the walk goes from debug up to target and then
// tries /src/tools/basemodel/start.sh.
std::optional<fs::path> find_script(const fs::path& program) {
  const auto folder = program.parent_path();
  if (folder.filename() == "MacOS") {
    auto p = folder.parent_path() / "Resources" / kScriptPath;
    if (files::is_regular(p)) return p;
  }
  // The root is its own parent and a relative path ends empty, so the walk needs both conditions
  // to end.
  for (auto dir = folder; !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path()) {
    if (dir.filename() == "target") {
      auto p = dir.parent_path() / kScriptPath;
      if (files::is_regular(p)) return p;
      break;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> uv_dirs(const std::optional<fs::path>& home, const std::optional<std::string>& path) {
  std::vector<fs::path> dirs{"/opt/homebrew/bin", "/usr/local/bin"};
  if (home) {
    dirs.push_back(*home / ".local" / "bin");
    dirs.push_back(*home / ".cargo" / "bin");
  }
  if (path) {
    std::string_view rest = *path;
    while (true) {
      const auto colon = rest.find(':');
      const fs::path entry(std::string(rest.substr(0, colon)));
      // Relative and empty entries are dropped, as they would depend on the current folder. A
      // repeated folder keeps its first position.
      if (entry.is_absolute() && std::find(dirs.begin(), dirs.end(), entry) == dirs.end()) dirs.push_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

std::optional<fs::path> find_uv(const std::vector<fs::path>& dirs) {
  for (const auto& d : dirs) {
    const auto p = d / "uv";
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return p;
  }
  return std::nullopt;
}

// HF_HUB_CACHE names the cache itself and HF_HOME its parent, which is why only the second gets
// hub appended.
std::optional<fs::path> hf_hub_cache(const std::optional<fs::path>& home, const std::optional<std::string>& hub_cache,
                                     const std::optional<std::string>& hf_home) {
  if (hub_cache && !hub_cache->empty()) return fs::path(*hub_cache);
  if (hf_home && !hf_home->empty()) return fs::path(*hf_home) / "hub";
  if (home) return *home / ".cache" / "huggingface" / "hub";
  return std::nullopt;
}

Host Host::discover() {
  Host h;
  std::optional<fs::path> home;
  if (auto v = env_text("HOME")) home = fs::path(*v);
  h.uv_dirs = model_server::uv_dirs(home, env_text("PATH"));
  h.hf_cache = hf_hub_cache(home, env_text("HF_HUB_CACHE"), env_text("HF_HOME"));
  if (home) h.launch_agents = *home / "Library" / "LaunchAgents";
  return h;
}

// The first gap is reported, in the order script, python, quelm-serve. The script path is taken as
// discovery found it and not checked on disk again.
Preflight preflight(const Layout& layout) {
  if (!layout.script) return Problem{Problem::NoScript{}};
  auto checkpoint = layout.checkpoint();
  // With a local checkpoint quelm-serve is not required, so python takes its place and is merely
  // tested twice, which keeps one loop for both cases.
  const fs::path second = checkpoint ? layout.python() : layout.quelm_serve();
  for (const auto& p : {layout.python(), second}) {
    if (!files::is_regular(p)) return Problem{Problem::NoVenv{p}};
  }
  return Ready{*layout.script, layout.quelm_dir, std::move(checkpoint)};
}

bool weights_cached(const fs::path& hub_cache, bool also_main) {
  std::string repo(kHubRepository);
  // The hub cache replaces the slash in its folder names: owner/name becomes models--owner--name.
  std::string folder = "models--";
  for (char c : repo) {
    if (c == '/') {
      folder += "--";
    } else {
      folder.push_back(c);
    }
  }
  const fs::path model = hub_cache / folder;
  const auto complete = [&](std::string_view revision) {
    const auto snap = model / "snapshots" / std::string(revision);
    return files::is_regular(snap / "model.safetensors") && files::is_regular(snap / "rl_agent_config.json");
  };
  if (complete(kHubRevision)) return true;
  if (!also_main) return false;
  auto main = files::read_text_file(model / "refs" / "main", 4096, false);
  if (!main) return false;
  const auto revision = text::trim_white_space(*main);
  // The text becomes part of a path. Refusing dots and slashes keeps ../abc123 from leading out of
  // the snapshots folder, and an empty text would name that folder itself.
  if (revision.empty() || revision.find('.') != std::string_view::npos || revision.find('/') != std::string_view::npos) {
    return false;
  }
  return complete(revision);
}

std::string Problem::text() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        // T has lost const and reference, or no comparison would match. The last branch serves
        // Readiness and would also take a later alternative that has a text member, so a new kind
        // needs its own branch above it.
        if constexpr (std::is_same_v<T, NoScript>) {
          return "This build has no start script for the model server.";
        } else if constexpr (std::is_same_v<T, NoVenv>) {
          return fmt::format("The Quelm environment is missing: {} does not exist.", p.program.string());
        } else if constexpr (std::is_same_v<T, PortTaken>) {
          return fmt::format("Another program uses port {} and does not answer as a bouncer.", p.port);
        } else if constexpr (std::is_same_v<T, BadUrl>) {
          return p.text;
        } else if constexpr (std::is_same_v<T, Spawn>) {
          return fmt::format("The model server did not start: {}.", p.text);
        } else if constexpr (std::is_same_v<T, Exited>) {
          return fmt::format("The model server stopped ({}). See the log.", p.text);
        } else if constexpr (std::is_same_v<T, NoAnswer>) {
          return fmt::format("The model server did not answer within {} seconds. See the log.", p.seconds);
        } else {
          return fmt::format("The model is not ready: {}.", p.text);
        }
      },
      kind);
}

bool Problem::pauses_starts() const { return is<PortTaken>() || is<Spawn>() || is<Exited>() || is<NoAnswer>(); }

bool Problem::reads_log() const { return pauses_starts() || is<Readiness>(); }

Result<files::UniqueFd> open_log(const fs::path& path) {
  std::error_code ec;
  const auto dir = path.parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(io_failure(dir, ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  // The mode applies only when the file is created. With O_APPEND each write goes to the current
  // end of the file.
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_failure(path, std::strerror(errno)));
  struct stat st {};
  // The size is tested only at opening, so the log may grow past the limit while in use. Exactly
  // 1048576 bytes are kept, one more empties the file. If fstat fails, the log is handed out
  // uncut.
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kMaxLogBytes) {
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0) {
      return std::unexpected(io_failure(path, std::strerror(errno)));
    }
  }
  return fd;
}

std::vector<std::string> log_tail(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  // A file of 10000 bytes is read from offset 1808, which may lie inside a line, so the first line
  // returned can be a fragment.
  in.seekg(size >= kLogTailBytes ? static_cast<std::streamoff>(size - kLogTailBytes) : 0, std::ios::beg);
  std::string bytes(kLogTailBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const std::string textual = text::to_valid_utf8(bytes);
  std::vector<std::string> lines;
  std::string_view rest = textual;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim_white_space(line).empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::optional<LaunchAgent> parse_launch_agent(const fs::path& file, const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  bool runs = false;
  if (auto it = value.find("ProgramArguments"); it != value.end() && it->is_array()) {
    // One argument that contains the script path is enough, so an agent that hands the script to a
    // shell counts too.
    for (const auto& a : *it) runs = runs || (a.is_string() && a.get_ref<const std::string&>().find(kScriptPath) != std::string::npos);
  }
  if (auto it = value.find("Program"); !runs && it != value.end() && it->is_string()) {
    runs = it->get_ref<const std::string&>().find(kScriptPath) != std::string::npos;
  }
  if (!runs) return std::nullopt;
  LaunchAgent agent;
  agent.path = file;
  if (auto it = value.find("Label"); it != value.end() && it->is_string() &&
                                     !text::trim_white_space(it->get_ref<const std::string&>()).empty()) {
    agent.label = it->get<std::string>();
  } else {
    // The last extension is removed: com.example.bouncer.plist yields com.example.bouncer.
    agent.label = text::to_valid_utf8(file.stem().string());
  }
  if (auto env = value.find("EnvironmentVariables"); env != value.end() && env->is_object()) {
    if (auto base = env->find("TOVREL_BASE_MODEL");
        base != env->end() && base->is_string() && !base->get_ref<const std::string&>().empty()) {
      agent.base_model = base->get<std::string>();
    }
  }
  return agent;
}

std::optional<LaunchAgent> read_launch_agent(const fs::path& file) {
  auto bytes = files::read_file(file, kMaxLaunchAgentBytes, false);
  if (!bytes || bytes->size() < 8) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Searching the raw bytes spares a converter process for files without the script name;
  // parse_launch_agent tests the longer path afterwards.
  if (text.find("start.sh") == std::string_view::npos) return std::nullopt;
  // A property list may be binary; the system's converter turns it into JSON.
  auto converted = exec::capture({"/usr/bin/plutil", "-convert", "json", "-o", "-", file.string()}, "/", std::nullopt,
                                 std::chrono::seconds(10));
  if (!converted || converted->exit_code != 0) return std::nullopt;
  const std::string_view out(reinterpret_cast<const char*>(converted->standard_output.data()),
                             converted->standard_output.size());
  auto doc = json::parse_strict(out);
  if (!doc) return std::nullopt;
  return parse_launch_agent(file, *doc);
}

std::vector<LaunchAgent> scan_launch_agents(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> files;
  // A missing folder sets ec at once and gives an empty list; a later error ends the listing but
  // keeps the files found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".plist" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // Directory order is unspecified, so sorting gives the agents a stable order.
  std::sort(files.begin(), files.end());
  std::vector<LaunchAgent> agents;
  for (const auto& f : files) {
    if (auto a = read_launch_agent(f)) agents.push_back(std::move(*a));
  }
  return agents;
}

}  // namespace tovrel::broker::model_server
