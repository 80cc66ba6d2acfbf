// An agent's run: the request to run a command with a team's credentials, the relay's view
// of the run with its released session, and the body that denies it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/runs", and the arguments of the MCP tool that asks for a run.
struct RunRequest {
  std::vector<ids::ItemId> items;
  std::vector<std::string> command;  // the program and its arguments
  std::string purpose;
  std::optional<std::string> user_request;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> ttl_secs;

  static constexpr std::string_view kName = "RunRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = RunRequest;
    return std::tuple{
        field("items", &M::items),
        field("command", &M::command),
        field("purpose", &M::purpose),
        field("user_request", &M::user_request, Need::defaulted, Emit::skip_none),
        field("cwd", &M::cwd, Need::defaulted, Emit::skip_none),
        field("ttl_secs", &M::ttl_secs, Need::defaulted, Emit::skip_none),
    };
  }
};

enum class RunStatus { pending, ready, denied, timed_out, ended };
inline constexpr std::array<std::string_view, 5> kRunStatusWords = {"pending", "ready", "denied", "timed_out", "ended"};
constexpr std::span<const std::string_view> enum_words(RunStatus) { return kRunStatusWords; }

// Who or what decided a run.
enum class DecidedBy { approver, revocation, timeout, host };
inline constexpr std::array<std::string_view, 4> kDecidedByWords = {"approver", "revocation", "timeout", "host"};
constexpr std::span<const std::string_view> enum_words(DecidedBy) { return kDecidedByWords; }

// The session of a released run: the environment holds placeholders, not values.
struct SessionView {
  ids::SessionId session_id;
  std::uint64_t expires_at = 0;
  std::map<std::string, std::string> env;
  std::vector<std::string> placeholders;  // names of the variables of `env` that hold placeholders
  std::map<std::string, std::string> base_urls;
  // The PEM certificate of a relay that presents its own (a self-hosted node), so that the
  // run's own clients can trust the base URLs with it; the run command keeps it in a file.
  std::optional<std::string> node_certificate;

  static constexpr std::string_view kName = "SessionView";
  static constexpr auto fields() {
    using M = SessionView;
    return std::tuple{
        field("session_id", &M::session_id),
        field("expires_at", &M::expires_at),
        field("env", &M::env),
        field("placeholders", &M::placeholders),
        field("base_urls", &M::base_urls),
        field("node_certificate", &M::node_certificate, Need::defaulted, Emit::skip_none),
    };
  }
};

// The relay's answer about one run.
struct RunView {
  ids::RunId run_id;
  RunStatus status = RunStatus::pending;
  std::optional<DecidedBy> decided_by;
  std::optional<std::string> approver;
  std::optional<std::string> code;
  std::string note;
  std::vector<std::string> flags;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> expires_at;  // only while pending
  std::optional<SessionView> session;       // only while ready, and only to the agent

  static constexpr std::string_view kName = "RunView";
  static constexpr auto fields() {
    using M = RunView;
    return std::tuple{
        field("run_id", &M::run_id),
        field("status", &M::status),
        field("decided_by", &M::decided_by, Need::defaulted, Emit::skip_none),
        field("approver", &M::approver, Need::defaulted, Emit::skip_none),
        field("code", &M::code, Need::defaulted, Emit::skip_none),
        field("note", &M::note),
        field("flags", &M::flags),
        field("created_at", &M::created_at),
        field("expires_at", &M::expires_at, Need::defaulted, Emit::skip_none),
        field("session", &M::session, Need::defaulted, Emit::skip_none),
    };
  }
};

// The body of a denial (read with `read_optional_body`).
struct DecisionRequest {
  std::optional<std::string> reason;

  static constexpr std::string_view kName = "DecisionRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("reason", &DecisionRequest::reason, Need::defaulted, Emit::skip_none)};
  }
};

}  // namespace tovrel_relay::api
