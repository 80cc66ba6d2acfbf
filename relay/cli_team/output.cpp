/*
 * Keeps one invocation's output state per thread and turns results and errors into single envelope
 * lines. `reset` comes first, since it sets the mode and drops the earlier result and secrets;
 * then secrets are noted and a result is stored, which `take` hands out for `success_envelope`.
 * Both envelope builders redact just before the text is made, so a secret must be held by then to
 * be masked.
 */
#include "relay/cli_team/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "relay/secret/tokens.hpp"

namespace tovrel_relay::cli::output {
namespace {

struct State {
  bool json = false;
  std::optional<Json> result;
  std::vector<tovrel::SecretText> held;
};

thread_local State state;

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // An error or a write of 0 bytes drops the rest without a report; an interrupted call was
    // already retried above.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string printed(Json envelope) {
  redact(envelope);
  return tovrel::json::dump_line(envelope) + "\n";
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

void reset(bool json) { state = State{json, std::nullopt, {}}; }

void hold_secret(const tovrel::SecretText& value) {
  // An empty value would match at every position, so the search loop in `redact` would never end.
  if (value.empty()) return;
  for (const auto& held : state.held) {
    if (held.view() == value.view()) return;
  }
  state.held.push_back(value.clone());
}

std::optional<Json> take() { return std::exchange(state.result, std::nullopt); }

bool enabled() { return state.json; }

void to_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text); }

void to_stderr(std::string_view text) { write_fd(STDERR_FILENO, text); }

void line(std::string_view text) {
  std::string out(text);
  out += '\n';
  write_fd(state.json ? STDERR_FILENO : STDOUT_FILENO, out);
}

std::expected<void, CliError> secret(std::string_view text) {
  if (state.json) return std::unexpected(CliError::usage("One-time secrets cannot be printed in --json mode."));
  // Text and newline are joined in a secret buffer, not in a plain string as `line` does.
  tovrel::SecretText out(text);
  out.append("\n");
  write_fd(STDOUT_FILENO, out.view());
  return {};
}

std::expected<void, CliError> result(Json value) {
  if (!state.json) return {};
  state.result = std::move(value);
  return {};
}

void redact(Json& root) {
  // A loop: a relay's answer may nest as deep as its reader let it.
  std::vector<Json*> left{&root};
  while (!left.empty()) {
    Json& value = *left.back();
    left.pop_back();
    if (value.is_string()) {
      auto& text = value.get_ref<std::string&>();
      for (const auto& held : state.held) {
        const auto secret = held.view();
        // The search goes on behind the mask, so a held value that occurs in the mask itself
        // cannot match again: for `token` at 0, the 14 characters of `[tovrel:token]` go in and
        // the search resumes at 14.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + secret::kMaskedToken.size())) {
          text.replace(at, secret.size(), secret::kMaskedToken);
        }
      }
    } else if (value.is_array() || value.is_object()) {
      // Only member values are queued; object keys keep their text.
      for (auto& member : value) left.push_back(&member);
    }
  }
}

std::string success_envelope(std::int32_t exit_code, std::optional<Json> result) {
  // No stored result gives an empty object, not null.
  return printed(
      Json{{"exit_code", exit_code}, {"ok", true}, {"result", result ? std::move(*result) : Json::object()}});
}

std::string failure_envelope(const CliError& error) {
  Json detail = {{"code", error.code},
                 {"message", error.message},
                 {"retry_after", or_null(error.retry_after)},
                 {"retryable", error.retryable},
                 {"status", or_null(error.status)}};
  return printed(Json{{"error", std::move(detail)}, {"exit_code", error.exit_code}, {"ok", false}});
}

}  // namespace tovrel_relay::cli::output
