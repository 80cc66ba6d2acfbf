#include "cli/cli.hpp"
#include "cli/setup.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "cli/arguments.hpp"
#include "owner/socket/client.hpp"
#include "owner/terminal/terminal.hpp"

namespace tovrel::cli {

namespace {

constexpr std::string_view kUsage =
    "Usage: tovrel <command> [--field value]... [--json]\n"
    "Sends one command to the running Tovrel app. Commands are the owner commands, such as status, login, "
    "logout, lock, item_list, item_show --item ID, code --item ID, backup --path FILE.\n"
    "Secrets are never arguments: Tovrel asks for them at the terminal, or reads --FIELD-file PATH or "
    "--FIELD-stdin.\n"
    "eval \"$(tovrel login)\" starts a command-line session for this shell.";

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
  if (const auto* exported = std::get_if<wire::ExportData>(&response.data)) {
    write_fd(STDOUT_FILENO, exported->jsonl);
    if (!exported->jsonl.empty() && !exported->jsonl.ends_with('\n')) write_fd(STDOUT_FILENO, "\n");
    return;
  }
  write_fd(STDOUT_FILENO, fmt::format("{}\n", response.message));
}

}  // namespace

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
    write_fd(args.empty() ? STDERR_FILENO : STDOUT_FILENO, fmt::format("{}\n", kUsage));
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
