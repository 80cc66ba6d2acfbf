// The tunnel's admission counts and monthly usage per node-owning account: who may open a
// stream now (relay-wide, per account, per granted account, per minute), and the month's
// dials, streams and bytes under the usage keys A, A "/ingress", A "/acme" and A "/dial/" G.
//
// Not synchronised: the broker holds it under its accounts lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/tunnel_broker/settings.hpp"

namespace tovrel_relay::server::tunnel {

// Why a stream exists, fixed at admission; a granted stream names the dialling account.
struct Origin {
  enum class Kind : std::uint8_t { Own, Granted, Public, Acme };
  Kind kind = Kind::Own;
  std::string granted;  // Granted: the dialling account
  friend bool operator==(const Origin&, const Origin&) = default;
};

// One row of a usage snapshot.
struct Usage {
  std::uint64_t bytes = 0;
  std::uint64_t dials = 0;
  std::uint64_t streams = 0;
  std::uint64_t open = 0;
  std::uint32_t month = 0;  // year * 100 + month
  friend bool operator==(const Usage&, const Usage&) = default;
};

// year * 100 + month of the UTC date of a Unix second.
std::uint32_t month_key(std::uint64_t seconds);

struct Grantee {
  std::uint64_t bytes = 0, dials = 0, streams = 0;
  std::uint64_t open = 0;
  std::uint64_t minute = 0;
  std::uint32_t dials_this_minute = 0;
};

struct Account {
  std::map<std::string, Grantee> grantees;
  std::uint64_t bytes = 0, dials = 0, streams = 0, public_bytes = 0, public_streams = 0, granted_bytes = 0,
                acme_bytes = 0, acme_streams = 0;
  std::uint64_t open_device = 0, open_public = 0, open_granted = 0, open_acme = 0;
  std::uint32_t month = 0;
  std::uint64_t minute = 0;
  std::uint32_t own_dials_this_minute = 0;
  std::uint32_t acme_this_minute = 0;

  // Starts a new month (clearing the month counters and the grantees without open streams)
  // or a new minute when due.
  void roll(std::uint64_t seconds);
};

class Accounts {
 public:
  // Admits one stream of `owner`'s nodes and raises the open counts; false at a limit. A
  // minute's or month's dial counted on the way stays counted when a later test refuses.
  bool reserve(const BrokerSettings& settings, const std::string& owner, const Origin& origin, std::uint64_t now);
  // Gives back what `reserve` took.
  void release(const std::string& owner, const Origin& origin);
  // A new stream of the month, with the first payload's bytes.
  void count_open(const std::string& owner, const Origin& origin, std::uint64_t bytes, std::uint64_t now);
  void count(const std::string& owner, const Origin& origin, std::uint64_t bytes, std::uint64_t now);

  std::vector<std::pair<std::string, Usage>> usage_all(std::uint64_t now);
  // Raises the counters to a stored row's of the current month.
  void restore(std::string_view key, const Usage& stored, std::uint64_t now);
  // Drops the account and its entries as a grantee of others.
  void forget(const std::string& account);

  std::uint64_t open_total() const { return open_total_; }
  std::uint64_t open_public_total() const { return open_public_total_; }
  const Account* find(const std::string& account) const;

 private:
  Account& rolled(const std::string& owner, std::uint64_t now);

  std::uint64_t open_total_ = 0;
  std::uint64_t open_public_total_ = 0;
  std::map<std::string, Account> accounts_;
};

}  // namespace tovrel_relay::server::tunnel
