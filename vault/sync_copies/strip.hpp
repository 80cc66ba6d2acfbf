// Stripping a sync copy attached as "sync_push": the device-local tables are emptied, the
// event log keeps only events that sync, device settings go back to their defaults, the
// file is vacuumed and then sealed with its content digest. The open vault is not touched.
#pragma once

#include <array>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::sync {

// What belongs to this device only, emptied in this order.
inline constexpr std::array<std::string_view, 39> kDeviceLocalTables{
    "agent",          "grant_rule",         "activity",          "activity_item",       "exec_grant",
    "run_log",        "restore_review",     "access_request",    "decision_log",        "remembered_pattern",
    "calibration",    "waiting_run",        "model_candidate",   "shadow_decision",     "model_activation",
    "suggestion_outcome", "sync_stamp",     "sync_device",       "companion_setting",   "companion_certificate",
    "companion_device", "relay_membership", "relay_connect_pending", "access_request_v1", "access_request_creation",
    "access_request_clock", "agent_exception", "owner_answer",   "bouncer_scope",       "item_use",
    "item_origin",    "credential_request", "correction",        "owner_interaction",   "cloud_agent",
    "cloud_item",     "cloud_node",         "cloud_run",         "bouncer_host"};

inline constexpr std::int64_t kDefaultCompanionPort = 48620;
inline constexpr std::int64_t kDefaultTokenLifetimeDays = 30;

// The connection must not be inside a transaction; the caller attached the copy with the
// vault's key and detaches it afterwards.
Status strip_attached(sql::Connection& conn);

}  // namespace tovrel::vault::sync
