// The owner's other computers as the window holds them: one row per Mac whose feed the questions
// worker reads (the feed itself, or why there is none), the check that tells the frame when
// the worker's list changed, and the environment rows that the agents and bouncer screens
// pick from.
//
// Plain values and pure functions; thread-safe. The window keeps its rows on the GUI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/questions_worker/feed_reader.hpp"
#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::desktop::remote_feeds {

using questions::feed::Feed;
using questions::feed_reader::OtherMac;

// Why a Mac shows no feed: this computer does not sync the vault that carries it, or the feed is
// newer than this computer understands.
enum class NoFeed : std::uint8_t { SyncFirst = 0, UpdateFirst = 1 };
// The same two reasons for a readable feed whose newest attempt failed.
using FeedProblem = NoFeed;

struct RemoteMac {
  std::string id;  // the Mac's device uuid
  std::string name;
  std::variant<Feed, NoFeed> feed;
  std::uint64_t number = 0;  // when the worker read the feed, or last failed to
  std::optional<FeedProblem> problem;

  static RemoteMac from(const OtherMac& mac);
  const Feed* readable() const { return std::get_if<Feed>(&feed); }
  friend bool operator==(const RemoteMac&, const RemoteMac&) = default;
};

// None when `macs` holds the same Macs as `rows`, in the same order; else the new rows.
std::optional<std::vector<RemoteMac>> changed_rows(const std::vector<RemoteMac>& rows, std::span<const OtherMac> macs);

// The environment picker's rows: this computer, each other computer of `rows` and each trusted Mac
// that only the vault knows, leaving out the ids in `leave_out`; sorted for the picker.
std::vector<desktop::ui::bouncer::Environment> environments(std::string_view this_mac, const std::set<std::string>& leave_out,
                                                            std::span<const vault::trusted_device::TrustedDevice> trusted,
                                                            const std::vector<RemoteMac>& rows);

}  // namespace tovrel::desktop::remote_feeds
