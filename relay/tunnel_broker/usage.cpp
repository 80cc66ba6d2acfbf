/*
 * Keeps the tunnel's usage counters per account and decides whether a new stream may open.
 * reserve() takes a place and release() gives it back for the same origin; count_open() and
 * count() record the traffic in between. There is no timer: reserving, counting and listing first
 * roll the account, which clears counters of a past month or minute. usage_all() turns the
 * counters into keyed rows, and restore() reads such rows back. No lock is taken here, so callers
 * must keep calls from overlapping.
 */
#include "relay/tunnel_broker/usage.hpp"

#include <algorithm>
#include <limits>

#include "common/civil_date.hpp"

namespace tovrel_relay::server::tunnel {
namespace {

constexpr std::uint64_t kSecondsPerDay = 86'400;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with max - b because a + b itself could wrap.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Stops at zero: a wrapped count would look like a full limit and refuse further streams.
void lower(std::uint64_t& value) {
  if (value > 0) --value;
}

// Takes the larger value, so restoring a row twice adds nothing and newer live counts are not
// lowered.
void raise_to(std::uint64_t& value, std::uint64_t stored) { value = std::max(value, stored); }

}  // namespace

// Gives year * 100 + month for seconds since 1970: second 0 is day 719468 of the shifted count,
// era 4, year 369 of the era, and ends as 197001.
std::uint32_t month_key(std::uint64_t seconds) {
  // The civil date of a day count (the inverse of days_from_civil).
  const std::int64_t z = static_cast<std::int64_t>(seconds / kSecondsPerDay) + 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  // Years are counted from March, which puts the leap day last. An mp of 0 is March, while 10 and
  // 11 are January and February of the next calendar year, hence the added 1 below.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return static_cast<std::uint32_t>(year * 100 + month);
}

void Account::roll(std::uint64_t seconds) {
  const std::uint32_t key = month_key(seconds);
  if (key != month) {
    month = key;
    // The open counts stay, since streams outlive the month's end.
    bytes = dials = streams = public_bytes = public_streams = granted_bytes = acme_bytes = acme_streams = 0;
    for (auto it = grantees.begin(); it != grantees.end();) {
      // A grantee with open streams is kept so that release() still finds its count.
      if (it->second.open == 0) {
        it = grantees.erase(it);
        continue;
      }
      it->second.bytes = it->second.dials = it->second.streams = 0;
      ++it;
    }
  }
  if (seconds / 60 != minute) {
    minute = seconds / 60;
    own_dials_this_minute = 0;
    acme_this_minute = 0;
  }
}

Account& Accounts::rolled(const std::string& owner, std::uint64_t now) {
  Account& account = accounts_[owner];
  account.roll(now);
  return account;
}

const Account* Accounts::find(const std::string& account) const {
  auto it = accounts_.find(account);
  return it == accounts_.end() ? nullptr : &it->second;
}

// On true the caller owes one release() with the same origin; on false no place was taken. Dials
// and ACME opens are counted before the room is checked, so one refused for lack of room still
// uses up the minute. With dials_per_minute at 10, the eleventh dial is refused and not counted.
bool Accounts::reserve(const BrokerSettings& s, const std::string& owner, const Origin& origin, std::uint64_t now) {
  Account& a = rolled(owner, now);
  const bool room = open_total_ < s.max_streams;
  // With max_streams 1000 and public_share 95, the share is cut to 90 percent, so public and ACME
  // streams get 900 places at most.
  const bool public_room = open_public_total_ < public_cap(s);
  switch (origin.kind) {
    case Origin::Kind::Own: {
      if (a.own_dials_this_minute >= s.dials_per_minute) return false;
      ++a.own_dials_this_minute;
      ++a.dials;
      if (!room || a.open_device >= s.own_streams_per_account) return false;
      ++a.open_device;
      break;
    }
    case Origin::Kind::Granted: {
      Grantee& g = a.grantees[origin.granted];
      // Each grantee has its own minute, which Account::roll() does not reset.
      if (g.minute != now / 60) {
        g.minute = now / 60;
        g.dials_this_minute = 0;
      }
      if (g.dials_this_minute >= s.dials_per_minute) return false;
      ++g.dials_this_minute;
      ++g.dials;
      ++a.dials;
      if (!room || g.open >= s.streams_per_grantee || a.open_granted >= s.granted_streams_per_account ||
          a.open_device >= s.own_streams_per_account) {
        return false;
      }
      // A granted stream also takes a device place: with own_streams_per_account at 8, six own and
      // two granted streams leave the owner none.
      ++a.open_device;
      ++a.open_granted;
      ++g.open;
      break;
    }
    case Origin::Kind::Public:
      if (!room || !public_room || a.open_public >= s.public_streams_per_account) return false;
      ++a.open_public;
      break;
    case Origin::Kind::Acme:
      if (a.acme_this_minute >= kAcmeOpensPerMinute) return false;
      ++a.acme_this_minute;
      if (!room || !public_room || a.open_acme >= kAcmeStreamsPerAccount) return false;
      ++a.open_acme;
      break;
  }
  ++open_total_;
  if (origin.kind == Origin::Kind::Public || origin.kind == Origin::Kind::Acme) ++open_public_total_;
  return true;
}

void Accounts::release(const std::string& owner, const Origin& origin) {
  // The totals drop before the lookup, because forget() may have removed the account while its
  // streams were open.
  lower(open_total_);
  if (origin.kind == Origin::Kind::Public || origin.kind == Origin::Kind::Acme) lower(open_public_total_);
  auto it = accounts_.find(owner);
  if (it == accounts_.end()) return;
  Account& a = it->second;
  switch (origin.kind) {
    case Origin::Kind::Own: lower(a.open_device); break;
    case Origin::Kind::Granted: {
      lower(a.open_device);
      lower(a.open_granted);
      if (auto g = a.grantees.find(origin.granted); g != a.grantees.end()) lower(g->second.open);
      break;
    }
    case Origin::Kind::Public: lower(a.open_public); break;
    case Origin::Kind::Acme: lower(a.open_acme); break;
  }
}

void Accounts::count_open(const std::string& owner, const Origin& origin, std::uint64_t bytes, std::uint64_t now) {
  Account& a = rolled(owner, now);
  ++a.streams;
  switch (origin.kind) {
    case Origin::Kind::Public: ++a.public_streams; break;
    case Origin::Kind::Acme: ++a.acme_streams; break;
    case Origin::Kind::Granted:
      if (auto g = a.grantees.find(origin.granted); g != a.grantees.end()) ++g->second.streams;
      break;
    case Origin::Kind::Own: break;
  }
  if (bytes > 0) count(owner, origin, bytes, now);
}

void Accounts::count(const std::string& owner, const Origin& origin, std::uint64_t bytes, std::uint64_t now) {
  Account& a = rolled(owner, now);
  a.bytes = saturating_add(a.bytes, bytes);
  switch (origin.kind) {
    case Origin::Kind::Public: a.public_bytes = saturating_add(a.public_bytes, bytes); break;
    case Origin::Kind::Acme: a.acme_bytes = saturating_add(a.acme_bytes, bytes); break;
    case Origin::Kind::Granted: {
      a.granted_bytes = saturating_add(a.granted_bytes, bytes);
      Grantee& g = a.grantees[origin.granted];
      g.bytes = saturating_add(g.bytes, bytes);
      break;
    }
    case Origin::Kind::Own: break;
  }
}

std::vector<std::pair<std::string, Usage>> Accounts::usage_all(std::uint64_t now) {
  std::vector<std::pair<std::string, Usage>> rows;
  for (auto& [id, a] : accounts_) {
    a.roll(now);
    // This row covers the other rows of the account, so adding them up would count traffic twice.
    // Granted streams are already in open_device.
    rows.emplace_back(id, Usage{a.bytes, a.dials, a.streams, a.open_device + a.open_public + a.open_acme, a.month});
    if (a.public_bytes != 0 || a.public_streams != 0) {
      rows.emplace_back(id + "/ingress", Usage{a.public_bytes, 0, a.public_streams, a.open_public, a.month});
    }
    if (a.acme_bytes != 0 || a.acme_streams != 0) {
      rows.emplace_back(id + "/acme", Usage{a.acme_bytes, 0, a.acme_streams, a.open_acme, a.month});
    }
    for (const auto& [grantee, g] : a.grantees) {
      if (g.bytes == 0 && g.dials == 0 && g.streams == 0) continue;
      rows.emplace_back(id + "/dial/" + grantee, Usage{g.bytes, g.dials, g.streams, g.open, a.month});
    }
  }
  return rows;
}

void Accounts::restore(std::string_view key, const Usage& stored, std::uint64_t now) {
  // Rows of another month are dropped, as their counts would pass for this month's.
  if (stored.month != month_key(now)) return;
  const auto slash = key.find('/');
  const std::string account(key.substr(0, slash));
  // "a/dial/b" splits into account "a" and suffix "/dial/b"; the grantee starts at index 6 of the
  // suffix.
  const std::string_view suffix = slash == std::string_view::npos ? std::string_view() : key.substr(slash);
  Account& a = rolled(account, now);
  if (suffix.empty()) {
    raise_to(a.bytes, stored.bytes);
    raise_to(a.dials, stored.dials);
    raise_to(a.streams, stored.streams);
  } else if (suffix == "/ingress") {
    raise_to(a.public_bytes, stored.bytes);
    raise_to(a.public_streams, stored.streams);
  } else if (suffix == "/acme") {
    raise_to(a.acme_bytes, stored.bytes);
    raise_to(a.acme_streams, stored.streams);
  } else if (suffix.starts_with("/dial/") && suffix.size() > 6) {
    Grantee& g = a.grantees[std::string(suffix.substr(6))];
    raise_to(g.bytes, stored.bytes);
    raise_to(g.dials, stored.dials);
    raise_to(g.streams, stored.streams);
    // granted_bytes has no row of its own and is rebuilt from the grantees. A fresh sum keeps a
    // repeated restore from adding twice.
    std::uint64_t sum = 0;
    for (const auto& [id, one] : a.grantees) sum = saturating_add(sum, one.bytes);
    a.granted_bytes = sum;
  }
}

// Also removes the account as a grantee of others, whose own totals keep the past traffic.
void Accounts::forget(const std::string& account) {
  accounts_.erase(account);
  for (auto& [id, a] : accounts_) a.grantees.erase(account);
}

}  // namespace tovrel_relay::server::tunnel
