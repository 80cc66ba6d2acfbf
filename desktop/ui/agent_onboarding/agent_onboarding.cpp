/*
 * Reads the files of the Claude Code or Codex host to tell whether Tovrel is wired into it, and
 * drives the sheet through which the owner connects an agent. host_health compares file stamps
 * with its cache and lets compute parse the files only when one has moved. The sheet gathers a
 * host and a name and passes them to connect, which matches an active agent by name and hands the
 * rest to prepare_owner. repair_host ends in the same connect, starting from the agent id in the
 * host's connection record. The UI functions share the state in app.onboarding(), while the health
 * check touches none of it.
 */
#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

// Both macros must stand before the toml++ include. With exceptions on, toml::parse returns a
// plain table and throws parse_error on bad text, which mcp_ok relies on.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::agent_onboarding {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct HostInfo {
  std::string_view label, detail, name;
};
// Indexed by the numeric value of ConnectHost, so the rows must stay in the enum's order: 0 Claude
// Code, 1 Codex, 2 T3 Code, 3 Other. A new host needs a row here and a larger array.
constexpr std::array<HostInfo, 4> kInfo{{
    {"Claude Code", "MCP server and prompt hook", "Claude Code"},
    {"Codex", "MCP server and prompt hook", "Codex"},
    {"T3 Code", "Through Claude Code or Codex", "T3 Code"},
    {"Other", "Token and command line, also remote", "Other agent"},
}};
const HostInfo& info(ConnectHost host) { return kInfo[static_cast<std::size_t>(host)]; }

// A variable that is set but empty counts as unset, so an empty CODEX_HOME falls back to ~/.codex.
// The value is copied because a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The six files of one host, in a fixed order.
struct HostFiles {
  fs::path config, hooks, mcp_wrapper, hook_wrapper, connection, hook_health;
  // The pointers lead into this object, so the result must not outlive it. Cached::stamps follows
  // the same order.
  std::array<const fs::path*, 6> all() const {
    return {&config, &hooks, &mcp_wrapper, &hook_wrapper, &connection, &hook_health};
  }
};

// Only the host's own config and hook files move with the environment variables; the four Tovrel
// files stay under home/.config/tovrel.
HostFiles files_of(const fs::path& home, bool codex) {
  HostFiles f;
  const fs::path tovrel = home / ".config" / "tovrel";
  const std::string_view word = codex ? "codex" : "claude";
  if (codex) {
    const fs::path codex_home = env("CODEX_HOME") ? fs::path(*env("CODEX_HOME")) : home / ".codex";
    f.config = codex_home / "config.toml";
    f.hooks = codex_home / "hooks.json";
  } else if (const auto dir = env("CLAUDE_CONFIG_DIR")) {
    // With the variable set, both files sit directly in that directory; by default .claude.json
    // lies in the home directory itself and settings.json one level down in .claude.
    f.config = fs::path(*dir) / ".claude.json";
    f.hooks = fs::path(*dir) / "settings.json";
  } else {
    f.config = home / ".claude.json";
    f.hooks = home / ".claude" / "settings.json";
  }
  f.mcp_wrapper = tovrel / fmt::format("tovrel-mcp-{}.sh", word);
  f.hook_wrapper = tovrel / fmt::format("tovrel-hook-{}.sh", word);
  f.connection = tovrel / fmt::format("connection-{}.json", word);
  // The health record spells the host "claude-code", where the wrappers and the connection record
  // use "claude".
  f.hook_health = tovrel / fmt::format("hook-health-{}.json", codex ? "codex" : "claude-code");
  return f;
}

