// Between the relay and the owner's host: the waiting runs with the relay's suggestion and
// the run's key, and the sealed release of one run. The records take the base64 texts as
// they come; the release step decodes and checks them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// One item of a waiting run, by the uid under which the host keeps its key.
struct HostItem {
  std::string uid;
  ids::ItemId id;
  std::string name;
  std::string env_name;

  static constexpr std::string_view kName = "HostItem";
  static constexpr auto fields() {
    using M = HostItem;
    return std::tuple{
        field("uid", &M::uid),
        field("id", &M::id),
        field("name", &M::name),
        field("env_name", &M::env_name),
    };
  }
};

// The relay's advice: release without asking the owner, or ask.
enum class Suggestion { allow, ask };
inline constexpr std::array<std::string_view, 2> kSuggestionWords = {"allow", "ask"};
constexpr std::span<const std::string_view> enum_words(Suggestion) { return kSuggestionWords; }

// A row of GET "/v1/host/requests".
struct HostRequestView {
  ids::RunId run_id;
  std::string agent;
  std::string member;
  std::vector<HostItem> items;
  std::vector<std::string> command;
  std::string purpose;
  std::optional<std::string> user_request;
  std::optional<std::string> cwd;
  std::uint64_t ttl_secs = 0;
  std::vector<std::string> flags;
  Suggestion suggestion = Suggestion::ask;
  std::string note;
  std::string run_key;  // the run's 32-byte public key, unpadded base64url
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "HostRequestView";
  static constexpr auto fields() {
    using M = HostRequestView;
    return std::tuple{
        field("run_id", &M::run_id),
        field("agent", &M::agent),
        field("member", &M::member),
        field("items", &M::items),
        field("command", &M::command),
        field("purpose", &M::purpose),
        field("user_request", &M::user_request, Need::optional, Emit::null_none),
        field("cwd", &M::cwd, Need::optional, Emit::null_none),
        field("ttl_secs", &M::ttl_secs),
        field("flags", &M::flags),
        field("suggestion", &M::suggestion),
        field("note", &M::note),
        field("run_key", &M::run_key),
        field("expires_at", &M::expires_at),
    };
  }
};
using HostRequestList = std::vector<HostRequestView>;

// POST "/v1/host/requests/<run id>/release".
struct ReleaseRequest {
  std::string host_key;     // the one-time public key of the seal
  std::string nonce;
  std::string sealed_keys;  // the sealed release with its tag
  std::optional<std::string> reason;

  static constexpr std::string_view kName = "ReleaseRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = ReleaseRequest;
    return std::tuple{
        field("host_key", &M::host_key),
        field("nonce", &M::nonce),
        field("sealed_keys", &M::sealed_keys),
        field("reason", &M::reason, Need::defaulted),
    };
  }
};

}  // namespace tovrel_relay::api
