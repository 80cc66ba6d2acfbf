// What the tunnel broker asks about accounts and nodes (`TunnelDirectory`, answered over the
// relay's directory by the tunnel routes), the clock it counts months, minutes and stream
// times by, and the records they exchange.
//
// Thread-safety: implementations are called from every tunnel thread at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel_relay::server::tunnel {

// A registered node as the directory gives it.
struct NodeEntry {
  std::string node_id;
  std::string account_id;
  std::string device_id;
  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

// The account device behind a tunnel request's token.
struct Caller {
  std::string account_id;
  std::string device_id;
  friend bool operator==(const Caller&, const Caller&) = default;
};

enum class DirectoryFailure : std::uint8_t { Unauthenticated, AccountRequired, CannotCheck };

template <class T>
using DirectoryAnswer = std::expected<T, DirectoryFailure>;

class TunnelDirectory {
 public:
  virtual ~TunnelDirectory() = default;
  virtual DirectoryAnswer<Caller> caller(std::string_view bearer_token) = 0;
  // The node the caller's device registered, when its account is the caller's.
  virtual DirectoryAnswer<std::optional<NodeEntry>> device_node(const Caller& caller) = 0;
  virtual DirectoryAnswer<std::optional<NodeEntry>> node(std::string_view node_id) = 0;
  virtual DirectoryAnswer<bool> has_grant(std::string_view node_id, std::string_view account_id) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch.
  virtual std::uint64_t now() const = 0;
  // Milliseconds of a monotonic clock from an arbitrary start, for stream times, lingering
  // deadlines and the grant recheck; the steady clock unless a test drives it.
  virtual std::int64_t monotonic_ms() const;
};

// The system clock; 0 before the epoch.
class SystemClock final : public Clock {
 public:
  std::uint64_t now() const override;
};

}  // namespace tovrel_relay::server::tunnel
