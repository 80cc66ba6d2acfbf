#include "broker/actions/capture.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "agent/wire_errors.hpp"
#include "broker/exec/exec.hpp"
#include "broker/operations/marks.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"

namespace tovrel::broker::capture {
namespace {

namespace fs = std::filesystem;
namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;

constexpr std::string_view kProtectedNamed =
    "The command names a path of Tovrel: its data folder, a vault file or its backup, the Tovrel folder in iCloud "
    "Drive, or the Keychain. Tovrel does not capture it.";

bool is_flag(std::string_view arg) { return arg.size() >= 2 && arg.front() == '-'; }

bool contains(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool pattern_fits(const Pattern& pattern, std::string_view arg) {
  switch (pattern.kind) {
    case Pattern::Kind::Word: return arg == pattern.text;
    case Pattern::Kind::Any: return !arg.empty();
    case Pattern::Kind::Prefix: return arg.size() > pattern.text.size() && arg.starts_with(pattern.text);
  }
  return false;
}

Pattern word(std::string_view text) { return {Pattern::Kind::Word, text}; }
Pattern any() { return {Pattern::Kind::Any, {}}; }
Pattern prefix(std::string_view text) { return {Pattern::Kind::Prefix, text}; }

std::string file_name(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

bool names_protected(std::string_view arg, const fs::path& cwd, const agent_items::Protected& set) {
  std::vector<std::string_view> candidates{arg};
  if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) candidates.push_back(arg.substr(eq + 1));
  if (arg.starts_with("@")) candidates.push_back(arg.substr(1));
  // "--token=@~/x" names the path through both forms at once.
  if (const std::size_t eq = arg.find('='); eq != std::string_view::npos && arg.substr(eq + 1).starts_with("@")) {
    candidates.push_back(arg.substr(eq + 2));
  }
  for (std::string_view candidate : candidates) {
    if (candidate.starts_with("file://")) candidate.remove_prefix(7);
    if (candidate.empty() || candidate.starts_with("-") || candidate.find("://") != std::string_view::npos) continue;
    fs::path path = agent_items::expand_home(candidate);
    if (path.is_relative()) path = cwd / path;
    if (set.covers(path)) return true;
  }
  return false;
}

std::optional<fs::path> in_folders(std::string_view name, std::string_view path_value) {
  std::size_t start = 0;
  while (start <= path_value.size()) {
    const std::size_t end = std::min(path_value.find(':', start), path_value.size());
    const std::string_view folder = path_value.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      const fs::path candidate = fs::path(std::string(folder)) / std::string(name);
      if (executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> trusted_program(std::string_view program, const KnownCommand& row) {
  if (program.find('/') == std::string_view::npos) {
    if (!contains(row.names, program)) return std::nullopt;
    for (std::string_view folder : kTrustedFolders) {
      const fs::path candidate = fs::path(std::string(folder)) / std::string(program);
      if (executable(candidate)) return candidate;
    }
    return std::nullopt;
  }
  const fs::path path{std::string(program)};
  if (!path.is_absolute() || !executable(path)) return std::nullopt;
  const std::string parent = path.parent_path().string();
  for (std::string_view folder : kTrustedFolders) {
    if (parent == folder) return path;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) { return text::trim_white_space(text); }

std::expected<SecretText, WireResponse> from_json(std::string_view text, const std::string& path) {
  json::Json root = json::parse_or_discarded(text);
  if (root.is_discarded()) return std::unexpected(refused("The output is not JSON."));
  const json::Json* at = &root;
  std::size_t start = 0;
  bool found = true;
  while (found && start <= path.size()) {
    const std::size_t end = std::min(path.find('.', start), path.size());
    std::string_view piece = std::string_view(path).substr(start, end - start);
    if (at->is_array()) {
      if (piece.starts_with("+")) piece.remove_prefix(1);
      std::size_t index = 0;
      const auto parsed = std::from_chars(piece.data(), piece.data() + piece.size(), index);
      found = !piece.empty() && parsed.ec == std::errc() && parsed.ptr == piece.data() + piece.size() &&
              index < at->size();
      if (found) at = &(*at)[index];
    } else if (at->is_object()) {
      const auto member = at->find(piece);
      found = member != at->end();
      if (found) at = &*member;
    } else {
      found = false;
    }
    start = end + 1;
  }
  std::expected<SecretText, WireResponse> out = std::unexpected(refused("The JSON output has no path \"" + path + "\"."));
  if (found) {
    if (at->is_string()) {
      out = SecretText(trim(at->get_ref<const std::string&>()));
    } else if (at->is_number()) {
      std::string number = at->dump();
      out = SecretText(number);
      OPENSSL_cleanse(number.data(), number.size());
    } else {
      out = std::unexpected(refused("The JSON path \"" + path + "\" leads to no text or number."));
    }
  }
  json::wipe_strings(root);
  return out;
}

}  // namespace

WireResponse refused(std::string message) { return WireResponse::failure("capture_refused", std::move(message)); }

bool KnownCommand::matches(std::span<const std::string> args) const {
  std::vector<std::string_view> positionals;
  std::vector<std::string_view> noted;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!is_flag(arg)) {
      positionals.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    if (contains(value_flags, name)) {
      if (eq != std::string_view::npos) {
        const std::string_view value = arg.substr(eq + 1);
        if (value.empty() || value.front() == '-') return false;
      } else {
        if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].front() == '-') return false;
        ++i;
      }
    } else if (contains(plain_flags, name)) {
      if (eq != std::string_view::npos) return false;
    } else {
      return false;
    }
    noted.push_back(name);
  }
  if (positionals.size() != positional.size()) return false;
  for (std::size_t i = 0; i < positionals.size(); ++i) {
    if (!pattern_fits(positional[i], positionals[i])) return false;
  }
  return std::all_of(required_flags.begin(), required_flags.end(),
                     [&](std::string_view flag) { return contains(noted, flag); });
}

const std::vector<KnownCommand>& known_commands() {
  static const std::vector<KnownCommand> rows = {
      {{"gh"}, {word("auth"), word("token")}, {"--hostname", "-h", "--user", "-u"}, {}, {}},
      {{"op"}, {word("read"), prefix("op://")}, {"--account"}, {"--no-newline", "-n"}, {}},
      {{"aws"}, {word("configure"), word("get"), any()}, {"--profile"}, {}, {}},
      {{"aws"},
       {word("sts"), word("get-session-token")},
       {"--profile", "--region", "--duration-seconds", "--output", "--query"},
       {},
       {}},
      {{"aws"}, {word("ecr"), word("get-login-password")}, {"--profile", "--region"}, {}, {}},
      {{"gcloud"}, {word("auth"), word("print-access-token")}, {"--account"}, {}, {}},
      {{"gcloud"}, {word("auth"), word("print-identity-token")}, {"--account", "--audiences"}, {}, {}},
      {{"gcloud"}, {word("auth"), word("application-default"), word("print-access-token")}, {}, {}, {}},
      {{"az"},
       {word("account"), word("get-access-token")},
       {"--resource", "--scope", "--tenant", "--subscription", "--query", "--output", "-o"},
       {},
       {}},
      {{"fly", "flyctl"}, {word("auth"), word("token")}, {}, {}, {}},
      {{"heroku"}, {word("auth:token")}, {}, {}, {}},
      {{"doppler"}, {word("secrets"), word("get"), any()}, {"--project", "-p", "--config", "-c"}, {"--plain"},
       {"--plain"}},
      {{"vault"}, {word("kv"), word("get"), any()}, {"-field", "-mount"}, {}, {"-field"}},
      {{"vault"}, {word("print"), word("token")}, {}, {}, {}},
  };
  return rows;
}

bool executable(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::expected<void, WireResponse> check_command(const std::optional<fs::path>& cwd, std::span<const std::string> command,
                                                const agent_items::Protected& protected_set) {
  if (!cwd) return std::unexpected(vocab::refuse(vocab::kCaptureNeedsCwd));
  if (protected_set.covers(*cwd)) return std::unexpected(vocab::refuse(vocab::kCwdIsTovrelFolder));
  if (command.empty() || command.size() > kMaxArguments) {
    return std::unexpected(refused("The command must have 1 to " + std::to_string(kMaxArguments) + " arguments."));
  }
  const bool bad_form = command[0].empty() || command[0].front() == '-' ||
                        std::any_of(command.begin(), command.end(), [](const std::string& arg) {
                          return arg.size() > kMaxArgumentBytes || arg.find('\0') != std::string::npos;
                        });
  if (bad_form) {
    return std::unexpected(refused(
        "A command argument is empty, too long, or has a NUL byte, or the program name starts with -."));
  }
  if (file_name(command[0]) == "security") {
    return std::unexpected(refused("\"security\" reads the Keychain, so Tovrel never captures its output."));
  }
  for (const std::string& arg : command) {
    if (names_protected(arg, *cwd, protected_set)) return std::unexpected(refused(std::string(kProtectedNamed)));
  }
  return {};
}

std::expected<Program, WireResponse> find_program(std::span<const std::string> command, const fs::path& cwd,
                                                  const std::optional<std::string>& agent_path) {
  const std::string& program = command[0];
  const std::string name = file_name(program);
  const auto args = command.subspan(1);
  for (const KnownCommand& row : known_commands()) {
    if (!contains(row.names, name) || !row.matches(args)) continue;
    if (auto found = trusted_program(program, row)) return Program{*found, true, std::string(kKnownPath)};
    break;
  }
  std::optional<fs::path> found;
  if (program.find('/') != std::string::npos) {
    const fs::path path = agent_items::lexical(fs::path(program).is_absolute() ? fs::path(program) : cwd / program);
    if (executable(path)) found = path;
  } else {
    const std::string_view search = agent_path && !agent_path->empty() ? std::string_view(*agent_path)
                                                                       : kDefaultSearchPath;
    found = in_folders(program, search);
  }
  if (!found) return std::unexpected(vocab::refuse(vocab::kProgramNotFound));
  return Program{*found, false, agent_path && !agent_path->empty() ? agent_path : std::nullopt};
}

std::expected<SecretText, WireResponse> run_capture(std::chrono::milliseconds timeout, const Program& program,
                                                    std::span<const std::string> command, const fs::path& cwd) {
  if (!operations::start_effect()) return std::unexpected(vocab::refuse(vocab::kCancelledBeforeExecution));
  std::vector<std::string> argv{program.path.string()};
  argv.insert(argv.end(), command.begin() + 1, command.end());
  auto ran = exec::capture(std::move(argv), cwd, program.path_value, timeout);
  if (!ran) return std::unexpected(vocab::refuse(vocab::kCommandDidNotStart));
  std::vector<std::uint8_t>& out = ran->standard_output;
  auto fail_with = [&](WireResponse refusal) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(std::move(refusal));
  };
  if (ran->timed_out) {
    return fail_with(vocab::command_timed_out(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
  }
  if (!ran->exit_code) return fail_with(refused("The command ended with exit code none. Nothing was saved."));
  if (*ran->exit_code != 0) return fail_with(vocab::command_failed(*ran->exit_code));
  if (ran->truncated) return fail_with(vocab::output_too_large(kMaxOutput / 1024));
  auto text = into_text(out);
  if (!text) return std::unexpected(refused(text.error()));
  return std::move(*text);
}

std::expected<SecretText, std::string> into_text(std::vector<std::uint8_t>& bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool valid = true;
  for (std::size_t i = 0; i < view.size() && valid;) {
    const text::Decoded decoded = text::decode_utf8(view, i);
    valid = decoded.valid;
    i += decoded.length;
  }
  std::expected<SecretText, std::string> out = std::unexpected(std::string("The output is not UTF-8 text."));
  if (valid) out = SecretText(trim(view));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

std::expected<SecretText, WireResponse> extract(const SecretText& text, const std::optional<wire::Extract>& how) {
  if (!how) return text.clone();
  std::expected<SecretText, WireResponse> value = std::unexpected(WireResponse{});
  if (const auto* line = std::get_if<wire::ExtractLine>(&*how)) {
    if (line->line == 0) return std::unexpected(refused("The line number is not valid."));
    const auto lines = text::split_lines(text.view());
    if (lines.size() < line->line) return std::unexpected(vocab::too_few_lines(line->line));
    value = SecretText(trim(lines[line->line - 1]));
  } else if (const auto* after = std::get_if<wire::ExtractAfter>(&*how)) {
    const auto lines = text::split_lines(text.view());
    const auto found = std::find_if(lines.begin(), lines.end(), [&](std::string_view l) {
      return l.find(after->label) != std::string_view::npos;
    });
    if (found == lines.end()) return std::unexpected(vocab::label_not_found(after->label));
    value = SecretText(trim(found->substr(found->find(after->label) + after->label.size())));
  } else {
    value = from_json(text.view(), std::get<wire::ExtractJson>(*how).path);
  }
  if (value && value->empty()) {
    return std::unexpected(refused("The extracted part of the output is empty. Nothing was saved."));
  }
  return value;
}

std::string shown(std::span<const std::string> command) {
  std::string out;
  for (const std::string& arg : command) {
    bool quote = arg.empty() || arg.find_first_of("'\"\\$`;&|<>()*?") != std::string::npos;
    for (std::size_t i = 0; i < arg.size() && !quote;) {
      const text::Decoded d = text::decode_utf8(arg, i);
      quote = text::is_white_space(d.code_point);
      i += d.length;
    }
    if (!out.empty()) out += ' ';
    if (!quote) {
      out += arg;
      continue;
    }
    out += '\'';
    for (char c : arg) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

}  // namespace tovrel::broker::capture
