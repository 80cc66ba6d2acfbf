/*
 * Starts the relay's hub, serves lookups of its open teams and shuts it down. Hub::open locks the
 * data directory, checks and opens the directory database, finishes interrupted migrations, sweeps
 * orphan files, and then opens the stores on several threads. Each store passes through
 * register_team, which prepares it and puts its Core into `teams_`, where lookups by id or token
 * find it. A team that fails to open is reported and left out, while the start goes on. close_all
 * closes the Cores before it gives up the directory lock.
 */
#include "relay/hub/hub.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "relay/cutover/cutover.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/open_stores.hpp"

namespace tovrel_relay::server::hub {
namespace {

namespace fs = std::filesystem;
using tovrel::sql::Connection;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kKiB = 1024;
// Counted in KiB, as set_cache_kib takes it. It applies per store: 1,000 stores at this setting
// add up to 62.5 MiB.
constexpr std::uint64_t kConnectCacheKib = 64;
// The directory of a hosted service grows by a few KiB an account, and every creation touches
// pages all over its indexes: its page cache holds the indexes of many accounts.
constexpr std::uint64_t kConnectDirectoryCacheKib = 16 * 1024;

// A symbolic link counts as present even when its target is missing, so the callers below do not
// rename over one. The error code overload keeps a failed lookup from throwing.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Picks the advice printed after a store fails to open. Outside connect mode the operator may
// suspend or delete the team. In connect mode both texts say to keep the file, and its header
// decides whether the cause is given as a missed conversion.
std::string open_hint(const config::RelayConfig& config, const fs::path& path) {
  if (!config.connect.connect_mode) return "Suspend or delete it with `tovrel-relay admin`.";
  if (cutover::plain_header(path)) {
    return "Nothing was changed; keep the file, and restore it from a backup of this relay "
           "(docs/operations/connect.md, section 8).";
  }
  return "Its file is encrypted: the cutover did not convert it. Nothing was changed; keep the file, and restore the "
         "data directory from a backup (docs/operations/connect.md, sections 8 and 10).";
}

}  // namespace

// The lock lasts as long as the returned descriptor, so the caller must hold on to it while it
// uses the directory. create_directories returns true just when it made something, so an existing
// directory keeps the mode its owner gave it.
RelayResult<tovrel::files::UniqueFd> lock_data_dir(const config::RelayConfig& config) {
  std::error_code ec;
  // A data directory made here is private at once: it will hold the operator socket.
  if (fs::create_directories(config.data_dir, ec) && ::chmod(config.data_dir.c_str(), 0700) != 0) {
    return tovrel::fail("relay_error", "The data directory cannot be created.");
  }
  if (ec || !fs::is_directory(config.data_dir)) return tovrel::fail("relay_error", "The data directory cannot be created.");
  const auto path = config.data_dir / "relay.lock";
  // O_NOFOLLOW refuses a link planted under the lock's name. O_CLOEXEC keeps the descriptor out of
  // programs started later, which would otherwise hold the lock after this process ends.
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return tovrel::fail("relay_error", "The lock file of the data directory cannot be opened.");
  // LOCK_NB fails at once instead of waiting for the other process. The kernel holds the lock, not
  // the file's existence, so a relay.lock left by a crash does not block the next start.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return tovrel::fail("conflict", "Another relay process uses this data directory. Stop it first.");
  }
  return fd;
}

