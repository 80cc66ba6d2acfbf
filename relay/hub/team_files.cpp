// The files of teams in the data directory's "teams" folder: deleting a team's files, and
// the sweep at start that deletes files without a directory row.
#include <string>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "relay/hub/hub.hpp"

namespace tovrel_relay::server::hub {
namespace {

namespace fs = std::filesystem;

// What a team's store file leaves beside itself: its journal and the copies of migrations.
constexpr std::string_view kSideFiles[] = {"-journal", ".pre-v3", ".pre-v3.tmp", ".pre-v4", ".pre-v4.tmp",
                                           ".pre-v5",  ".pre-v5.tmp", ".pre-v6", ".pre-v6.tmp", ".pre-v7",
                                           ".pre-v7.tmp", ".pre-v8", ".pre-v8.tmp"};

bool remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !ec || ec == std::errc::no_such_file_or_directory;
}

}  // namespace

RelayStatus remove_team_file(const config::RelayConfig& config, const ids::TeamId& team) {
  const auto path = config.team_path(team);
  if (!remove_file(path)) return tovrel::fail("relay_error", "The team file cannot be deleted.");
  for (std::string_view ending : kSideFiles) {
    auto side = path;
    side += std::string(ending);
    if (!remove_file(side)) return tovrel::fail("relay_error", "The team file cannot be deleted.");
  }
  std::error_code ec;
  fs::remove_all(config.sync_dir(team), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return tovrel::fail("relay_error", "The snapshots of the team cannot be deleted.");
  }
  return {};
}

void sweep_orphans(const config::RelayConfig& config, const std::vector<ids::TeamId>& known) {
  std::error_code ec;
  fs::directory_iterator entries(config.data_dir / "teams", ec);
  if (ec) return;
  // Looked up by hash: a search of the list for each file made a start quadratic in the teams.
  std::unordered_set<std::string> rows;
  rows.reserve(known.size());
  for (const auto& id : known) rows.insert(id.str());
  std::vector<ids::TeamId> orphans;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".db")) continue;
    auto id = ids::TeamId::parse(std::string_view(name).substr(0, name.size() - 3));
    if (!id || rows.contains(id->str())) continue;
    orphans.push_back(std::move(*id));
  }
  for (const auto& id : orphans) {
    if (remove_team_file(config, id)) {
      report(fmt::format("removed the file of team {}: relay.db has no row for it (its creation stopped before the "
                         "commit), so no key opens it",
                         id.str()));
    } else {
      report(fmt::format("the file of team {} has no row in relay.db and could not be removed", id.str()));
    }
  }
}

}  // namespace tovrel_relay::server::hub
