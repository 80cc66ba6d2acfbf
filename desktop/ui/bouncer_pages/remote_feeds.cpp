/*
 * Turns the worker's list of other computers into rows the window can keep, and those rows into
 * environments for the picker. `changed_rows` compares the kept rows with the new list field by
 * field and builds new ones through `RemoteMac::from` only on a difference. Both use the same
 * status mapping, so a row just built from a list always compares equal to it. `environments` then
 * merges this computer, the rows and the vault's trusted devices.
 */
#include "desktop/ui/bouncer_pages/remote_feeds.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/bouncer_pages/words.hpp"

namespace tovrel::desktop::remote_feeds {
namespace {

using desktop::ui::bouncer::DeviceScope;
using desktop::ui::bouncer::Environment;
using questions::feed_reader::FeedStatus;
using vault::trusted_device::TrustedDeviceKind;

constexpr std::string_view kThisMac = "This computer";
constexpr std::string_view kAnotherMac = "Another computer";

// Maps everything but `Malformed` to `SyncFirst`, `Fine` included, so `problem_of` must filter out
// `Fine` first.
NoFeed reason_of(FeedStatus status) {
  return status == FeedStatus::Malformed ? NoFeed::UpdateFirst : NoFeed::SyncFirst;
}

std::optional<FeedProblem> problem_of(FeedStatus status) {
  if (status == FeedStatus::Fine) return std::nullopt;
  return reason_of(status);
}

// The feed state of `mac` as a row holds it.
bool same_feed(const RemoteMac& row, const OtherMac& mac) {
  // A row without a feed has a null `readable()`, so a feed that has just arrived counts as a
  // change.
  if (const auto* feed = std::get_if<Feed>(&mac.feed)) return row.readable() && *row.readable() == *feed;
  const auto* none = std::get_if<NoFeed>(&row.feed);
  return none && *none == reason_of(std::get<FeedStatus>(mac.feed));
}

// The relay `device_id` is not compared because rows do not hold it.
bool same(const RemoteMac& row, const OtherMac& mac) {
  return row.id == mac.uuid && row.name == mac.name && row.number == mac.at && row.problem == problem_of(mac.status) &&
         same_feed(row, mac);
}

// Trims before testing for empty, so a name of blanks gets the fallback too.
std::string shown_name(std::string_view name, std::string_view empty) {
  std::string clipped = desktop::ui::bouncer::clip(text::trim_white_space(name));
  return clipped.empty() ? std::string(empty) : clipped;
}

}  // namespace

RemoteMac RemoteMac::from(const OtherMac& mac) {
  RemoteMac row;
  row.id = mac.uuid;
  row.name = mac.name;
  row.number = mac.at;
  row.problem = problem_of(mac.status);
  if (const auto* feed = std::get_if<Feed>(&mac.feed)) row.feed = *feed;
  else row.feed = reason_of(std::get<FeedStatus>(mac.feed));
  return row;
}

std::optional<std::vector<RemoteMac>> changed_rows(const std::vector<RemoteMac>& rows, std::span<const OtherMac> macs) {
  // The size check must come first: `std::equal` gets no end for `macs` and would read past a
  // shorter list.
  if (rows.size() == macs.size() && std::equal(rows.begin(), rows.end(), macs.begin(), same)) return std::nullopt;
  std::vector<RemoteMac> fresh;
  fresh.reserve(macs.size());
  for (const auto& mac : macs) fresh.push_back(RemoteMac::from(mac));
  return fresh;
}

std::vector<Environment> environments(std::string_view this_mac, const std::set<std::string>& leave_out,
                                      std::span<const vault::trusted_device::TrustedDevice> trusted,
                                      const std::vector<RemoteMac>& rows) {
  std::vector<Environment> out;
  Environment mac;
  mac.name = shown_name(this_mac, kThisMac);
  mac.scope = DeviceScope::this_mac();
  out.push_back(std::move(mac));
  // Holds views into the ids of `rows`, which stay alive and unchanged for the whole call.
  std::set<std::string_view> from_feeds;
  for (const auto& row : rows) {
    from_feeds.insert(row.id);
    if (leave_out.contains(row.id)) continue;
    Environment env;
    env.name = shown_name(row.name, kAnotherMac);
    env.scope = DeviceScope::device(row.id);
    if (const Feed* feed = row.readable()) {
      // The time the other computer made the feed, not when it was read here; without a feed, the
      // time of the last attempt stands in.
      env.last_report = feed->generated_at;
    } else {
      env.last_report = row.number;
      const bool sync_first = std::get<NoFeed>(row.feed) == NoFeed::SyncFirst;
      env.hint = fmt::format("{} the agents of {}.", sync_first ? "Sync this vault to see" : "Update Tovrel to see", env.name);
    }
    out.push_back(std::move(env));
  }
  for (const auto& device : trusted) {
    // Feed rows win over the vault's record of the same device, so a computer in both appears
    // once.
    if (device.kind != TrustedDeviceKind::Mac || leave_out.contains(device.uuid) || from_feeds.contains(device.uuid)) continue;
    Environment env;
    env.name = shown_name(device.name, kAnotherMac);
    env.scope = DeviceScope::device(device.uuid);
    env.unreadable = true;  // known only from the vault's trusted devices
    out.push_back(std::move(env));
  }
  desktop::ui::bouncer::sort_environments(out);
  return out;
}

}  // namespace tovrel::desktop::remote_feeds
