/*
 * Creates teams as two sets of rows: the team's own store file with its team, owner, device and
 * audit rows, and a row in the relay's directory that holds the file key.
 * make_team_file_with_device builds the file, and create_from_code or one of the register
 * functions writes the directory side. Failures come back as values and end a transaction early. A
 * store file lies outside the directory's transaction, so a caller must delete a file whose
 * directory rows were not written. The last functions read or extend existing stores for recovery
 * and for account devices.
 */
#include "relay/hub/team_creation.hpp"

#include <cctype>
#include <system_error>

#include "common/crypto.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/team_schema.hpp"

namespace tovrel_relay::server::hub {
namespace {

using store::db;
using tovrel::json::Json;

// New ids are drawn until one names no file yet, at most this many times.
constexpr int kIdTries = 8;
// Counted in bytes, not letters: 32 two-byte UTF-8 letters already fill it.
constexpr std::size_t kMaxNameBytes = 64;
// The team id and an underscore are added to this before the token is drawn, so an owner token
// starts with the id of its own team.
constexpr std::string_view kMemberTokenPrefix = "tovrel_mbr_";

// Takes the prepare result itself, so that callers bind under `if (stmt)` and leave a failed
// prepare to be reported here, in one place with a failed run.
RelayResult<std::int64_t> insert(Connection& conn, tovrel::sql::DbResult<tovrel::sql::Statement>& stmt) {
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  // The connection remembers only its latest insert, so the row id is read before another insert
  // can replace it.
  return conn.last_insert_rowid();
}

// The result is a view into the caller's text and must not outlive it. A text of blanks only comes
// back empty, which the name checks then refuse.
std::string_view trim(std::string_view text) {
  // std::isspace is undefined for negative values, and a UTF-8 byte above 127 is negative where
  // char is signed, hence the cast.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A control character: below 32, 127, or U+0080 to U+009F (0xC2 0x80-0x9F in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7f) return true;
    if (u == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Only tests the names: the trimmed copy that checked_team_name makes is dropped, so the caller
// must trim the team name again before storing it.
RelayStatus check_names(std::string_view team_name, std::string_view owner_name) {
  if (auto team = checked_team_name(team_name); !team) return std::unexpected(team.error());
  return check_member_name(owner_name);
}

}  // namespace

// Nothing is trimmed here, so "ada " is refused for its trailing space although a team name of
// that form would pass. The size is tested before the characters, and the cast keeps std::isalnum
// defined for bytes above 127.
RelayStatus check_member_name(std::string_view owner_name) {
  const bool owner_ok = !owner_name.empty() && owner_name.size() <= kMaxNameBytes &&
                        std::all_of(owner_name.begin(), owner_name.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
                        });
  if (!owner_ok) {
    return tovrel::fail("invalid_request",
                        "A member name is 1 to 64 bytes of letters, digits, dot, dash, and underscore.");
  }
  return {};
}

// Starts from a default TeamLimits, so a limit that is not set here keeps its default value.
directory::TeamLimits personal_limits() {
  directory::TeamLimits limits;
  limits.agents = 20;
  limits.runs_per_hour = 120;
  limits.pending_runs = 10;
  limits.agent_requests = 16;
  return limits;
}

namespace {

// A failed random source ends the search at once, while a taken id only costs one of the tries.
RelayResult<ids::TeamId> fresh_team_id(const config::RelayConfig& config) {
  for (int i = 0; i < kIdTries; ++i) {
    auto id = ids::TeamId::generate();
    if (!id) return tovrel::fail("relay_error", "The system has no random source.");
    std::error_code ec;
    // symlink_status does not follow links, so even a link whose target is gone counts as a taken
    // path.
    if (!std::filesystem::exists(std::filesystem::symlink_status(config.team_path(*id), ec))) return id;
  }
  return tovrel::fail("relay_error", "No new team id was free. Try again.");
}

// Keeps three outcomes apart: a database error, no row (an empty optional) and the first column of
// the first row. It takes a prepare result that may have failed, as insert does, so callers may
// bind only when it holds a statement.
RelayResult<std::optional<std::int64_t>> first_id(tovrel::sql::DbResult<tovrel::sql::Statement>& stmt) {
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(stmt->column_int(0));
}

// Writes the directory's row, not the row inside the team's own store. It stores the name as
// given, so callers pass it trimmed.
RelayStatus insert_team_row(Connection& conn, const ids::TeamId& team, std::string_view name,
                            std::string_view file_key, std::uint64_t now) {
  // Neither kind nor limits is listed, so both start as the schema sets them;
  // register_personal_team fills in limits with a second statement.
  auto stmt = conn.prepare(
      "INSERT INTO team (id, name, file_key, state, legacy, created_at) VALUES (?1, ?2, ?3, 'active', ?4, ?5)");
  if (stmt) stmt->bind(1, team.str()).bind(2, name).bind(3, file_key).bind(4, 0).bind(5, clamp_i64(now));
  // The row id is dropped because callers know the team by its text id.
  if (auto ok = insert(conn, stmt); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

// The size limit holds after trimming: 64 letters with a space at each end are 66 bytes and pass
// as 64. A tab at an end is trimmed away, but a tab inside the name is a control character and is
// refused.
RelayResult<std::string> checked_team_name(std::string_view name) {
  const std::string_view team = trim(name);
  if (team.empty() || team.size() > kMaxNameBytes || has_control_character(team)) {
    return tovrel::fail("invalid_request", "The team name is 1 to 64 bytes with no control character.");
  }
  return std::string(team);
}

// The label only fills the error message: "device" gives "The device name is 1 to 64 bytes with no
// control character."
RelayResult<std::string> checked_label(std::string_view text, std::string_view label) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes || has_control_character(trimmed)) {
    return tovrel::fail("invalid_request",
                        "The " + std::string(label) + " name is 1 to 64 bytes with no control character.");
  }
  return std::string(trimmed);
}

// The audit row itself is the marker, so a second call writes nothing. Call it inside a
// transaction, as team_file_tx does, so that the look and the write belong together.
RelayStatus end_host_bootstrap_on(Connection& conn, const audit::Audit& audit, std::uint64_t now) {
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM audit WHERE action = 'host_bootstrap_ended')");
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // SELECT EXISTS yields one row with 0 or 1 whatever the table holds, so column 0 can be read
  // without testing for a missing row.
  if (stmt->column_int(0) != 0) return {};
  auto written = audit.write_on(conn, now, "relay", "host_bootstrap_ended", std::nullopt, Json::object());
  if (!written) return std::unexpected(written.error());
  return {};
}

// Must run inside a transaction on the new store, because a failure halfway returns without
// undoing the rows already written. The owner goes in before the device, whose row needs the
// owner's id.
RelayResult<ids::MemberId> team_file_tx(Connection& conn, const audit::Audit& audit, const TeamFileInputs& in) {
  // A team store describes one team, in the row with id 1; lift_token_window relies on that fixed
  // id.
  auto team = conn.prepare("INSERT INTO team (id, name, created_at, member_tokens_until) VALUES (1, ?1, ?2, ?3)");
  // The end of the token window is the creation time plus the window's length. The addition
  // saturates, since a plain signed sum past the 64-bit range would be undefined.
  if (team) {
    team->bind(1, in.team_name).bind(2, clamp_i64(in.now))
        .bind(3, saturating_add(clamp_i64(in.now), store::kMemberTokenWindowSeconds));
  }
  if (auto ok = insert(conn, team); !ok) return std::unexpected(ok.error());
  auto member = conn.prepare("INSERT INTO member (name, role, token_hash, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (member) {
    member->bind(1, in.owner_name).bind(2, "owner").bind(4, clamp_i64(in.now));
    // A team with a device is entered by that device's key; the token is the way in of one without.
    if (in.device) {
      member->bind_null(3);
    } else {
      member->bind_blob(3, in.token_hash);
    }
  }
  auto owner_row = insert(conn, member);
  if (!owner_row) return std::unexpected(owner_row.error());
  const ids::MemberId owner(unsigned_of(*owner_row));
  if (in.device) {
    if (auto ok = end_host_bootstrap_on(conn, audit, in.now); !ok) return std::unexpected(ok.error());
    // The owner's first device is stored with key_holder 1; add_store_device writes 0 for the
    // devices it adds.
    auto device = conn.prepare(
        "INSERT INTO device (member_id, name, public_key, key_holder, created_at) VALUES (?1, ?2, ?3, 1, ?4)");
    if (device) {
      device->bind(1, clamp_i64(owner.value)).bind(2, in.device->name).bind_blob(3, in.device->public_key)
          .bind(4, clamp_i64(in.now));
    }
    auto device_row = insert(conn, device);
    if (!device_row) return std::unexpected(device_row.error());
    const Json added{{"device_id", unsigned_of(*device_row)}, {"member_id", owner.value}, {"name", in.device->name}};
    if (auto ok = audit.write_on(conn, in.now, "relay", "device_added", std::nullopt, added); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Written last, so the audit of a team with a device reads host_bootstrap_ended, device_added,
  // team_created. It names the owner and the team but leaves out the owner token.
  const Json created{{"owner", in.owner_name}, {"owner_id", owner.value}, {"team", in.team_name},
                     {"team_id", in.team.str()}};
  if (auto ok = audit.write_on(conn, in.now, "relay", "team_created", std::nullopt, created); !ok) {
    return std::unexpected(ok.error());
  }
  return owner;
}

// Runs from the cheap checks to the lasting effect: names, id, file key, token, then the file with
// its first rows. A failure in the earlier steps therefore returns before a file exists. The
// caller gets the token in clear in the result, while the store gets at most its hash.
RelayResult<NewTeam> make_team_file_with_device(const config::RelayConfig& config, std::string_view team_name,
                                                std::string_view owner_name, std::uint64_t now,
                                                const std::optional<NewDevice>& device,
                                                std::optional<ids::TeamId> team) {
  if (auto ok = check_names(team_name, owner_name); !ok) return std::unexpected(ok.error());
  if (!team) {
    auto fresh = fresh_team_id(config);
    if (!fresh) return std::unexpected(fresh.error());
    team = std::move(*fresh);
  }
  NewTeam made(*team);
  const auto path = config.team_path(made.id);
  // A plain store draws no key and leaves made.file_key as constructed; a keyed one needs its key
  // before the file can be created.
  const bool plain = store::plain_allowed(config).has_value();
  if (!plain) {
    auto key = secret::new_file_key();
    if (!key) return std::unexpected(key.error());
    made.file_key = std::move(*key);
  }
  // The id must be settled by now, because it becomes part of the token. The token is drawn for a
  // team with a device too, but team_file_tx then stores no hash for it.
  auto token = directory::new_token(std::string(kMemberTokenPrefix) + made.id.str() + "_");
  if (!token) return std::unexpected(token.error());
  made.owner_token = std::move(*token);
  // inputs keeps only a view of the name, so this trimmed copy must live until the store is
  // created.
  const std::string stored_name(trim(team_name));
  // Holds views and references to stored_name, made.id, owner_name and device, all of which
  // outlive the call that uses them. Only the SHA-256 of the token goes in, 32 bytes.
  const TeamFileInputs inputs{stored_name, made.id, owner_name, device,
                              tovrel::crypto::sha256(made.owner_token.bytes().bytes()), now};
  // The first rows go in the schema's transaction: a new file is synced once, and a failure
  // leaves no file behind.
  std::optional<ids::MemberId> owner;
  // The callback can return only a status, so it hands the owner's id out through the captured
  // optional.
  const store::Store::FirstRows first = [&](Connection& conn) -> RelayStatus {
    auto made_owner = team_file_tx(conn, *made.audit, inputs);
    if (!made_owner) return std::unexpected(made_owner.error());
    owner = *made_owner;
    return {};
  };
  auto created = plain ? store::Store::create_team_plain(path, config, first)
                       : store::Store::create_team(path, made.file_key.view(), first);
  if (!created) return std::unexpected(created.error());
  made.store = std::move(*created);
  // Read only after creation has succeeded, since a failed callback leaves the optional empty.
  made.owner = *owner;
  return made;
}

// The directory transaction stays open while the team's file is made, which keeps to the lock
// order of directory first, team store second. Looking up the code and marking it used share that
// transaction, so one code cannot pass both steps for two teams.
RelayResult<NewTeam> create_from_code(directory::Directory& dir, const config::RelayConfig& config,
                                      std::string_view code, std::string_view team_name, std::string_view owner_name,
                                      const NewDevice& device, std::uint64_t now, std::optional<ids::TeamId>& made) {
  // The file step takes a reference to an optional device, so the device is wrapped once here,
  // outside the lambda, and lives through the whole transaction.
  const std::optional<NewDevice> with_device = device;
  return dir.store()->tx([&](Connection& conn) -> RelayResult<NewTeam> {
    // Looked up before the file step, so an unknown, used or expired code makes no file. A node
    // code without a listener gets the same kind of error and does not reveal that the code
    // exists.
    auto found = directory::find_team_code(conn, code, now);
    if (!found) return std::unexpected(found.error());
    // A node code pairs a node over its tailnet listener; a relay without one takes none.
    if (found->node && !config.tailnet_listener) {
      return tovrel::fail("invite_invalid", "The team code is not valid, was used, or expired.");
    }
    auto team = make_team_file_with_device(config, team_name, owner_name, now, with_device);
    if (!team) return std::unexpected(team.error());
    // Set before the next steps that can fail. Undoing the directory's rows does not remove the
    // file, and the caller finds it through this id.
    made = team->id;
    if (auto ok = directory::mark_team_code_used(conn, found->id, team->id, now); !ok) return std::unexpected(ok.error());
    // The name is trimmed here as well, so the directory and the team's store hold the same text:
    // "  Platform  " becomes "Platform" in both.
    if (auto ok = insert_team_row(conn, team->id, trim(team_name), team->file_key.view(), now); !ok) {
      return std::unexpected(ok.error());
    }
    const Json detail{{"code_id", found->id}, {"code_kind", found->node ? "node" : "operator"},
                      {"team_id", team->id.str()}};
    if (auto ok = dir.audit().write_on(conn, now, "relay", "team_created", std::nullopt, detail); !ok) {
      return std::unexpected(ok.error());
    }
    return team;
  });
}

// Expects the team's file to exist already and the name to be trimmed. The team row and its audit
// row are written together, and the audit row's id is the result.
RelayResult<ids::AuditId> register_device_team(directory::Directory& dir, const ids::TeamId& team,
                                               std::string_view team_name, std::string_view file_key,
                                               std::uint64_t now) {
  return dir.store()->tx([&](Connection& conn) -> RelayResult<ids::AuditId> {
    if (auto ok = insert_team_row(conn, team, team_name, file_key, now); !ok) return std::unexpected(ok.error());
    return dir.audit().write_on(conn, now, "relay", "team_created", std::nullopt,
                                Json{{"kind", "device"}, {"team_id", team.str()}});
  });
}

// Without an end time the owner's token is not bound to the first window, which a personal team
// needs because no device key gives another way in.
RelayStatus lift_token_window(store::Store& team_store) {
  auto lifted = team_store.tx([](Connection& conn) -> RelayResult<int> {
    if (auto ok = conn.exec("UPDATE team SET member_tokens_until = NULL WHERE id = 1"); !ok) {
      return std::unexpected(db(ok.error()));
    }
    return 0;
  });
  if (!lifted) return std::unexpected(lifted.error());
  return {};
}

// The limits arrive as finished JSON and are stored unparsed, so the caller must have built them
// in the stored form. The row, its limits and the audit entry succeed or fail together.
RelayStatus register_personal_team(directory::Directory& dir, const ids::TeamId& team, std::string_view team_name,
                                   std::string_view file_key, std::string_view limits_json, std::uint64_t now) {
  auto done = dir.store()->tx([&](Connection& conn) -> RelayResult<int> {
    if (auto ok = insert_team_row(conn, team, team_name, file_key, now); !ok) return std::unexpected(ok.error());
    auto limits = conn.prepare("UPDATE team SET limits = ?1 WHERE id = ?2");
    if (!limits) return std::unexpected(db(limits.error()));
    limits->bind(1, limits_json).bind(2, team.str());
    if (auto ok = limits->run(); !ok) return std::unexpected(db(ok.error()));
    auto row = dir.audit().write_on(conn, now, "relay", "team_created", std::nullopt,
                                    Json{{"kind", "personal"}, {"team_id", team.str()}});
    if (!row) return std::unexpected(row.error());
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

namespace {

// The key is tested before the room, so a key that was already used is reported as "busy" even
// when the relay is also full. An empty result means that both checks passed.
std::optional<ConnectRefusal> connect_checks_on(Connection& conn, const ConnectChecks& checks) {
  if (auto ok = directory::check_connect_key(conn, checks.key_hash, checks.per_day, checks.now); !ok) {
    return ConnectRefusal{ok.error(), "busy"};
  }
  if (auto ok = directory::check_connect_room(conn, checks.most_teams); !ok) return ConnectRefusal{ok.error(), "full"};
  return std::nullopt;
}

}  // namespace

// Writes nothing and reserves nothing; it lets a caller refuse early, before the work of making a
// file. register_connect_team decides.
std::optional<ConnectRefusal> connect_precheck(directory::Directory& dir, const ConnectChecks& checks) {
  return dir.store()->with([&](Connection& conn) { return connect_checks_on(conn, checks); });
}

RelayStatus register_connect_team(directory::Directory& dir, const ConnectChecks& checks, const ids::TeamId& team,
                                  std::string_view team_name, std::string_view file_key,
                                  const directory::TeamLimits& limits, std::optional<std::string>& label) {
  // The checks run again under the write lock: of two requests that both passed the
  // pre-check, the second to register sees the first one's rows.
  auto done = dir.store()->tx([&](Connection& conn) -> RelayResult<int> {
    if (auto refusal = connect_checks_on(conn, checks)) {
      // Set only for a refusal by the checks. After a database error the label keeps what the
      // caller had in it, so it cannot serve as the sign of failure.
      label = refusal->label;
      return std::unexpected(refusal->error);
    }
    // The team goes in before the key row that names it; connect_recovery_team later joins the two
    // on the team id.
    if (auto ok = directory::insert_connect_team(conn, team, team_name, file_key, limits, checks.now); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = directory::insert_connect_key(conn, checks.key_hash, team, checks.now); !ok) {
      return std::unexpected(ok.error());
    }
    auto row = dir.audit().write_on(conn, checks.now, "relay", "team_created", std::nullopt,
                                    Json{{"kind", "connect"}, {"team_id", team.str()}});
    if (!row) return std::unexpected(row.error());
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Takes a connection rather than the directory, so that the caller can keep the directory's lock
// across this read and what follows it.
RelayResult<ids::TeamId> connect_recovery_team(Connection& dir_conn, std::span<const std::uint8_t> key_hash) {
  auto stmt = dir_conn.prepare(
      "SELECT t.id FROM connect_key k JOIN team t ON t.id = k.team_id WHERE k.key_hash = ?1 AND t.state = 'active' AND "
      "t.kind = 'connect'");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind_blob(1, key_hash);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  std::optional<ids::TeamId> team;
  if (*row) team = ids::TeamId::parse(stmt->column_text(0));
  // No row and an id that does not parse end here alike. A suspended team has no matching row
  // either, so the caller sees the same error as for a used key.
  if (!team) return std::unexpected(directory::connect_key_used());
  return std::move(*team);
}

// Both the device and its member must be live: revoking the member is enough to end recovery, even
// if the device row itself is untouched.
RelayResult<RecoveredDevice> connect_recovery_device(store::Store& team_store, std::span<const std::uint8_t> public_key) {
  return team_store.with([&](Connection& conn) -> RelayResult<RecoveredDevice> {
    auto stmt = conn.prepare(
        "SELECT d.member_id, d.id FROM device d JOIN member m ON m.id = d.member_id WHERE d.public_key = ?1 AND "
        "d.revoked_at IS NULL AND m.revoked_at IS NULL");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind_blob(1, public_key);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return std::unexpected(directory::connect_key_used());
    return RecoveredDevice{ids::MemberId(unsigned_of(stmt->column_int(0))), ids::DeviceId(unsigned_of(stmt->column_int(1)))};
  });
}

// An empty optional means that this account has no store for the vault yet, which is not an error.
// The state is not part of the query, so a suspended store is found too.
RelayResult<std::optional<std::string>> existing_store(directory::Directory& dir, std::string_view account_id,
                                                       std::string_view vault_id) {
  return dir.store()->with([&](Connection& conn) -> RelayResult<std::optional<std::string>> {
    auto stmt = conn.prepare("SELECT id FROM team WHERE kind = 'account' AND account_id = ?1 AND vault_id = ?2");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, account_id).bind(2, vault_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(stmt->column_text(0));
  });
}

// For an owner who is known to have a device. Having none is an error here, unlike in first_id,
// where it is an empty result.
RelayResult<ids::DeviceId> owner_device(store::Store& team_store, ids::MemberId owner) {
  return team_store.with([&](Connection& conn) -> RelayResult<ids::DeviceId> {
    auto stmt = conn.prepare("SELECT id FROM device WHERE member_id = ?1 AND revoked_at IS NULL");
    if (stmt) stmt->bind(1, clamp_i64(owner.value));
    auto id = first_id(stmt);
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected(db(tovrel::sql::DbError{1, "no owner device"}));
    return ids::DeviceId(unsigned_of(**id));
  });
}

// Safe to repeat with the same key: the lookup and the inserts share one transaction, and a second
// call gives back the first call's device id.
RelayResult<std::uint64_t> add_store_device(store::Store& team_store, const audit::Audit& audit,
                                            std::span<const std::uint8_t> public_key, std::string_view member_name,
                                            std::string_view device_name, std::uint64_t now) {
  return team_store.tx([&](Connection& conn) -> RelayResult<std::uint64_t> {
    auto live = conn.prepare("SELECT id FROM device WHERE public_key = ?1 AND revoked_at IS NULL");
    if (live) live->bind_blob(1, public_key);
    auto existing = first_id(live);
    if (!existing) return std::unexpected(existing.error());
    // Returns before the audit write, so a repeated call adds no row. The names passed with it are
    // ignored, and the stored device keeps its own.
    if (*existing) return unsigned_of(**existing);
    // An account has one member per store, found by name. If the store's owner already carries
    // that name, the device joins the owner and no second member appears.
    auto member = conn.prepare("SELECT id FROM member WHERE name = ?1 AND revoked_at IS NULL");
    if (member) member->bind(1, member_name);
    auto member_id = first_id(member);
    if (!member_id) return std::unexpected(member_id.error());
    std::int64_t owner = 0;
    if (*member_id) {
      owner = **member_id;
    } else {
      // No token hash is given, so this member has no token and comes in by the device added next.
      auto added = conn.prepare("INSERT INTO member (name, role, created_at) VALUES (?1, 'member', ?2)");
      if (added) added->bind(1, member_name).bind(2, clamp_i64(now));
      auto row = insert(conn, added);
      if (!row) return std::unexpected(row.error());
      owner = *row;
    }
    auto device = conn.prepare(
        "INSERT INTO device (member_id, name, public_key, key_holder, created_at) VALUES (?1, ?2, ?3, 0, ?4)");
    if (device) device->bind(1, owner).bind(2, device_name).bind_blob(3, public_key).bind(4, clamp_i64(now));
    auto device_row = insert(conn, device);
    if (!device_row) return std::unexpected(device_row.error());
    const Json detail{{"device_id", unsigned_of(*device_row)}, {"member_id", unsigned_of(owner)}, {"name", device_name}};
    if (auto ok = audit.write_on(conn, now, "relay", "device_added", std::nullopt, detail); !ok) {
      return std::unexpected(ok.error());
    }
    return unsigned_of(*device_row);
  });
}

}  // namespace tovrel_relay::server::hub
