#include "cli/cli.hpp"
#include "cli/setup.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/arguments.hpp"
#include "common/hidden_chars.hpp"
#include "common/text.hpp"
#include "owner/socket/client.hpp"
#include "owner/terminal/terminal.hpp"

namespace tovrel::cli {

namespace {

constexpr std::string_view kUsageHead =
    "Usage: tovrel <command> [--option value]... [--json]\n"
    "Sends one command to the running Tovrel app. eval \"$(tovrel login)\" starts a\n"
    "command-line session for this shell; status, login, lock and show need none.\n"
    "Secrets are never arguments: Tovrel asks for them at the terminal, or reads\n"
    "--FIELD-file PATH or --FIELD-stdin. ITEM and AGENT are an id or an exact name.\n"
    "A command may be written with - for _ (item-list), and so may an option.\n"
    "\n"
    "Commands\n";
// Forms wider than this go on over indented lines.
constexpr std::size_t kHelpWidth = 80;

// Output that cannot be written has nowhere left to be reported.
void write_fd(int fd, std::string_view text) { (void)owner::terminal::write_text(fd, text); }

void write_secret_line(int fd, const SecretText& text) {
  SecretText line = text.clone();
  line.append("\n");
  write_fd(fd, line.view());
}

int refused(const wire::Response& response, bool json) {
  if (json) {
    print_json(response);
  } else {
    write_fd(STDERR_FILENO, fmt::format("tovrel: {}\n", response.message));
  }
  return 1;
}

// Code points, for lining up columns; a name is never cut.
std::size_t shown_width(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += text::decode_utf8(text, i).length) ++n;
  return n;
}

// The credentials as a table under the answer's sentence, one line each with every member of
// its row. A name's control characters would reach the terminal as commands: they show as spaces.
void show_items(const wire::Response& response, const wire::ItemsData& items) {
  std::string out = fmt::format("{}\n", response.message);
  if (items.items.empty()) return write_fd(STDOUT_FILENO, out);
  std::vector<std::array<std::string, 8>> rows{{"ID", "NAME", "KIND", "SERVICE", "PROJECT", "REVISION", "ARCHIVED", "VARIABLE"}};
  const auto cell = [](std::string_view value) { return value.empty() ? std::string("-") : text::replace_controls(value); };
  for (const wire::ItemRow& row : items.items) {
    rows.push_back({std::to_string(row.id), cell(row.name), std::string(vault::kind_text(row.kind)), cell(row.service),
                    cell(row.project), std::to_string(row.revision), row.archived ? "yes" : "no",
                    cell(row.variable.value_or(""))});
  }
  std::array<std::size_t, 8> widths{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], shown_width(row[c]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - shown_width(row[c]) + 2, ' ');
    }
    out += line + "\n";
  }
  write_fd(STDOUT_FILENO, out);
}

// The waiting runs under the answer's sentence: each argument of the command on a line of
// its own, exactly as it will run, with every hidden character as a visible escape, so an
// escape sequence or a carriage return in an agent's text never acts on the terminal.
void show_runs(const wire::Response& response, const wire::RunsData& runs) {
  std::string out = fmt::format("{}\n", response.message);
  const auto shown = [](std::string_view value) { return text::escape_hidden(value); };
  for (const wire::RunRow& run : runs.runs) {
    out += fmt::format("\nRun {} · {} · waiting {} s\n", run.id, shown(run.agent), run.waiting_secs);
    out += fmt::format("  command, {} argument{}:\n", run.command.size(), run.command.size() == 1 ? "" : "s");
    for (std::size_t i = 0; i < run.command.size(); ++i) out += fmt::format("    [{}] {}\n", i + 1, shown(run.command[i]));
    out += fmt::format("  folder: {}\n", shown(run.cwd));
    out += fmt::format("  purpose: {}\n", shown(run.purpose));
    if (!run.user_request.empty()) {
      out += fmt::format("  the agent says you asked: {}{}\n", shown(run.user_request),
                         run.request_source.empty() ? std::string() : fmt::format(" ({})", shown(run.request_source)));
    }
  }
  write_fd(STDOUT_FILENO, out);
}