// An outside file read whole, at most 1 MiB; a larger one counts as unreadable.
std::optional<std::string> read_small(const fs::path& path) {
  auto text = tovrel::files::read_text_file(path, kMaxHostFileBytes, false);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// An absent file and malformed JSON both give nullopt, so callers have a single failure to handle.
std::optional<json> read_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json doc = tovrel::json::parse_or_discarded(*text);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// stat follows symbolic links, so a link to a script counts. One execute bit of owner, group or
// others is enough: mode 0700 passes, 0644 does not.
bool usable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The result points into `doc` and is valid only as long as `doc` is. A missing step on the path
// gives nullptr, as does a pointer string that does not parse.
const json* at(const json& doc, std::string_view pointer) {
  try {
    const json::json_pointer p{std::string(pointer)};
    return doc.contains(p) ? &doc.at(p) : nullptr;
  } catch (const json::exception&) {
    return nullptr;
  }
}

// True when the host's config runs exactly our wrapper and does not switch the server off. Codex
// keeps this in TOML, Claude Code in JSON. Whether the wrapper itself can run is left to usable.
bool mcp_ok(const std::optional<std::string>& text, bool codex, const fs::path& wrapper) {
  if (!text) return false;
  if (codex) {
    try {
      const toml::table doc = toml::parse(*text);
      // Indexing a missing table gives an empty view rather than an error, so a config without our
      // server falls through to an empty `command` and false.
      const auto server = doc["mcp_servers"]["tovrel"];
      if (auto enabled = server["enabled"].value<bool>(); enabled && !*enabled) return false;
      const auto command = server["command"].value<std::string>();
      return command && *command == wrapper.string();
    } catch (const toml::parse_error&) {
      return false;
    }
  }
  const auto doc = read_json(text);
  if (!doc) return false;
  const json* enabled = at(*doc, "/mcpServers/tovrel/enabled");
  const json* disabled = at(*doc, "/mcpServers/tovrel/disabled");
  // Only real booleans switch the server off; an "enabled" or "disabled" of another type is
  // ignored.
  if ((enabled && enabled->is_boolean() && !enabled->get<bool>()) ||
      (disabled && disabled->is_boolean() && disabled->get<bool>())) {
    return false;
  }
  const json* command = at(*doc, "/mcpServers/tovrel/command");
  return command && command->is_string() && command->get<std::string>() == wrapper.string();
}

// Walks hooks.UserPromptSubmit[].hooks[].command, the layout that both hosts use, and is content
// with the first match. disableAllHooks set to true overrules it.
bool hook_ok(const std::optional<std::string>& text, const fs::path& wrapper) {
  const auto doc = read_json(text);
  if (!doc || !doc->is_object()) return false;
  if (const json* off = at(*doc, "/disableAllHooks"); off && off->is_boolean() && off->get<bool>()) return false;
  const json* submits = at(*doc, "/hooks/UserPromptSubmit");
  if (!submits || !submits->is_array()) return false;
  // The command has to be the wrapper path in single quotes and nothing more; the bare path or one
  // with arguments does not match.
  const std::string quoted = "'" + wrapper.string() + "'";
  for (const auto& entry : *submits) {
    // Entries of another shape are passed over, so one odd entry does not hide ours further on.
    // The contains test must come first, because operator[] on a const json requires the key to
    // exist.
    if (!entry.is_object() || !entry.contains("hooks") || !entry["hooks"].is_array()) continue;
    for (const auto& hook : entry["hooks"]) {
      if (hook.is_object() && hook.contains("command") && hook["command"].is_string() &&
          hook["command"].get<std::string>() == quoted) {
        return true;
      }
    }
  }
  return false;
}

// The record is an outside file and its version goes into the detail line, so only digits and
// dots, at most 24 characters, get through: "0.5.20" is shown, "0.5.20-beta" becomes "unknown".
std::string setup_version(const std::optional<json>& record) {
  if (!record || !record->is_object() || !record->contains("version")) return "unknown";
  const json& v = (*record)["version"];
  if (!v.is_string()) return "unknown";
  const std::string s = v.get<std::string>();
  if (s.size() > 24) return "unknown";
  for (char c : s) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return "unknown";
  }
  return s;
}

std::string last_request(const std::optional<json>& record) {
  if (record && record->is_object() && record->contains("broker_ack_at")) {
    const json& at_time = (*record)["broker_ack_at"];
    // A negative number, a fraction or a string counts as no acknowledgement, which keeps the
    // conversion to unsigned from wrapping.
    if (at_time.is_number_unsigned() || (at_time.is_number_integer() && at_time.get<std::int64_t>() >= 0)) {
      return fmt::format("hook acknowledged at Unix {}; MCP unknown", at_time.get<std::uint64_t>());
    }
  }
  return "no hook acknowledgement recorded; MCP unknown";
}