// Can run at each start: a rename happens only when its source exists and its target does not, so
// finished moves are skipped. A failed rename prints nothing and is tried again at the next start.
void finish_migration(const config::RelayConfig& config, const std::vector<directory::TeamRow>& rows) {
  for (const auto& row : rows) {
    const auto path = config.team_path(row.id);
    auto migrating = path;
    // Appends to the file name itself, where `/=` would add a path component: `x.db` becomes
    // `x.db.migrating`.
    migrating += ".migrating";
    // With a file already at the final path, the copy is left alone, because rename would silently
    // replace that file.
    if (exists_no_follow(path) || !exists_no_follow(migrating)) continue;
    std::error_code ec;
    fs::rename(migrating, path, ec);
    if (!ec) report(fmt::format("finished the migration of team {}", row.id.str()));
  }
  const auto legacy = std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.legacy; });
  // Without a legacy row the directory names no team that came from team.db, so the old file keeps
  // its name.
  if (legacy == rows.end()) return;
  const auto old = config.data_dir / "team.db";
  const auto kept = config.data_dir / "team.db.pre-teams";
  if (!exists_no_follow(old) || exists_no_follow(kept)) return;
  std::error_code ec;
  fs::rename(old, kept, ec);
  if (!ec) report("renamed the migrated team.db to team.db.pre-teams");
}

// Nullopt means no cap. A connect team with 10 MiB of questions, 20 MiB of feed, 1000 items, one
// member and no sync gets 10 + 20 + 8 + 15.625 = 53.625 MiB; a nonzero sync limit adds 16. An
// account store of three members gets 2 + 24 = 26 MiB. Sums saturate, so huge limits do not wrap
// round to a tiny cap.
std::optional<std::uint64_t> file_cap(TeamKind kind, const TeamLimits& limits) {
  // The first member is covered by the base size. The test for zero stops the unsigned subtraction
  // from wrapping.
  const std::uint64_t extra_members = limits.members == 0 ? 0 : limits.members - 1;
  const std::uint64_t member_bytes = saturating_mul_u64(extra_members, kMiB);
  switch (kind) {
    case TeamKind::operator_:
      return std::nullopt;
    case TeamKind::connect: {
      std::uint64_t cap = saturating_add_u64(limits.question_bytes, limits.feed_bytes);
      cap = saturating_add_u64(cap, 8 * kMiB);
      cap = saturating_add_u64(cap, saturating_mul_u64(limits.items, 16 * kKiB));
      cap = saturating_add_u64(cap, member_bytes);
      if (limits.sync_bytes != 0) cap = saturating_add_u64(cap, 16 * kMiB);
      return cap;
    }
    case TeamKind::account:
      return saturating_add_u64(member_bytes, 24 * kMiB);
  }
  return std::nullopt;
}

// Members are initialised in the order the class declares them. `public_host_` reads `config_`,
// since the parameter is moved from by then, so `config_` must stay declared before it.
Hub::Hub(std::shared_ptr<const config::RelayConfig> config, directory::Directory directory, StopFlag stop,
         tovrel::files::UniqueFd lock_file)
    : config_(std::move(config)),
      directory_(std::move(directory)),
      public_host_(config::public_host(config_->public_url)),
      stop_(std::move(stop)),
      lock_file_(std::move(lock_file)) {}

