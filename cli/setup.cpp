/*
 * Registers the app's MCP server and prompt hook with one agent host. `setup` checks the
 * arguments, opens the status file if one was named, reads the token, and lets `run_setup` do the
 * work as a chain of steps. Wrapper scripts come first, then the host's server entry, then its
 * hook entry, then the connection record. The first step that fails ends the chain with its code,
 * and what earlier steps wrote stays on disk. A rerun is expected to work over what an earlier run
 * left.
 */
#include "cli/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Both macros must stand before the include, since the header reads them. With exceptions on,
// `toml::parse` throws `parse_error`, which `codex_config` catches; without them it would return a
// result object instead.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/secret.hpp"
#include "common/unique_fd.hpp"
#include "vault/agent_records/agent_token.hpp"

namespace tovrel::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kNotPrivate = "The desktop status file is not an empty private file.";
constexpr std::string_view kChanged = "The desktop status file changed.";
// Set by the window's one-click setup, which knows the agent its token is for.
constexpr const char* kAgentIdVariable = "TOVREL_SETUP_AGENT_ID";
constexpr std::size_t kMaxToken = 1024;
// 1 MiB, the limit given to `read_text_file` for each host file.
constexpr std::size_t kMaxHostFile = 1 << 20;
constexpr std::string_view kSetupVersion = TOVREL_VERSION;

void say(std::string_view text) {
  // One buffer and one write keep the line whole. The result is dropped because standard error is
  // the last place to report to; the `!` is there because a cast to void alone does not silence
  // the unused-result warning in GCC.
  const std::string line = fmt::format("tovrel: {}\n", text);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The status file as it was opened, so that a replaced file is noticed before writing.
struct StatusFile {
  // Stays open from the check to the write, so the code goes to the file that was checked and not
  // to whatever the path names by then.
  files::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<StatusFile> open_status(const fs::path& path) {
  // `O_NOFOLLOW` makes a link in the last path component fail here. `O_NONBLOCK` keeps the open
  // from waiting on a special file, which the regular-file test below then refuses.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  StatusFile file{files::UniqueFd(fd)};
  struct stat st {};
  // The file must belong to the effective user and give group and others nothing: 0600 passes,
  // while 0640 leaves 040 under the mask and is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || (st.st_mode & 077) != 0 ||
      st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  return file;
}

// Writes the code without a line end; false when the file is no longer the one opened.
bool write_status(const StatusFile& file, std::string_view code) {
  struct stat st {};
  // `fstat` asks the open descriptor, not the path. A file that was deleted or renamed over shows
  // as a link count of 0, and a size other than 0 means that something wrote to it meanwhile.
  if (::fstat(file.fd.get(), &st) != 0 || st.st_dev != file.dev || st.st_ino != file.ino || st.st_size != 0 ||
      st.st_nlink == 0) {
    return false;
  }
  // A short write counts as failure too, so a cut-off code is not taken for a delivered one.
  return ::pwrite(file.fd.get(), code.data(), code.size(), 0) == static_cast<ssize_t>(code.size());
}

// Reads up to end of input, not to a line end, so a trailing line feed stays part of the token.
// None means a read error only; empty input gives an empty token and is left to `parse_token`.
std::optional<SecretText> read_token(int fd) {
  // The loop stops before exceeding this size, so the buffer has no need to grow while it holds
  // the token.
  SecretBytes buffer = SecretBytes::with_capacity(kMaxToken + 1);
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(chunk, sizeof chunk);
      return std::nullopt;
    }
    if (n == 0) break;
    // The chunk that would pass 1025 bytes is dropped. As a chunk is at most 256 bytes, at least
    // 770 are already held, so the shortened text is still far longer than a token of the usual
    // form.
    if (buffer.size() + static_cast<std::size_t>(n) > kMaxToken + 1) break;  // too long: refused below
    buffer.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  wipe(chunk, sizeof chunk);
  return SecretText(std::move(buffer));
}

// Follows links, and one execute bit of the three is enough; it does not ask whether this user may
// run the file.
bool executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A single-quoted shell string cannot hold a single quote, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A wrapper that hands the token to the tool through its environment, never its arguments.
SecretText wrapper_text(const SecretText& token, const fs::path& tool) {
  // `exec` puts the tool in the shell's place, so it keeps the same process and standard streams,
  // and "$@" passes the host's arguments on unchanged. The token goes in unquoted, so
  // `parse_token` must have accepted it before.
  SecretText text;
  text.append("#!/bin/sh\nTOVREL_AGENT_TOKEN='");
  text.append(token.view());  // the token is prefix and hex digits only: nothing to quote
  text.append("'\nexport TOVREL_AGENT_TOKEN\nexec ");
  text.append(shell_quoted(tool.string()));
  text.append(" \"$@\"\n");
  return text;
}

// The code is a view, so it must point at a string literal or other static text. In a `Step`, an
// empty value means success, which is why callers return as soon as one holds something.
struct Failed {
  std::string_view code;
};
using Step = std::optional<Failed>;

// A host file read whole: none when absent, the text otherwise; `failed` on a read error.
std::optional<std::string> read_host_file(const fs::path& path, bool& failed) {
  // Absent and unreadable both return none, so callers must look at `failed` first; otherwise an
  // unreadable file would be treated as a new one.
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = files::read_text_file(path, kMaxHostFile, false);
  if (!text) {
    failed = true;
    return std::nullopt;
  }
  return std::move(*text);
}

// Replaces a host file by rename, keeping a copy of what was there beside it.
bool replace_host_file(const fs::path& path, const std::optional<std::string>& before, std::string_view after) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The copy is written first, and if that fails the host file is left untouched. Each replacement
  // rewrites the copy, so it holds the text from just before the latest write.
  if (before && !files::write_file_atomic(fs::path(path.string() + ".tovrel-backup"), *before)) return false;
  // A link is replaced by a file that keeps what it pointed at.
  const fs::path target = fs::is_symlink(path, ec) ? fs::canonical(path, ec) : path;
  // For a link, `target` is the file it resolves to, so the rename lands there and the link itself
  // stays.
  return files::write_file_atomic(target, after).has_value();
}

