#include "relay/cli_team/mcp_stdio.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/fd_lines.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "relay/cli_team/agent_run.hpp"
#include "relay/cli_team/output.hpp"

namespace tovrel_relay::cli::mcp_stdio {
namespace {

using client::Client;
using client::Method;
using tovrel::json::Json;

constexpr std::string_view kAccept = "application/json, text/event-stream";
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kRelayFailed = -32000;

// stdin read in blocks; a line past the limit is read on to its end but not kept.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  struct Line {
    std::string text;
    bool too_long = false;
  };

  // The next line, none at the end of input, or the read's errno.
  std::expected<std::optional<Line>, int> next() {
    Line line;
    bool any = false;
    for (;;) {
      if (at_ == used_) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return any ? std::optional<Line>(std::move(line)) : std::nullopt;
        at_ = 0;
        used_ = static_cast<std::size_t>(n);
      }
      any = true;
      const std::string_view rest(buffer_.data() + at_, used_ - at_);
      const auto end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      at_ += piece.size() + (end == std::string_view::npos ? 0 : 1);
      if (!line.too_long) {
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
  std::size_t at_ = 0;
  std::size_t used_ = 0;
};

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Only a request (a "method" and an "id") gets an error answer of the forwarder's own.
std::optional<std::string> report(const Message& message, std::string_view code, std::string_view text) {
  output::to_stderr("tovrel-team mcp: relay call failed: " + std::string(code) + "\n");
  if (!message.key) return std::nullopt;
  return rpc_error(*message.id, kRelayFailed, "relay: " + std::string(code) + ": " + std::string(text));
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  if (object.is_object() && object.contains(key) && object[std::string(key)].is_string()) {
    return object[std::string(key)].get<std::string>();
  }
  return std::string(fallback);
}

// The relay's answer, compact with its keys in order, carrying the request's id as it was sent.
std::string with_sent_id(const Json& answer, const std::optional<std::string>& id) {
  if (!id || !answer.contains("id")) return answer.dump();
  std::string out = "{";
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (it != answer.begin()) out += ',';
    out += Json(it.key()).dump();
    out += ':';
    out += it.key() == "id" ? *id : it.value().dump();
  }
  out += '}';
  return out;
}

// The session of a run that a tool answer carries, when it names the node's certificate.
Json* session_with_certificate(Json& answer) {
  if (!answer.is_object() || !answer.contains("result")) return nullptr;
  Json& result = answer["result"];
  if (!result.is_object() || !result.contains("structuredContent")) return nullptr;
  Json& structured = result["structuredContent"];
  if (!structured.is_object() || !structured.contains("session")) return nullptr;
  Json& session = structured["session"];
  if (!session.is_object() || !session.contains("node_certificate") || !session["node_certificate"].is_string()) {
    return nullptr;
  }
  if (session.contains("env") && !session["env"].is_object()) return nullptr;
  return &session;
}

// How long the exit waits for the threads of cancelled calls.
constexpr std::chrono::seconds kCancelledCallsEnd{3};

// Standard output of every thread: each line goes out whole under one lock.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // False once a write has failed: the client is gone and nothing more goes out.
  bool write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    failed_ = failed_ || !tovrel::files::write_all(fd_, line) || !tovrel::files::write_all(fd_, "\n");
    return !failed_;
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool failed_ = false;
};

struct Call {
  std::string line;
  Message message;
  bool cancelled = false;  // under the table lock
  tovrel::http::CallStop stop;
};

