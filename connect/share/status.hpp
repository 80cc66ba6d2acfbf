// What the share refresh tells the sharing screens: stores other accounts offer, each shared
// store as seen from here, stores this account left, claims, conflicts and notices of shares
// the refresh ended. Built fresh by each refresh, never stored. Also the per-process memory
// of the lists read from the service, which lets it answer "same" for unchanged lists.
// Plain values; the memory is touched only by the thread that holds the opened account.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "connect/client/records.hpp"
#include "connect/share/pairing.hpp"

namespace tovrel::connect::share {

// The service is asked for at most this many accounts at once, in at most this many rounds.
inline constexpr std::size_t kListBatch = 64;
inline constexpr int kListCycles = 4;
// The cached lists hold at most this many entries in all.
inline constexpr std::size_t kMaxCachedEntries = 100'000;

struct CachedList {
  std::uint64_t version = 0;
  std::string head;
  std::vector<trust::ListEntry> entries;
};

struct ShareMemory {
  std::map<std::string, CachedList> lists;
  std::map<std::string, std::vector<trust::ListEntry>> resets;
  std::map<std::string, std::string> peer_names;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> voids;
  std::uint64_t wait_until = 0;
  std::uint64_t read_count = 0;
  std::set<std::string> failed_claims;
};

struct Person {
  std::string account_id;
  std::string name;
  std::string fingerprint;
  std::string listed;
};

struct ShareOffer {
  std::string team_id;
  std::string owner;
  std::string owner_label;
  std::optional<std::string> note;
};

struct LeftStore {
  std::string team_id;
  std::string owner;
  std::string device;
  bool this_device = false;
};

struct MemberStatus {
  std::string account;
  std::string label;
  bool joined = false;
  bool suspended = false;
  bool pins_us = false;
};

struct EndedMember {
  std::string account;
  std::string label;
  bool left = false;
};

struct StoreStatus {
  std::string team_id;
  std::vector<MemberStatus> members;
  std::vector<EndedMember> ended;
  std::vector<std::string> accounts;
  std::vector<std::string> unverified;
  std::vector<std::string> relied_on;
  std::optional<std::string> owner;
  std::optional<std::string> owner_label;
  bool not_member = false;
  bool voided = false;
  bool owner_suspended = false;
};

struct ShareStatus {
  std::optional<std::uint64_t> wait;
  std::vector<ShareOffer> offers;
  std::vector<StoreStatus> stores;
  std::vector<std::string> suspended;
  std::vector<std::string> refused;
  std::vector<LeftStore> left_stores;
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> dropped;
  std::vector<client::StoreDevice> added_devices;
  std::vector<std::string> conflicts;
  std::vector<std::string> claims;
  std::optional<std::vector<client::GroupMember>> group_members;
  std::optional<std::vector<client::VaultStoreView>> vault_stores;
  std::optional<std::uint64_t> started;  // seconds of the account clock
  std::map<std::string, std::string> names;
  std::map<std::string, Person> people;
  std::map<std::string, std::pair<std::string, std::string>> device_names;
  std::map<std::string, std::uint64_t> asked;

  // The display text of an account.
  std::string name_of(std::string_view account) const;
  // From when the device lists of the store's relied-on accounts are known; none when one
  // of them was not read.
  std::optional<std::uint64_t> asked_for(std::string_view team_id) const;
};

}  // namespace tovrel::connect::share
