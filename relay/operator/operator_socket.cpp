/*
 * Serves operator commands over a private Unix socket and holds the client that speaks to it.
 * listen clears an old socket file, binds a new one and starts a thread; for each connection
 * serve_one checks the peer, reads a line, hands the parsed command to run and sends back the
 * envelope that answer_line builds. run turns a command into a hub or group call. send is the
 * other end: it writes a command, reads the answer and unpacks the same envelope. Answers can
 * carry codes, so their text is wiped on both sides.
 */
#include "relay/operator/operator_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/fd_lines.hpp"
#include "common/json_bounded.hpp"
#include "common/random.hpp"
#include "common/socket_files.hpp"
#include "common/text.hpp"
#include "relay/directory/directory.hpp"
#include "relay/group/groups.hpp"

namespace tovrel_relay::server::operator_commands {
namespace {

using tovrel::files::read_line;
namespace fs = std::filesystem;
using tovrel::json::Json;
using tovrel::json::OrderedJson;

constexpr std::uint64_t kMostCodeHours = 720;
constexpr std::uint64_t kMostCodeMinutes = 10;
// The client's bound on an answer line (a team listing of many teams stays far below it).
constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

void set_timeouts(int fd, std::chrono::seconds read, std::optional<std::chrono::seconds> write) {
  const timeval tv{static_cast<time_t>(read.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // a failed setting is not reported
  if (write) {
    const timeval wtv{static_cast<time_t>(write->count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);
  }
}

std::string answer_line(const error::RelayResult<OrderedJson>& result) {
  OrderedJson answer;
  if (result) {
    answer["ok"] = true;
    answer["result"] = *result;
  } else {
    answer = error::to_envelope(result.error());
  }
  // dump throws on a string that is not UTF-8. The fallback text is fixed, so it cannot fail the
  // same way, and the client still gets an envelope.
  try {
    return answer.dump() + "\n";
  } catch (const Json::exception&) {
    return error::to_envelope(error::internal("A result cannot be written.")).dump() + "\n";
  }
}

// The result is a view into the caller's text, so that text must outlive it. Text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

error::RelayResult<Json> code_result(hub::Hub& hub, bool node, std::uint64_t expires_at, std::uint64_t now) {
  auto code = hub.directory().insert_code(node, expires_at, now);
  if (!code) return std::unexpected(code.error());
  return Json{{"code", std::string(code->view())}, {"expires_at", expires_at}};
}

// A hub result as an answer value: its objects keep their key order.
error::RelayResult<OrderedJson> ordered(error::RelayResult<Json> result) {
  if (!result) return std::unexpected(result.error());
  return OrderedJson(*result);
}

Json state_result(std::string_view state, const ids::TeamId& team) { return Json{{"state", state}, {"team", team.str()}}; }

// The listener, never there with a mode other than 0600.
error::RelayResult<tovrel::files::UniqueFd> bind_private(const fs::path& path) {
  auto fd = tovrel::socket_files::bind_private(path);
  if (fd) return std::move(*fd);
  if (fd.error().code == "mode") return tovrel::fail("relay_error", "The operator socket mode cannot be set to 0600.");
  return tovrel::fail("relay_error", "The operator socket cannot be bound.");
}

}  // namespace

fs::path socket_path(const config::RelayConfig& config) { return config.data_dir / "admin.sock"; }

error::RelayStatus remove_stale(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at this path counts as a wrong kind of file
  // and is refused. With nothing at the path there is nothing to do.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return tovrel::fail("relay_error", "admin.sock in the data directory is not a socket.");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return tovrel::fail("relay_error", "The old operator socket cannot be removed.");
  }
  return {};
}

// The old file must go before the bind, since binding to an existing path fails, and the
// descriptor must be non-blocking before the thread uses it. Once the bind has succeeded, each
// failure below unlinks the path, as no thread exists yet that would do it.
error::RelayResult<tovrel::NamedThread> listen(const hub::HubHandle& hub, const hub::StopFlag& stop) {
  const fs::path path = socket_path(hub->config());
  if (auto ok = remove_stale(path); !ok) return std::unexpected(ok.error());
  auto listener = bind_private(path);
  if (!listener) return std::unexpected(listener.error());
  const int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    (void)::unlink(path.c_str());
    return tovrel::fail("relay_error", "The operator socket cannot be set up.");
  }
  try {
    // The closure holds its own copies of the hub handle and the stop flag, so the thread does not
    // depend on the caller's variables. The shared_ptr keeps the closure copyable while it owns
    // the descriptor, which closes when the last copy goes, also when the thread fails to start.
    return tovrel::NamedThread("relay-operator", [hub, stop, path, fd = std::make_shared<tovrel::files::UniqueFd>(
                                                                       std::move(*listener))] {
      run_operator_listener(
          fd->get(), path, [&](tovrel::files::UniqueFd connection) { serve_one(*hub, std::move(connection)); }, *stop);
    });
  } catch (const std::system_error&) {
    (void)::unlink(path.c_str());
    return tovrel::fail("relay_error", "The operator thread cannot start.");
  }
}

void serve_one(hub::Hub& hub, tovrel::files::UniqueFd connection) {
  const int fd = connection.get();
  const int flags = ::fcntl(fd, F_GETFL);
  // The time-outs set next work only on a blocking socket; a non-blocking one would report at once
  // that no data is there. On some systems an accepted socket takes O_NONBLOCK over from its
  // listener.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // a failure is not reported
  set_timeouts(fd, kConnectionTimeout, kConnectionTimeout);
  // The socket file is private, and the peer must be this user besides: a file mode can be
  // loosened by mistake, the kernel's word on the peer cannot.
  const auto peer = tovrel::socket_files::peer_uid(fd);
  // An unknown peer is refused like a foreign one. The comparison is exact, so root is refused too
  // when the relay runs as another user.
  if (!peer || *peer != ::geteuid()) {
    (void)tovrel::files::send_all(fd, answer_line(tovrel::fail("forbidden", "The operator socket answers only the user that runs the relay.")));
    return;
  }
  std::string line;
  // A failed read, a time-out and bytes that are not UTF-8 leave this first value in place.
  error::RelayResult<OrderedJson> result = tovrel::fail("invalid_request", "The command cannot be read.");
  if (auto read = read_line(fd, kMaxCommandBytes); read && tovrel::text::is_valid_utf8(*read)) {
    line = std::move(*read);
    auto command = read_command(trim(line));
    result = command ? run(hub, *command, now_unix()) : tovrel::fail("invalid_request", "The command is not known.");
  }
  std::string answer = answer_line(result);
  if (result) tovrel::json::wipe_strings(*result);  // a code's text leaves memory with the answer
  (void)tovrel::files::send_all(fd, answer);
  tovrel::wipe(answer.data(), answer.size());
}

// The mode check comes before the visit, so no code command reaches the hub in connect mode. The
// last else branch takes whatever no earlier branch names, which is ConnectSweep. A new command
// type needs its own branch above it, or it lands there and fails to compile for want of the
// sweep's fields.
error::RelayResult<OrderedJson> run(hub::Hub& hub, const Command& command, std::uint64_t now) {
  const bool codes = std::holds_alternative<TeamCode>(command) || std::holds_alternative<NodeCode>(command);
  if (codes && hub.config().connect.connect_mode) {
    return tovrel::fail("invalid_request",
                        "TOVREL_RELAY_MODE=connect makes no team codes: teams run on their own Tovrel node (ADR 0037).");
  }
  return std::visit(
      [&](const auto& c) -> error::RelayResult<OrderedJson> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, TeamCode>) {
          // The range is checked here and not in read_command, so hours 0 parses and gets this
          // message. The check precedes the multiplication, which therefore stays small: 720 hours
          // add 720 * 3600 = 2592000 seconds to now.
          if (c.hours < 1 || c.hours > kMostCodeHours) return tovrel::fail("invalid_request", "A team code lives 1 to 720 hours.");
          return ordered(code_result(hub, false, now + c.hours * 3600, now));
        } else if constexpr (std::is_same_v<T, NodeCode>) {
          if (c.minutes < 1 || c.minutes > kMostCodeMinutes) {
            return tovrel::fail("invalid_request", "A node pairing code lives 1 to 10 minutes.");
          }
          return ordered(code_result(hub, true, now + c.minutes * 60, now));
        } else if constexpr (std::is_same_v<T, Teams>) {
          auto infos = hub.team_infos(now);
          if (!infos) return std::unexpected(infos.error());
          Json out = Json::array();
          for (const auto& info : *infos) out.push_back(info.to_json());
          return OrderedJson(out);
        } else if constexpr (std::is_same_v<T, Readiness>) {
          return ordered(hub.readiness());
        } else if constexpr (std::is_same_v<T, Limits>) {
          auto limits = hub.limits(c.team, c.set, now);
          if (!limits) return std::unexpected(limits.error());
          return OrderedJson(limits->to_json());
        } else if constexpr (std::is_same_v<T, Suspend>) {
          if (auto ok = hub.suspend(c.team, now); !ok) return std::unexpected(ok.error());
          return OrderedJson(state_result("suspended", c.team));
        } else if constexpr (std::is_same_v<T, Resume>) {
          if (auto ok = hub.resume(c.team, now); !ok) return std::unexpected(ok.error());
          return OrderedJson(state_result("active", c.team));
        } else if constexpr (std::is_same_v<T, Delete>) {
          auto freed = hub.delete_team(c.team, c.free_connect_key, now);
          if (!freed) return std::unexpected(freed.error());
          Json out = state_result("deleted", c.team);
          // The member appears only when freeing was asked for, so a plain delete answers with
          // state and team alone.
          if (c.free_connect_key) out["connect_key"] = *freed ? "freed" : "none";
          return OrderedJson(out);
        } else if constexpr (std::is_same_v<T, Backup>) {
          return ordered(hub.backup(now));
        } else if constexpr (std::is_same_v<T, GroupCreate> || std::is_same_v<T, Groups>) {
          if (!hub.config().connect.account_routes) {
            return tovrel::fail("invalid_request", "This relay serves no accounts, so it has no groups.");
          }
          if constexpr (std::is_same_v<T, Groups>) {
            auto groups = group::list_groups(*hub.directory().store());
            if (!groups) return std::unexpected(groups.error());
            return OrderedJson(*groups);
          } else {
            auto id = group::create_group(*hub.directory().store(), hub.directory().audit(), c.owner, c.kind, now);
            if (!id) return std::unexpected(id.error());
            return OrderedJson{{"group_id", *id}, {"kind", c.kind}, {"owner_account", c.owner}};
          }
        } else {
          auto report = hub.connect_sweep(c.idle_days, c.delete_days, c.dry_run, now);
          if (!report) return std::unexpected(report.error());
          // The report already gives ordered JSON, so it needs no conversion and keeps its member
          // order.
          return report->to_json();
        }
      },
      command);
}