RelayResult<std::shared_ptr<Hub>> Hub::open(config::RelayConfig settings, StopFlag stop) {
  // Taken before anything is read or changed, so two processes cannot both migrate or sweep the
  // same files. An early return below releases it again.
  auto lock = lock_data_dir(settings);
  if (!lock) return std::unexpected(lock.error());
  // Without relay.db, an old team.db decides between the advice to migrate and the advice to run
  // init.
  if (!exists_no_follow(settings.data_dir / "relay.db")) {
    if (!exists_no_follow(settings.data_dir / "team.db")) {
      return tovrel::fail("relay_error", "There is no relay in the data directory. Run `tovrel-relay init` first.");
    }
    return tovrel::fail("relay_error",
                        "This data directory holds the vault of a relay from before teams. Run `tovrel-relay migrate` "
                        "first.");
  }
  if (auto ok = cutover::check_start(settings); !ok) return std::unexpected(ok.error());
  auto directory = directory::Directory::open(settings);
  if (!directory) return std::unexpected(directory.error());
  // Store files stay within a bound of their own, whatever the number of teams; the rest of
  // the limit is for the directory, sockets and backups.
  (void)store::raise_open_file_limit();
  // The rule packs, the push worker and the account service start here once they land.
  auto config = std::make_shared<const config::RelayConfig>(std::move(settings));
  // The constructor is private, which make_shared cannot reach. From here on the hub owns the
  // lock.
  std::shared_ptr<Hub> hub(new Hub(config, std::move(*directory), std::move(stop), std::move(*lock)));
  if (config->connect.connect_mode) {
    // The account service's reads go beside its writes: a read waits for no commit's syncs.
    auto& dir_store = *hub->directory_.store();
    if (auto ok = dir_store.set_cache_kib(kConnectDirectoryCacheKib); !ok) return std::unexpected(ok.error());
    if (auto ok = dir_store.add_readers(config->data_dir / "relay.db", std::nullopt); !ok) {
      return std::unexpected(ok.error());
    }
  }

  auto rows = hub->directory_.store()->with([](Connection& conn) { return directory::read_teams(conn); });
  if (!rows) return std::unexpected(rows.error());
  // Comes before the stores are opened, because open_team looks for a store at its final path
  // alone.
  finish_migration(*config, *rows);
  std::vector<ids::TeamId> known;
  // Takes in the suspended teams and those not served in this mode too: the sweep deletes the
  // files of teams missing from this list.
  for (const auto& row : *rows) known.push_back(row.id);
  sweep_orphans(*config, known);
  for (const auto& row : *rows) {
    // Written without `legacy_mutex_`, as no other thread can see the hub yet.
    if (row.legacy) hub->legacy_team_ = row.id;
  }
  const bool connect = config->connect.connect_mode;
  // Points into `rows`, which must stay unchanged until open_rows returns.
  std::vector<const directory::TeamRow*> to_open;
  for (const auto& row : *rows) {
    if (connect && row.kind != TeamKind::account) {
      report(fmt::format("team {} is not a vault store and is not served in connect mode", row.id.str()));
      continue;
    }
    if (!row.suspended) to_open.push_back(&row);
  }
  hub->open_rows(to_open);
  // Must follow open_rows, since it finds the stores through `teams_`.
  if (connect) hub->apply_removals_at_start();
  return hub;
}

void Hub::open_rows(const std::vector<const directory::TeamRow*>& rows) {
  if (rows.empty()) return;
  // hardware_concurrency may return 0 when the number is unknown; the outer max then leaves one
  // thread.
  const unsigned parallel = std::max(1u, std::min(kMaxOpeners, std::thread::hardware_concurrency()));
  // Rounds up so that no row is left over: 20 rows on 8 threads give (20 + 7) / 8 = 3 a chunk,
  // which makes six chunks of 3 and a last one of 2.
  const std::size_t chunk = std::max<std::size_t>(1, (rows.size() + parallel - 1) / parallel);
  const auto open_chunk = [this, &rows](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& row = *rows[i];
      // A failure costs just this team its service; the loop goes on with the next row.
      if (auto opened = open_team(row); !opened) {
        report(fmt::format("team {} cannot be opened and is out of service: {} {}", row.id.str(),
                           opened.error().message, open_hint(*config_, config_->team_path(row.id))));
      }
    }
  };
  // A jthread joins when destroyed, so this function returns after the last chunk is done, and
  // `rows` outlives the threads that read it.
  std::vector<std::jthread> workers;
  std::size_t from = 0;
  for (; from < rows.size(); from += chunk) {
    const std::size_t to = std::min(rows.size(), from + chunk);
    try {
      workers.emplace_back(open_chunk, from, to);
    } catch (const std::system_error&) {
      open_chunk(from, to);  // no thread to spare: this chunk opens on the caller's thread
    }
  }
}