// The call table and the call threads. The threads hold the forwarder, so a cancelled call
// may end after `run_on` has returned.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(Client relay, int out) : relay_(std::move(relay)), output_(out) {}

  // Answers the line at once, forwards it on a call thread, or queues a request until a place
  // frees. A line that is not a request waits for a place, since it cannot be told that there
  // is none.
  void admit(std::string line) {
    Message message = inspect(line);
    std::unique_lock lock(mutex_);
    if (message.refusal) {
      output_.write_line(*message.refusal);
      return;
    }
    if (message.cancels) cancel(*message.cancels);
    if (message.key && waiting_.contains(*message.key)) {
      output_.write_line(rpc_error(*message.id, kInvalidRequest,
                                   "Invalid request: a request with this id is still waiting for its answer."));
      return;
    }
    auto call = std::make_shared<Call>();
    call->line = std::move(line);
    call->message = std::move(message);
    if (call->message.key && (!free() || !queued_.empty())) {
      if (places_ + queued_.size() >= kMaxRequests || queued_bytes_ + call->line.size() > kMaxQueuedBytes) {
        return refuse_busy(call->message);
      }
      queued_bytes_ += call->line.size();
      waiting_[*call->message.key] = call;
      queued_.push_back(std::move(call));
      return;
    }
    changed_.wait(lock, [&] { return free() || output_.failed(); });
    if (output_.failed()) return;
    if (call->message.key) waiting_[*call->message.key] = call;
    start(std::move(call));
  }

  void answer_now(std::string_view line) {
    std::lock_guard lock(mutex_);
    output_.write_line(line);
  }

  // Waits until every request that was not cancelled has its answer written, or no answer
  // can be written any more.
  void finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return (places_ == 0 && queued_.empty()) || output_.failed(); });
  }

  bool output_failed() { return output_.failed(); }

  // Gives the threads of cancelled calls, whose connections were closed, a moment to end
  // before the program's exit frees what they still use.
  void let_cancelled_calls_end() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kCancelledCallsEnd, [this] { return threads_ == 0; });
  }

  // Drops the certificate file; the agent's commands have ended with their host.
  void drop_certificate() {
    std::lock_guard lock(mutex_);
    certificate_.reset();
  }

 private:
  void refuse_busy(const Message& message) {
    auto answer = report(message, "busy",
                         fmt::format("{} requests already wait for the relay. Send this one again once one of them "
                                     "is answered.",
                                     places_ + queued_.size()));
    if (answer) output_.write_line(*answer);
  }

  // Under the table lock.
  bool free() const { return places_ < kMaxCalls && threads_ < kMaxCallThreads; }

  // Under the table lock: the call goes out on a thread of its own.
  void start(std::shared_ptr<Call> call) {
    ++places_;
    ++threads_;
    try {
      std::thread([self = shared_from_this(), call] { self->forward(*call); }).detach();
    } catch (const std::system_error&) {
      --places_;
      --threads_;
      if (call->message.key) waiting_.erase(*call->message.key);
      refuse_busy(call->message);
    }
  }

  // Under the table lock: queued requests take the places that freed, in the order they came.
  void start_queued() {
    while (free() && !queued_.empty()) {
      auto call = std::move(queued_.front());
      queued_.pop_front();
      queued_bytes_ -= call->line.size();
      start(std::move(call));
    }
  }

  // Under the table lock. The relay call is stopped: its connection closes, which ends a
  // long poll at the relay too, and whatever it returns is dropped.
  void cancel(const std::string& key) {
    const auto found = waiting_.find(key);
    if (found == waiting_.end()) return;
    if (const auto queued = std::ranges::find(queued_, found->second); queued != queued_.end()) {
      queued_bytes_ -= (*queued)->line.size();
      queued_.erase(queued);
      waiting_.erase(found);
      changed_.notify_all();
      return;
    }
    found->second->cancelled = true;
    found->second->stop.stop();
    waiting_.erase(found);
    --places_;
    start_queued();
    changed_.notify_all();
  }

  // A ready run's session names the node's certificate, which the agent's own command needs
  // as a file, as `tovrel team run` gives it: the answer gets TOVREL_CA_FILE in its variables,
  // naming a private file that lives as long as this forwarder.
  void add_certificate_file(std::string& answer, const Message& message) {
    if (answer.find("\"node_certificate\"") == std::string::npos) return;
    Json parsed = tovrel::json::parse_or_discarded(answer);
    Json* session = session_with_certificate(parsed);
    if (session == nullptr) return;
    std::string path;
    {
      std::lock_guard lock(mutex_);
      const std::string pem = (*session)["node_certificate"].get<std::string>();
      if (!certificate_ || certificate_->second != pem) {
        auto written = exec::CertificateFile::write(pem);
        if (!written) {
          output::to_stderr("tovrel-team mcp: " + written.error().message + "\n");
          return;
        }
        certificate_.emplace(std::move(*written), pem);
      }
      path = certificate_->first.path().string();
    }
    (*session)["env"][std::string(exec::kCertificateVariable)] = path;
    Json& result = parsed["result"];
    // The text content repeats the structured one for clients that read only text.
    if (result.contains("content") && result["content"].is_array() && !result["content"].empty() &&
        result["content"][0].is_object() && result["content"][0].value("type", "") == "text") {
      result["content"][0]["text"] = result["structuredContent"].dump(2);
    }
    tovrel::wipe(answer.data(), answer.size());
    answer = with_sent_id(parsed, message.id);
  }

  void forward(Call& call) {
    tovrel::set_thread_name("tovrel-team-mcp");
    auto answer = handle(relay_, call.line, call.message, &call.stop);
    if (answer) add_certificate_file(*answer, call.message);
    // The thread's OpenSSL state goes before the thread counts as ended: freed at thread
    // exit, it could meet the process's exit freeing the same state.
    OPENSSL_thread_stop();
    std::lock_guard lock(mutex_);
    if (!call.cancelled) {
      if (answer) output_.write_line(*answer);
      if (call.message.key) waiting_.erase(*call.message.key);
      --places_;
    }
    --threads_;
    if (!output_.failed()) start_queued();
    if (answer) tovrel::wipe(answer->data(), answer->size());
    changed_.notify_all();
  }

  Client relay_;
  Output output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Call>> waiting_;  // requests by key
  std::size_t places_ = 0;                                // lines forwarded and not cancelled
  std::deque<std::shared_ptr<Call>> queued_;              // requests waiting for a place, in order
  std::optional<std::pair<exec::CertificateFile, std::string>> certificate_;  // the file and its PEM
  std::size_t queued_bytes_ = 0;                          // the length of their lines
  std::size_t threads_ = 0;                               // call threads alive
};

}  // namespace