HostHealth compute(const HostFiles& f, bool codex) {
  const auto config = read_small(f.config);
  const auto hooks = read_small(f.hooks);
  const auto connection = read_json(read_small(f.connection));
  const auto health = read_json(read_small(f.hook_health));
  const bool mcp = mcp_ok(config, codex, f.mcp_wrapper);
  const bool hook = hook_ok(hooks, f.hook_wrapper);
  const bool mcp_wrapper = usable(f.mcp_wrapper), hook_wrapper = usable(f.hook_wrapper);
  std::error_code ec;
  // Looks for traces rather than a working setup. The raw text is searched, so a config too broken
  // to parse but naming tovrel still leads to "Repair…" instead of "Connect…". The error_code
  // overload of exists keeps a failed lookup from throwing.
  const bool installed = (config && config->find("tovrel") != std::string::npos) ||
                         (hooks && hooks->find("tovrel") != std::string::npos) || fs::exists(f.connection, ec) ||
                         fs::exists(f.mcp_wrapper, ec);
  HostHealth h;
  // The state names one problem, the MCP side before the hook. A good config whose wrapper has
  // lost its execute bit gives kNeedsConnection even if the hook is missing too; kNeedsHook
  // appears only once config and wrapper are both right.
  if (mcp && installed) {
    h.state = std::string(!mcp_wrapper ? kNeedsConnection : (hook && hook_wrapper) ? kSetUp : kNeedsHook);
  } else {
    h.state = std::string(installed ? kNeedsConnection : kNotConnected);
  }
  // The action stays empty only when all four checks pass, the same case in which the state is
  // kSetUp.
  if (!installed) {
    h.action = "Connect…";
  } else if (!(mcp && hook && mcp_wrapper && hook_wrapper)) {
    h.action = "Repair…";
  }
  h.detail = fmt::format("MCP: {}; hook: {}; paths: MCP {}, hook {}; setup version: {}; last request: {}",
                         mcp ? "installed" : "missing/invalid", hook ? "installed" : "missing/disabled",
                         mcp_wrapper ? "exists" : "missing", hook_wrapper ? "exists" : "missing",
                         setup_version(connection), last_request(health));
  return h;
}

// What a file looked like when it was read: an answer holds while none of these moves.
using Stamp = std::tuple<bool, ino_t, off_t, std::int64_t, std::int64_t, mode_t>;
// A missing file gives the all-default stamp, so "still absent" compares equal and that answer can
// be cached too. Seconds and nanoseconds are joined in one integer: 1700000000 s becomes 1.7e18,
// well inside 64 signed bits.
Stamp stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The mode is part of the stamp because usable depends on the execute bits. The change time also
  // moves when a file is rewritten and its modification time set back.
  return {true, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec, st.st_mode};
}

struct Cached {
  std::array<Stamp, 6> stamps;
  HostHealth health;
};

// Takes a string of digits with an optional plus sign: "7" and "+7" give 7, while "", "+", "-7"
// and the JSON number 7 give nullopt.
std::optional<std::uint64_t> decimal_id(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::string_view label(ConnectHost host) { return info(host).label; }
std::string_view detail_line(ConnectHost host) { return info(host).detail; }
std::string_view default_name(ConnectHost host) { return info(host).name; }

ConnectHost guess(std::string_view name) {
  std::string lower(name);
  // Lower-cased by range and not by tolower, so the locale has no say and the bytes of non-ASCII
  // letters stay as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("codex") != std::string::npos) return ConnectHost::Codex;
  if (lower.find("t3") != std::string::npos) return ConnectHost::T3Code;
  if (lower.find("claude") != std::string::npos) return ConnectHost::ClaudeCode;
  return ConnectHost::Other;
}

HostHealth host_health(const fs::path& home, bool codex) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, bool>, Cached> cache;
  const HostFiles f = files_of(home, codex);
  std::array<Stamp, 6> now;
  const auto paths = f.all();
  // The stamps are taken before compute reads the files. A file that changes in between is cached
  // under its old stamp, so the next call sees a difference and reads again; the other order could
  // keep a stale answer.
  for (std::size_t i = 0; i < paths.size(); ++i) now[i] = stamp(*paths[i]);
  // The config path is in the key because the environment variables can move it while home stays
  // the same.
  const auto key = std::make_pair(f.config.string() + "\n" + home.string(), codex);
  {
    // The lock is let go before compute, so slow file reads hold up no other caller. Two threads
    // may then compute the same answer, and the later one overwrites the first.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end() && it->second.stamps == now) return it->second.health;
  }
  HostHealth health = compute(f, codex);
  std::lock_guard lock(mutex);
  cache[key] = Cached{now, health};
  return health;
}

