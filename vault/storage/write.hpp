// The frame of every vault write: one BEGIN IMMEDIATE transaction around a body, committed
// when the body succeeds and rolled back when it fails. Internal to vault/; as thread-safe
// as the connection it is given (the vault's owner serialises its use).
#pragma once

#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

#include "common/sqlite.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::store {

// A storage failure after which the engine's last word was that the disk is full is that:
// the owner can free space, where a storage fault leaves nothing to do.
inline VaultError with_full_disk(const sql::Connection& conn, VaultError error) {
  if (error == VaultErrorKind::Storage && conn.last_error().disk_full()) return VaultError(VaultErrorKind::DiskFull);
  return error;
}

// Runs `body(conn)` inside BEGIN IMMEDIATE, or `body(conn, now)` when the body takes the
// store's clock (records::now_i64, read before the transaction begins). The body returns a
// Result; a failed body rolls back and its error is passed on unchanged, a failed clock,
// begin or commit is Storage; a Storage failure of the body or the commit on a full disk is
// DiskFull. On success the body's value is returned after the commit.
template <class Body>
auto write(sql::Connection& conn, Body&& body) {
  constexpr bool kTimed = std::is_invocable_v<Body&, sql::Connection&, std::int64_t>;
  using Out = typename std::conditional_t<kTimed, std::invoke_result<Body&, sql::Connection&, std::int64_t>,
                                          std::invoke_result<Body&, sql::Connection&>>::type;
  std::int64_t now = 0;
  if constexpr (kTimed) {
    auto clock = records::now_i64();
    if (!clock) return Out(std::unexpected(clock.error()));
    now = *clock;
  }
  auto tx = records::begin(conn);
  if (!tx) return Out(std::unexpected(tx.error()));
  Out out = [&] {
    if constexpr (kTimed) {
      return body(conn, now);
    } else {
      return body(conn);
    }
  }();
  if (!out) {
    if constexpr (std::is_same_v<typename Out::error_type, VaultError>) {
      return Out(std::unexpected(with_full_disk(conn, out.error())));
    }
    return out;
  }
  if (auto committed = records::commit(*tx); !committed)
    return Out(std::unexpected(with_full_disk(conn, committed.error())));
  return out;
}

// The same on the vault's working connection; Locked (the connection's error) when there
// is none, before anything else.
template <class Body>
auto write(Result<sql::Connection*> conn, Body&& body) -> decltype(write(**conn, body)) {
  if (!conn) return std::unexpected(conn.error());
  return write(**conn, std::forward<Body>(body));
}

}  // namespace tovrel::vault::store