// What a successful answer shows without --json: its payload where the payload is what was
// asked for, otherwise its message.
void show(const wire::Response& response) {
  if (const auto* session = std::get_if<wire::SessionData>(&response.data)) {
    write_secret_line(STDOUT_FILENO, session_export_line(session->token.view()));
    write_fd(STDERR_FILENO, fmt::format("{}\n", response.message));  // not for eval
    return;
  }
  // An agent's token is shown this once: the token alone on standard output, for a pipe.
  const agent::wire::AgentSecret* token = nullptr;
  if (const auto* issued = std::get_if<wire::TokenData>(&response.data)) token = &issued->token;
  if (const auto* remote = std::get_if<wire::RemoteTokenData>(&response.data)) token = &remote->token;
  if (token) {
    write_secret_line(STDOUT_FILENO, SecretText(token->view()));
    write_fd(STDERR_FILENO, fmt::format("{}\n", response.message));
    return;
  }
  if (const auto* code = std::get_if<wire::CodeData>(&response.data); code && code->code) {
    write_secret_line(STDOUT_FILENO, *code->code);
    return;
  }
  if (const auto* items = std::get_if<wire::ItemsData>(&response.data)) return show_items(response, *items);
  if (const auto* runs = std::get_if<wire::RunsData>(&response.data)) return show_runs(response, *runs);
  if (const auto* exported = std::get_if<wire::ExportData>(&response.data)) {
    write_fd(STDOUT_FILENO, exported->jsonl);
    if (!exported->jsonl.empty() && !exported->jsonl.ends_with('\n')) write_fd(STDOUT_FILENO, "\n");
    return;
  }
  write_fd(STDOUT_FILENO, fmt::format("{}\n", response.message));
}

}  // namespace

std::string usage() {
  std::string text(kUsageHead);
  for (std::size_t i = 0; i < wire::kCommandCount; ++i) {
    const auto parts = command_form(static_cast<wire::CommandName>(i));
    std::string line = "  " + parts.front();
    for (std::size_t p = 1; p < parts.size(); ++p) {
      if (line.size() + 1 + parts[p].size() > kHelpWidth) {
        text += line + "\n";
        line = "      " + parts[p];
      } else {
        line += " " + parts[p];
      }
    }
    text += line + "\n";
  }
  text += fmt::format("  {}\n", kSetupForm);
  return text;
}

void print_json(const wire::Response& response) { write_secret_line(STDOUT_FILENO, wire::write_indented(response)); }

SecretText session_export_line(std::string_view token) {
  SecretText line("export TOVREL_SESSION='");
  for (char c : token) {
    if (c == '\'') {
      line.append("'\\''");
    } else {
      line.append(std::string_view(&c, 1));
    }
  }
  line.append("'");
  return line;
}

int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    write_fd(args.empty() ? STDERR_FILENO : STDOUT_FILENO, usage());
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "setup") return setup(args);
  auto invocation = parse(args, ::isatty(STDIN_FILENO) == 1);
  if (!invocation) {
    write_fd(STDERR_FILENO, fmt::format("tovrel: {} Run tovrel help for the form of a command.\n",
                                        invocation.error().message));
    return 2;
  }
  if (auto read = read_secrets(*invocation); !read) {
    return refused(wire::Response::error("failed", read.error().message), invocation->json);
  }
  std::optional<SecretText> session;
  if (const char* value = std::getenv("TOVREL_SESSION"); value && *value) session = SecretText(value);
  std::optional<std::string_view> session_view;
  if (session) session_view = session->view();
  auto answer = owner::client::send(owner::client::default_socket_path(), session_view,
                                    std::move(invocation->command));
  if (!answer) {
    const auto& error = answer.error();
    return refused(wire::Response::error(error.not_running() ? "not_running" : "failed", error.message()),
                   invocation->json);
  }
  if (!answer->ok) return refused(*answer, invocation->json);
  if (invocation->json) {
    print_json(*answer);
  } else {
    show(*answer);
  }
  return 0;
}

}  // namespace tovrel::cli