void open(AppHost& app) {
  auto& state = app.onboarding();
  state.name = std::string(default_name(state.host));
  open_sheet(app, sheets::RegisterAgent{});
}

void connect(AppHost& app, ConnectHost host, std::string typed) {
  std::string name(text::trim_white_space(typed));
  if (name.empty()) name = std::string(default_name(host));
  auto agents = app.session().agents();
  if (!agents) {
    app.set_err(agents.error().message);
    return;
  }
  std::optional<std::uint64_t> agent;
  for (const auto& a : *agents) {
    // Names compare exactly, including case. A revoked agent is passed over, so reusing its name
    // registers a new agent.
    if (!a.revoked && a.name == name) {
      agent = a.id;
      break;
    }
  }
  // A new agent is registered only once the owner check passed, so a cancelled check
  // leaves none behind; it then sees every name, as a new agent without choices would.
  const bool first = !agent;
  auto& state = app.onboarding();
  state.host = host;
  state.pending_host = host;
  // T3 Code works through one of the other two hosts and starts with Claude Code's setup. Other
  // leaves the earlier choice in place.
  if (host == ConnectHost::ClaudeCode || host == ConnectHost::T3Code) state.setup_host = 0;
  if (host == ConnectHost::Codex) state.setup_host = 1;
  if (agent) {
    show_connected(app, *agent);
  } else {
    // The page of the agent this connect makes opens once the check passed, unless the owner
    // opened another agent's page meanwhile.
    auto& pages = app.ui_state().agents;
    pages.page.selected.reset();
    pages.local_open = false;
    pages.local_id = 0;
    app.place() = Agents{};
  }
  if (app.ui_state().sheet) app.ui_state().close_sheet_after = app.status().counter;
  // Agent 7 goes out as {name, 7, false, false}; a new agent, which has no id yet, as {name, 0,
  // true, true}.
  app.prepare_owner(owner_check::req::ConnectAgent{name, agent.value_or(0), first, first}, true);
}

void show_connected(AppHost& app, std::uint64_t agent) {
  auto& state = app.onboarding();
  state.connect_target = agent;
  state.name.clear();
  app.ui_state().selected_agent = agent;
  auto& pages = app.ui_state().agents;
  // These three fields change together: connect sets them to the closed state for an agent that
  // does not exist yet, and here they open the page of a known one.
  pages.page.selected.reset();
  pages.local_open = true;
  pages.local_id = static_cast<std::int64_t>(agent);
  app.place() = Agents{};
}

void repair_host(AppHost& app, bool codex) {
  const auto home = env("HOME");
  std::optional<std::uint64_t> id;
  if (home) {
    const auto record = read_json(read_small(files_of(*home, codex).connection));
    if (record && record->is_object() && record->contains("agent_id")) id = decimal_id((*record)["agent_id"]);
  }
  // Every way to fail, from an unset HOME to an ambiguous name, ends in the same message, and
  // nothing has been changed by then.
  if (!id) return app.set_err(kNoVerifiedAgent);
  auto agents = app.session().agents();
  if (!agents) return app.set_err(kNoVerifiedAgent);
  const vault::agents::AgentSummary* found = nullptr;
  for (const auto& a : *agents) {
    if (!a.revoked && a.id == *id) found = &a;
  }
  if (!found) return app.set_err(kNoVerifiedAgent);
  // connect looks the agent up by name and takes the first active match. If agents 7 and 9 were
  // both called "Codex" and the record said 9, it could pick 7, so a shared name is refused here.
  for (const auto& a : *agents) {
    if (!a.revoked && a.id != found->id && a.name == found->name) return app.set_err(kNoVerifiedAgent);
  }
  connect(app, codex ? ConnectHost::Codex : ConnectHost::ClaudeCode, found->name);
}

