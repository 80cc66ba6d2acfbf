/*
 * Carries JSON-RPC messages from an input descriptor to the relay and answers back, one line at a
 * time. `run_on` builds the relay client, then loops: LineReader cuts the input into lines,
 * `handle` posts a line and sorts the reply, and the answer, if there is one, is written before
 * the next line is read. Failures on the way to the relay become JSON-RPC errors under the
 * request's id, so the loop goes on after them. It ends with status 0 at end of input or on a
 * failed write, and with an error when the client cannot be made or a read fails.
 */
#include "relay/cli/mcp_stdio.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/fd_lines.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "relay/cli/agent_run.hpp"
#include "relay/cli/output.hpp"

namespace tovrel_relay::cli::mcp_stdio {
namespace {

using client::Client;
using client::Method;
using tovrel::json::Json;

constexpr std::string_view kAccept = "application/json, text/event-stream";
constexpr std::int64_t kTooLong = -32600;
constexpr std::int64_t kRelayFailed = -32000;

// stdin read in blocks; a line past the limit is read on to its end but not kept.
class LineReader {
 public:
  // The descriptor is borrowed: the reader does not close it, so the caller does.
  explicit LineReader(int fd) : fd_(fd) {}

  struct Line {
    std::string text;
    bool too_long = false;
  };

  // The next line, none at the end of input, or the read's errno.
  std::expected<std::optional<Line>, int> next() {
    // One line may span several blocks. Each pass takes the piece up to the line feed or the
    // block's end, and the unread rest of the block stays in `buffer_` for the next call.
    Line line;
    bool any = false;
    for (;;) {
      if (at_ == used_) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        // Input that ends without a line feed still yields its last piece as a line; the call
        // after that finds `any` false and reports the end.
        if (n == 0) return any ? std::optional<Line>(std::move(line)) : std::nullopt;
        at_ = 0;
        used_ = static_cast<std::size_t>(n);
      }
      any = true;
      const std::string_view rest(buffer_.data() + at_, used_ - at_);
      // An empty line gives an empty Line, which is distinct from none at the end of input.
      const auto end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      // Steps over the line feed too, though it is neither kept nor counted against the limit.
      at_ += piece.size() + (end == std::string_view::npos ? 0 : 1);
      if (!line.too_long) {
        // A line of exactly kMaxLineBytes passes and one byte more is refused. The flag stays set
        // for the rest of the line, so later pieces are skipped and memory stays bounded.
        if (line.text.size() + piece.size() > kMaxLineBytes) {
          line.too_long = true;
          line.text.clear();
        } else {
          line.text.append(piece);
        }
      }
      if (end != std::string_view::npos) return std::optional<Line>(std::move(line));
    }
  }

 private:
  int fd_;
  std::array<char, 65536> buffer_{};
  // Bytes from `at_` up to `used_` are read but not yet handed out; when the two are equal the
  // next read refills the block from its start.
  std::size_t at_ = 0;
  std::size_t used_ = 0;
};

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The id of a request: the "id" of an object that has a "method".
std::optional<Json> request_id(std::string_view line) {
  const Json parsed = tovrel::json::parse_or_discarded(line);
  // A message with a method but no id is a notification, which JSON-RPC leaves unanswered; none
  // here is what later keeps `report` from answering it.
  if (!parsed.is_object() || !parsed.contains("method") || !parsed.contains("id")) return std::nullopt;
  return parsed["id"];
}

// The log line gets only the code; the message goes into the answer alone. Without an id the
// failure is logged and nothing is returned.
std::optional<std::string> report(const std::optional<Json>& id, std::string_view code, std::string_view message) {
  output::to_stderr("tovrel-team mcp: relay call failed: " + std::string(code) + "\n");
  if (!id) return std::nullopt;
  return rpc_error(*id, kRelayFailed, "relay: " + std::string(code) + ": " + std::string(message));
}

// The fallback also covers an `object` that is no object and a member that is not a string, so an
// odd error body still gives a readable answer.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  if (object.is_object() && object.contains(key) && object[std::string(key)].is_string()) {
    return object[std::string(key)].get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

std::string rpc_error(const Json& id, std::int64_t code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}}.dump();
}

std::optional<std::string> handle(const Client& relay, std::string_view line) {
  // Taken before the call, so that a failure to reach the relay can be answered as well.
  const auto id = request_id(line);
  auto reply = relay.raw(Method::Post, "/mcp", line, kAccept, client::kCallLimit);
  if (!reply) return report(id, "unreachable", reply.error().message);
  // The answer is a wiped buffer, gone with `reply`.
  const std::string_view body = reply->body.view();
  // A 202 means no answer whatever its body holds; another 2xx does so only with a blank body.
  if (reply->status == 202 || (reply->status >= 200 && reply->status <= 299 && blank(body))) return std::nullopt;
  const Json parsed = tovrel::json::parse_or_discarded(body);
  // The status is not looked at here: a JSON-RPC error sent with a 4xx status still reaches the
  // client as the relay worded it.
  if (parsed.is_object() && parsed.contains("jsonrpc")) return parsed.dump();
  if (parsed.is_object() && parsed.contains("ok") && parsed["ok"] == false) {
    // A missing "error" becomes null, for which `text_or` gives both fallbacks.
    const Json error = parsed.contains("error") ? parsed["error"] : Json();
    return report(id, text_or(error, "code", "relay_error"), text_or(error, "message", "The relay refused the call."));
  }
  // Whatever is left, such as an HTML page from a proxy with status 502, is reported under the
  // code "http_502".
  return report(id, "http_" + std::to_string(reply->status),
                "The relay sent an answer that is not JSON-RPC. Is this the relay URL?");
}

std::expected<std::int32_t, CliError> run_on(const settings::Settings& settings, int in, int out) {
  auto relay = exec::agent_client(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  output::to_stderr("tovrel-team mcp: forwarding to " + relay->origin() + "/mcp\n");
  LineReader reader(in);
  for (;;) {
    auto line = reader.next();
    if (!line) {
      return std::unexpected(CliError::usage("Cannot read stdin: " + std::generic_category().message(line.error()) + "."));
    }
    if (!*line) return 0;
    // Stays none for a blank line and for a line that `handle` leaves unanswered, and then nothing
    // is written.
    std::optional<std::string> answer;
    if ((*line)->too_long) {
      output::to_stderr("tovrel-team mcp: a line is longer than 1 MiB and was refused\n");
      // The line's text was dropped, so its id is unknown and the answer carries null. The wording
      // here and in the log repeats kMaxLineBytes and has to change with it.
      answer = rpc_error(nullptr, kTooLong, "The message is longer than 1 MiB.");
    } else if (!blank((*line)->text)) {
      answer = handle(*relay, tovrel::text::to_valid_utf8((*line)->text));
    }
    // A closed output ends the forwarder quietly, as a client that went away.
    if (answer && !tovrel::files::write_all(out, *answer + "\n")) return 0;
  }
}

std::expected<std::int32_t, CliError> run(const settings::Settings& settings) {
  return run_on(settings, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace tovrel_relay::cli::mcp_stdio