error::RelayResult<Json> send(const fs::path& path, const Command& command) {
  const auto address = tovrel::socket_files::socket_address(path);
  tovrel::files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!address || !fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    return tovrel::fail("relay_error", "The relay is not running here, or the operator socket cannot be reached.");
  }
  set_timeouts(fd.get(), kClientTimeout, std::nullopt);
  const std::string line = write_command(command);
  std::string_view rest = line;
  while (!rest.empty()) {
    // A send may take only part of the line: if 40 of 60 bytes go out, the next turn sends the
    // last 20. An interrupted call is tried again. MSG_NOSIGNAL turns a relay that hung up into an
    // error return instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tovrel::fail("relay_error", "The command cannot be sent.");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto answer = read_line(fd.get(), kMaxAnswerBytes);
  if (!answer) return tovrel::fail("relay_error", "The relay did not answer.");
  auto parsed = tovrel::json::parse_or_discarded(trim(*answer));
  // The raw line may hold a code, so it is wiped before any of the returns below; the parsed copy
  // goes on to the caller.
  tovrel::wipe(answer->data(), answer->size());
  if (parsed.is_discarded()) return tovrel::fail("relay_error", "The answer of the relay is not JSON.");
  // Only a literal true counts as success; a missing "ok" reads as null and goes on to the error
  // part. A success without a result gives null.
  if (parsed.is_object() && parsed.value("ok", Json()) == Json(true)) {
    return parsed.contains("result") ? parsed["result"] : Json(nullptr);
  }
  // Each default stays unless the answer holds a string in its place, so {"ok":false} gives "The
  // command failed. (relay_error)". The relay's own code, such as conflict, appears only inside
  // the message; the error returned here has the code relay_error.
  std::string message = "The command failed.";
  std::string code = "relay_error";
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    const auto& error = parsed["error"];
    if (error.contains("message") && error["message"].is_string()) message = error["message"].get<std::string>();
    if (error.contains("code") && error["code"].is_string()) code = error["code"].get<std::string>();
  }
  return tovrel::fail("relay_error", fmt::format("{} ({})", message, code));
}

}  // namespace tovrel_relay::server::operator_commands