void sheet(AppHost& app) {
  auto& state = app.onboarding();
  // Clicks and keys are only noted while the sheet is drawn and acted on afterwards, so the host
  // and name do not change halfway through a frame.
  std::optional<ConnectHost> clicked;
  bool ask = false, cancel = false;
  const bool escaped = kit::sheet("register-agent", 440, [&] {
    kit::sheet_title("Connect an Agent", std::string_view("Tovrel sets up the host. There is nothing else to configure."));
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
      for (std::size_t i = 0; i < std::size(kHosts); ++i) {
        const ConnectHost host = kHosts[i];
        if (i > 0) s.separator();
        const auto row = s.clickable_row(fmt::format("{}, {}", label(host), detail_line(host)), [&] {
          ImGui::BeginGroup();
          kit::label(kit::text(label(host), kit::Type::Emphasis));
          kit::label(kit::text(detail_line(host), kit::Type::Caption).color(kit::colour::secondary));
          ImGui::EndGroup();
          if (state.host == host) {
            // At the row's end, where a chosen row shows its mark, not after the longest line.
            ImGui::SameLine();
            // Leaves 14 units for the mark at the right edge; the max keeps the cursor from moving
            // left, over the text, in a narrow row.
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, kit::line_available() - 14.0f));
            kit::label(kit::text("✓", kit::Type::Body).color(kit::colour::accent));
          }
        });
        if (row.clicked) clicked = host;
      }
    });
    kit::section(std::nullopt,
                 std::string_view("You confirm once with the passphrase. Then the bouncer decides each "
                                  "use, and a question waits up to 5 minutes for you."),
                 [&](kit::Section& s) {
                   s.field("Name", [&] {
                     // Focus is read before the field is drawn, so an Enter that makes the field
                     // give up its focus in this frame still counts.
                     const bool before = kit::has_focus(kit::text_field_id("agent-name"));
                     auto r = kit::text_input(state.name, "agent-name", label(state.host));
                     if (before && kit::consume_key(kit::Key::Enter, kit::no_mods)) ask = true;
                     return r;
                   });
                 });
    kit::sheet_buttons([] {}, [&] {
      // Or-ed in, since Enter in the name field may have set `ask` already.
      ask |= kit::button_named(std::nullopt, fmt::format("Connect {}", label(state.host)), std::nullopt,
                               kit::ButtonRole::Primary, 0, kit::ButtonSize::Regular)
                 .clicked;
      // Refers to the item drawn last, so it has to follow the Connect button directly.
      if (ImGui::IsItemHovered()) kit::set_tooltip("Ctrl+S");
      cancel = kit::button_named(std::nullopt, "Cancel", std::nullopt, kit::ButtonRole::Secondary, 0,
                                 kit::ButtonSize::Regular)
                   .clicked;
    });
  });
  ask |= save_pressed(app);
  if (clicked) {
    const std::string_view trimmed = text::trim_white_space(state.name);
    // A name the owner typed survives a change of host; a blank one or any host's default is
    // replaced. "Codex" becomes "T3 Code" on a click on that row, "Work laptop" stays.
    bool default_named = trimmed.empty();
    for (auto host : kHosts) default_named = default_named || trimmed == default_name(host);
    if (default_named) state.name = std::string(default_name(*clicked));
    state.host = *clicked;
    // The Other row has no name of its own: the owner names the agent before connecting it.
    ask = *clicked != ConnectHost::Other;
    if (!ask) kit::request_focus(kit::text_field_id("agent-name"));
  }
  // While an owner dialog is open, a repeated key or click must not start a second connect.
  if (ask && !app.owner_dialog()) connect(app, state.host, state.name);
  if (cancel || escaped) close_sheet(app);
}

}  // namespace tovrel::desktop::ui::agent_onboarding
