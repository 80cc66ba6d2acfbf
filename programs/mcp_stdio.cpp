#include "programs/mcp_stdio.hpp"

#include <unistd.h>

#include <array>
#include <csignal>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/mcp.hpp"
#include "agent/tool_args.hpp"
#include "agent/tool_calls.hpp"
#include "agent/tool_results.hpp"
#include "common/harden.hpp"
#include "common/json_bounded.hpp"
#include "programs/mcp_line_reader.hpp"

namespace tovrel::agent::mcp {
namespace {

constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::string_view kTooLarge = "The MCP request is too large.";
constexpr std::string_view kNotUtf8 = "The MCP request is not valid UTF-8.";
constexpr std::array<std::string_view, 3> kLookupTools = {"tovrel_list_access", "tovrel_access_request_status",
                                                          "tovrel_cancel_access_request"};
// First size of a message buffer; it grows as the message needs.
constexpr std::size_t kMessageBufferStart = 128;

// nlohmann's serializer writing straight into a wiped buffer, so that no ordinary string
// ever holds a message (answers can carry masked output, requests a value to save).
class SecretOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecretOutput(SecretBytes& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(static_cast<std::uint8_t>(c)); }
  void write_characters(const char* s, std::size_t length) override { out_.append(std::string_view(s, length)); }

