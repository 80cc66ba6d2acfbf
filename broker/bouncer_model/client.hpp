// The bouncer folder holds the bouncer model as the broker asks it: the client of its HTTP
// API, the step that turns its answers into an outcome, and the calibration of that step.
//
// The client of the bouncer brain: a model server that answers six yes-or-no questions
// about a run (over plain HTTP on this computer, or HTTPS to a remote brain host), with
// the pins that bind its answers to one model version and head set and the shadow
// candidate that answers beside it. Also the gate through which the local model server,
// when the app runs one, offers its client and says why the model cannot answer now.
//
// BouncerClient is a value; copies share the remote credential and TLS configuration
// and may run requests on any number of threads at once. The only shared mutable state is
// a remote credential's "invalidated" flag, which is atomic. ModelGate implementations
// must be safe to call from any broker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"

namespace tovrel::vault::usage {
class CommandMask;
}  // namespace tovrel::vault::usage

namespace tovrel::broker::bouncer {

// The address the broker uses when the environment names none: the local model server.
inline constexpr std::string_view kDefaultAddress = "http://127.0.0.1:8770";
inline constexpr std::chrono::milliseconds kLocalTimeout{10'000};
inline constexpr std::chrono::milliseconds kRemoteTimeout{20'000};
// Messages name the server by at most this many characters of its address.
inline constexpr std::size_t kShownAddress = 200;
inline constexpr std::size_t kHealthReplyBytes = 16'384;

// The token of a remote brain host. Implementations are shared by every copy of a client
// and must be thread-safe.
class BrainCredential {
 public:
  virtual ~BrainCredential() = default;
  // The token to send before `deadline`, or nothing when none can be given.
  virtual std::optional<SecretText> bearer(http::Clock::time_point deadline) = 0;
  // The server refused the token: it is not sent again.
  virtual void invalidate() = 0;
};

// A fixed token that stops being given once the server refused it.
class StaticBearer final : public BrainCredential {
 public:
  explicit StaticBearer(SecretText token) : token_(std::move(token)) {}
  std::optional<SecretText> bearer(http::Clock::time_point deadline) override;
  void invalidate() override { invalidated_.store(true); }

 private:
  const SecretText token_;
  std::atomic<bool> invalidated_{false};
};

// The shadow candidate that answers beside the active model.
struct ShadowPin {
  std::string heads;    // head-set SHA-256, 64 lower-case hex digits
  std::string version;  // the candidate's model version
  static ShadowPin make(std::string heads, std::string version) { return {std::move(heads), std::move(version)}; }
  friend bool operator==(const ShadowPin&, const ShadowPin&) = default;
};

// What the model is told about one run. The model reads the first four fields; the rest
// travel with the request for the run road and the training export.
struct BouncerRequest {
  std::string user_request;
  std::string command;  // the arguments joined with single spaces
  std::string purpose;
  std::string instruction;  // the owner's rule for this agent, possibly empty
  std::string cwd;
  std::vector<std::string> env_names;
  std::string extra;

  // The user request, command and purpose with the run's secret values masked (all of
  // each text becomes "[masked]" without a mask), control characters turned to spaces,
  // trimmed, and paths in the working and home folders shortened to "." and "~".
  BouncerRequest sanitized(const std::optional<std::filesystem::path>& cwd_dir,
                           const std::optional<std::filesystem::path>& home,
                           const vault::usage::CommandMask* mask) const;
};

// Paths under `cwd` start with ".", other paths under `home` with "~"; a folder only
// matches whole path components.
std::string shorten_paths(std::string_view text, const std::optional<std::filesystem::path>& cwd,
                          const std::optional<std::filesystem::path>& home);

// One answered question: the probability of "yes".
struct Fact {
  std::string name;
  double yes = 0;
  friend bool operator==(const Fact&, const Fact&) = default;
};

struct BouncerVerdict {
  std::vector<Fact> answers;  // in question order
  std::optional<std::string> model;

  // The probability the model gave for `name`, if it was asked.
  std::optional<double> fact(std::string_view name) const;
  // "task_match 93%, writes 4%. Model: base".
  std::string summary() const;
};

// A verdict, or the sentence why there is none (lower case, no final full stop).
using VerdictResult = Expected<BouncerVerdict, std::string>;
// The verdict's summary, or "Bouncer unavailable: " and the message.
std::string summary_of(const VerdictResult& result);

struct Evaluation {
  VerdictResult main;
  std::optional<VerdictResult> shadow;  // exactly when a shadow pin was given
};

enum class Health : std::uint8_t { Ready = 0, Unreachable = 1, NotReady = 2 };

// A question: its name and the text the model answers.
struct Question {
  std::string_view name;
  std::string_view text;
};
// The questions of a run, in order; "rule_break" only with an owner instruction.
std::vector<Question> facts_for(std::string_view instruction);
// A share of one as a whole percentage ("42").
std::string percent(double p);
// The run described in one paragraph.
std::string state_text(const BouncerRequest& request);
// {"questions": ..., "state": ...} of the request.
json::Json request_body(const BouncerRequest& request);
// Each question's "noul" probability from an answer; fails naming the first question
// without a number from 0 to 1.
VerdictResult answers_in(const json::Json& answer, std::span<const Question> questions);

class BouncerClient {
 public:
  // A client of the model server on this computer (plain HTTP to a loopback address).
  static Expected<BouncerClient, std::string> make(std::string_view address);
  // TOVREL_BOUNCER_URL when set and not blank, else `fallback`; the API key from
  // TOVREL_BOUNCER_KEY (an empty value counts as none).
  static Expected<BouncerClient, std::string> from_env_or(std::string_view fallback);
  // A client of a remote brain host over HTTPS with the host's token.
  static Expected<BouncerClient, std::string> remote(std::string_view address,
                                                     std::shared_ptr<BrainCredential> credential,
                                                     std::shared_ptr<const http::TlsClient> tls);

  BouncerClient with_api_key(SecretText key) const;
  BouncerClient expect_model(std::string version) const;
  BouncerClient expect_heads(std::string heads) const;
  // A shorter limit for one request than the default of the client's kind.
  BouncerClient with_timeout(std::chrono::milliseconds timeout) const;

  const std::string& address() const { return url_; }
  bool is_remote() const { return remote_ != nullptr; }
  const std::optional<std::string>& expected_model() const { return expected_model_; }
  const std::optional<std::string>& expected_heads() const { return expected_heads_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Asks the questions of an already sanitized request; with a shadow pin the shadow
  // candidate answers in the same request.
  Evaluation evaluate_with_shadow(const BouncerRequest& request, const std::optional<ShadowPin>& shadow) const;
  // Asks the single readiness question.
  VerdictResult warm_up(std::chrono::milliseconds timeout) const;
  Health probe_health(std::chrono::milliseconds timeout) const;
  Expected<http::HttpResponse, http::UploadFailure> put_heads(std::string_view hash, const std::filesystem::path& file,
                                                              std::span<const std::uint8_t> manifest) const;
  Expected<http::HttpResponse, http::UploadFailure> delete_heads(std::string_view hash) const;
  // The verdict when it names the expected model and `answer` the pinned head set.
  VerdictResult check_pins(BouncerVerdict verdict, const json::Json& answer) const;

 private:
  struct Remote {
    std::shared_ptr<BrainCredential> credential;
    std::shared_ptr<const http::TlsClient> tls;
  };
  enum class SendFailure : std::uint8_t { NoCredential, Http };
  struct Failed {
    SendFailure kind = SendFailure::Http;
    http::HttpFailure http = http::HttpFailure::Connect;
  };

  BouncerClient(http::DestinationUrl destination, std::string url, std::chrono::milliseconds timeout)
      : destination_(std::move(destination)), url_(std::move(url)), timeout_(timeout) {}

  Expected<http::HttpResponse, Failed> send_once(std::span<const std::uint8_t> body,
                                                 std::chrono::milliseconds timeout) const;
  // The bearer of a head-set request: the remote token before `deadline`, or the API key.
  std::optional<SecretText> bearer_before(http::Clock::time_point deadline) const;
  void refused_credential(const http::HttpResponse& response) const;
  std::string shown_url() const;

  http::DestinationUrl destination_;
  std::string url_;
  std::shared_ptr<const SecretText> api_key_;
  std::chrono::milliseconds timeout_;
  std::optional<std::string> expected_model_;
  std::optional<std::string> expected_heads_;
  std::shared_ptr<const Remote> remote_;
};

// 64 characters, each 0 to 9 or a to f.
bool is_head_hash(std::string_view text);

class ModelGate {
 public:
  virtual ~ModelGate() = default;
  // The client that reaches the model now, if any.
  virtual std::optional<BouncerClient> bouncer_client() const = 0;
  // Why the model cannot answer now ("The bouncer is off in Settings."), or nothing.
  virtual std::optional<std::string> before_model() const = 0;
};

}  // namespace tovrel::broker::bouncer