Step claude_config(const fs::path& path, const fs::path& mcp) {
  bool failed = false;
  const auto before = read_host_file(path, failed);
  if (failed) return Failed{"config_read"};
  Json doc = Json::object();
  if (before) {
    doc = json::parse_ordered_or_discarded(*before);
    if (doc.is_discarded() || !doc.is_object()) return Failed{"config_invalid"};
  }
  // Indexing adds a missing key as null, so a missing and a null value both become an empty
  // object. Another type is refused, not overwritten.
  Json& servers = doc["mcpServers"];
  if (servers.is_null()) servers = Json::object();
  if (!servers.is_object()) return Failed{"config_invalid"};
  if (servers.contains("tovrel")) {
    const Json& old = servers["tovrel"];
    if (!old.is_object() || !old.contains("command") || !old["command"].is_string()) return Failed{"config_conflict"};
    const std::string command = old["command"].get<std::string>();
    // An entry counts as replaceable when it runs this wrapper or its command contains
    // "tovrel-mcp", as one from another folder would. A command such as /usr/bin/other is a
    // conflict and is kept.
    if (command != mcp.string() && command.find("tovrel-mcp") == std::string::npos) return Failed{"config_conflict"};
  }
  servers["tovrel"] = Json{{"type", "stdio"}, {"command", mcp.string()}, {"args", Json::array()}};
  if (!replace_host_file(path, before, doc.dump(2) + "\n")) return Failed{"config_write"};
  return std::nullopt;
}