std::string rpc_error(std::string_view id, std::int64_t code, std::string_view message) {
  return R"({"error":)" + Json{{"code", code}, {"message", message}}.dump() + R"(,"id":)" + std::string(id) +
         R"(,"jsonrpc":"2.0"})";
}

Message inspect(std::string_view line) {
  Message message;
  auto parsed = tovrel::json::parse_strict(line);
  if (!parsed || !parsed->is_object()) return message;
  const Json& object = *parsed;
  const auto found = object.find("id");
  if (found != object.end()) {
    const auto raw = tovrel::json::member_text(line, "id");
    message.id = raw ? std::string(*raw) : found->dump();
  }
  const auto method = object.find("method");
  // A response of the client, or a message without a method: the relay's to answer.
  if (method == object.end()) return message;
  const auto params = object.find("params");
  const bool params_object = params != object.end() && params->is_object();
  if (found == object.end()) {
    if (*method == "notifications/cancelled" && params_object && params->contains("requestId")) {
      message.cancels = params->at("requestId").dump();
    }
    return message;
  }
  const Json& id = *found;
  // JSON-RPC allows a null id, MCP does not; neither allows any other kind of value.
  if (!id.is_string() && !id.is_number()) {
    message.refusal = rpc_error("null", kInvalidRequest, "Invalid request: the id must be a string or a number.");
    return message;
  }
  message.key = id.dump();
  const auto version = object.find("jsonrpc");
  if (version == object.end() || *version != "2.0") {
    message.refusal = rpc_error(*message.id, kInvalidRequest, R"(Invalid request: "jsonrpc" must be "2.0".)");
    return message;
  }
  if (*method == "tools/call" && params_object) {
    const auto arguments = params->find("arguments");
    if (arguments != params->end() && !arguments->is_object()) {
      message.refusal = rpc_error(*message.id, kInvalidParams, "Invalid params: the arguments must be an object.");
    }
  }
  return message;
}

std::optional<std::string> handle(const Client& relay, std::string_view line, const Message& message,
                                  tovrel::http::CallStop* stop) {
  auto reply = relay.raw(Method::Post, "/mcp", line, kAccept, client::kCallLimit, kMaxBodyBytes, stop);
  if (stop != nullptr && stop->stopped()) return std::nullopt;  // nobody waits for it
  if (!reply) return report(message, "unreachable", reply.error().message);
  // The answer is a wiped buffer, gone with `reply`.
  const std::string_view body = reply->body.view();
  if (reply->status == 202 || (reply->status >= 200 && reply->status <= 299 && blank(body))) return std::nullopt;
  const Json parsed = tovrel::json::parse_or_discarded(body);
  if (parsed.is_object() && parsed.contains("jsonrpc")) return with_sent_id(parsed, message.id);
  if (parsed.is_object() && parsed.contains("ok") && parsed["ok"] == false) {
    const Json error = parsed.contains("error") ? parsed["error"] : Json();
    return report(message, text_or(error, "code", "relay_error"),
                  text_or(error, "message", "The relay refused the call."));
  }
  return report(message, "http_" + std::to_string(reply->status),
                "The relay sent an answer that is not JSON-RPC. Is this the relay URL?");
}

std::expected<std::int32_t, CliError> run_on(const settings::Settings& settings, int in, int out) {
  auto relay = exec::agent_client(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  output::to_stderr("tovrel-team mcp: forwarding to " + relay->origin() + "/mcp\n");
  const auto forwarder = std::make_shared<Forwarder>(std::move(*relay), out);
  LineReader reader(in);
  // A closed output ends the forwarder quietly, as a client that went away.
  while (!forwarder->output_failed()) {
    auto line = reader.next();
    if (!line) {
      forwarder->finish();
      return std::unexpected(CliError::usage("Cannot read stdin: " + std::generic_category().message(line.error()) + "."));
    }
    if (!*line) break;
    if ((*line)->too_long) {
      output::to_stderr("tovrel-team mcp: a line is longer than 1 MiB and was refused\n");
      forwarder->answer_now(rpc_error("null", kInvalidRequest, "The message is longer than 1 MiB."));
    } else if (!blank((*line)->text)) {
      forwarder->admit(tovrel::text::to_valid_utf8((*line)->text));
    }
  }
  forwarder->finish();
  forwarder->let_cancelled_calls_end();
  forwarder->drop_certificate();
  return 0;
}

std::expected<std::int32_t, CliError> run(const settings::Settings& settings) {
  return run_on(settings, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace tovrel_relay::cli::mcp_stdio