// Outside connect mode the store is opened right here with the file key from its row. In connect
// mode the store is plain and stays closed, so register_team takes its branch for stores that are
// not open.
RelayResult<CoreHandle> Hub::open_team(const directory::TeamRow& row) {
  const auto path = config_->team_path(row.id);
  if (!config_->connect.connect_mode) {
    auto store = store::Store::open_team(path, row.file_key.view());
    if (!store) return std::unexpected(store.error());
    return register_team(row.id, std::move(*store), row.limits, row.kind);
  }
  // The many small vault stores of a hosted service open on their first request, so that a
  // start costs no file per store.
  auto store = store::Store::unopened_team_plain(path, *config_);
  if (!store) return std::unexpected(store.error());
  auto core = register_team(row.id, std::move(*store), row.limits, row.kind);
  // Nothing in a vault store comes due with time but what its own requests leave, and those
  // make it due again: an unopened one stays closed through the maintenance passes.
  if (core && row.kind == TeamKind::account) (*core)->quiet_epoch().store((*core)->store()->write_epoch());
  return core;
}

// One query finds the stores with queued removals, so the others can stay closed. A failure is
// reported and does not stop the start.
void Hub::apply_removals_at_start() {
  auto teams = directory_.store()->with([](Connection& conn) -> RelayResult<std::vector<std::string>> {
    auto stmt = conn.prepare("SELECT DISTINCT team_id FROM account_store_removal");
    if (!stmt) return std::unexpected(store::db(stmt.error()));
    std::vector<std::string> out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return out;
      out.push_back(stmt->column_text(0));
    }
  });
  if (!teams) {
    report("the queued removals of vault store devices could not be read; the retry pass applies them");
    return;
  }
  const std::uint64_t now = now_unix();
  for (const auto& id : *teams) {
    const auto parsed = ids::TeamId::parse(id);
    const CoreHandle core = parsed ? team(*parsed) : nullptr;
    // A team id that does not parse, or whose team is not served, is passed over; its queue rows
    // stay as they are.
    if (!core || core->kind() != TeamKind::account) continue;
    if (auto ok = apply_queued_removals(core->id(), *core->store(), core->audit(), now); !ok) {
      report(fmt::format("the queued device removals of vault store {} wait for the retry pass: {}", id,
                         ok.error().message));
    }
  }
}

// The store is changed first and the queue row settled after it, so a stop in between leaves the
// removal queued. A failed revocation does not end the loop: it goes to settle_removal with the
// attempts so far. A failed directory write does end it.
RelayStatus Hub::apply_queued_removals(const ids::TeamId& team, store::Store& store, audit::Audit& audit,
                                       std::uint64_t now) {
  auto queued = team_removals(directory_, team.str());
  if (!queued) return std::unexpected(queued.error());
  for (const auto& removal : *queued) {
    const bool revoked = revoke_in_store(store, removal.store_device, now, removal.device_id, audit).has_value();
    if (auto ok = settle_removal(directory_, revoked, removal.team_id, removal.store_device, removal.attempts, now);
        !ok) {
      return ok;
    }
  }
  return {};
}