// Same rules as `claude_config`, but the file is written out again from parsed values: comments
// and layout are lost, and only the backup keeps them.
Step codex_config(const fs::path& path, const fs::path& mcp) {
  bool failed = false;
  const auto before = read_host_file(path, failed);
  if (failed) return Failed{"config_read"};
  toml::table doc;
  if (before) {
    try {
      doc = toml::parse(*before);
    } catch (const toml::parse_error&) {
      return Failed{"config_invalid"};
    }
  }
  if (!doc.contains("mcp_servers")) doc.insert("mcp_servers", toml::table{});
  auto* servers = doc["mcp_servers"].as_table();
  if (!servers) return Failed{"config_invalid"};
  if (auto* old = (*servers)["tovrel"].as_table()) {
    // Empty when the key is missing or not a string; both count as a conflict.
    const auto command = (*old)["command"].value<std::string>();
    if (!command || (*command != mcp.string() && command->find("tovrel-mcp") == std::string::npos)) {
      return Failed{"config_conflict"};
    }
  } else if (servers->contains("tovrel")) {
    return Failed{"config_conflict"};
  }
  servers->insert_or_assign("tovrel", toml::table{{"command", mcp.string()}});
  std::ostringstream out;
  out << doc << "\n";
  if (!replace_host_file(path, before, out.str())) return Failed{"config_write"};
  return std::nullopt;
}

Step hooks(const fs::path& path, const fs::path& hook) {
  bool failed = false;
  const auto before = read_host_file(path, failed);
  if (failed) return Failed{"hooks_read"};
  Json doc = Json::object();
  if (before) {
    doc = json::parse_ordered_or_discarded(*before);
    if (doc.is_discarded() || !doc.is_object()) return Failed{"hooks_invalid"};
  }
  if (doc.contains("disableAllHooks") && doc["disableAllHooks"].is_boolean() && doc["disableAllHooks"].get<bool>()) {
    return Failed{"hooks_disabled"};
  }
  Json& all = doc["hooks"];
  if (all.is_null()) all = Json::object();
  if (!all.is_object()) return Failed{"hooks_invalid"};
  Json& submits = all["UserPromptSubmit"];
  if (submits.is_null()) submits = Json::array();
  if (!submits.is_array()) return Failed{"hooks_invalid"};
  const std::string command = "'" + hook.string() + "'";
  // The wrapper's path is fixed for each host, so a second run finds the same command and returns
  // without touching the file or its backup. Entries of another shape are passed over.
  for (const auto& entry : submits) {
    if (!entry.is_object() || !entry.contains("hooks") || !entry["hooks"].is_array()) continue;
    for (const auto& h : entry["hooks"]) {
      if (h.is_object() && h.contains("command") && h["command"] == command) return std::nullopt;  // already there
    }
  }
  submits.push_back(Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}});
  if (!replace_host_file(path, before, doc.dump(2) + "\n")) return Failed{"hooks_write"};
  return std::nullopt;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The agent id from the environment when it is decimal digits that fit in 64 bits and not