 private:
  SecretBytes& out_;
};

Result<SecretBytes> serialise(const Json& message) {
  SecretBytes buffer;
  buffer.reserve(kMessageBufferStart);
  try {
    nlohmann::detail::serializer<Json> writer(std::make_shared<SecretOutput>(buffer), ' ',
                                              nlohmann::detail::error_handler_t::strict);
    writer.dump(message, false, false, 0);
  } catch (const std::exception&) {
    return fail("other", "The message cannot be serialised.");
  }
  buffer.push_back('\n');
  return buffer;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("io", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_lookup(std::string_view tool) {
  for (const auto name : kLookupTools) {
    if (name == tool) return true;
  }
  return false;
}

Json call_answer(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The calls that are running, by the compact JSON text of their ids, so that the string
// "7" and the number 7 are different calls.
class CallTable {
 public:
  struct Entry {
    std::shared_ptr<CallCancellation> cancellation;
    bool lookup = false;
  };

  std::mutex mutex;
  std::condition_variable left;
  std::map<std::string, Entry> calls;

  // With the lock held.
  void stop_all_locked() {
    for (auto& [key, entry] : calls) entry.cancellation->stop = true;
  }
  void stop_all() {
    std::lock_guard lock(mutex);
    stop_all_locked();
  }
  void remove(const std::string& key) {
    {
      std::lock_guard lock(mutex);
      calls.erase(key);
    }
    left.notify_all();
  }
};

// The threads that run admitted calls. A thread stays for the next call once it has run
// one, so that a call is taken by a thread that already runs instead of one the system
// has yet to create and schedule (which on a busy machine takes milliseconds). Threads are
// made only while none is idle, so there are never more than the calls at the busiest
// moment, at most kMaxCalls. Every call handed over runs, even after stop.
class CallThreads {
 public:
  using Job = std::function<void()>;

  CallThreads() = default;
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;
  ~CallThreads() { stop(); }

  // False when no thread runs and none can be started: the job was not taken.
  bool run(Job job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_.size() >= kMaxCalls) {
      lock.unlock();
      ready_.notify_one();
      return true;
    }
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      if (!threads_.empty()) return true;  // a running thread takes it
      jobs_.pop_back();
      return false;
    }
    return true;
  }

  // Runs what was handed over, then ends the threads.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the call's arguments go before the thread waits again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // only the reading thread adds or joins
};

class Loop {
 public:
  Loop(const AdapterConfig& config, int in, int out, std::chrono::milliseconds progress_interval)
      : config_(config), reader_(in), output_(out), progress_interval_(progress_interval) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Status run() {
    Status result = read_all();
    shut_down(result.has_value());
    return result;
  }

 private:
  Status read_all() {
    for (;;) {
      const auto read = reader_.next();
      switch (read.status) {
        case McpLineReader::Status::End: return {};
        case McpLineReader::Status::TooLarge: return refuse_stream(kTooLarge);
        case McpLineReader::Status::NotUtf8: return refuse_stream(kNotUtf8);
        case McpLineReader::Status::Failed: return fail("io", std::strerror(read.error));
        case McpLineReader::Status::Line: break;
      }
      if (text_blank(read.line)) continue;
      if (auto handled = dispatch(read.line); !handled) return handled;
    }
  }

  static bool text_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
  }

  // The stream cannot be read further: say so to the host with a null id, then stop.
  Status refuse_stream(std::string_view message) {
    (void)output_.write_message(rpc_error(nullptr, kInvalidRequest, message));  // the loop ends either way
    return fail("invalid_data", std::string(message));
  }

  Status dispatch(std::string_view line) {
    Json parsed = json::parse_or_discarded(line);
    if (parsed.is_discarded()) return output_.write_message(rpc_error(nullptr, kParseError, "The message is not JSON."));
    WipedJson message(std::move(parsed));
    const Json& value = message.get();
    if (value.is_object()) {
      const auto method = value.find("method");
      const bool has_id = value.contains("id");
      if (method != value.end() && method->is_string()) {
        if (*method == "tools/call" && has_id) return admit(message);
        if (*method == "notifications/cancelled" && !has_id) {
          cancel(value);
          return {};
        }
      }
    }
    const auto answer = handle_message(config_, line);
    if (!answer) return {};
    return output_.write_message(*answer);
  }

  void cancel(const Json& message) {
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return;
    const auto request = params->find("requestId");
    if (request == params->end()) return;
    std::lock_guard lock(table_.mutex);
    if (const auto found = table_.calls.find(request->dump()); found != table_.calls.end()) {
      found->second.cancellation->cancel_by_client();
    }
  }

  Status admit(WipedJson& message) {
    const Json& id = message.get().at("id");
    static const Json kNoParams;
    const auto params_member = message.get().find("params");
    Json params = params_member != message.get().end() ? *params_member : kNoParams;
    std::string tool;
    if (params.is_object()) {
      if (const auto name = params.find("name"); name != params.end() && name->is_string()) tool = name->get<std::string>();
    }
    const bool lookup = is_lookup(tool);
    std::string key = id.dump();

    std::lock_guard lock(table_.mutex);
    if (table_.calls.contains(key)) {
      return output_.write_message(rpc_error(id, kInvalidRequest, "A request with this ID is already active."));
    }
    std::size_t mutating = 0;
    for (const auto& [other, entry] : table_.calls) mutating += entry.lookup ? 0 : 1;
    if (table_.calls.size() >= kMaxCalls || (!lookup && mutating >= kMaxMutatingCalls)) {
      return output_.write_message(
          call_answer(id, tool_error("busy", "The MCP dispatcher is full. No operation was submitted.")));
    }
    auto cancellation = std::make_shared<CallCancellation>();
    table_.calls.emplace(key, CallTable::Entry{cancellation, lookup});
    auto body = [this, id = Json(id), params = std::make_shared<WipedJson>(std::move(params)), key, cancellation] {
      work(id, params->get(), key, *cancellation);
    };
    if (!threads_.run(std::move(body))) {
      table_.calls.erase(key);
      return output_.write_message(
          call_answer(id, tool_error("busy", "The MCP dispatcher is full. No operation was submitted.")));
    }
    return {};
  }

  void work(const Json& id, const Json& params, const std::string& key, const CallCancellation& cancellation) {
    std::optional<Json> token;
    if (params.is_object()) {
      const auto meta = params.find("_meta");
      if (meta != params.end() && meta->is_object()) {
        const auto found = meta->find("progressToken");
        if (found != meta->end() && (found->is_number() || found->is_string())) token = *found;
      }
    }
    std::uint64_t counter = 0;
    const Progress progress = [&](std::string_view operation_id) {
      if (!token) return;
      const Json note{{"jsonrpc", "2.0"},
                      {"method", "notifications/progress"},
                      {"params",
                       {{"progressToken", *token},
                        {"progress", counter},
                        {"operation_id", operation_id},
                        {"message", fmt::format("Operation {}; waiting for the broker, owner, or bouncer.", operation_id)}}}};
      ++counter;
      if (!output_.write_message(note)) table_.stop_all();
    };
    Json result = call_tool_control(config_, params, cancellation, progress_interval_, progress);
    // The call leaves the table before its answer goes out: a host may send its next call
    // as soon as it reads the answer, and an answered call must not count against the limit.
    table_.remove(key);
    const bool written = output_.write_message(call_answer(id, std::move(result))).has_value();
    if (!written) table_.stop_all();
  }

  void shut_down(bool ended_normally) {
    {
      std::unique_lock lock(table_.mutex);
      if (ended_normally) {
        table_.left.wait_for(lock, kShutdownGrace, [&] { return table_.calls.empty(); });
      }
      table_.stop_all_locked();
    }
    threads_.stop();
  }

  const AdapterConfig& config_;
  McpLineReader reader_;
  OutputChannel output_;
  std::chrono::milliseconds progress_interval_;
  CallTable table_;
  CallThreads threads_;  // last, so that it stops before what its calls use goes
};

}  // namespace

Status OutputChannel::write_message(const Json& message) {
  auto line = serialise(message);
  if (!line) return fail(std::move(line.error()));
  std::lock_guard lock(mutex_);
  return write_all(fd_, line->view());
}

Status run_stdio(const AdapterConfig& config, int in, int out, std::chrono::milliseconds progress_interval) {
  Loop loop(config, in, out, progress_interval);
  return loop.run();
}

int mcp_main(int argc, char** argv) {
  harden::harden_process_or_exit("tovrel-mcp");
  // A host that has gone away must show up as a failed write, not end us mid-answer.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    if (std::string_view(argv[1]) == "--version") {
      std::printf("tovrel-mcp %s\n", TOVREL_VERSION);
      return 0;
    }
    std::fputs("tovrel-mcp takes no arguments. Use the TOVREL_AGENT_TOKEN environment variable.\n", stderr);
    return 2;
  }
  const AdapterConfig config = AdapterConfig::from_env();
  if (!config.agent_token) std::fputs("tovrel-mcp: TOVREL_AGENT_TOKEN is not set. Tool calls will fail.\n", stderr);
  if (auto served = run_stdio(config); !served) {
    std::fprintf(stderr, "tovrel-mcp: stdio error: %s\n", served.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tovrel::agent::mcp