// Makes the Core visible as the last step, so no request finds a team whose cap, cache or queued
// removals are still being handled. Callers may run it in parallel, as open_rows does;
// `teams_mutex_` covers just the insertion.
RelayResult<CoreHandle> Hub::register_team(const ids::TeamId& team, store::StoreHandle store, const TeamLimits& limits,
                                           TeamKind kind, bool removals_queued) {
  const auto cap = file_cap(kind, limits);
  // The second call runs only if the first failed, which gives the cap one retry.
  if (!store->set_max_bytes(cap) && !store->set_max_bytes(cap)) {
    // Without its cap a hosted file could grow past its limits, so such a team is not served. An
    // operator team has no cap to enforce and goes on with a report.
    if (kind != TeamKind::operator_) {
      report(fmt::format("the file cap of team {} could not be set: the team is not served", team.str()));
      return tovrel::fail("relay_error", "The file cap of the team could not be set.");
    }
    report(fmt::format("the file cap of team {} could not be lifted", team.str()));
  }
  // Hosted stores are many and small: each keeps a small page cache, as connect teams do.
  if ((kind == TeamKind::connect || kind == TeamKind::account) && !store->set_cache_kib(kConnectCacheKib)) {
    report(fmt::format("the page cache of team {} could not be bounded", team.str()));
  }
  auto audit = audit::Audit::create();
  const std::uint64_t now = now_unix();
  if (!store->is_open()) {
    // A store that opens on demand ends them when it opens; its queued removals were
    // looked up for all stores at once (see `apply_removals_at_start`).
    store->on_first_open([audit, team](Connection& conn) -> RelayStatus {
      // Reads the clock again, because the first open may come long after registration. The
      // captured audit handle keeps the object alive until then.
      if (!end_ready_runs_on(conn, *audit, now_unix())) {
        report(fmt::format("the sessions of team {} from before the start could not be ended", team.str()));
      }
      // Success is returned in both cases, so sessions that could not be ended do not stop the
      // store from opening.
      return {};
    });
  } else {
    if (kind == TeamKind::account && removals_queued) {
      // A failure here keeps the team out of service, so a device whose removal is still queued
      // does not get in.
      if (auto ok = apply_queued_removals(team, *store, *audit, now); !ok) return std::unexpected(ok.error());
    }
    if (!end_ready_runs(*store, *audit, now)) {
      report(fmt::format("the sessions of team {} from before the start could not be ended", team.str()));
    }
  }
  auto core = std::make_shared<Core>(CoreParts{team, public_host_, config_, std::move(store), std::move(audit),
                                               counters_, directory_.store(), directory_.audit_handle(), stop_,
                                               limits, kind, store_devices_});
  {
    std::unique_lock lock(teams_mutex_);
    // Replaces a Core already stored under this id; whoever holds the old handle keeps the old
    // Core alive.
    teams_[team] = core;
  }
  // The pushes of the team's open questions are recovered here once push lands.
  return core;
}

// Returns a copy of the shared handle, so the Core stays valid after the lock is released, even if
// the team is taken out of the map meanwhile.
CoreHandle Hub::team(const ids::TeamId& team) const {
  std::shared_lock lock(teams_mutex_);
  const auto found = teams_.find(team);
  return found == teams_.end() ? nullptr : found->second;
}

// A snapshot in no particular order. Callers can work through it without holding the lock.
std::vector<CoreHandle> Hub::all() const {
  std::shared_lock lock(teams_mutex_);
  std::vector<CoreHandle> out;
  out.reserve(teams_.size());
  for (const auto& [id, core] : teams_) out.push_back(core);
  return out;
}

// Only finds the team and does not check the token against its store, so a result is no proof that
// the token is valid. Null means a token that does not parse, a team that is not open, or a kind
// that needs a team id and has none.
CoreHandle Hub::for_token(std::string_view token) const {
  const auto parsed = secret::parse_token(token);
  if (!parsed) return nullptr;
  if (parsed->team) return team(*parsed->team);
  if (parsed->kind != secret::TokenKind::member && parsed->kind != secret::TokenKind::agent) return nullptr;
  std::optional<ids::TeamId> legacy;
  {
    std::shared_lock lock(legacy_mutex_);
    // Copies the id out so that this lock is released before `team` takes `teams_mutex_`.
    legacy = legacy_team_;
  }
  return legacy ? team(*legacy) : nullptr;
}

// Reads the directory rather than `teams_`, so it also answers for suspended teams. An error means
// the read failed; an empty optional means an unknown id or another kind of team.
RelayResult<std::optional<std::string>> Hub::account_of_team(const ids::TeamId& team) {
  auto row = directory_.store()->with([&](Connection& conn) { return directory::team_by_id(conn, team); });
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->kind != TeamKind::account) return std::optional<std::string>{};
  return (*row)->account_id;
}

void Hub::close_all() {
  // Closes the stores before the lock goes, so another relay process cannot start on files still
  // in use here.
  for (const auto& core : all()) core->close();
  std::optional<tovrel::files::UniqueFd> file;
  {
    std::lock_guard lock(lock_file_mutex_);
    // Swapping leaves `lock_file_` empty, so a second call finds nothing to unlock.
    file.swap(lock_file_);
  }
  if (file && file->valid()) (void)::flock(file->get(), LOCK_UN);  // closing releases it in any case
}

}  // namespace tovrel_relay::server::hub
