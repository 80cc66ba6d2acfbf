// The stored side of snapshot sync in a team store: the chain of signed heads
// (`sync_head`), each device's receipt (`sync_receipt`), the device's seen mark and the
// sync audit rows. The snapshot routes call these for every read and write; the files,
// headers and long polls are theirs.
//
// Thread-safety: every function runs on a connection the caller holds (inside
// `Store::with` or `Store::tx`), so the store's connection lock serialises them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/records_api/sync_heads.hpp"
#include "relay/sync_routes/head_grammar.hpp"

namespace tovrel_relay::server {
class Core;
}

namespace tovrel_relay::server::sync {

using error::RelayResult;
using error::RelayStatus;
using tovrel::json::Json;
using tovrel::sql::Connection;

// The most chain entries one view carries.
inline constexpr std::uint64_t kChainPage = 1000;
// A connect team pushes at most this many snapshot bytes an hour.
inline constexpr std::uint64_t kHourlyBytes = 536870912;
// A device's seen mark moves at most once in this many seconds.
inline constexpr std::uint64_t kSeenEvery = 60;

// The member and device a sync request acts for, with the re-check of that standing that
// every transaction runs first (the front's, which knows how the request signed in).
struct Caller {
  std::uint64_t member_id = 0;
  std::uint64_t device_id = 0;
  api::Role role = api::Role::member;
  // Fails unless the caller is still a live member (and the owner when `owner` is set).
  std::function<RelayStatus(Connection&, bool owner, std::uint64_t now)> still;

  std::string actor() const { return "member:" + std::to_string(member_id); }
};

// One `sync_head` row as read back.
struct HeadRow {
  std::uint64_t version = 0;
  std::string vault_id;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> head_sha256;
  std::uint64_t device_id = 0;
  std::string head;
  std::vector<std::uint8_t> signature;
  std::uint64_t pushed_at = 0;
};

RelayResult<std::optional<HeadRow>> current(Connection& conn);
RelayResult<std::uint64_t> current_version(Connection& conn);
// The current version and the row of `version`, if it is kept.
struct SnapshotRow {
  std::uint64_t current = 0;
  std::optional<HeadRow> row;
};
RelayResult<SnapshotRow> snapshot_row(Connection& conn, std::uint64_t version);
// The head view: the current head, the chain after `since`, receipts and signers.
RelayResult<api::SyncHeadView> view(Connection& conn, std::uint64_t since);
api::SyncChainEntry entry(const HeadRow& row);

// The device's seen mark, written at most once a minute and set back from the future.
RelayStatus seen(Connection& conn, std::uint64_t device, std::uint64_t now);

// Admitted (nothing), a wait in seconds (a connect team over its hourly bytes), or the
// team-limit error of the hourly push count.
using Admission = std::variant<std::monostate, std::uint64_t>;
RelayResult<Admission> admit_push(Connection& conn, Core& team, std::uint64_t now, std::uint64_t pushes_per_hour,
                                  std::uint64_t size);
// The wait of a connect team's hourly byte budget for a push of `incoming` bytes, if any.
RelayResult<std::optional<std::uint64_t>> bytes_wait(Connection& conn, std::uint64_t now, std::uint64_t incoming);

// The caller's device key (unauthenticated for a missing or revoked device) and the current head.
struct PushContext {
  std::vector<std::uint8_t> public_key;
  std::optional<HeadRow> current;
};
RelayResult<PushContext> push_context(Connection& conn, std::uint64_t device);

// Transactions (the caller runs them in `Store::tx`).
RelayResult<api::SyncHeadView> store_pushed_head(Connection& conn, Core& team, const Caller& caller,
                                                 std::uint64_t now, const sync_head::SignedHead& head);
RelayResult<Json> store_receipt(Connection& conn, Core& team, const Caller& caller, std::uint64_t now,
                                std::uint64_t version);
RelayStatus audit_fetch(Connection& conn, Core& team, const Caller& caller, std::uint64_t now,
                        std::uint64_t version);
RelayStatus delete_chain(Connection& conn, Core& team, const Caller& caller, std::uint64_t now,
                         std::uint64_t last_version);

// Keeps the newest `keep` heads (at least one).
RelayStatus prune_heads(Connection& conn, std::uint64_t keep);

}  // namespace tovrel_relay::server::sync