// 0; anything else leaves the record without one, which a repair refuses to trust.
std::optional<std::string> agent_id_of_run() {
  const auto value = env(kAgentIdVariable);
  // The largest 64-bit value has 20 digits.
  if (!value || value->size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `n` cannot wrap. With `n` at 1844674407370955161, a last digit
    // of 5 gives the limit 1844674407370955161 and passes; a 6 gives 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  // Printed from the number, so leading zeros go: 007 is recorded as 7.
  return std::to_string(n);
}

Step run_setup(bool codex, const SetupPlaces& places, SecretText& token) {
  // Comes before any write, and `wrapper_text` relies on it.
  if (!vault::agents::parse_token(token.view())) return Failed{"token_invalid"};
  std::error_code ec;
  fs::path program = places.program ? *places.program : fs::read_symlink("/proc/self/exe", ec);
  // Resolves links so that the tools are sought beside the real program. If reading the link
  // failed, the path is empty and this call sets `ec` again.
  program = fs::canonical(program, ec);
  const fs::path mcp_tool = program.parent_path() / "tovrel-mcp", hook_tool = program.parent_path() / "tovrel-hook";
  if (ec || !executable(mcp_tool)) return Failed{"missing_mcp"};
  if (!executable(hook_tool)) return Failed{"missing_hook"};
  const auto home = places.home ? places.home : env("HOME");
  if (!home) return Failed{"home_missing"};
  const std::string_view host = codex ? "codex" : "claude";
  const fs::path folder = fs::path(*home) / ".config" / "tovrel";
  const fs::path mcp = folder / fmt::format("tovrel-mcp-{}.sh", host);
  const fs::path hook = folder / fmt::format("tovrel-hook-{}.sh", host);
  fs::create_directories(folder.parent_path(), ec);
  if (!files::ensure_private_dir(folder)) return Failed{"wrapper_write"};
  // Written before the host files, so that no setting names a script that does not exist yet.
  for (const auto& [path, tool] : {std::pair{mcp, mcp_tool}, std::pair{hook, hook_tool}}) {
    const SecretText text = wrapper_text(token, tool);
    if (!files::write_file_atomic(path, text.view(), 0700)) return Failed{"wrapper_write"};
  }
  // The wrappers were the last use of the token, so it is gone before the host files are handled.
  token.clear();

  if (codex) {
    const fs::path codex_home = env("CODEX_HOME") ? fs::path(*env("CODEX_HOME")) : fs::path(*home) / ".codex";
    if (auto failed = codex_config(codex_home / "config.toml", mcp)) return failed;
    if (auto failed = hooks(codex_home / "hooks.json", hook)) return failed;
  } else {
    // With the variable set, both files sit directly in that folder; without it, one is in the
    // home folder and the other in .claude below it.
    const auto dir = env("CLAUDE_CONFIG_DIR");
    if (auto failed = claude_config(dir ? fs::path(*dir) / ".claude.json" : fs::path(*home) / ".claude.json", mcp)) {
      return failed;
    }
    const fs::path settings = dir ? fs::path(*dir) / "settings.json" : fs::path(*home) / ".claude" / "settings.json";
    if (auto failed = hooks(settings, hook)) return failed;
  }
  // The token does not name its agent; the window's run says which one it is for.
  Json record = Json::object();
  if (const auto agent = places.agent_id ? places.agent_id : agent_id_of_run()) record["agent_id"] = *agent;
  record["version"] = std::string(kSetupVersion);
  // Written last, so a run that fails earlier does not update the record.
  if (!files::write_file_atomic(folder / fmt::format("connection-{}.json", host), record.dump() + "\n")) {
    return Failed{"config_write"};
  }
  return std::nullopt;
}

}  // namespace

int setup(const std::vector<std::string>& args, const SetupPlaces& places) {
  const bool desktop = args.size() == 6 && args[4] == "--desktop-status";
  // The size test comes first, so the indexes after it exist. Five arguments, an option without
  // its file, are a usage error.
  if ((args.size() != 4 && !desktop) || args[0] != "setup" || (args[1] != "claude" && args[1] != "codex") ||
      args[2] != "--token-stdin" || args[3] != "--write") {
    say(fmt::format("Use: tovrel {}", kSetupForm));
    return 2;
  }
  std::optional<StatusFile> status;
  // Opened before the token is read, so a refused status file ends the run with nothing changed.
  if (desktop) {
    status = open_status(args[5]);
    if (!status) {
      say(kNotPrivate);
      return 1;
    }
  }
  auto token = read_token(places.input);
  Step outcome;
  if (!token) {
    outcome = Failed{"token_read"};
  } else {
    outcome = run_setup(args[1] == "codex", places, *token);
    token->clear();
  }
  // No host program is run here, so "host_start", "host_failed" and "host_verify" never arise.
  if (!status) {
    // Typed in Terminal: the stage that failed, for the owner to look up in Advanced setup.
    if (outcome) say(fmt::format("Setup failed: {}.", outcome->code));
    return outcome ? 1 : 0;
  }
  // Exit status 1 here even when the host was set up, since the caller cannot learn the outcome
  // from the file.
  if (!write_status(*status, outcome ? outcome->code : "ok")) {
    say(kChanged);
    return 1;
  }
  return outcome ? 1 : 0;
}

}  // namespace tovrel::cli
