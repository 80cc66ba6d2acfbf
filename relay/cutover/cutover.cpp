/*
 * Decides whether the relay may start on a data directory, judging by what is on disk. check_start
 * looks at the form of relay.db and at relay.db.keyed first, and consults the cutover.json record
 * only in connect mode. If that record is neither absent nor done, unfinished inspects the files
 * and the team rows, and its first finding becomes the reason for refusing. If there is no
 * finding, the files outweigh the record and the relay starts with a notice on stderr.
 */
#include "relay/cutover/cutover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"

namespace tovrel_relay::server::cutover {
namespace {

// Spelled out with its closing NUL because all 16 bytes are compared.
constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr std::size_t kMaxRecordBytes = 1 << 20;

constexpr std::string_view kHint =
    "Run `tovrel-relay connect-cutover` again with the configuration before the cutover (the master key, "
    "TOVREL_RELAY_MODE unset): its dry run says what is left and the plan to confirm (docs/operations/connect.md, "
    "section 9.5).";

const std::vector<std::string> kOlderLeftovers = {"team.db", "team.db.pre-teams", "team.db-journal",
                                                  "relay.db.migrating", "relay.db.migrating-journal"};

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::unexpected<tovrel::Error> refuse(std::string message) { return tovrel::fail("relay_error", std::move(message)); }

// Returns the first problem under teams/ and collects in named the team ids that the file names
// carry. A directory that cannot be opened yields no finding.
std::optional<std::string> teams_finding(const fs::path& teams_dir, std::set<ids::TeamId>& named) {
  std::error_code ec;
  fs::directory_iterator it(teams_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Tested before the id is parsed, so such a file is reported whatever its name begins with.
    if (name.ends_with(".plain-journal") || name.ends_with(".plain")) return "teams/" + name + " is there";
    // The id is the text before the first dot: t_abcdefgh23.db gives t_abcdefgh23. Names that do
    // not parse are skipped.
    auto id = ids::TeamId::parse(std::string_view(name).substr(0, name.find('.')));
    if (!id) continue;
    named.insert(*id);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return "teams/" + name + " cannot be read";
    // Journals and anything that is not a regular file, such as a directory, are exempt because
    // they do not begin with a database header.
    if (S_ISREG(st.st_mode) && !name.ends_with("-journal") && !plain_header(it->path())) {
      return "teams/" + name + " is encrypted";
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& root_side_files() {
  static const std::vector<std::string> names = {"relay.db.work",  "relay.db.work-journal", "relay.db.plain",
                                                 "relay.db.plain-journal", "relay.db.keyed", "relay.db.keyed.tmp",
                                                 "cutover.json",   "cutover.json.tmp"};
  return names;
}

// True only if the file opens and its first 16 bytes are the SQLite header. A missing file, a
// shorter one, a read error or a symbolic link as the last path component gives false, so false
// alone does not prove encryption. O_NONBLOCK keeps the open from waiting on a named pipe.
bool plain_header(const fs::path& path) {
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  char head[16] = {};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it continues until all 16 are in.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::memcmp(head, kPlainHeader, sizeof head) == 0;
}

std::set<ids::TeamId> account_stores(const std::vector<directory::TeamRow>& rows) {
  std::set<ids::TeamId> ids;
  for (const auto& row : rows) {
    if (row.kind == directory::TeamKind::account) ids.insert(row.id);
  }
  return ids;
}

// Keeps a missing record apart from one that cannot be used, because check_start accepts the first
// and questions the second. Text that is not a JSON object is Unreadable. Only the exact string
// "done" counts as finished; any other state is kept as JSON text for the message, and a record
// without a state reads as null.
RecordState record_state(const fs::path& data_dir) {
  auto bytes = tovrel::files::read_text_file(data_dir / "cutover.json", kMaxRecordBytes);
  if (!bytes) return bytes.error().code == "not_found" ? RecordState(Absent{}) : RecordState(Unreadable{});
  auto parsed = tovrel::json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return Unreadable{};
  const auto state = parsed->find("state");
  if (state != parsed->end() && state->is_string() && state->get<std::string>() == "done") return Done{};
  return NotFinished{state == parsed->end() ? std::string("null") : state->dump()};
}

// Returns the first reason why the directory is not in finished form, or nothing if it is. The
// file checks come first, and the database is opened only once they have passed.
std::optional<std::string> unfinished(const fs::path& data_dir) {
  if (!plain_header(data_dir / "relay.db")) return "relay.db is encrypted";
  for (const auto& name : root_side_files()) {
    // The caller is already weighing the record itself, so neither it nor its temporary file may
    // count as a leftover.
    if (name.starts_with("cutover.json")) continue;
    if (exists_no_follow(data_dir / name)) return name + " is there";
  }
  for (const auto& name : kOlderLeftovers) {
    if (exists_no_follow(data_dir / name)) return name + " is there";
  }
  std::error_code ec;
  // A missing archive directory passes just as an empty one does.
  if (fs::directory_iterator archive(data_dir / "audit-archive", ec); !ec && archive != fs::directory_iterator()) {
    return "audit-archive/ is not empty";
  }
  std::set<ids::TeamId> named;
  if (auto finding = teams_finding(data_dir / "teams", named)) return finding;
  // A journal beside relay.db is an interrupted write: the form is not finished until the
  // engine has rolled it back, so it is a finding of its own rather than a pass.
  if (exists_no_follow(data_dir / "relay.db-journal")) return "relay.db-journal is there";
  auto store = store::Store::open_plain_read_only_unchecked(data_dir / "relay.db");
  if (!store) return "relay.db cannot be read";
  auto rows = (*store)->with([](directory::Connection& conn) { return directory::read_teams(conn); });
  if (!rows) return "relay.db cannot be read";
  for (const auto& row : *rows) {
    if (row.kind != directory::TeamKind::account) return "relay.db names the team " + row.id.str() + " that is not a vault store";
  }
  const auto stores = account_stores(*rows);
  // Checks one direction only: files must belong to a known store, but a store without files is
  // not reported.
  for (const auto& id : named) {
    if (!stores.contains(id)) return "teams/ has files of " + id.str() + ", which is no vault store of relay.db";
  }
  return std::nullopt;
}

// The order matters: a plain relay.db beside relay.db.keyed is refused in both modes, before the
// mode is looked at. Outside connect mode nothing else is checked.
error::RelayStatus check_start(const config::RelayConfig& config) {
  const fs::path& dir = config.data_dir;
  const bool plain = plain_header(dir / "relay.db");
  if (exists_no_follow(dir / "relay.db.keyed") && plain) {
    return refuse(fmt::format(
        "The cutover to Tovrel Connect is committed and not finished (relay.db is plain and relay.db.keyed holds the "
        "team keys): the relay does not start on it, in either mode. {}",
        kHint));
  }
  if (!config.connect.connect_mode) return {};
  if (!plain) {
    return refuse(fmt::format(
        "relay.db is encrypted: this data directory is not cut over to Tovrel Connect, so TOVREL_RELAY_MODE=connect "
        "does not start on it and changes nothing. {}",
        kHint));
  }
  const RecordState state = record_state(dir);
  // An absent or done record is accepted here without scanning the directory.
  if (std::holds_alternative<Absent>(state) || std::holds_alternative<Done>(state)) return {};
  const std::string status = std::holds_alternative<Unreadable>(state)
                                 ? std::string("cannot be read")
                                 : "records a cutover that is not finished (state " +
                                       std::get<NotFinished>(state).state + ")";
  // The record alone does not decide: the start is refused only if the files also show an
  // unfinished form.
  if (auto reason = unfinished(dir)) {
    return refuse(fmt::format(
        "cutover.json {}, and the data directory is not in the form of a finished cutover ({}): the relay does not "
        "start on it, and relay.db.keyed is gone, so the cutover cannot finish it. Nothing was changed. Restore the "
        "stopped backup named in the copy of cutover.json kept with it (docs/operations/connect.md, section 10).",
        status, *reason));
  }
  std::fputs(fmt::format("tovrel-relay: cutover.json {}, but the data directory is in the form of a finished cutover "
                         "(relay.db plain, no relay.db.keyed, no side file, no encrypted team file, only vault stores "
                         "of accounts): starting. cutover.json is left as it is; the copy kept with the backup is the "
                         "record (docs/operations/connect.md, section 9.3, step 13).\n",
                         status)
                 .c_str(),
             stderr);
  return {};
}

}  // namespace tovrel_relay::server::cutover
