// The team route dispatch: every routed team endpoint that is neither an edge endpoint, a
// sync endpoint nor MCP goes to its team service here, after the principal form that the
// service takes and the endpoint's query values have been checked.
//
// Thread-safety: runs on the request's thread and holds no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/front/services.hpp"

namespace tovrel_relay::server::http {

struct DispatchArgs {
  Core& core;
  Endpoint endpoint;
  const std::optional<auth::Principal>& principal;
  std::string_view query;
  std::string_view body;
  const std::optional<std::string>& push_summary;
  bool may_wait = false;
  std::uint64_t now = 0;
};

error::RelayResult<Json> dispatch(const DispatchArgs& args);

// The member of a principal that signed in with a device; unauthenticated otherwise.
error::RelayResult<auth::MemberAuth> device_member_of(const std::optional<auth::Principal>& principal);

inline constexpr std::uint64_t kMinAuditLimit = 1;
inline constexpr std::uint64_t kMaxAuditLimit = 500;

}  // namespace tovrel_relay::server::http
