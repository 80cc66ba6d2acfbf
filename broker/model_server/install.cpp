/*
 * Turns the install steps and the server start into ready child commands, and starts the server
 * with its log attached. The step list depends on what is on disk and on which optional files are
 * given; building it runs nothing. Both kinds of command take the app's variables through one
 * filter with different lists, so proxy settings reach an install step but not the server. Server
 * values such as address and key are set after that filter.
 */
#include "broker/model_server/install.hpp"

#include <cstdlib>
#include <cstring>

#include "common/files.hpp"
#include "common/text.hpp"

extern char** environ;

namespace tovrel::broker::model_server {

namespace {

// The app's variables named in `exact` or starting with one of `prefixes`, then PATH.
void pass_environment(exec::PreparedCommand& command, std::initializer_list<std::string_view> exact,
                      std::initializer_list<std::string_view> prefixes) {
  bool has_path = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so a value may itself contain '='. Names match exactly or by
    // prefix: with "HF_" in `prefixes`, HF_TOKEN_PATH passes.
    const std::string name = text::to_valid_utf8(entry.substr(0, eq));
    bool pass = false;
    for (auto x : exact) pass = pass || name == x;
    for (auto p : prefixes) pass = pass || name.starts_with(p);
    if (!pass) continue;
    has_path = has_path || name == "PATH";
    command.set_env(name, SecretText(entry.substr(eq + 1)));
  }
  // The default applies only when no PATH was passed; a PATH that is set but empty counts as
  // present.
  if (!has_path) command.set_env("PATH", SecretText(kDefaultChildPath));
}

}  // namespace

std::string InstallStep::line() const {
  std::string out = text::to_valid_utf8(program.string());
  for (const auto& a : args) out += " " + text::to_valid_utf8(a);
  return out;
}

std::optional<std::vector<std::string>> venv_args(const fs::path& quelm_dir) {
  const auto venv = quelm_dir / ".venv";
  if (files::is_regular(venv / "bin" / "python")) return std::nullopt;
  std::error_code ec;
  // A .venv without bin/python cannot serve the later steps, so --clear has uv replace it. An
  // error from `exists` does not throw and takes the branch below.
  if (fs::exists(venv, ec)) return std::vector<std::string>{"venv", "--clear", "--python", "3.12", ".venv"};
  return std::vector<std::string>{"venv", "--python", "3.12", ".venv"};
}

std::vector<InstallStep> install_steps(const fs::path& uv, const fs::path& quelm_dir,
                                       const std::optional<fs::path>& requirements,
                                       const std::optional<fs::path>& fetch_script, const fs::path& python) {
  std::vector<InstallStep> steps;
  // The environment comes first because the pip steps name .venv/bin/python. That path is relative
  // and resolves because install_command runs each step in `quelm_dir`.
  if (auto args = venv_args(quelm_dir)) steps.push_back({uv, std::move(*args), "Create the Python environment"});
  steps.push_back({uv, {"pip", "install", "--python", ".venv/bin/python", std::string(kQuelmPackage)}, "Install Quelm"});
  if (requirements) {
    steps.push_back({uv, {"pip", "install", "--python", ".venv/bin/python", "-r", requirements->string()},
                     "Install the base-model packages"});
  }
  // The label doubles as a marker: run_install compares it with kDownloadLabel to tell a failed
  // download from other failures.
  if (fetch_script) steps.push_back({python, {"-B", fetch_script->string()}, kDownloadLabel});
  return steps;
}

exec::PreparedCommand install_command(const InstallStep& step, const fs::path& quelm_dir) {
  std::vector<std::string> argv{step.program.string()};
  argv.insert(argv.end(), step.args.begin(), step.args.end());
  exec::PreparedCommand command(std::move(argv), quelm_dir);
  pass_environment(command,
                   {"HOME", "PATH", "LANG", "USER", "TMPDIR", "LC_ALL", "LOGNAME", "HTTP_PROXY", "http_proxy",
                    "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"},
                   {"UV_", "SSL_CERT_", "HF_"});
  return command;
}

exec::PreparedCommand server_command(const Ready& ready, std::uint16_t port, const SecretText* api_key) {
  exec::PreparedCommand command({"/bin/bash", ready.script.string()}, ready.quelm_dir);
  // No proxy variables: the server talks to nobody but its hub.
  pass_environment(command, {"HOME", "PATH", "LANG", "USER", "TMPDIR", "LC_ALL", "LOGNAME"}, {"HF_", "QUELM_", "PYTORCH_"});
  command.set_env("QUELM_HOST", SecretText("127.0.0.1"));
  command.set_env("QUELM_PORT", SecretText(std::to_string(port)));
  command.set_env("TOVREL_QUELM_DIR", SecretText(ready.quelm_dir.string()));
  if (ready.checkpoint) command.set_env("TOVREL_BASE_MODEL", SecretText(ready.checkpoint->string()));
  // Without a key the variable is not set here; with one, the caller keeps its own copy.
  if (api_key != nullptr) command.set_env("QUELM_API_KEY", api_key->clone());
  return command;
}

Expected<exec::Child, std::string> spawn_server(const Ready& ready, std::uint16_t port, const SecretText* api_key,
                                                const fs::path& log) {
  // The log is opened before anything starts, so a log that cannot be opened means no process.
  // `fd` lives until spawn has returned.
  auto fd = open_log(log);
  if (!fd) return std::unexpected(fd.error().message);
  auto command = server_command(ready, port, api_key);
  command.output_to(fd->get());
  auto child = command.spawn();
  if (!child) return std::unexpected(child.error().text);
  return std::move(*child);
}

}  // namespace tovrel::broker::model_server
